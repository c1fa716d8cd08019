#!/usr/bin/env python3
"""The JSON API of `dvp serve` over real HTTP, against `dvp sim --pty --live` on a real pty.

Each endpoint; each bad input, answered with a 4xx and a JSON error and changing nothing (no
write reaches the simulator's log); the token and origin rules on a loopback and a non-loopback
(wildcard) bind, reached through 127.0.0.1 only; --read-only; and ten event streams open while
four writers send a hundred writes a second, every write reaching the simulator in order and
the poll loop scanning on.

Usage: api_test.py --dvp PATH --work DIR
"""

import argparse
import http.client
import json
import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import EXPECTED, ITEMS, Bench, request, wait_for  # noqa: E402

ARGS = None


def post(bench, path, body, headers=None):
    return request(bench.url + path.lstrip('/'), 'POST', body, headers)


def values(bench):
    status, v = request(bench.url + 'api/values')
    assert status == 200, (status, v)
    return v


class SseReader(threading.Thread):
    """One event stream: counts the updates and notes the scan numbers and the gaps."""

    def __init__(self, port, seconds):
        super().__init__(daemon=True)
        self.port = port
        self.seconds = seconds
        self.updates = 0
        self.scans = []
        self.worst_gap = 0.0
        self.error = None

    def run(self):
        try:
            conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
            conn.request('GET', '/api/events', headers={'Accept': 'text/event-stream'})
            resp = conn.getresponse()
            assert resp.status == 200, resp.status
            assert resp.getheader('Content-Type', '').startswith('text/event-stream')
            end = time.monotonic() + self.seconds
            last = time.monotonic()
            event = None
            while time.monotonic() < end:
                line = resp.fp.readline().decode()
                if not line:
                    raise AssertionError('the event stream ended')
                line = line.rstrip('\n')
                if line.startswith('event: '):
                    event = line[7:]
                elif line.startswith('data: ') and event == 'update':
                    update = json.loads(line[6:])
                    now = time.monotonic()
                    if self.updates:
                        self.worst_gap = max(self.worst_gap, now - last)
                    last = now
                    self.updates += 1
                    self.scans.append(update['scan'])
            conn.close()
        except Exception as e:  # reported by the test
            self.error = e


class Endpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = Bench(ARGS.dvp, os.path.join(ARGS.work, 'endpoints'),
                          items=ITEMS + ['D200:4'])

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()

    def wait_values(self):
        return wait_for('every preset value', lambda: all(
            values(self.bench).get(k) == v for k, v in EXPECTED.items()), timeout=30)

    def test_page_and_scripts(self):
        for path, needle, ctype in [('', '<title>dvp serve</title>', 'text/html'),
                                    ('app.js', 'EventSource', 'text/javascript'),
                                    ('style.css', '--ok', 'text/css'),
                                    ('chart.min.js', 'Chart.js v3', 'text/javascript')]:
            with self.subTest(path=path):
                req = request(self.bench.url + path)
                self.assertEqual(req[0], 200)
                self.assertIn(needle, req[1])

    def test_config_values_stats_trace(self):
        self.wait_values()
        status, config = request(self.bench.url + 'api/config')
        self.assertEqual(status, 200)
        keys = [i['key'] for i in config['items']]
        self.assertIn('D4097', keys)  # D4094:4 across D4096, one key per element
        self.assertIn('M1537', keys)
        self.assertEqual({i['key']: i['writable'] for i in config['items']}['X17'], False)
        self.assertFalse(config['readOnly'])
        self.assertFalse(config['tokenRequired'])
        v = values(self.bench)
        self.assertEqual(set(v), set(keys))
        for key, value in EXPECTED.items():
            self.assertEqual(v[key], value, key)
        status, stats = request(self.bench.url + 'api/stats')
        self.assertEqual(status, 200)
        self.assertGreater(stats['scans'], 0)
        self.assertGreater(stats['answers'], 0)
        for key in ['tps', 'rtt_mean_ms', 'rtt_max_ms', 'scan_ms', 'retries', 'given_up']:
            self.assertIn(key, stats)
        status, trace = request(self.bench.url + 'api/trace')
        self.assertEqual(status, 200)
        self.assertTrue(0 < len(trace['transactions']) <= 50)
        self.assertTrue(any('fn 03' in t and 'accepted' in t for t in trace['transactions']))

    def test_events_stream(self):
        # Streams an earlier test closed give their places back at their next keep-alive: the
        # 503 of a full stream table is waited out meanwhile (bounded).
        deadline = time.monotonic() + 15
        while True:
            reader = SseReader(self.bench.port, 2.5)
            reader.run()
            if str(reader.error) != '503' or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertIsNone(reader.error)
        self.assertGreaterEqual(reader.updates, 3)
        self.assertLessEqual(reader.updates, 5 * 2.5 + 2)  # a few a second, not more
        self.assertEqual(reader.scans, sorted(reader.scans))

    def test_writes_of_each_kind_and_read_once(self):
        self.wait_values()
        rows = [('D100', 5, 5), ('D100', '0x1F', 31), ('D100', '-12', 65524), ('M1536', 0, 0),
                ('S3', '0', 0), ('TV0', 7, 7), ('CV5', 65535, 65535), ('32CV201', 123456, 123456)]
        for item, value, stored in rows:
            with self.subTest(item=item, value=value):
                status, reply = post(self.bench, 'api/write', {'item': item, 'value': value})
                self.assertEqual(status, 200, reply)
                self.assertEqual(reply['status'], 'served', reply)
                self.assertEqual(reply['value'], stored)
                # Served means the PLC has it: the simulator applied it before it answered.
                self.assertIn(stored, self.bench.sim_writes(item))
                wait_for('%s=%s in the values' % (item, stored),
                         lambda: values(self.bench).get(item) == stored, timeout=10)
        status, reply = post(self.bench, 'api/read-once', {'item': 'TV0'})
        self.assertEqual(status, 200, reply)
        self.assertEqual((reply['status'], reply['value']), ('served', 7))

    def test_bad_input_changes_nothing(self):
        self.wait_values()
        big = json.dumps({'item': 'D100', 'value': 1, 'pad': 'x' * 5000}).encode()
        evil = {'Origin': 'http://evil.example'}
        rows = [
            ('malformed JSON', 'api/write', b'{"item": "D100", "value": }', {}, 400),
            ('not an object', 'api/write', b'[1, 2]', {}, 400),
            ('no item', 'api/write', {'value': 1}, {}, 400),
            ('item not a text', 'api/write', {'item': 100, 'value': 1}, {}, 400),
            ('unknown item D999', 'api/write', {'item': 'D999', 'value': 1}, {}, 404),
            ('unknown item d100', 'api/write', {'item': 'd100', 'value': 1}, {}, 404),
            ('no value', 'api/write', {'item': 'D100'}, {}, 400),
            ('D100=65536', 'api/write', {'item': 'D100', 'value': 65536}, {}, 400),
            ('D100=-32769', 'api/write', {'item': 'D100', 'value': -32769}, {}, 400),
            ('D100=1.5', 'api/write', {'item': 'D100', 'value': 1.5}, {}, 400),
            ('D100="abc"', 'api/write', {'item': 'D100', 'value': 'abc'}, {}, 400),
            ('D100="0x-1"', 'api/write', {'item': 'D100', 'value': '0x-1'}, {}, 400),
            ('D100="0x+5"', 'api/write', {'item': 'D100', 'value': '0x+5'}, {}, 400),
            ('D100="+5"', 'api/write', {'item': 'D100', 'value': '+5'}, {}, 400),
            ('D100=true', 'api/write', {'item': 'D100', 'value': True}, {}, 400),
            ('M1536=2', 'api/write', {'item': 'M1536', 'value': 2}, {}, 400),
            ('32CV201=4294967296', 'api/write', {'item': '32CV201', 'value': 4294967296}, {}, 400),
            ('X17=1, an input', 'api/write', {'item': 'X17', 'value': 1}, {}, 400),
            ('body over 4 KiB', 'api/write', big, {}, 413),
            ('text/plain body', 'api/write', b'{"item": "D100", "value": 1}',
             {'Content-Type': 'text/plain'}, 415),
            ('Origin evil.example', 'api/write', {'item': 'D100', 'value': 1}, evil, 403),
            ('Host evil.example (rebinding)', 'api/write', {'item': 'D100', 'value': 1},
             {'Host': 'evil.example:%d' % self.bench.port}, 403),
            ('Sec-Fetch-Site cross-site', 'api/write', {'item': 'D100', 'value': 1},
             {'Sec-Fetch-Site': 'cross-site'}, 403),
            ('read-once of D999', 'api/read-once', {'item': 'D999'}, {}, 404),
            ('read-once malformed', 'api/read-once', b'{', {}, 400),
            ('read-once from evil.example', 'api/read-once', {'item': 'D100'}, evil, 403),
        ]
        before = self.bench.sim_writes('D100') + self.bench.sim_writes('M1536')
        d100 = values(self.bench)['D100']
        for name, path, body, headers, want in rows:
            with self.subTest(name):
                status, reply = post(self.bench, path, body, headers)
                self.assertEqual(status, want, reply)
                self.assertIsInstance(reply, dict, reply)
                self.assertTrue(reply.get('error'), reply)
        # DNS rebinding: a foreign name for this address reads nothing either.
        for path in ['', 'api/values', 'api/events']:
            with self.subTest('GET /' + path + ' with Host evil.example'):
                status, reply = request(self.bench.url + path,
                                        headers={'Host': 'evil.example:%d' % self.bench.port})
                self.assertEqual(status, 403, reply)
                self.assertIn('is not this server', reply['error'])
        for path in ['api/nothing', 'api/write']:
            with self.subTest('GET ' + path):
                status, reply = request(self.bench.url + path)
                self.assertEqual(status, 404)
                self.assertTrue(reply.get('error'), reply)
        time.sleep(1)  # a write that slipped through would have reached the simulator by now
        self.assertEqual(self.bench.sim_writes('D100') + self.bench.sim_writes('M1536'), before)
        self.assertEqual(values(self.bench)['D100'], d100)
        # Requests the HTTP library itself refuses are logged with a reason in words too.
        for raw in [b'BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n',
                    b'GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n']:
            with self.subTest(raw.split(b'\r\n')[0].decode()):
                with socket.create_connection(('127.0.0.1', self.bench.port), timeout=10) as c:
                    c.sendall(raw)
                    self.assertTrue(c.recv(100).startswith(b'HTTP/1.1 400'))
        wait_for('the malformed requests logged',
                 lambda: self.bench.serve.stderr().count('400 malformed request') >= 2)
        log = self.bench.serve.stderr()
        for line in log.splitlines():
            if ' 400' in line and 'refused' in line:
                self.assertRegex(line, r' 400 \S', 'a 400 logged without a reason: ' + line)
                self.assertNotRegex(line, r' 400 HTTP 400$', line)
        self.assertIn('refused POST /api/write from 127.0.0.1:', log)
        self.assertIn("403 cross-origin request from 'http://evil.example' refused", log)
        self.assertIn('413 body too large', log)

    def test_streams_and_a_hundred_writes_a_second(self):
        self.wait_values()
        seconds, writers, rate = 4.0, 4, 25  # 4 x 25 = 100 writes a second
        readers = [SseReader(self.bench.port, seconds + 1) for _ in range(10)]
        for r in readers:
            r.start()
        time.sleep(0.5)
        _, stats = request(self.bench.url + 'api/stats')
        scans_before = stats['scans']
        sent = {k: [] for k in range(writers)}
        served_at = {}
        failures = []

        def writer(k):
            element = 'D%d' % (200 + k)
            start = time.monotonic()
            for i in range(int(seconds * rate)):
                value = 1000 * (k + 1) + i
                status, reply = post(self.bench, 'api/write', {'item': element, 'value': value})
                if status != 200 or reply.get('status') != 'served':
                    failures.append((element, value, status, reply))
                sent[k].append(value)
                served_at[(element, value)] = time.time()
                pause = start + (i + 1) / rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)

        threads = [threading.Thread(target=writer, args=(k,)) for k in range(writers)]
        began = time.monotonic()
        for t in threads:
            t.start()
        scan_samples = []
        while any(t.is_alive() for t in threads):
            time.sleep(1.0)
            scan_samples.append(request(self.bench.url + 'api/stats')[1]['scans'])
        for t in threads:
            t.join()
        took = time.monotonic() - began
        for r in readers:
            r.join(seconds + 15)
        self.assertEqual(failures, [])
        total = sum(len(v) for v in sent.values())
        print('api_test: %d writes in %.2f s (%.0f a second), 10 streams' % (total, took, total / took))
        for k in range(writers):
            element = 'D%d' % (200 + k)
            # Every write reached the simulator, once, in the order it was sent.
            got = wait_for('the writes to %s' % element,
                           lambda: self.bench.sim_writes(element)
                           if len(self.bench.sim_writes(element)) >= len(sent[k]) else None,
                           timeout=10)
            self.assertEqual(got, sent[k], element)
            self.assertEqual(values(self.bench)[element], sent[k][-1])
        # No write was reported served before the simulator had applied it.
        applied = self.bench.sim_write_times()
        early = [(key, applied.get(key), t) for key, t in served_at.items()
                 if applied.get(key) is None or applied[key] > t]
        self.assertEqual(early, [])
        for i, r in enumerate(readers):
            self.assertIsNone(r.error, 'stream %d' % i)
            self.assertGreaterEqual(r.updates, seconds * 2, 'stream %d' % i)
            self.assertLess(r.worst_gap, 3.0, 'stream %d stalled' % i)
        # The poll loop kept scanning between the writes: every second saw scans.
        self.assertGreater(scan_samples[0], scans_before)
        self.assertEqual(scan_samples, sorted(set(scan_samples)), 'scans stalled: %r' % scan_samples)


    def test_event_streams_are_bounded(self):
        def open_stream():
            conn = http.client.HTTPConnection('127.0.0.1', self.bench.port, timeout=10)
            conn.request('GET', '/api/events')
            return conn, conn.getresponse()
        streams = []
        try:
            # The endpoint test's streams may still be counted for a moment; fill up to the limit.
            while len(streams) < 40:
                conn, resp = open_stream()
                if resp.status != 200:
                    break
                streams.append(conn)
            self.assertEqual(resp.status, 503)
            self.assertIn('too many open event streams', json.loads(resp.read())['error'])
            conn.close()
            self.assertLessEqual(len(streams), 32)
            self.assertGreaterEqual(len(streams), 20)
        finally:
            for c in streams:
                c.close()
        # Closed streams give their places back (noticed at the next keep-alive, within seconds).
        def reopened():
            conn, resp = open_stream()
            conn.close()
            return resp.status == 200
        wait_for('a stream after the others closed', reopened, timeout=15, interval=0.5)
        status, _ = request(self.bench.url + 'api/stats')
        self.assertEqual(status, 200)


