#!/usr/bin/env python3
"""`dvp serve --opcua` against `dvp sim` as the PLC, checked with node-opcua's client (from the
npm registry, tests/opcua/client): the address space; every type's DataType, value, status and
source timestamp; a subscription seeing the simulator's changes and a write from the page; writes
of every type confirmed in the simulator's log; refusals with nothing on the line; a stopped PLC
(Bad_NoCommunication, a write answered Bad_Timeout and never carried out); reads given up now and
then (Uncertain_LastUsableValue); a station that does not answer; the line lost and back;
--read-only; a reload's tags and writes list; SecurityPolicy None refused when off and the
certificate generated; the statistics; usage errors.

Usage: opcua_test.py --dvp PATH --work DIR --client DIR --node PATH
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from datetime import datetime, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'serve'))
from serve_fixture import (SANITIZER_MARKS, Process, request, sim_log_writes,  # noqa: E402
                           wait_for)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from opcua_fixture import UaClient as NodeClient  # noqa: E402

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))

ITEMS = ['D100:2', 'D4095:2', 'X17', 'Y0', 'M0', 'M1536', 'TV0', 'CV5', '32CV200', '32CV201']
PRESETS = ['D100=1234', 'D4095=4095', 'D4096=65535', 'X17=1', 'M1536=1', 'TV0=321', 'CV5=555',
           '32CV201=70000']
# element -> (DataType, value as preset)
EXPECTED = {'D100': ('UInt16', 1234), 'D101': ('UInt16', 0), 'D4095': ('UInt16', 4095),
            'D4096': ('UInt16', 65535), 'X17': ('Boolean', True), 'Y0': ('Boolean', False),
            'M0': ('Boolean', False), 'M1536': ('Boolean', True), 'TV0': ('UInt16', 321),
            'CV5': ('UInt16', 555), '32CV200': ('UInt32', 0), '32CV201': ('UInt32', 70000)}


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Line:
    """`dvp sim` over TCP (its address stays the line's when it is gone) and `dvp serve --opcua
    --http` against it."""

    def __init__(self, work, items=ITEMS, serve_args=(), sim_args=(), pace=115200):
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.sim_log = os.path.join(work, 'sim.log')
        self.address = '127.0.0.1:%d' % free_port()
        self.sim_args = list(sim_args)
        self.pace = pace
        self.sim = None
        self.serve = None
        self.start_sim()
        argv = [ARGS.dvp, 'serve', '--port', 'tcp://' + self.address, '--http', '127.0.0.1:0',
                '--opcua', 'opc.tcp://127.0.0.1:0', '--timeout-ms', '200', '--retries', '1']
        self.serve = Process('serve', argv + list(serve_args) + list(items), work)
        self.url = self.serve.wait_line(r'OPC UA at (opc\.tcp://\S+)').group(1)
        self.page = self.serve.wait_line(r'the page is at (http://\S+/)').group(1)

    def start_sim(self):
        argv = [ARGS.dvp, 'sim', '--tcp', self.address, '--log', self.sim_log]
        if self.pace:
            argv += ['--pace', str(self.pace)]
        for p in PRESETS:
            argv += ['--set', p]
        self.sim = Process('sim', argv + self.sim_args, self.work)
        self.sim.wait_line(r'^tcp://\S+$')

    def kill_sim(self):
        self.sim.proc.send_signal(signal.SIGKILL)
        self.sim.proc.wait(10)
        self.sim.stop()

    def writes(self, element):
        return sim_log_writes(self.sim_log, element)

    def stats(self):
        return request(self.page + 'api/stats')[1]

    def stop(self):
        if self.serve:
            self.serve.stop()
        if self.sim:
            self.sim.stop()
        for p in [self.serve, self.sim]:
            text = p.stderr() if p else ''
            for mark in SANITIZER_MARKS:
                if mark in text:
                    raise AssertionError('%s: %s\n%s' % (p.name, mark, text[:4000]))


def wait_status(client, node, status, timeout=30):
    return wait_for('%s %s' % (node, status),
                    lambda: client.read(node)[0]['status'] == status or None, timeout=timeout,
                    interval=0.1)


class OpcuaCase(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(ARGS.work, self.id().split('.')[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.cleanups = []

    def tearDown(self):
        failure = None
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception as e:  # noqa: BLE001
                failure = failure or e
        if failure:
            raise failure

    def line(self, **kw):
        line = Line(self.work, **kw)
        self.cleanups.append(line.stop)
        return line

    def client(self, line, name='client'):
        c = NodeClient(line.url, self.work, ARGS.client, ARGS.node, name)
        self.cleanups.append(c.close)
        return c


class Values(OpcuaCase):
    def test_browse_every_type_status_and_timestamps(self):
        line = self.line(sim_args=['--live'])
        c = self.client(line)
        names = [r['name'] for r in c.call('browse', node='i=85')['children']]
        self.assertIn('DVP', names)
        children = [r['name'] for r in c.call('browse', node='dvp:line')['children']]
        self.assertEqual(sorted(children), sorted(list(EXPECTED) + ['Diagnostics']))
        wait_status(c, '32CV201', 'Good')
        values = c.read(*EXPECTED)
        now = datetime.now(timezone.utc)
        for (name, (type_, value)), got in zip(EXPECTED.items(), values):
            self.assertEqual(got['status'], 'Good', (name, got))
            self.assertEqual(got['type'], type_, (name, got))
            if name not in ('32CV200', 'Y0'):  # --live counts and blinks them
                self.assertEqual(got['value'], value, (name, got))
            source = datetime.fromisoformat(got['source'].replace('Z', '+00:00'))
            server = datetime.fromisoformat(got['server'].replace('Z', '+00:00'))
            self.assertLessEqual(source, server, (name, got))
            self.assertLess((now - source).total_seconds(), 10, (name, got))
        diag = c.read('dvp:diagnostics/PlcState', 'dvp:diagnostics/Scans')
        self.assertEqual(diag[0]['value'], 'ok')
        self.assertEqual(diag[1]['type'], 'Int64')
        types = c.call('read', nodes=['D100', 'X17', '32CV201'], attribute='DataType')['values']
        self.assertEqual([t['value'] for t in types], ['ns=0;i=5', 'ns=0;i=1', 'ns=0;i=7'])

    def test_subscription_sees_the_simulator_and_a_page_write(self):
        line = self.line(sim_args=['--live'], items=['D0', 'D200'])
        c = self.client(line)
        wait_status(c, 'D0', 'Good')
        c.call('subscribe', node='D0', sampling=20, publishing=20)
        c.call('subscribe', node='D200', sampling=20, publishing=20)
        # D0 counts 4 times a second: every notification is a value the simulator held, rising.
        wait_for('D0 changes', lambda: len(c.changes('D0')) >= 4, timeout=20)
        seen = [e['value'] for e in c.changes('D0')]
        self.assertEqual(seen, sorted(seen), seen)
        self.assertEqual(len(set(seen)), len(seen), seen)
        asked = time.monotonic()
        status, body = request(line.page + 'api/write', 'POST', {'item': 'D200', 'value': 4321})
        self.assertEqual((status, body.get('status')), (200, 'served'), body)
        got = wait_for('D200 = 4321', lambda: [e for e in c.changes('D200', asked)
                                              if e['value'] == 4321], timeout=10)
        # Served means the PLC answered; the next scan reads it, the next sample publishes it.
        self.assertLess(got[0]['at'] - asked, 5.0)
        self.assertEqual(line.writes('D200'), [4321])


class Writes(OpcuaCase):
    def test_every_type_confirmed_in_the_simulator_log(self):
        line = self.line(serve_args=['--opcua-writes', 'D100,M0,32CV200,TV0'])
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        for node, type_, value, logged in [('D100', 'UInt16', 65535, 65535),
                                           ('M0', 'Boolean', True, 1),
                                           ('32CV200', 'UInt32', 4000000000, 4000000000),
                                           ('TV0', 'UInt16', 7, 7)]:
            self.assertEqual(c.write(node, type_, value), 'Good', node)
            self.assertEqual(line.writes(node), [logged], node)
        wait_for('D100 read back', lambda: c.read('D100')[0]['value'] == 65535, timeout=10)

    def test_signed_words(self):
        line = self.line(serve_args=['--signed', '--opcua-writes', 'all'], items=['D100:2'])
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        self.assertEqual(c.read('D100')[0]['type'], 'Int16')
        self.assertEqual(c.write('D101', 'Int16', -12), 'Good')
        self.assertEqual(line.writes('D101'), [65524])
        wait_for('D101 read back', lambda: c.read('D101')[0]['value'] == -12, timeout=10)

    def test_refusals_reach_nothing(self):
        line = self.line(serve_args=['--opcua-writes', 'D100'])
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        for node, type_, value, status in [('D101', 'UInt16', 1, 'BadNotWritable'),
                                           ('X17', 'Boolean', False, 'BadNotWritable'),
                                           ('D100', 'Int32', 5, 'BadTypeMismatch'),
                                           ('D100', 'Boolean', True, 'BadTypeMismatch')]:
            self.assertEqual(c.write(node, type_, value), status, node)
        time.sleep(0.5)
        with open(line.sim_log) as f:
            self.assertFalse([l for l in f if l.split()[1:2] == ['write']])

    def test_read_only(self):
        line = self.line(serve_args=['--read-only', '--opcua-writes', 'all'])
        line.serve.wait_line(r'OPC UA at \S+ \(read-only\)')
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        self.assertEqual(c.write('D100', 'UInt16', 1), 'BadNotWritable')
        time.sleep(0.5)
        self.assertEqual(line.writes('D100'), [])


class Faults(OpcuaCase):
    def test_stopped_plc_no_communication_write_timeout_never_carried_out(self):
        line = self.line(serve_args=['--opcua-writes', 'D100'], items=['D100'])
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        line.sim.proc.send_signal(signal.SIGSTOP)
        try:
            got = wait_status(c, 'D100', 'BadNoCommunication', timeout=30)
            self.assertTrue(got)
            started = time.monotonic()
            self.assertEqual(c.write('D100', 'UInt16', 999, timeout=60), 'BadTimeout')
            self.assertLess(time.monotonic() - started, 15)
            self.assertEqual(line.writes('D100'), [])
            stats = line.stats()['opcua']
            self.assertEqual(stats['writes']['timeout'], 1, stats)
        finally:
            # The simulator would work off what the line buffered while it was stopped: it goes
            # for good, and the log read above is the last word on what it carried out.
            line.kill_sim()
            line.sim = None

    def test_reads_given_up_now_and_then_are_uncertain(self):
        # A fifth of the answers lost, no repeat: now and then a read is given up while the PLC
        # answers the others: the tag keeps its last value, Uncertain_LastUsableValue, until
        # read again; never a value the PLC did not hold. (A run of losses as long as the stale
        # age is the PLC not answering: Bad_NoCommunication, without a value.)
        line = self.line(items=['D100', 'X17'], serve_args=['--retries', '0'],
                         sim_args=['--drop', '0.2', '--seed', '7'])
        c = self.client(line)
        wait_status(c, 'D100', 'Good', timeout=30)
        c.call('subscribe', node='D100', sampling=20, publishing=20)
        wait_for('an uncertain D100', lambda: [e for e in c.changes('D100')
                                               if e['status'] == 'UncertainLastUsableValue'],
                 timeout=30)
        wait_for('D100 good again', lambda: [e for e in c.changes('D100')
                                             if e['status'] == 'Good'][1:], timeout=30)
        for e in c.changes('D100'):
            self.assertIn(e['status'], ('Good', 'UncertainLastUsableValue', 'BadNoCommunication'),
                          e)
            self.assertEqual(e['value'], None if e['status'].startswith('Bad') else 1234, e)

    def test_a_station_that_does_not_answer(self):
        # Station 1 answers, station 2 does not exist: its tag is never read.
        line = self.line(items=['1/D100', '2/D100'], serve_args=['--multi-station'])
        c = self.client(line)
        wait_status(c, '1/D100', 'Good')
        wait_status(c, '2/D100', 'BadNoCommunication', timeout=30)
        self.assertEqual([v['value'] for v in c.read('dvp:diagnostics/Station1',
                                                     'dvp:diagnostics/Station2')],
                         ['ok', 'no answer'])
        self.assertEqual(c.read('1/D100')[0]['value'], 1234)

    def test_line_lost_and_back(self):
        line = self.line(items=['D100'])
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        line.kill_sim()
        wait_status(c, 'D100', 'BadNoCommunication', timeout=30)
        self.assertEqual(c.read('dvp:diagnostics/PlcState')[0]['value'], 'line lost')
        line.start_sim()
        wait_status(c, 'D100', 'Good', timeout=30)
        self.assertEqual(c.read('D100')[0]['value'], 1234)


class Service(OpcuaCase):
    def test_reload_adds_and_removes_tags_and_takes_the_writes_list(self):
        config = os.path.join(self.work, 'line.toml')
        with open(config, 'w') as f:
            f.write('[poll]\nitems = ["D100", "D101"]\n[opcua]\nwrites = ["D100"]\n')
        line = self.line(serve_args=['--config', config], items=[])
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        self.assertEqual(c.write('D100', 'UInt16', 1), 'Good')
        with open(config, 'w') as f:
            f.write('[poll]\nitems = ["D100", "D200"]\n[opcua]\nwrites = ["D200"]\n')
        line.serve.proc.send_signal(signal.SIGHUP)
        line.serve.wait_line(r'reloaded .*applied .*opcua\.writes')

        def children():
            return sorted(r['name'] for r in c.call('browse', node='dvp:line')['children'])
        wait_for('D200 in, D101 out', lambda: children() == ['D100', 'D200', 'Diagnostics'],
                 timeout=10)
        # The session's node ids of the tags that stayed keep working.
        wait_status(c, 'D200', 'Good')
        self.assertEqual(c.read('D101')[0]['status'], 'BadNodeIdUnknown')
        self.assertEqual(c.write('D200', 'UInt16', 2), 'Good')
        self.assertEqual(c.write('D100', 'UInt16', 3), 'BadNotWritable')
        self.assertEqual((line.writes('D100'), line.writes('D200')), ([1], [2]))

    def test_statistics(self):
        line = self.line(serve_args=['--opcua-writes', 'D100'], items=['D100'])
        c = self.client(line)
        wait_status(c, 'D100', 'Good')
        c.call('subscribe', node='D100')
        self.assertEqual(c.write('D100', 'UInt16', 3), 'Good')
        stats = wait_for('the statistics', lambda: (lambda s: s if s['sessions'] == 1 and
                                                    s['monitored_items'] == 1 and
                                                    s['subscriptions'] == 1 else None)(
                                                        line.stats()['opcua']), timeout=10)
        self.assertEqual(stats['writes']['good'], 1)
        self.assertGreater(stats['reads'], 0)
        # The write log names who asked: the session's user and the client's application.
        self.assertEqual([(w['item'], w['origin'], w['status']) for w in
                          line.stats()['recent_writes']],
                         [('D100', 'opcua anonymous (NodeOPCUA-Client)', 'served')])
        self.assertTrue(stats['url'].startswith('opc.tcp://127.0.0.1:'))

    def test_security_none_refused_when_off_and_the_certificate_generated(self):
        state = os.path.join(self.work, 'state')
        line = self.line(items=['D100'], serve_args=['--opcua-security', 'sign,encrypt',
                                                     '--opcua-state-dir', state])
        self.assertTrue(os.path.isfile(os.path.join(state, 'opcua-server-cert.der')))
        wait_for('the certificate in the journal', lambda: re.search(
            r'opcua: generated the server certificate .* \(thumbprint [0-9a-f]{40}\)',
            line.serve.stderr()), timeout=10)
        # node-opcua's client without security: the endpoints it finds all need it.
        env = dict(os.environ, NODE_PATH=os.path.join(ARGS.client, 'node_modules'),
                   HOME=os.path.join(self.work, 'home'))
        os.makedirs(env['HOME'], exist_ok=True)
        out = subprocess.run([ARGS.node, os.path.join(HERE, 'client', 'opcua_client.js'),
                              line.url], input='', capture_output=True, text=True, timeout=60,
                             env=env)
        self.assertNotEqual(out.returncode, 0, out.stdout)
        self.assertNotIn('"ready":true', out.stdout)

    def test_usage_errors(self):
        for args, text in [(['--opcua', 'opc.tcp://192.0.2.1:4840'], 'not a loopback address'),
                           (['--opcua', 'http://127.0.0.1:4840'], 'opc.tcp://HOST:PORT'),
                           (['--opcua', 'opc.tcp://127.0.0.1:0', '--opcua-writes', 'X17'],
                            'X17 is an input'),
                           (['--opcua', 'opc.tcp://127.0.0.1:0', '--opcua-writes', 'D7'],
                            'not among the polled items'),
                           (['--opcua', 'opc.tcp://127.0.0.1:0', '--opcua-anonymous', 'off'],
                            'needs --opcua-users')]:
            out = subprocess.run([ARGS.dvp, 'serve', '--port', '/dev/null'] + args
                                 + ['D100', 'X17'], capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 2, (args, out.stderr))
            self.assertIn(text, out.stderr, args)
            self.assertEqual(len(out.stderr.strip().splitlines()), 1, out.stderr)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--client', required=True)
    ap.add_argument('--node', default='node')
    ARGS, rest = ap.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
