#!/usr/bin/env python3
"""What `dvp serve` shows and does under faults as a plant makes them: the page, the Modbus TCP
gateway and MQTT (a real mosquitto) in front of `dvp sim --pty`, the PLC stalled (SIGSTOP),
silent from the start, refusing requests, gone.

- a stalled PLC: every element stale on every front end within the stale age, PREFIX/plc
  "no answer", the gateway's reads answered 0B at once instead of from the mirror, all good
  again after the PLC's first answers;
- with --scan-delay, reads of polled items answered from the element table;
- writes given up (and one-shot reads behind them) never shown as the PLC's values, by any
  front end: every value served was one the simulator held;
- a PLC silent from the start: "online" (dvp is up), PREFIX/plc "no answer", elements bad;
- write deadlines: a write not on the line by its deadline is never sent and reported
  expired on every front end; a write while the line is lost is refused at once; one made
  within its deadline is served; the gateway answers within its answer deadline and sends a
  client's repeated write once.

Usage: faults_test.py --dvp PATH --work DIR --mosquitto PATH
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'mqtt'))
from mqtt_fixture import (Broker, Collector, Process, SANITIZER_MARKS, publish,  # noqa: E402
                          request, sim_log_writes, wait_for)

ARGS = None
PREFIX = 'plant/faults'


def d(n):
    """D n in the PLC's own Modbus addresses."""
    return 0x1000 + n


def mbap(tid, pdu, unit=1):
    return struct.pack('>HHHB', tid, 0, len(pdu) + 1, unit) + pdu


def read_answer(sock, timeout):
    """The PDU of one answer; None at the timeout, 'closed' when the gateway closed."""
    sock.settimeout(timeout)
    buf = b''
    try:
        while len(buf) < 7 or len(buf) < 6 + struct.unpack('>H', buf[4:6])[0]:
            chunk = sock.recv(512)
            if not chunk:
                return 'closed'
            buf += chunk
    except socket.timeout:
        return None
    return buf[7:]


def ask(port, pdu, timeout=10, tid=1):
    """(PDU of the answer, seconds it took) of one request on a connection of its own."""
    with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
        t = time.monotonic()
        s.sendall(mbap(tid, pdu))
        return read_answer(s, timeout), time.monotonic() - t


def read_registers(port, address, count, timeout=10):
    answer, took = ask(port, struct.pack('>BHH', 3, address, count), timeout)
    if isinstance(answer, bytes) and len(answer) == 2 + 2 * count and answer[0] == 3:
        return list(struct.unpack('>%dH' % count, answer[2:])), took
    return answer, took


def page_update(url):
    """The first update of the page's event stream: the state of now."""
    host, port = url[len('http://'):].rstrip('/').split(':')
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request('GET', '/api/events')
        resp = conn.getresponse()
        while True:
            line = resp.fp.readline().decode()
            if not line:
                raise AssertionError('the event stream ended')
            if line.startswith('data:'):
                return json.loads(line[len('data:'):])
    finally:
        conn.close()


def qualities(update):
    return {row['key']: row.get('quality') for row in update['items']}