class RefusingPlc(unittest.TestCase):
    def test_served_writes_reached_the_plc(self):
        # Half the requests are refused with an exception and not executed: some writes are
        # given up. Each write reported served must be in the simulator's memory log, each
        # given up one must have been answered as such, whatever the others in flight did.
        work = os.path.join(ARGS.work, 'refusing')
        # A refused answer is followed by a quiet window of one timeout: a short timeout keeps
        # the 80 writes to seconds.
        with Bench(ARGS.dvp, work, items=['D300', 'D301'], serve_args=['--timeout-ms', '100'],
                   sim_args=['--exception', '0.5', '--seed', '7']) as bench:
            outcomes = {}

            def writer(element):
                for i in range(40):
                    status, reply = post(bench, 'api/write', {'item': element, 'value': 500 + i})
                    outcomes[(element, 500 + i)] = (status, reply.get('status'))
                    time.sleep(0.005)

            threads = [threading.Thread(target=writer, args=(e,)) for e in ['D300', 'D301']]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            applied = bench.sim_write_times()
            served = [k for k, o in outcomes.items() if o == (200, 'served')]
            given_up = [k for k, o in outcomes.items() if o == (200, 'given up')]
            self.assertEqual(len(served) + len(given_up), len(outcomes), outcomes)
            self.assertTrue(given_up, 'no write was given up: the faults did not show')
            self.assertEqual([k for k in served if k not in applied], [])


