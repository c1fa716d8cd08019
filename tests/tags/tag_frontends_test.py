#!/usr/bin/env python3
"""The tags ([[tag]] tables) on dvp serve's front ends, against `dvp sim --pty` and Debian's
mosquitto on a free loopback port:

- a table of type x value x word order: the registers the simulator holds, the value MQTT
  publishes under PREFIX/TAG (with unit, quality, ts and raw) and /api/values shows;
- sets in engineering units through MQTT and the page's API: the write's one frame in the
  simulator's log (a float32 12.5 low-first is one function-16 request, D200 0x0000, D201
  0x4148), scaling back and rounding, a bit of a register written by read-modify-write; every
  refusal (limits, NaN, not writable, a bad payload) with nothing in the simulator's log;
- the deadband: a value moving by less than it publishes nothing until the heartbeat;
- Home Assistant discovery with unit_of_measurement and device_class; a reload that drops a
  tag clears its retained topic.

Usage: tag_frontends_test.py --dvp PATH --work DIR --mosquitto PATH"""

import argparse
import json
import os
import re
import shutil
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'mqtt'))
sys.path.insert(0, os.path.join(HERE, '..', 'serve'))
from mqtt_fixture import Broker, Collector, Line, publish, retained  # noqa: E402
from serve_fixture import request, wait_for  # noqa: E402

ARGS = None
PREFIX = 'plant/line1'

# (name, [[tag]] keys, registers preset, value published)
TYPES = [
    ('f_low', 'address = "D200"\ntype = "float32"\nunit = "l"\n', ['D200=0x0000', 'D201=0x4148'],
     12.5),
    ('f_high', 'address = "D210"\ntype = "float32"\nword-order = "high-first"\n',
     ['D210=0x4148', 'D211=0x0000'], 12.5),
    ('f_neg', 'address = "D220"\ntype = "float32"\n', ['D220=0x0000', 'D221=0xBFC0'], -1.5),
    ('i32_low', 'address = "D230"\ntype = "int32"\n', ['D230=0xFFF9', 'D231=0xFFFF'], -7),
    ('i32_high', 'address = "D240"\ntype = "int32"\nword-order = "high-first"\n',
     ['D240=0x0001', 'D241=0x1170'], 70000),
    ('u32', 'address = "D250"\ntype = "uint32"\n', ['D250=0xFFFF', 'D251=0xFFFF'], 4294967295),
    ('i16', 'address = "D260"\ntype = "int16"\n', ['D260=65529'], -7),
    ('u16', 'address = "D261"\n', ['D261=65529'], 65529),
    ('c32', 'address = "32CV200"\ntype = "int32"\n', ['32CV200=0xFFFFFFFE'], -2),
    ('bit15', 'address = "D262.15"\n', ['D262=0x8000'], True),
    ('coil', 'address = "M1536"\n', ['M1536=1'], True),
    ('scaled', 'address = "D263"\nscale = { raw = [0, 4000], value = [0.0, 250.0] }\n'
     'unit = "°C"\n', ['D263=2000'], 125),
    ('across', 'address = "D4094"\ntype = "float32"\n', ['D4094=0x0000', 'D4095=0x3F80'], 1.0),
]


def config(path, tables, extra=''):
    with open(path, 'w') as f:
        f.write(extra)
        for name, keys in tables:
            f.write('[[tag]]\nname = "%s"\n%s' % (name, keys))


def sim_presets(presets):
    out = []
    for p in presets:
        out += ['--set', p]
    return out


def page_url(line):
    return line.serve.wait_line(r'the page is at (http://\S+/)').group(1)


def write_frames(log):
    """The write requests (function 05 or 10) the simulator received, without LRC and CR LF."""
    out = []
    if not os.path.exists(log):
        return out
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1] == 'rx' and parts[2][3:5] in ('05', '10'):
                out.append(parts[2].replace('\\r\\n', '')[:-2])
    return out