class Plant:
    """A simulator on a pty and dvp serve with the page, the gateway and MQTT in front of it."""

    def __init__(self, case, broker, items, serve_args=(), sim_args=()):
        self.work = os.path.join(ARGS.work, case.id().split('.')[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.sim_log = os.path.join(self.work, 'sim.log')
        self.link = os.path.join(self.work, 'plc')
        self.sim = Process('sim', [ARGS.dvp, 'sim', '--pty', '--link', self.link, '--log',
                                   self.sim_log] + list(sim_args), self.work)
        self.sim.wait_line(r'^(/dev/\S+)$')
        self.serve = None
        self.stopped = False
        self.argv = [ARGS.dvp, 'serve', '--port', self.link, '--http', '127.0.0.1:0',
                     '--modbus-tcp', '0', '--mqtt',
                     'mqtt://127.0.0.1:%d/%s' % (broker.port, PREFIX)] + list(serve_args) \
            + list(items)

    def start(self):
        self.serve = Process('serve', self.argv, self.work)
        self.url = self.serve.wait_line(r'the page is at (http://\S+/)').group(1)
        self.modbus = int(self.serve.wait_line(r'Modbus TCP at [\d.]+:(\d+)').group(1))
        return self

    def stall(self):
        self.sim.proc.send_signal(signal.SIGSTOP)
        self.stopped = True
        return time.monotonic()

    def resume(self):
        self.sim.proc.send_signal(signal.SIGCONT)
        self.stopped = False

    def writes(self, element):
        return sim_log_writes(self.sim_log, element)

    def write(self, item, value):
        return request(self.url + 'api/write', 'POST', {'item': item, 'value': value})

    def close(self):
        if self.stopped:
            self.resume()
        codes = {}
        if self.serve:
            codes['serve'] = self.serve.stop()
        codes['sim'] = self.sim.stop()
        for p in [self.serve, self.sim]:
            text = p.stderr() if p else ''
            for mark in SANITIZER_MARKS:
                if mark in text:
                    raise AssertionError('%s: %s\n%s' % (p.name, mark, text[:4000]))
        return codes


def mqtt_state(messages, since):
    """{element: payload} of the last value publication of each element since `since`."""
    state = {}
    for t, topic, text, _, _ in messages:
        key = topic[len(PREFIX) + 1:]
        if t < since or '/' in key or key in ('status', 'stats', 'plc') or not text:
            continue
        state[key] = json.loads(text)
    return state


def plc_states(messages, since=0.0):
    return [json.loads(m[2])['state'] for m in messages
            if m[1] == PREFIX + '/plc' and m[0] >= since and m[2]]


class FaultCase(unittest.TestCase):
    def setUp(self):
        folder = os.path.join(ARGS.work, 'broker-' + self.id().split('.')[-1])
        shutil.rmtree(folder, ignore_errors=True)
        self.broker = Broker(ARGS.mosquitto, folder)
        self.collector = Collector(self.broker.port, PREFIX + '/#')
        self.plants = []

    def tearDown(self):
        for p in self.plants:
            p.close()
        self.collector.close()
        self.broker.stop()

    def plant(self, items, serve_args=(), sim_args=(), start=True):
        p = Plant(self, self.broker, items, serve_args, sim_args)
        self.plants.append(p)
        return p.start() if start else p

    def wait_online(self):
        self.collector.wait('online', lambda ms: [m for m in ms if m[1] == PREFIX + '/status'
                                                  and m[2] == 'online'], 30)


class Stall(FaultCase):
    def test_a_stalled_plc_is_stale_everywhere_within_the_stale_age(self):
        items = ['D0:4', 'D100', 'X0:8']
        keys = ['D0', 'D1', 'D2', 'D3', 'D100'] + ['X%d' % i for i in range(8)]
        plant = self.plant(items, ['--timeout-ms', '300', '--retries', '1',
                                   '--stale-age-ms', '2000'], ['--set', 'D0=1234'])
        self.wait_online()
        wait_for('all good on the page',
                 lambda: set(qualities(page_update(plant.url)).values()) == {'good'})
        self.assertEqual(read_registers(plant.modbus, d(0), 1)[0], [1234])
        self.assertEqual(plc_states(self.collector.snapshot())[-1], 'ok')

        held = plant.stall()
        # Every front end says stale within the stale age (and a little for a loaded machine).
        stale = self.collector.wait(
            'every element stale on MQTT',
            lambda ms: (lambda s: len(s) == len(keys)
                        and all(v['quality'] == 'stale' for v in s.values()) and s)(
                mqtt_state(ms, held)), 2.0 + 3)
        self.assertEqual(stale['D0']['value'], 1234)
        self.collector.wait('PREFIX/plc no answer',
                            lambda ms: 'no answer' in plc_states(ms, held), 5)
        arrived = [m[0] - held for m in self.collector.snapshot()
                   if m[0] >= held and m[1] == PREFIX + '/D100' and '"stale"' in m[2]]
        self.assertLess(arrived[0], 2.0 + 1.0, 'D100 stale %.1f s into the stall' % arrived[0])
        update = page_update(plant.url)
        self.assertEqual(set(qualities(update).values()), {'stale'}, update['items'])
        self.assertEqual(update['plc']['state'], 'no answer')
        # The gateway does not serve what was read before the stall as live, nor waits out
        # timeouts: the PLC is known not to answer, so 0B at once.
        for _ in range(5):
            answer, took = read_registers(plant.modbus, d(0), 1)
            self.assertEqual(answer, b'\x83\x0b')
            self.assertLess(took, 0.5)
        # A read the table cannot answer either.
        answer, took = read_registers(plant.modbus, d(500), 2)
        self.assertEqual(answer, b'\x83\x0b')
        self.assertLess(took, 0.5)

        plant.resume()
        back = time.monotonic()
        self.collector.wait('PREFIX/plc ok again', lambda ms: 'ok' in plc_states(ms, back), 15)
        wait_for('all good again on the page',
                 lambda: set(qualities(page_update(plant.url)).values()) == {'good'}, 15)
        self.collector.wait(
            'every element good again on MQTT',
            lambda ms: (lambda s: len(s) == len(keys)
                        and all(v['quality'] == 'good' for v in s.values()))(
                mqtt_state(ms, back)), 15)
        self.assertEqual(read_registers(plant.modbus, d(0), 1)[0], [1234])

    def test_a_plc_silent_from_the_start_is_no_answer_and_its_elements_bad(self):
        plant = self.plant(['D100', 'X0'], ['--timeout-ms', '200', '--retries', '0',
                                            '--stale-age-ms', '1000'], start=False)
        plant.stall()
        plant.start()
        # dvp is up and says every element's state: "online" means that, not that the PLC
        # answers; PREFIX/plc says that.
        self.wait_online()
        self.collector.wait('PREFIX/plc no answer',
                            lambda ms: 'no answer' in plc_states(ms), 10)
        state = mqtt_state(self.collector.snapshot(), 0)
        self.assertEqual({k: (v['value'], v['quality']) for k, v in state.items()},
                         {'D100': (None, 'bad'), 'X0': (None, 'bad')})
        self.assertEqual(request(plant.url + 'api/values')[1], {'D100': None, 'X0': None})


class TableAnswers(FaultCase):
    def test_with_a_scan_delay_polled_items_are_answered_from_the_table(self):
        plant = self.plant(['D0:8'], ['--scan-delay', '200'], ['--set', 'D0:8=7'])
        self.wait_online()
        for _ in range(20):
            self.assertEqual(read_registers(plant.modbus, d(0), 8)[0], [7] * 8)
            time.sleep(0.05)
        gateway = request(plant.url + 'api/stats')[1]['gateway']
        self.assertGreaterEqual(gateway['from_mirror'], 18, gateway)
        self.assertLessEqual(gateway['one_shot_reads'], 2, gateway)

    def test_writes_given_up_are_never_served_as_the_plcs_values(self):
        # Four in ten requests refused: writes given up (retries 0) and one-shot reads behind
        # them. Every value any front end serves must be one the simulator held.
        plant = self.plant(['D100'], ['--retries', '0', '--timeout-ms', '300'],
                           ['--exception', '0.4', '--seed', '7', '--set', 'D100=5'])
        self.wait_online()
        served = []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                answer, _ = read_registers(plant.modbus, d(100), 1)
                if isinstance(answer, list):
                    served.append(('gateway', answer[0]))
                status, values = request(plant.url + 'api/values')
                if status == 200 and values.get('D100') is not None:
                    served.append(('page', values['D100']))
                status, once = request(plant.url + 'api/read-once', 'POST', {'item': 'D100'})
                if status == 200 and once.get('status') == 'served':
                    served.append(('read-once', once['value']))

        threads = [threading.Thread(target=reader) for _ in range(2)]
        for t in threads:
            t.start()
        outcomes = []
        for i in range(40):
            status, reply = plant.write('D100', 1000 + i)
            outcomes.append(reply.get('status'))
        stop.set()
        for t in threads:
            t.join(30)
        self.assertIn('given up', outcomes)
        self.assertIn('served', outcomes)
        held = {5} | set(plant.writes('D100'))
        bad = [s for s in served if s[1] not in held]
        self.assertFalse(bad, 'served values the PLC never held: %r' % bad[:10])
        self.assertGreater(len(served), 20)
        for s in self.collector.snapshot():
            if s[1] == PREFIX + '/D100' and s[2]:
                p = json.loads(s[2])
                if p['value'] is not None:
                    self.assertIn(p['value'], held, p)


class Deadlines(FaultCase):
    def test_a_write_not_on_the_line_by_its_deadline_is_never_sent(self):
        # Deadlines beyond one exchange (a write waits for the exchange under way), shorter
        # than the first write's time on the line with the PLC held.
        plant = self.plant(['D0'], ['--timeout-ms', '500', '--retries', '1',
                                    '--write-deadline-ms', '1500', '--modbus-answer-ms', '1000',
                                    '--stale-age-ms', '60000', '--mqtt-writes', 'D0'],
                           ['--set', 'D0=1'])
        self.wait_online()
        held = plant.stall()
        # The first write goes on the line and waits for the silent PLC; those behind it do
        # not reach the line by their deadline.
        first = {}
        t = threading.Thread(target=lambda: first.update(reply=plant.write('D0', 11)))
        t.start()
        time.sleep(0.3)
        publish(self.broker.port, PREFIX + '/D0/set', '22')
        gateway = {}

        def gateway_write():
            gateway['answer'], gateway['took'] = ask(
                plant.modbus, struct.pack('>BHH', 6, d(0), 33), timeout=10)

        g = threading.Thread(target=gateway_write)
        g.start()
        status, page = plant.write('D0', 44)
        g.join(20)
        result = self.collector.wait(
            'the set result', lambda ms: [json.loads(m[2]) for m in ms
                                          if m[1] == PREFIX + '/D0/set/result'], 10)[0]
        t.join(20)
        # One write at a time goes on the line and waits out the held PLC (given up: it never
        # confirmed it, and may carry it out when it goes on); the others do not reach the line
        # by their deadline (expired) and must never be sent.
        said = {11: first['reply'][1]['status'], 22: result['status'], 44: page['status'],
                33: 'expired' if gateway['answer'] == b'\x86\x0b' else gateway['answer']}
        self.assertEqual(status, 200)
        self.assertTrue(set(said.values()) <= {'given up', 'expired'}, said)
        self.assertGreaterEqual(list(said.values()).count('expired'), 2, said)
        for reply in (result, page):
            if reply['status'] == 'expired':
                self.assertEqual(reply['outcome'], 'expired, not sent')
        self.assertLess(gateway['took'], 1.0 + 1.0)
        plant.resume()
        wait_for('the PLC read again', lambda: request(plant.url + 'api/stats')[1]['plc']
                 ['state'] == 'ok', 15)
        time.sleep(0.5)
        for value, outcome in said.items():
            if outcome == 'expired':
                self.assertNotIn(value, plant.writes('D0'), said)
        # A write within its deadline once the PLC answers is served.
        status, reply = plant.write('D0', 55)
        self.assertEqual(reply['status'], 'served', reply)
        self.assertEqual(plant.writes('D0')[-1], 55)
        self.assertLess(time.monotonic() - held, 60)

    def test_a_write_while_the_line_is_lost_is_refused_at_once(self):
        plant = self.plant(['D0'], ['--mqtt-writes', 'D0'])
        self.wait_online()
        os.unlink(plant.link)
        plant.sim.proc.send_signal(signal.SIGKILL)
        plant.sim.proc.wait(10)
        wait_for('line lost', lambda: request(plant.url + 'api/stats')[1]['plc']['state']
                 == 'line lost', 15)
        t = time.monotonic()
        status, reply = plant.write('D0', 9)
        self.assertEqual((reply['status'], reply['outcome']), ('refused', 'refused: line lost'))
        self.assertLess(time.monotonic() - t, 2)
        answer, took = ask(plant.modbus, struct.pack('>BHH', 6, d(0), 9))
        self.assertEqual(answer, b'\x86\x0b')
        self.assertLess(took, 0.5)
        publish(self.broker.port, PREFIX + '/D0/set', '9')
        result = self.collector.wait(
            'the set result', lambda ms: [json.loads(m[2]) for m in ms
                                          if m[1] == PREFIX + '/D0/set/result'], 10)[0]
        self.assertEqual(result['status'], 'refused')

    def test_the_gateway_sends_a_repeated_write_once(self):
        # A slow PLC: the client's retry of the same write arrives while the first is pending.
        plant = self.plant(['D0'], ['--modbus-answer-ms', '5000'], ['--delay-ms', '400'])
        self.wait_online()
        pdu = struct.pack('>BHH', 6, d(7), 4321)
        with socket.create_connection(('127.0.0.1', plant.modbus), timeout=5) as s:
            s.sendall(mbap(1, pdu) + mbap(2, pdu))
            s.settimeout(10)
            buf = b''
            while len(buf) < 2 * (7 + len(pdu)):
                chunk = s.recv(512)
                self.assertTrue(chunk, 'the gateway closed the connection')
                buf += chunk
        self.assertEqual(buf, mbap(1, pdu) + mbap(2, pdu))
        self.assertEqual(plant.writes('D7'), [4321])


class Stop(FaultCase):
    def test_a_stop_tells_every_write_taken_once_with_what_became_of_it(self):
        # A slow PLC: writes from every front end are still waiting when SIGTERM comes.
        plant = self.plant(['D0:8'], ['--mqtt-writes', 'D0:8'], ['--delay-ms', '150'])
        self.wait_online()
        page = {}
        gateway = {}

        def page_write(n):
            page[n] = plant.write('D%d' % n, 100 + n)

        def gateway_write(n):
            gateway[n] = ask(plant.modbus, struct.pack('>BHH', 6, d(n), 100 + n), timeout=20)[0]

        threads = [threading.Thread(target=page_write, args=(n,)) for n in (0, 1)]
        threads += [threading.Thread(target=gateway_write, args=(n,)) for n in (2, 3)]
        for t in threads:
            t.start()
        for n in (4, 5):
            publish(self.broker.port, PREFIX + '/D%d/set' % n, str(100 + n))
        time.sleep(0.2)
        plant.serve.proc.send_signal(signal.SIGTERM)
        for t in threads:
            t.join(30)
        plant.serve.proc.wait(30)
        applied = {n: 100 + n in plant.writes('D%d' % n) for n in range(6)}
        results = {json.loads(m[2])['item']: json.loads(m[2]) for m in self.collector.snapshot()
                   if m[1].endswith('/set/result')}
        said = {}
        for n in (0, 1):
            status, reply = page[n]
            said[n] = reply.get('status', 'HTTP %d' % status)
        for n in (2, 3):
            said[n] = 'served' if gateway[n] == struct.pack('>BHH', 6, d(n), 100 + n) else \
                'not served' if gateway[n] == b'\x86\x0b' else repr(gateway[n])
        for n in (4, 5):
            # A set the broker delivered before the stop has a result; one it did not was never
            # taken.
            r = results.get('D%d' % n)
            said[n] = r['status'] if r else 'not taken'
        for n, outcome in said.items():
            self.assertIn(outcome, ('served', 'given up', 'expired', 'refused', 'not served',
                                    'not taken'), said)
            if outcome == 'served':
                self.assertTrue(applied[n], 'D%d said served, not in the log: %r' % (n, said))
            if outcome in ('expired', 'refused', 'not taken'):
                self.assertFalse(applied[n], 'D%d said %s, yet written: %r' % (n, outcome, said))
        # Results are published before "offline".
        messages = self.collector.snapshot()
        offline = [m[0] for m in messages if m[1] == PREFIX + '/status' and m[2] == 'offline']
        last_result = max([m[0] for m in messages if m[1].endswith('/set/result')], default=0)
        self.assertTrue(offline and last_result <= offline[-1], messages[-10:])
        self.assertNotIn('pending', plant.serve.stderr() + '\n'.join(plant.serve.lines))


class WhoWroteWhat(FaultCase):
    def test_every_write_from_every_front_end_is_logged_once(self):
        plant = self.plant(['D0:4'], ['--mqtt-writes', 'D0:4', '--write-log', 'writes.jsonl'],
                           start=False)
        plant.argv[plant.argv.index('writes.jsonl')] = os.path.join(plant.work, 'writes.jsonl')
        plant.start()
        self.wait_online()
        self.assertEqual(plant.write('D0', 10)[1]['status'], 'served')
        answer, _ = ask(plant.modbus, struct.pack('>BHH', 6, d(1), 11))
        self.assertEqual(answer, struct.pack('>BHH', 6, d(1), 11))
        publish(self.broker.port, PREFIX + '/D2/set', '12')
        self.collector.wait('the set result', lambda ms: [m for m in ms if m[1] == PREFIX
                                                          + '/D2/set/result'], 10)
        # A value the register cannot hold is bad input, refused by the page: no write at all.
        plant.write('D3', 70000)
        recent = wait_for('three writes in the stats', lambda: (lambda r: len(r) >= 3 and r)(
            request(plant.url + 'api/stats')[1].get('recent_writes', [])), 10)
        origins = {w['item']: (w['origin'].split()[0], w['value'], w['status']) for w in recent}
        self.assertEqual(origins, {'D0': ('page', '10', 'served'), 'D1': ('gateway', '11', 'served'),
                                   'D2': ('mqtt', '12', 'served')})
        self.assertRegex([w['origin'] for w in recent if w['item'] == 'D1'][0],
                         r'^gateway 127\.0\.0\.1:\d+ unit 1$')
        with open(os.path.join(plant.work, 'writes.jsonl')) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(lines[0].get('write_log'), 1)
        self.assertEqual([(w['item'], w['status']) for w in lines[1:]],
                         [(w['item'], w['status']) for w in recent])
        journal = [line for line in plant.serve.stderr().splitlines()
                   if line.startswith('dvp serve: write ')]
        self.assertEqual(len(journal), 3, journal)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--dvp', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--mosquitto', required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