class MultiStation(unittest.TestCase):
    def test_station_prefixed_items(self):
        work = os.path.join(ARGS.work, 'multi-station')
        with Bench(ARGS.dvp, work, serve_args=['--multi-station'], items=['D100', '2/D100', '2/X17'],
                   sim_args=['--stations', '1,2', '--set', '2/D100=222', '--set', '2/X17=1']) as bench:
            # Each item is its own request: station 2's two may be read in different scans.
            v = wait_for('both stations', lambda: (lambda v: v if v.get('2/D100') == 222
                                                   and v.get('2/X17') is not None else None)(
                values(bench)))
            self.assertEqual(v['2/X17'], 1)
            status, config = request(bench.url + 'api/config')
            self.assertTrue(config['multiStation'])
            stations = {i['key']: i['station'] for i in config['items']}
            # The item written without a station is the line's station's, keyed as
            # /api/values and dvp poll --json key it.
            plain = [k for k in stations if k.endswith('D100') and not k.startswith('2/')]
            self.assertEqual(len(plain), 1, stations)
            self.assertEqual(stations, {plain[0]: 1, '2/D100': 2, '2/X17': 2})
            self.assertEqual(v[plain[0]], 0)
            status, reply = post(bench, 'api/write', {'item': '2/D100', 'value': 2345})
            self.assertEqual((status, reply.get('status')), (200, 'served'), reply)
            self.assertEqual(bench.sim_writes('D100', station=2), [2345])
            self.assertEqual(bench.sim_writes('D100', station=1), [])
            wait_for('2/D100 = 2345', lambda: values(bench).get('2/D100') == 2345)
            status, reply = post(bench, 'api/read-once', {'item': '2/D100'})
            self.assertEqual((status, reply.get('value')), (200, 2345), reply)
            status, reply = post(bench, 'api/write', {'item': '3/D100', 'value': 1})
            self.assertEqual(status, 404, reply)

    def test_silent_station(self):
        work = os.path.join(ARGS.work, 'silent-station')
        silence = os.path.join(work, 'silent')
        os.makedirs(work, exist_ok=True)
        if os.path.exists(silence):
            os.remove(silence)
        with Bench(ARGS.dvp, work, items=['1/D100', '2/D100', '3/D100'],
                   serve_args=['--multi-station', '--timeout-ms', '100', '--retries', '0',
                               '--station-probe-ms', '200', '--station-probe-max-ms', '400'],
                   sim_args=['--stations', '1,2,3', '--silence-file', silence]) as bench:
            def stations():
                status, stats = request(bench.url + 'api/stats')
                return {s['station']: s for s in stats['stations']}
            wait_for('every station ok', lambda: all(
                s['state'] == 'ok' for s in stations().values()) and len(stations()) == 3)
            with open(silence, 'w') as f:
                f.write('3')
            three = wait_for('station 3 marked', lambda: (lambda s: s if s['state'] == 'no answer'
                                                         else None)(stations()[3]))
            self.assertEqual(three['reason'], 'no answer (41)')
            self.assertFalse(three['in_scan'])
            self.assertIsNotNone(three['last_answer'])
            self.assertGreater(three['give_ups'], 0)
            self.assertGreater(three['answers'], 0)
            self.assertEqual(stations()[1]['state'], 'ok')
            status, reply = post(bench, 'api/write', {'item': '3/D100', 'value': 1})
            self.assertEqual((status, reply.get('status'), reply.get('outcome')),
                             (200, 'refused', 'refused: station 3 does not answer'), reply)
            status, reply = post(bench, 'api/write', {'item': '2/D100', 'value': 7})
            self.assertEqual((status, reply.get('status')), (200, 'served'), reply)
            wait_for('probes of station 3', lambda: stations()[3]['probes'] >= 2)
            os.remove(silence)
            wait_for('station 3 ok again', lambda: stations()[3]['state'] == 'ok')
            self.assertTrue(stations()[3]['in_scan'])
        self.assertIn('station 3 does not answer (no answer (41))', bench.serve.stderr())
        self.assertIn('station 3 answers', bench.serve.stderr())