class TagCase(unittest.TestCase):
    def setUp(self):
        self.cleanups = []
        self.work = os.path.join(ARGS.work, self.id().split('.')[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.broker = Broker(ARGS.mosquitto, os.path.join(self.work, 'broker'))
        self.cleanups.append(self.broker.stop)

    def tearDown(self):
        failure = None
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception as e:  # noqa: BLE001
                failure = failure or e
        if failure:
            raise failure

    def line(self, tables, presets=(), extra_sim=(), serve_args=(), extra=''):
        path = os.path.join(self.work, 'tags.toml')
        config(path, tables, extra)
        line = Line(ARGS.dvp, self.work, 'line', 'mqtt://127.0.0.1:%d/%s' % (self.broker.port,
                                                                              PREFIX),
                    [], ['--config', path] + list(serve_args),
                    sim_presets(presets) + list(extra_sim))
        self.cleanups.append(line.stop)
        return line, path

    def collector(self, topic):
        c = Collector(self.broker.port, topic)
        self.cleanups.append(c.close)
        return c

    def latest(self, c, name):
        ms = c.on(PREFIX + '/' + name)
        return json.loads(ms[-1][2]) if ms else None


class Values(TagCase):
    def test_types_word_orders_and_scales_on_mqtt_and_the_api(self):
        c = self.collector(PREFIX + '/#')
        line, _ = self.line([(n, k) for n, k, _, _ in TYPES],
                            [p for _, _, ps, _ in TYPES for p in ps])
        for name, _, presets, value in TYPES:
            got = c.wait('%s = %r' % (name, value),
                         lambda ms, n=name: self.latest(c, n)
                         if self.latest(c, n) and self.latest(c, n)['quality'] == 'good' else None)
            self.assertEqual(got['value'], value, '%s (%s)' % (name, presets))
        level = self.latest(c, 'f_low')
        self.assertEqual(level['unit'], 'l')
        self.assertEqual(level['raw'], 12.5)
        self.assertRegex(level['ts'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
        scaled = self.latest(c, 'scaled')
        self.assertEqual((scaled['value'], scaled['raw'], scaled['unit']), (125, 2000, '°C'))
        self.assertNotIn('unit', self.latest(c, 'u16'))

        url = page_url(line)
        status, values = request(url + 'api/values')
        self.assertEqual(status, 200)
        for name, _, _, value in TYPES:
            self.assertEqual(values[name]['value'], value, name)
        self.assertEqual(values['f_high'], {
            'name': 'f_high', 'address': 'D210', 'type': 'float32', 'unit': '', 'value': 12.5,
            'raw': 12.5, 'quality': 'good', 'ts': values['f_high']['ts']})
        status, cfg = request(url + 'api/config')
        tags = {t['name']: t for t in cfg['tags']}
        self.assertEqual(tags['f_high']['wordOrder'], 'high-first')
        self.assertEqual(tags['scaled']['scale'], {'gain': 0.0625, 'offset': 0})
        self.assertEqual(cfg['items'], [])


class Writes(TagCase):
    TABLES = [
        ('level', 'address = "D200"\ntype = "float32"\nunit = "l"\nwritable = true\nmin = 0.0\n'
                  'max = 250.0\n'),
        ('count', 'address = "D210"\ntype = "int32"\nword-order = "high-first"\nwritable = true\n'),
        ('temp', 'address = "D220"\nscale = { raw = [0, 4000], value = [0.0, 250.0] }\n'
                 'unit = "°C"\nwritable = true\n'),
        ('run', 'address = "D230.3"\nwritable = true\n'),
        ('fixed', 'address = "D240"\n'),
    ]

    def test_sets_in_engineering_units_and_refusals(self):
        c = self.collector(PREFIX + '/#')
        line, _ = self.line(self.TABLES, ['D230=0x1001'])
        c.wait('online', lambda ms: [m for m in ms if m[1] == PREFIX + '/status'
                                     and m[2] == 'online'])

        def result(name, since):
            return c.wait('%s/set/result' % name,
                          lambda ms: [json.loads(m[2]) for m in ms
                                      if m[1] == '%s/%s/set/result' % (PREFIX, name)
                                      and m[0] >= since], timeout=20)[-1]

        # (tag, payload, frame the simulator received, written elements)
        sets = [
            ('level', '12.5', ':011010C800020400004148', {'D200': 0x0000, 'D201': 0x4148}),
            ('count', '{"value": -7}', ':011010D2000204FFFFFFF9', {'D210': 0xFFFF, 'D211': 0xFFF9}),
            ('temp', '125.03', ':011010DC00010207D0', {'D220': 2000}),  # 2000.48 rounds to 2000
            ('run', 'true', ':011010E60001021009', {'D230': 0x1009}),
        ]
        for name, body, frame, written in sets:
            before = len(write_frames(line.sim_log))
            since = time.monotonic()
            publish(self.broker.port, '%s/%s/set' % (PREFIX, name), body)
            r = result(name, since)
            self.assertEqual(r['status'], 'served', r)
            self.assertEqual(r['item'], name)
            frames = write_frames(line.sim_log)[before:]
            self.assertEqual(frames, [frame], name)
            for element, value in written.items():
                self.assertEqual(line.writes(element)[-1:], [value], element)
        c.wait('level 12.5 read back', lambda ms: (self.latest(c, 'level') or {}).get('value')
               == 12.5)

        # Refused with the reason, nothing on the line.
        before = len(write_frames(line.sim_log))
        refusals = [
            ('level', '300', 'outside the limits 0..250 l'),
            ('level', 'nan', 'NaN is not a value to write'),
            ('level', 'abc', "'abc' is not a number"),
            ('fixed', '1', 'fixed is not writable'),
            ('run', '2', 'is not a bool'),
            ('count', '3000000000', 'outside the limits -2147483648..2147483647'),
        ]
        for name, body, reason in refusals:
            since = time.monotonic()
            publish(self.broker.port, '%s/%s/set' % (PREFIX, name), body)
            r = result(name, since)
            self.assertEqual(r['status'], 'refused', r)
            self.assertIn(reason, r['outcome'])

        # The page's API: engineering units, the limits in a refusal.
        url = page_url(line)
        headers = {'Content-Type': 'application/json'}
        status, r = request(url + 'api/write', 'POST', {'item': 'level', 'value': 100.25},
                            headers)
        self.assertEqual((status, r['status']), (200, 'served'), r)
        self.assertEqual(write_frames(line.sim_log)[-1], ':011010C8000204800042C8')
        before = len(write_frames(line.sim_log))
        status, r = request(url + 'api/write', 'POST', {'tag': 'level', 'value': 251}, headers)
        self.assertEqual(status, 400, r)
        self.assertIn('251 l is outside the limits 0..250 l', r['error'])
        status, r = request(url + 'api/write', 'POST', {'item': 'fixed', 'value': 1}, headers)
        self.assertEqual(status, 403, r)
        status, r = request(url + 'api/write', 'POST', {'item': 'run', 'value': False}, headers)
        self.assertEqual((status, r['status']), (200, 'served'), r)
        self.assertEqual(line.writes('D230')[-1:], [0x1001])
        self.assertEqual(len(write_frames(line.sim_log)), before + 1)


class Deadband(TagCase):
    def test_changes_within_the_deadband_wait_for_the_heartbeat(self):
        c = self.collector(PREFIX + '/#')
        # D0 counts 4 times a second: 0.1 a count, a deadband of 1.0.
        tables = [('slow', 'address = "D0"\nscale = { gain = 0.1, offset = 0 }\ndeadband = 1.0\n'),
                  ('still', 'address = "D10"\n')]
        line, _ = self.line(tables, extra_sim=['--live'], serve_args=['--mqtt-heartbeat', '4'])
        c.wait('three publications of slow beyond its deadband',
               lambda ms: len(c.on(PREFIX + '/slow')) >= 6, timeout=40)
        beats = [m[0] for m in c.on(PREFIX + '/still')]
        self.assertGreaterEqual(len(beats), 2, 'the heartbeat republishes an unchanged tag')
        last = None
        changes = 0
        for t, _, text, _, _ in c.on(PREFIX + '/slow'):
            value = json.loads(text)['value']
            heartbeat = any(abs(t - b) < 0.5 for b in beats)
            if last is not None and not heartbeat:
                self.assertGreater(abs(value - last), 1.0 - 1e-9,
                                   'published within the deadband: %r -> %r' % (last, value))
                changes += 1
            last = value
        self.assertGreaterEqual(changes, 2)
        # The raw register moved every scan; the tag went out only beyond its deadband.
        raw_moves = int(round((last or 0) / 0.1))
        self.assertGreater(raw_moves, len(c.on(PREFIX + '/slow')))


class Discovery(TagCase):
    def test_unit_device_class_and_a_reload_that_drops_a_tag(self):
        tables = [('oven', 'address = "D10"\ntype = "int16"\nscale = { gain = 0.1, offset = 0 }\n'
                           'unit = "°C"\ndescription = "Oven temperature"\nwritable = true\n'
                           'min = 0.0\nmax = 300.0\n'),
                  ('gone', 'address = "D11"\nunit = "bar"\n')]
        line, path = self.line(tables, serve_args=['--mqtt-discovery'])
        node = 'dvp-plant-line1'
        topic = 'homeassistant/number/%s/oven/config' % node
        wait_for('discovery', lambda: topic in retained(self.broker.port, 'homeassistant/#'),
                 timeout=20)
        entries = retained(self.broker.port, 'homeassistant/#')
        oven = json.loads(entries[topic])
        self.assertEqual((oven['unit_of_measurement'], oven['device_class']),
                         ('°C', 'temperature'))
        self.assertEqual((oven['min'], oven['max'], oven['step']), (0, 300, 0.1))
        self.assertEqual(oven['name'], 'Oven temperature')
        self.assertEqual(oven['command_topic'], PREFIX + '/oven/set')
        gone = json.loads(entries['homeassistant/sensor/%s/gone/config' % node])
        self.assertEqual(gone['device_class'], 'pressure')
        wait_for('gone retained', lambda: PREFIX + '/gone' in retained(self.broker.port,
                                                                        PREFIX + '/#'))
        config(path, tables[:1])
        line.serve.proc.send_signal(signal.SIGHUP)
        line.serve.wait_line(r'reloaded .*applied tag')
        wait_for('gone cleared', lambda: PREFIX + '/gone' not in retained(self.broker.port,
                                                                          PREFIX + '/#'))
        self.assertNotIn('homeassistant/sensor/%s/gone/config' % node,
                         retained(self.broker.port, 'homeassistant/#'))
        self.assertIn(PREFIX + '/oven', retained(self.broker.port, PREFIX + '/#'))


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
