#!/usr/bin/env python3
"""`dvp serve --mqtt` against Debian's mosquitto, started here on a free loopback port, with
`dvp sim --pty` as the PLC; checked with mosquitto_sub / mosquitto_pub and paho (MQTT 5).

Values and retained state of every register type; change-only publishing and the heartbeat;
set -> the simulator's log -> result served -> the read-back; every refusal with nothing in the
simulator's log; the MQTT 5 response topic (and one onto a set topic refused); a set retained
on delivery refused and cleared; kill -9 of dvp serve; the broker killed and back; the broker
away at the start, and one that comes and refuses the password; the line lost and back; TLS
and a password; four lines into one broker; discovery.

Usage: mqtt_test.py --dvp PATH --work DIR --mosquitto PATH
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_fixture import (Broker, Collector, Line, PacketTypes, Properties,  # noqa: E402
                          free_port_kept_free, publish, request, retained, wait_for)

ARGS = None

# Every register type as the simulator is preset, element by element.
ITEMS = ['D100', 'D4095:2', 'X17', 'Y0', 'M1535:2', 'S3', 'T1', 'C1', 'TV0', 'CV5', '32CV201']
PRESETS = ['D4095=4095', 'D4096=65535', 'X17=1', 'M1536=1', 'S3=1', 'T1=1', 'C1=1', 'TV0=321',
           'CV5=555', '32CV201=70000']
EXPECTED = {'D100': 0, 'D4095': 4095, 'D4096': 65535, 'X17': 1, 'Y0': 0, 'M1535': 0,
            'M1536': 1, 'S3': 1, 'T1': 1, 'C1': 1, 'TV0': 321, 'CV5': 555, '32CV201': 70000}


def sim_args(presets=PRESETS):
    out = []
    for p in presets:
        out += ['--set', p]
    return out


def payload(text):
    return json.loads(text)


def work(name):
    path = os.path.join(ARGS.work, name)
    os.makedirs(path, exist_ok=True)
    return path


def fresh_work(case):
    """The test's own folder, emptied: a broker's persistence must not outlive its run."""
    path = os.path.join(ARGS.work, case.id().split('.')[-1])
    shutil.rmtree(path, ignore_errors=True)
    return work(path)


class MqttCase(unittest.TestCase):
    def setUp(self):
        self.cleanups = []
        fresh_work(self)
        self.broker = Broker(ARGS.mosquitto, os.path.join(work(self.id().split('.')[-1]), 'broker'))
        self.cleanups.append(self.broker.stop)

    def tearDown(self):
        # Every process is stopped, even when an earlier one's stderr fails the test.
        failure = None
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception as e:  # noqa: BLE001
                failure = failure or e
        if failure:
            raise failure

    def line(self, name, prefix, items=ITEMS, serve_args=(), sims=PRESETS, extra_sim=(), env=None,
             url=None, tcp=False):
        line = Line(ARGS.dvp, work(self.id().split('.')[-1]), name,
                    url or 'mqtt://127.0.0.1:%d/%s' % (self.broker.port, prefix), items,
                    serve_args, sim_args(sims) + list(extra_sim), env, tcp)
        self.cleanups.append(line.stop)
        return line

    def collector(self, topic, v5=False, keepalive=30):
        c = Collector(self.broker.port, topic, v5, keepalive=keepalive)
        self.cleanups.append(c.close)
        return c

    def wait_online(self, c, prefix, since=0.0, timeout=15):
        c.wait('%s/status online' % prefix,
               lambda ms: [m for m in ms if m[1] == prefix + '/status' and m[2] == 'online'
                           and m[0] >= since], timeout)


class ValuesAndWrites(MqttCase):
    def test_every_type_retained_change_only_and_heartbeat(self):
        c = self.collector('plant/#')
        line = self.line('l1', 'plant/line1', serve_args=['--mqtt-heartbeat', '3'])
        self.wait_online(c, 'plant/line1')
        # Nothing before "online" but "offline" and the items' first state, all good.
        state = retained(self.broker.port, 'plant/line1/#')
        self.assertEqual(state.pop('plant/line1/status'), 'online')
        self.assertEqual(payload(state.pop('plant/line1/plc'))['state'], 'ok')
        got = {k[len('plant/line1/'):]: payload(v) for k, v in state.items()}
        self.assertEqual({k: v['value'] for k, v in got.items()}, EXPECTED)
        self.assertEqual({v['quality'] for v in got.values()}, {'good'})
        self.assertRegex(got['D100']['ts'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
        # A quiet item is published once, then not before its heartbeat (3 s), and then again,
        # every item with it. The gap is measured between the two arrivals, so a loaded machine
        # that is slow to reach this point does not see the heartbeat as a change.
        start = time.monotonic()
        c.wait('heartbeat', lambda ms: len([m for m in ms if m[1] == 'plant/line1/D4095']) >= 2,
               timeout=10)
        arrivals = [m[0] for m in c.on('plant/line1/D4095')]
        self.assertGreaterEqual(arrivals[1] - arrivals[0], 2.0, c.on('plant/line1/D4095'))
        c.wait('heartbeat of 32CV201', lambda ms: [m for m in ms if m[1] == 'plant/line1/32CV201'
                                                   and m[0] > start])
        self.assertEqual(line.all_writes(), [])
        # A clean stop leaves "offline" too.
        self.assertEqual(line.serve.stop(), 0)
        self.assertEqual(retained(self.broker.port, 'plant/line1/status'),
                         {'plant/line1/status': 'offline'})

    def test_set_served_read_back_and_refusals(self):
        c = self.collector('plant/#')
        line = self.line('l1', 'plant/line1', serve_args=['--mqtt-writes', 'D100,M1535:2',
                                                          '--mqtt-writes', '32CV201,Y0',
                                                          '--mqtt-discovery'])
        self.wait_online(c, 'plant/line1')
        for topic, value, element in [('D100', '42', 42), ('D100', '{"value": 0x2A}', None),
                                      ('D100', '{"value": -2}', 65534), ('M1536', '0', 0),
                                      ('32CV201', '4294967295', 4294967295),
                                      ('Y0', '{"value": "1"}', 1)]:
            with self.subTest(topic=topic, value=value):
                since = time.monotonic()
                publish(self.broker.port, 'plant/line1/%s/set' % topic, value)
                result = c.wait('result of %s=%s' % (topic, value), lambda ms: [
                    m for m in ms if m[1] == 'plant/line1/%s/set/result' % topic and m[0] >= since])
                r = payload(result[0][2])
                if element is None:  # not JSON: refused before it reached the line
                    self.assertEqual(r['status'], 'refused', r)
                    continue
                self.assertEqual((r['status'], r['outcome']), ('served', 'served'), r)
                wait_for('%s=%s in the simulator' % (topic, element),
                         lambda: element in line.writes(topic))
                # The item's topic follows from the read-back, after the result.
                c.wait('read-back of %s' % topic, lambda ms: [
                    m for m in ms if m[1] == 'plant/line1/' + topic and m[0] >= since
                    and payload(m[2])['value'] == element])
        writes = line.all_writes()
        # Each row refused with its reason; nothing more reaches the simulator.
        for topic, value, reason in [
                ('X17', '1', 'X17 is an input'),
                ('D9999', '1', 'D9999 is not among the polled items'),
                ('D100', '70000', 'does not fit D100'),
                ('D100', 'abc', 'not a number'),
                ('D100', '{"value": 1.5}', 'not a whole number'),
                ('D100', '', 'empty'),
                ('TV0', '5', 'writes to TV0 are not allowed (--mqtt-writes)')]:
            with self.subTest(topic=topic, value=value):
                since = time.monotonic()
                publish(self.broker.port, 'plant/line1/%s/set' % topic, value)
                result = c.wait('refusal of %s=%s' % (topic, value), lambda ms: [
                    m for m in ms if m[1] == 'plant/line1/%s/set/result' % topic and m[0] >= since])
                r = payload(result[0][2])
                self.assertEqual(r['status'], 'refused', r)
                self.assertIn(reason, r['outcome'])
                self.assertTrue(r['outcome'].startswith('refused: '), r)
        time.sleep(0.5)
        self.assertEqual(line.all_writes(), writes)
        # Home Assistant: a number for a writable word, a sensor for a read-only one, a
        # binary_sensor for an input, availability from PREFIX/status.
        configs = retained(self.broker.port, 'homeassistant/#')
        node = 'dvp-plant-line1'
        number = payload(configs['homeassistant/number/%s/D100/config' % node])
        self.assertEqual(number['command_topic'], 'plant/line1/D100/set')
        self.assertEqual(number['availability_topic'], 'plant/line1/status')
        self.assertIn('homeassistant/sensor/%s/TV0/config' % node, configs)
        self.assertIn('homeassistant/binary_sensor/%s/X17/config' % node, configs)
        self.assertIn('homeassistant/switch/%s/Y0/config' % node, configs)

    def test_mqtt5_response_topic_and_correlation(self):
        c = self.collector('plant/line1/status')
        self.line('l1', 'plant/line1', serve_args=['--mqtt-writes', 'all'])
        self.wait_online(c, 'plant/line1')
        requester = self.collector('reply/me', v5=True)
        for value, status in [('5', 'served'), ('x', 'refused')]:
            props = Properties(PacketTypes.PUBLISH)
            props.ResponseTopic = 'reply/me'
            props.CorrelationData = ('req-' + value).encode()
            since = time.monotonic()
            requester.client.publish('plant/line1/D100/set', value, 1, properties=props)
            reply = requester.wait('reply to %s' % value,
                                   lambda ms: [m for m in ms if m[0] >= since])[0]
            self.assertEqual(payload(reply[2])['status'], status)
            self.assertEqual(reply[4].CorrelationData, ('req-' + value).encode())

    def test_retained_set_and_a_set_topic_as_response_topic_are_refused(self):
        """A set published retained while dvp is subscribed is refused (MQTT 5 keeps its flag)
        and cleared from the broker; a set whose response topic is a set topic is refused, so
        its result cannot write a second time."""
        c = self.collector('plant/#')
        line = self.line('l1', 'plant/line1', serve_args=['--mqtt-writes', 'all'])
        self.wait_online(c, 'plant/line1')
        since = time.monotonic()
        publish(self.broker.port, 'plant/line1/D100/set', '4444', extra=['-r'])
        r = c.wait('the retained set refused', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/D100/set/result' and m[0] >= since])
        self.assertIn('retained set is not carried out', payload(r[0][2])['outcome'])
        wait_for('the retained set cleared', lambda: retained(
            self.broker.port, 'plant/line1/D100/set') == {}, timeout=15)
        requester = self.collector('reply/#', v5=True)
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = 'plant/line1/D100/set'
        props.CorrelationData = b'loop'
        since = time.monotonic()
        requester.client.publish('plant/line1/D100/set', '5', 1, properties=props)
        r = c.wait('the looping response topic refused', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/D100/set/result' and m[0] >= since])
        self.assertIn('is a set topic of this bridge', payload(r[0][2])['outcome'])
        # A plain set afterwards is served once: the refusals wrote nothing.
        publish(self.broker.port, 'plant/line1/D100/set', '6')
        c.wait('the plain set served', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/D100/set/result'
            and payload(m[2])['status'] == 'served'])
        self.assertEqual(line.writes('D100'), [6])
        results = [payload(m[2])['status'] for m in c.on('plant/line1/D100/set/result')]
        self.assertEqual(results, ['refused', 'refused', 'served'], results)

    def test_read_only_wins(self):
        c = self.collector('plant/#')
        line = self.line('l1', 'plant/line1', serve_args=['--mqtt-writes', 'all', '--read-only'])
        self.wait_online(c, 'plant/line1')
        publish(self.broker.port, 'plant/line1/D100/set', '9')
        r = c.wait('refusal', lambda ms: [m for m in ms if m[1] == 'plant/line1/D100/set/result'])
        self.assertIn('read-only', payload(r[0][2])['outcome'])
        time.sleep(0.5)
        self.assertEqual(line.all_writes(), [])


class Availability(MqttCase):
    def test_kill_dash_nine_leaves_offline_and_a_restart_online(self):
        c = self.collector('plant/line1/status')
        line = self.line('l1', 'plant/line1', serve_args=['--mqtt-keepalive', '5',
                                                          '--mqtt-writes', 'D100'])
        self.wait_online(c, 'plant/line1')
        killed = time.monotonic()
        line.serve.proc.send_signal(signal.SIGKILL)
        line.serve.proc.wait(10)
        c.wait('offline', lambda ms: [m for m in ms if m[2] == 'offline' and m[0] > killed],
               timeout=8)  # within 1.5 x keepalive
        self.assertEqual(retained(self.broker.port, 'plant/line1/status'),
                         {'plant/line1/status': 'offline'})
        line.serve.stop()
        # A retained set is handed to every new subscription: carrying it out would write again
        # at every start and reconnect, so it is refused.
        results = self.collector('plant/line1/D100/set/result')
        publish(self.broker.port, 'plant/line1/D100/set', '7', extra=['-r'])
        again = time.monotonic()
        line.start_serve()
        self.wait_online(c, 'plant/line1', since=again)
        after = [m[2] for m in c.snapshot() if m[0] >= again]
        self.assertEqual(after[-1], 'online', after)
        r = results.wait('the retained set refused', lambda ms: ms)
        self.assertIn('retained set is not carried out', payload(r[0][2])['outcome'])
        publish(self.broker.port, 'plant/line1/D100/set', '', extra=['-r'])
        self.assertEqual(line.all_writes(), [])

    def test_broker_away_at_the_start(self):
        """No broker when dvp serve starts: it starts all the same, the page serves and says
        the broker is away, and once a mosquitto starts on that port dvp connects, publishes
        every item and `online`, and takes sets."""
        port = free_port_kept_free()
        line = self.line('l1', 'plant/late', url='mqtt://127.0.0.1:%d/plant/late' % port,
                         serve_args=['--mqtt-writes', 'D100'])
        url = line.serve.wait_line(r'the page is at (http://\S+/)').group(1)
        wait_for('values on the page', lambda: request(url + 'api/values')[1].get('D100')
                 is not None, timeout=20)
        self.assertEqual(request(url + 'api/stats')[1]['mqtt']['broker'], 'away')
        self.assertIn('dvp serve starts without the broker', line.serve.stderr())
        self.assertIsNone(line.serve.proc.poll())
        broker = Broker(ARGS.mosquitto, os.path.join(work(self.id().split('.')[-1]), 'late'),
                        port=port)
        self.cleanups.append(broker.stop)
        c = Collector(port, 'plant/late/#')
        self.cleanups.append(c.close)
        c.wait('online once the broker came', lambda ms: [
            m for m in ms if m[1] == 'plant/late/status' and m[2] == 'online'], timeout=30)
        self.assertEqual(payload(retained(port, 'plant/late/D4095')['plant/late/D4095'])['value'],
                         4095)
        publish(port, 'plant/late/D100/set', '4321')
        c.wait('the set served', lambda ms: [
            m for m in ms if m[1] == 'plant/late/D100/set/result'
            and payload(m[2])['status'] == 'served'])
        self.assertEqual(line.writes('D100'), [4321])
        self.assertEqual(request(url + 'api/stats')[1]['mqtt']['broker'], 'connected')

    def test_broker_killed_and_back_republishes_and_loses_no_write(self):
        c = self.collector('plant/#')
        line = self.line('l1', 'plant/line1', serve_args=['--mqtt-writes', 'D100'])
        self.wait_online(c, 'plant/line1')
        time.sleep(2.5)  # the broker's autosave has dvp's session and its subscription
        c.close()
        self.broker.kill()
        time.sleep(1)
        self.broker.start()
        back = time.monotonic()
        # Sent before dvp is back: the broker keeps it in dvp's session.
        publish(self.broker.port, 'plant/line1/D100/set', '77')
        c2 = self.collector('plant/#')
        self.wait_online(c2, 'plant/line1', since=back, timeout=40)
        c2.wait('every item republished', lambda ms: {m[1] for m in ms} >= {
            'plant/line1/' + k for k in EXPECTED}, timeout=10)
        wait_for('D100=77 in the simulator', lambda: 77 in line.writes('D100'))
        c2.wait('D100 read back as 77', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/D100' and payload(m[2])['value'] == 77])
        self.assertIn('again', line.serve.stderr())

    def test_line_lost_and_back(self):
        c = self.collector('plant/#')
        line = self.line('l1', 'plant/line1', items=['D4095:2', 'X17'],
                         serve_args=['--mqtt-stats', '1'], tcp=True)
        self.wait_online(c, 'plant/line1')
        lost = time.monotonic()
        line.kill_sim()
        c.wait('stale', lambda ms: [m for m in ms if m[1] == 'plant/line1/D4095' and m[0] > lost
                                    and payload(m[2]) == dict(payload(m[2]), value=4095,
                                                              quality='stale')])
        c.wait('stats say lost', lambda ms: [m for m in ms if m[1] == 'plant/line1/stats'
                                             and m[0] > lost and payload(m[2])['line_lost']])
        self.assertEqual(retained(self.broker.port, 'plant/line1/status'),
                         {'plant/line1/status': 'online'})
        stale = retained(self.broker.port, 'plant/line1/X17')
        self.assertEqual(payload(stale['plant/line1/X17'])['quality'], 'stale',
                         (line.serve.lines, c.on('plant/line1/X17')))
        back = time.monotonic()
        line.start_sim()
        c.wait('good again', lambda ms: [m for m in ms if m[1] == 'plant/line1/D4095'
                                         and m[0] > back and payload(m[2])['quality'] == 'good'],
               timeout=20)
        c.wait('stats say back', lambda ms: [m for m in ms if m[1] == 'plant/line1/stats'
                                             and m[0] > back and not payload(m[2])['line_lost']])
        # A stale item is published once, with its last value, never as a new one.
        marks = [payload(m[2]) for m in c.on('plant/line1/D4095', lost) if m[0] < back]
        self.assertEqual([(m['value'], m['quality']) for m in marks], [(4095, 'stale')])

    def test_stray_answers_say_untrusted(self):
        """Answers out of turn (dvp sim --stray) are counted in PREFIX/stats, PREFIX/plc says the
        answers cannot be trusted, and dvp serve exits 1."""
        c = self.collector('plant/#')
        line = self.line('l1', 'plant/line1', items=['D0:2', 'D100:2'],
                         serve_args=['--mqtt-stats', '1', '--timeout-ms', '200'],
                         extra_sim=['--stray', '0.2', '--seed', '5'])
        got = c.wait('plc untrusted', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/plc' and payload(m[2]).get('untrusted')], 20)
        self.assertEqual(payload(got[0][2])['state'], 'ok')
        stats = c.wait('stray answers in stats', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/stats' and payload(m[2])['stray_answers'] > 0
            and payload(m[2])['untrusted']], 10)
        self.assertTrue(stats)
        self.assertEqual(line.stop()['serve'], 1)

    def test_never_read_is_bad(self):
        c = self.collector('plant/#')
        # Station 1 answers, station 2 does not exist: its item is never read.
        self.line('l1', 'plant/line1', items=['1/D100', '2/D100'],
                  serve_args=['--multi-station', '--timeout-ms', '100', '--retries', '0'])
        self.wait_online(c, 'plant/line1', timeout=20)
        state = retained(self.broker.port, 'plant/line1/#')
        self.assertEqual(payload(state['plant/line1/2/D100'])['quality'], 'bad')
        self.assertIsNone(payload(state['plant/line1/2/D100'])['value'])
        self.assertEqual(payload(state['plant/line1/1/D100'])['quality'], 'good')
        self.assertEqual(payload(state['plant/line1/station/1'])['state'], 'ok')
        self.assertEqual(payload(state['plant/line1/station/2'])['state'], 'no answer')

    def test_station_status(self):
        c = self.collector('plant/#')
        silence = os.path.join(work(self.id().split('.')[-1]), 'silent')
        self.line('l1', 'plant/line1', items=['1/D100', '2/D100', '3/D100'],
                  serve_args=['--multi-station', '--timeout-ms', '100', '--retries', '0',
                              '--station-probe-ms', '200'],
                  extra_sim=['--stations', '1,2,3', '--silence-file', silence])
        self.wait_online(c, 'plant/line1', timeout=20)
        with open(silence, 'w') as f:
            f.write('3')
        marked = c.wait('station 3 no answer', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/station/3' and payload(m[2])['state'] == 'no answer'],
            timeout=20)[0]
        self.assertTrue(payload(marked[2])['since'].endswith('Z'))
        c.wait('3/D100 stale', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/3/D100' and m[0] >= marked[0] - 1
            and payload(m[2])['quality'] == 'stale'])
        state = retained(self.broker.port, 'plant/line1/station/#')
        self.assertEqual(payload(state['plant/line1/station/3'])['state'], 'no answer')
        self.assertEqual(payload(state['plant/line1/station/1'])['state'], 'ok')
        os.remove(silence)
        c.wait('station 3 ok', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/station/3' and m[0] > marked[0]
            and payload(m[2])['state'] == 'ok'], timeout=20)
        c.wait('3/D100 good', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/3/D100' and m[0] > marked[0]
            and payload(m[2])['quality'] == 'good'], timeout=20)


class StalledBroker(MqttCase):
    def test_stalled_broker_queue_bounded_drops_counted_every_item_republished(self):
        # 8,000 elements and a queue of 50 publications. The broker is stopped once dvp is
        # connected and before the first scan ends (a slow PLC, each answer 20 ms late), so the
        # announcement, the stale marks of the lost line and the values of the line back find
        # the socket's buffers, then the queue full.
        keys = ['D%d' % i for i in range(4000)] + ['M%d' % i for i in range(4000)]
        # Keepalives far beyond the stall (slower under the sanitizers): the broker must not
        # drop either client for silence when it resumes.
        c = self.collector('plant/line1/#', keepalive=300)
        line = self.line('l1', 'plant/line1', items=['D0:4000', 'M0:4000'],
                         sims=['D3999=3999', 'M3999=1'], extra_sim=['--delay-ms', '20'],
                         tcp=True,
                         serve_args=['--mqtt-queue', '50', '--mqtt-stats', '1',
                                     '--mqtt-heartbeat', '3600', '--mqtt-keepalive', '300',
                                     '--timeout-ms', '200', '--retries', '0'])
        url = line.serve.wait_line(r'the page is at (http://\S+)').group(1)
        peak = []

        def stats():
            s = request(url + 'api/stats')[1]
            peak.append(s['mqtt']['queued'])
            return s

        wait_for('dvp connected', lambda: stats()['mqtt']['connected'], interval=0.02)
        self.broker.proc.send_signal(signal.SIGSTOP)
        try:
            self.assertEqual(stats()['scans'], 0, 'the first scan ended before the stall')
            # Lost and back until the socket's buffers are full too (they grow as they fill):
            # 16,000 publications a round.
            lost = True
            for round in range(1, 5):
                scans = wait_for('a scan', lambda: stats()['scans'], timeout=60)
                line.kill_sim()
                wait_for('the line lost', lambda: stats()['lines_lost'] == round)
                lost = True
                if stats()['mqtt']['dropped'] > 0:
                    break
                line.start_sim()
                lost = False
                wait_for('the line back', lambda: stats()['scans'] > scans, timeout=60)
            if not lost:
                # The drops came only with the last line back (fewer publications than the
                # rounds were made for): the line goes once more, so it ends lost, as below.
                line.kill_sim()
                wait_for('the line lost', lambda: stats()['lines_lost'] == round + 1)
            counted = stats()['mqtt']
            self.assertGreater(counted['dropped'], 0, 'nothing dropped in %d rounds' % round)
        finally:
            self.broker.proc.send_signal(signal.SIGCONT)
        # Bounded: the queue's few QoS 1 and statistics packets aside.
        self.assertLessEqual(max(peak), counted['queue_max'] + 10, peak)
        self.assertIn('does not keep up (50 publications waiting)', line.serve.stderr())
        # Nothing left on the broker from before the stall: every element stale, its last value.
        expected = {k: 0 for k in keys}
        expected.update({'D3999': 3999, 'M3999': 1})

        def republished():
            state = retained(self.broker.port, 'plant/line1/#')
            got = {k: json.loads(state['plant/line1/' + k]) for k in keys
                   if 'plant/line1/' + k in state}
            wrong = {k: got.get(k) for k in keys
                     if got.get(k, {}).get('quality') != 'stale'
                     or got[k]['value'] != expected[k]}
            return not wrong or print('not yet: %d elements, e.g. %r'
                                      % (len(wrong), list(wrong.items())[:3]))

        # Long before the heartbeat would publish them anyway.
        wait_for('every element stale on the broker', republished, timeout=30, interval=1)
        # "online" came after every element's first state, though they did not fit the queue.
        self.wait_online(c, 'plant/line1')
        first = c.snapshot()
        online = [m[1:3] for m in first].index(('plant/line1/status', 'online'))
        self.assertEqual({'plant/line1/' + k for k in keys} - {m[1] for m in first[:online]},
                         set())
        c.wait('dropped values in PREFIX/stats', lambda ms: [
            m for m in ms if m[1] == 'plant/line1/stats'
            and payload(m[2])['mqtt_dropped'] >= counted['dropped']])


class Security(MqttCase):
    def setUp(self):
        self.cleanups = []
        folder = os.path.join(fresh_work(self), 'broker')
        os.makedirs(folder, exist_ok=True)
        ca, crt, key = (os.path.join(folder, n) for n in ('ca.crt', 'server.crt', 'server.key'))
        run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60)  # noqa
        run('openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj',
            '/CN=dvp test CA', '-keyout', os.path.join(folder, 'ca.key'), '-out', ca)
        run('openssl', 'req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
            '-keyout', key, '-out', os.path.join(folder, 'server.csr'))
        ext = os.path.join(folder, 'ext.cnf')
        with open(ext, 'w') as f:
            f.write('subjectAltName=IP:127.0.0.1\n')
        run('openssl', 'x509', '-req', '-in', os.path.join(folder, 'server.csr'), '-CA', ca,
            '-CAkey', os.path.join(folder, 'ca.key'), '-CAcreateserial', '-days', '2',
            '-extfile', ext, '-out', crt)
        passwd = os.path.join(folder, 'passwd')
        run('mosquitto_passwd', '-c', '-b', passwd, 'line1', 's3cret')
        self.ca = ca
        self.broker = Broker(ARGS.mosquitto, folder, extra=[
            'password_file ' + passwd, 'allow_anonymous false', 'cafile ' + ca,
            'certfile ' + crt, 'keyfile ' + key])
        self.cleanups.append(self.broker.stop)

    def serve(self, url, env, extra=()):
        e = dict(os.environ)
        e.update(env)
        return subprocess.run([ARGS.dvp, 'serve', '--port', '/dev/null-no-plc', '--http',
                               '127.0.0.1:0', '--mqtt', url] + list(extra) + ['D0'],
                              capture_output=True, text=True, timeout=30, env=e)

    def test_tls_with_password(self):
        url = 'mqtts://line1@127.0.0.1:%d/plant/tls' % self.broker.port
        line = self.line('l1', 'plant/tls', items=['D4095'], url=url,
                         serve_args=['--mqtt-cafile', self.ca],
                         env={'DVP_MQTT_PASSWORD': 's3cret'})
        sub = ['mosquitto_sub', '-h', '127.0.0.1', '-p', str(self.broker.port), '--cafile',
               self.ca, '-u', 'line1', '-P', 's3cret', '-v', '-W', '1', '--retained-only']
        wait_for('online over TLS', lambda: 'plant/tls/status online' in subprocess.run(
            sub + ['-t', 'plant/tls/status'], capture_output=True, text=True,
            timeout=30).stdout, timeout=15)
        out = subprocess.run(sub + ['-t', 'plant/tls/D4095'], capture_output=True, text=True,
                             timeout=30)
        self.assertIn('{"value":4095,"quality":"good"', out.stdout, line.serve.stderr())

    def test_broker_that_comes_and_refuses_is_an_error_not_an_exit(self):
        """The broker away at the start, then started and refusing the password: dvp serve
        stays up, says why once (not at every try), and its page serves on."""
        port = self.broker.port
        self.broker.stop()
        url = 'mqtts://line1@127.0.0.1:%d/plant/tls' % port
        line = self.line('l1', 'plant/tls', items=['D4095'], url=url,
                         serve_args=['--mqtt-cafile', self.ca], env={'DVP_MQTT_PASSWORD': 'wrong'})
        page = line.serve.wait_line(r'the page is at (http://\S+/)').group(1)
        self.broker.start()
        wait_for('the refusal said', lambda: 'refused the connection: Not authorized; trying '
                 'again' in line.serve.stderr(), timeout=30)
        # Tried again (every 10 s at most), as the broker's log shows, and said no more.
        log = os.path.join(self.broker.folder, 'broker.log')

        def refusals():
            with open(log) as f:
                return f.read().count('not authorised')
        wait_for('a second try', lambda: refusals() >= 2, timeout=30)
        self.assertEqual(line.serve.stderr().count('Not authorized'), 1, line.serve.stderr())
        self.assertIsNone(line.serve.proc.poll())
        self.assertEqual(request(page + 'api/stats')[1]['mqtt']['broker'], 'away')
        self.assertEqual(request(page + 'api/values')[1]['D4095'], 4095)
        self.assertNotIn('wrong', line.serve.stderr())

    def test_refused_connections_exit_2_with_one_line(self):
        base = 'mqtts://line1@127.0.0.1:%d/plant/tls' % self.broker.port
        other_ca = os.path.join(ARGS.work, 'other-ca.crt')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                        '-subj', '/CN=someone else', '-keyout', other_ca + '.key', '-out',
                        other_ca], check=True, capture_output=True, timeout=60)
        for name, url, env, extra, message in [
                ('wrong password', base, {'DVP_MQTT_PASSWORD': 'wrong'},
                 ['--mqtt-cafile', self.ca], 'refused the connection: Not authorized'),
                ('untrusted certificate', base, {'DVP_MQTT_PASSWORD': 's3cret'},
                 ['--mqtt-cafile', other_ca], 'TLS with'),
                ('password in the URL', 'mqtt://u:p@127.0.0.1/plant/x', {}, [], 'no password in the URL')]:
            with self.subTest(name):
                p = self.serve(url, env, extra)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
                self.assertNotIn('s3cret', p.stderr)


class ManyLines(MqttCase):
    def test_four_lines_into_one_broker(self):
        c = self.collector('plant/#')
        for n in range(1, 5):
            self.line('l%d' % n, 'plant/line%d' % n, items=['D100', 'D200'],
                      sims=['D100=%d' % n, 'D200=%d' % (100 * n)],
                      serve_args=['--mqtt-writes', 'D200'])
        for n in range(1, 5):
            self.wait_online(c, 'plant/line%d' % n)
        for n in range(1, 5):
            publish(self.broker.port, 'plant/line%d/D200/set' % n, str(1000 + n))
        c.wait('every write read back', lambda ms: all(
            [m for m in ms if m[1] == 'plant/line%d/D200' % n
             and payload(m[2])['value'] == 1000 + n] for n in range(1, 5)))
        state = retained(self.broker.port, 'plant/#')
        for n in range(1, 5):
            self.assertEqual(payload(state['plant/line%d/D100' % n])['value'], n)
            self.assertEqual(payload(state['plant/line%d/D200' % n])['value'], 1000 + n)
        seen = {tuple(m[1].split('/')[:2]) for m in c.snapshot()}
        self.assertEqual(seen, {('plant', 'line%d' % n) for n in range(1, 5)})
        for line_values in [[payload(m[2])['value'] for m in c.on('plant/line%d/D100' % n)]
                            for n in range(1, 5)]:
            self.assertEqual(len(set(line_values)), 1, line_values)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--mosquitto', default='/usr/sbin/mosquitto')
    ARGS, rest = ap.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