class ReadOnly(unittest.TestCase):
    def test_read_only_takes_no_writes(self):
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'read-only'), serve_args=['--read-only'],
                   items=['D100', 'TV0']) as bench:
            self.assertIn('(read-only)', bench.serve.wait_line('the page is at').string)
            wait_for('values', lambda: 'D100' in values(bench))
            status, config = request(bench.url + 'api/config')
            self.assertTrue(config['readOnly'])
            self.assertFalse(any(i['writable'] for i in config['items']))
            status, reply = post(bench, 'api/write', {'item': 'D100', 'value': 9})
            self.assertEqual(status, 403, reply)
            self.assertIn('read-only', reply['error'])
            status, reply = post(bench, 'api/read-once', {'item': 'TV0'})
            self.assertEqual((status, reply.get('status')), (200, 'served'), reply)
            time.sleep(0.5)
            self.assertEqual(bench.sim_writes('D100'), [])
            # SIGTERM ends it cleanly, with the summary; nothing was given up.
            self.assertEqual(bench.close()['serve'], 0, bench.serve.stderr())
            self.assertTrue(any('given up' in l or 'scans' in l for l in bench.serve.lines),
                            bench.serve.lines)


class Tokens(unittest.TestCase):
    def check_token_rules(self, bench, token):
        wait_for('values', lambda: 'D100' in values(bench))
        status, config = request(bench.url + 'api/config')
        self.assertTrue(config['tokenRequired'])
        rows = [('no token', {}, 401),
                ('wrong token', {'Authorization': 'Bearer x' + token}, 401),
                ('token as Basic', {'Authorization': 'Basic ' + token}, 401),
                ('Bearer token', {'Authorization': 'Bearer ' + token}, 200),
                ('X-DVP-Token', {'X-DVP-Token': token}, 200)]
        for n, (name, headers, want) in enumerate(rows):
            with self.subTest(name):
                status, reply = post(bench, 'api/write', {'item': 'D100', 'value': 100 + n}, headers)
                self.assertEqual(status, want, reply)
                status, reply = post(bench, 'api/read-once', {'item': 'D100'}, headers)
                self.assertEqual(status, want, reply)
        time.sleep(0.5)
        self.assertEqual(bench.sim_writes('D100'), [103, 104])
        self.assertIn('401 missing or wrong token', bench.serve.stderr())

    def test_wildcard_bind_generates_a_token(self):
        # Bound to every address, reached through loopback only.
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'wildcard'), http='0.0.0.0:0',
                   items=['D100']) as bench:
            line = bench.serve.wait_line(r'token (\S+) \(generated\)')
            token = line.group(1)
            self.assertRegex(token, r'^[0-9a-f]{32}$')
            self.assertIn('#token=' + token, line.string)
            self.check_token_rules(bench, token)

    def test_wildcard_bind_checks_the_host(self):
        """Bound to every address: a Host of the names it is served under reads, any other
        name (a DNS-rebound site) is refused before any handler, the page and readings too."""
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'wildcard-host'), http='0.0.0.0:0',
                   serve_args=['--http-hosts', 'plc-bench.example'], items=['D100']) as bench:
            wait_for('values', lambda: 'D100' in values(bench))
            rows = [('evil.example', 403), ('plc-bench.example', 200), ('PLC-Bench.example', 200),
                    ('localhost', 200), ('127.0.0.1', 200), ('plc-bench.example.evil.example', 403)]
            for name, want in rows:
                for path in ['', 'api/values', 'api/config', 'api/stats']:
                    with self.subTest(name + ' /' + path):
                        status, reply = request(bench.url + path,
                                                headers={'Host': '%s:%d' % (name, bench.port)})
                        self.assertEqual(status, want, reply)
                        if want == 403:
                            self.assertIn('is not this server', reply['error'])
            token = bench.token()
            status, reply = post(bench, 'api/write', {'item': 'D100', 'value': 7},
                                 {'Host': 'evil.example:%d' % bench.port,
                                  'Authorization': 'Bearer ' + token})
            self.assertEqual(status, 403, reply)
            self.assertEqual(bench.sim_writes('D100'), [])

    def test_loopback_bind_with_a_given_token(self):
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'loopback-token'),
                   serve_args=['--token', 'bench-secret-1'], items=['D100']) as bench:
            self.check_token_rules(bench, 'bench-secret-1')


class StallSummary(unittest.TestCase):
    def test_a_stall_is_not_called_a_short_timeout(self):
        """The PLC held (SIGSTOP) for several timeouts, then going on: the answers it held are
        discarded as late, and the summary says they followed a silence instead of advising a
        longer timeout."""
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'stall'), items=['D100:4'],
                   serve_args=['--timeout-ms', '200', '--retries', '1']) as bench:
            wait_for('values', lambda: 'D100' in values(bench))
            given_up = request(bench.url + 'api/stats')[1]['give_ups']
            bench.sim.proc.send_signal(signal.SIGSTOP)
            try:
                wait_for('a read given up', lambda: request(
                    bench.url + 'api/stats')[1]['give_ups'] >= given_up + 2, timeout=30)
            finally:
                bench.sim.proc.send_signal(signal.SIGCONT)
            wait_for('answers again', lambda: request(
                bench.url + 'api/stats')[1]['late_answers'] > 0 and values(bench).get('D100')
                is not None, timeout=30)
            scans = request(bench.url + 'api/stats')[1]['scans']
            wait_for('scans again', lambda: request(bench.url + 'api/stats')[1]['scans']
                     > scans + 5, timeout=30)
            bench.serve.stop()
            summary = '\n'.join(bench.serve.lines) + bench.serve.stderr()
            self.assertNotIn('raise -o', summary)
            self.assertRegex(summary, r'late answers discarded, all after the PLC had fallen '
                                      r'silent')


class UsageErrors(unittest.TestCase):
    def test_bad_options(self):
        import subprocess
        rows = [(['--http', 'localhost'], 'ADDRESS:PORT'),
                (['--http', 'plc-bench:8080'], 'not an IP address'),
                (['--http', '127.0.0.1:99999'], 'port number'),
                (['--token', 'short'], 'at least 8'),
                (['--float'], '--int32, --uint32 and --float are for dvp poll'),
                ([], 'nothing to do')]
        for extra, message in rows:
            with self.subTest(' '.join(extra) or 'no items'):
                argv = [ARGS.dvp, 'serve', '--port', '/dev/null'] + extra
                if extra:
                    argv.append('D100')
                p = subprocess.run(argv, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)


    def test_address_in_use(self):
        import socket
        import subprocess
        holder = socket.socket()
        holder.bind(('127.0.0.1', 0))
        holder.listen()
        try:
            port = holder.getsockname()[1]
            p = subprocess.run([ARGS.dvp, 'serve', '--port', '/dev/null', '--http',
                                '127.0.0.1:%d' % port, 'D100'],
                               capture_output=True, text=True, timeout=30)
        finally:
            holder.close()
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn('cannot listen on 127.0.0.1:%d' % port, p.stderr)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--work', required=True)
    ARGS, rest = ap.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
