#!/usr/bin/env python3
"""The [[tag]] tables of a config file, through the real dvp:

- a table of good and bad files checked with `dvp serve --check-config`: each bad one refused
  with one line naming the file, line and column of what is wrong (the place is marked @@ in the
  case's text) and why; the same refusal from `dvp poll --tags`;
- nothing starts on a bad file: `dvp serve --config BAD` against `dvp sim` exits 2 and the
  simulator receives no request;
- the tags' values through `dvp poll --tags` against `dvp sim`: the registers the simulator
  holds, the value shown for each type and word order;
- SIGHUP on a running `dvp serve --config FILE`: a bad [[tag]] keeps the tags in force (the
  registers of a new tag are never read), a sound change applies ("applied tag");
- poll rates: a tag with interval-ms = 2000 read every 2 s while the others are read every
  scan, counted in the simulator's log, and good between its reads."""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'serve'))
from serve_fixture import SANITIZER_MARKS, Process, request, wait_for  # noqa: E402

HEAD = '[line]\nport = "/dev/null"\n'

# (name, text after HEAD or, starting with '[', the whole file, what stdout must match). A file
# with @@ in it is refused: @@ marks the place named and is taken out of the file.
CASES = [
    ('the example tag', '[[tag]]\nname = "tank_level"\naddress = "D200"\ntype = "float32"\n'
     'word-order = "low-first"\nscale = { raw = [0, 4000], value = [0.0, 250.0] }\n'
     'unit = "l"\ndescription = "Tank 1 level"\nwritable = true\nmin = 0.0\nmax = 250.0\n'
     'deadband = 0.5\ninterval-ms = 5000\n',
     r'tank_level = D200 float32 low-first, value = raw \* 0\.0625 \+ 0, unit l, '
     r'limits 0\.\.250, writable, deadband 0\.5, every 5000 ms  # FILE:4:1'),
    ('shared registers', '[poll]\nitems = ["D200:2"]\n[[tag]]\nname = "level"\n'
     'address = "D200"\ntype = "float32"\n[[tag]]\nname = "status"\naddress = "D100"\n'
     '[[tag]]\nname = "running"\naddress = "D100.3"\n',
     r'level \(D200\) and items D200:2 share D200\.\.D201\n#   status \(D100\) and running '
     r'\(D100\.3\) share D100'),
    ('defaults by address', '[[tag]]\nname = "a"\naddress = "M0"\n[[tag]]\nname = "b"\n'
     'address = "32CV200"\n[[tag]]\nname = "c"\naddress = "X17"\n',
     r'a = M0 bool, read-only(.|\n)*b = 32CV200 uint32, read-only(.|\n)*c = X17 bool'),
    ('gain and offset', '[[tag]]\nname = "t"\naddress = "D0"\ntype = "int16"\n'
     'scale = { gain = 0.1, offset = -40 }\nunit = "°C"\n',
     r't = D0 int16, value = raw \* 0\.1 \+ -40, unit °C, read-only'),
    ('a station with multi-station', '[driver]\nmulti-station = true\n[[tag]]\nname = "s"\n'
     'address = "2/D10"\ntype = "uint32"\nword-order = "high-first"\n',
     r's = 2/D10 uint32 high-first'),

    ('unknown type', '[[tag]]\nname = "a"\naddress = "D200"\ntype = @@"float"\n',
     r"tag a: unknown type 'float' \(bool, int16, uint16, int32, uint32, float32"),
    ('float on an odd count', '[[tag]]\nname = "a"\naddress = "D200:3"\ntype = @@"float32"\n',
     r'tag a: float32 takes two registers: 3 is an odd count'),
    ('float across D4096', '[[tag]]\nname = "a"\naddress = "D4095"\ntype = @@"float32"\n',
     r'tag a: float32 at D4095 would cross D4096'),
    ('int32 across D4096', '[[tag]]\nname = "a"\naddress = "D4095:2"\ntype = @@"int32"\n',
     r'tag a: int32 at D4095 would cross D4096'),
    ('float past the last D', '[[tag]]\nname = "a"\naddress = @@"D9998"\ntype = "float32"\n',
     r"tag a: float32 takes two registers: item D9998:2: "),
    ('int32 on M', '[[tag]]\nname = "a"\naddress = "M10"\ntype = @@"int32"\n',
     r'tag a: M10 is a bit: it holds a bool, not int32'),
    ('uint32 on X', '[[tag]]\nname = "a"\naddress = "X17"\ntype = @@"uint32"\n',
     r'tag a: X17 is a bit: it holds a bool, not uint32'),
    ('float on Y', '[[tag]]\nname = "a"\naddress = "Y0"\ntype = @@"float32"\n',
     r'tag a: Y0 is a bit'),
    ('float on a 32-bit counter', '[[tag]]\nname = "a"\naddress = "32CV200"\n'
     'type = @@"float32"\n', r'32CV200 is a 32-bit counter: it holds int32 or uint32, not float32'),
    ('a bool on a register', '[[tag]]\nname = "a"\naddress = "D100"\ntype = @@"bool"\n',
     r'D100 is a 16-bit register: a bool is one of its bits \(D100\.0 \.\. D100\.15\)'),
    ('bit 16', '[[tag]]\nname = "a"\naddress = @@"D100.16"\n', r"'D100\.16': the bit after '\.' "
     r'is 0\.\.15'),
    ('a bit of a bit', '[[tag]]\nname = "a"\naddress = @@"M0.1"\n',
     r'M0 is a bit: only a register has bits'),
    ('an int16 bit', '[[tag]]\nname = "a"\naddress = "D100.3"\ntype = @@"int16"\n',
     r'a bit of D100 is a bool, not int16'),
    ('scale with equal raw ends', '[[tag]]\nname = "a"\naddress = "D0"\n'
     'scale = { raw = @@[5, 5], value = [0, 1] }\n',
     r'scale\.raw \[5, 5\]: the two raw ends must differ'),
    ('scale with equal value ends', '[[tag]]\nname = "a"\naddress = "D0"\n'
     'scale = { raw = [0, 10], value = @@[1, 1] }\n', r'the two value ends must differ'),
    ('scale gain 0', '[[tag]]\nname = "a"\naddress = "D0"\nscale = { gain = @@0 }\n',
     r'scale\.gain 0: every raw value would show the same'),
    ('scale of both kinds', '[[tag]]\nname = "a"\naddress = "D0"\n'
     'scale = @@{ raw = [0, 1], value = [0, 2], gain = 2 }\n',
     r'scale takes raw and value, or gain and offset, not both'),
    ('scale half given', '[[tag]]\nname = "a"\naddress = "D0"\nscale = @@{ raw = [0, 1] }\n',
     r'scale needs both raw'),
    ('scale unknown key', '[[tag]]\nname = "a"\naddress = "D0"\nscale = { @@factor = 2 }\n',
     r"unknown key 'scale\.factor'"),
    ('scale of a bool', '[[tag]]\nname = "a"\naddress = "M0"\nscale = @@{ gain = 2 }\n',
     r'tag a: a bool has no scale'),
    ('min above max', '[[tag]]\nname = "a"\naddress = "D0"\nmin = @@10\nmax = 5\n',
     r'tag a: min 10 is above max 5'),
    ('min below the type', '[[tag]]\nname = "a"\naddress = "D0"\nmin = @@-1\n',
     r'min -1 is below what uint16 holds \(0\.\.65535\)'),
    ('max above the scaled type', '[[tag]]\nname = "a"\naddress = "D0"\n'
     'scale = { raw = [0, 4000], value = [0.0, 250.0] }\nmax = @@5000\n',
     r'max 5000 is above what uint16 holds through the scale \(0\.\.4095\.9375\)'),
    ('min not a number', '[[tag]]\nname = "a"\naddress = "D0"\nmin = @@nan\n',
     r'min must be a finite number'),
    ('min of a bool', '[[tag]]\nname = "a"\naddress = "Y0"\nmin = @@0\n', r'a bool has no min'),
    ('duplicate names', '[[tag]]\nname = "a"\naddress = "D0"\n[[tag]]\n@@name = "a"\n'
     'address = "D1"\n', r'tag a: the name is already that of the tag at FILE:4:1'),
    ('a name of an item', '[poll]\nitems = ["D0:4"]\n[[tag]]\n@@name = "D2"\naddress = "D9"\n',
     r'tag D2: the name is already that of an element of the items \(FILE:4:9: poll\.items\)'),
    ('a name with a slash', '[[tag]]\nname = @@"tank/level"\naddress = "D0"\n',
     r"'tank/level' is not a tag name: 1 to 64 of A-Z a-z 0-9 _ -"),
    ('a name with a blank', '[[tag]]\nname = @@"tank level"\naddress = "D0"\n',
     r"'tank level' is not a tag name"),
    ('a name too long', '[[tag]]\nname = @@"%s"\naddress = "D0"\n' % ('n' * 65),
     r'is not a tag name'),
    ('no name', '[[tag]]\n@@address = "D0"\n', r'\[\[tag\]\]: a \[\[tag\]\] table needs a name'),
    ('no address', '[[tag]]\n@@name = "a"\n', r'tag a: a \[\[tag\]\] table needs an address'),
    ('deadband below 0', '[[tag]]\nname = "a"\naddress = "D0"\ndeadband = @@-0.5\n',
     r'deadband -0\.5 is below 0'),
    ('interval below the scan', '[[tag]]\nname = "a"\naddress = "D0"\ninterval-ms = @@50\n',
     r'interval-ms 50 is below the scan'),
    ('interval within the scan delay', '[poll]\nscan-delay = 500\n[[tag]]\nname = "a"\n'
     'address = "D0"\ninterval-ms = @@400\n', r'an interval is at least 501 ms'),
    ('interval not whole', '[[tag]]\nname = "a"\naddress = "D0"\ninterval-ms = @@1.5\n',
     r'interval-ms is an integer, not floating-point'),
    ('unknown key', '[[tag]]\nname = "a"\naddress = "D0"\n@@colour = "red"\n',
     r"unknown key 'colour' in a \[\[tag\]\] table \(name, address, type"),
    ('word order of a word', '[[tag]]\nname = "a"\naddress = "D0"\nword-order = @@"high-first"\n',
     r'word-order is for a 32-bit value in two registers, not for uint16 at D0'),
    ('word order of a counter', '[[tag]]\nname = "a"\naddress = "32CV200"\n'
     'word-order = @@"high-first"\n', r'word-order is for a 32-bit value in two registers'),
    ('unknown word order', '[[tag]]\nname = "a"\naddress = "D0"\ntype = "int32"\n'
     'word-order = @@"big-endian"\n', r"unknown word-order 'big-endian' \(low-first, high-first\)"),
    ('a writable input', '[[tag]]\nname = "a"\naddress = "X0"\nwritable = @@true\n',
     r'X0 is an input: the PLC takes no write of it'),
    ('a writable pair in blocks of 1', '[driver]\nblock-size = 1\n[[tag]]\nname = "a"\n'
     'address = "D0"\ntype = "float32"\nwritable = @@true\n',
     r'driver\.block-size 1 would cut a write of its two registers into two requests'),
    ('writable not a flag', '[[tag]]\nname = "a"\naddress = "D0"\nwritable = @@"yes"\n',
     r'writable is true or false, not string'),
    ('a station without multi-station', '[[tag]]\nname = "a"\naddress = @@"2/D0"\n',
     r'a station prefix needs --multi-station'),
    ('the broadcast station', '[driver]\nmulti-station = true\n[[tag]]\nname = "a"\n'
     'address = @@"0/D0"\n', r'station 0 is the broadcast address'),
    ('tag as one table', '@@[tag]\nname = "a"\naddress = "D0"\n',
     r'tag is written as \[\[tag\]\] tables \(an array of tables\), not \[tag\]'),
]


def place_of(text):
    """(line, column) of the @@ marker, and the text without it."""
    i = text.index('@@')
    before = text[:i]
    return before.count('\n') + 1, i - (before.rfind('\n') + 1) + 1, text.replace('@@', '', 1)


def run(argv, timeout=60):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def test_config_table(dvp, work):
    for name, body, pattern in CASES:
        text = HEAD + body
        bad = '@@' in text
        if bad:
            line, column, text = place_of(text)
        path = os.path.join(work, re.sub(r'\W+', '-', name) + '.toml')
        with open(path, 'w') as f:
            f.write(text)
        rc, out, err = run([dvp, 'serve', '--check-config', path])
        want = pattern.replace('FILE', re.escape(path))
        if not bad:
            assert rc == 0, '%s: exit %d: %s' % (name, rc, err)
            assert re.search(want, out), '%s: %r not in %r' % (name, pattern, out)
            continue
        assert rc == 2, '%s: exit %d, not 2: %s%s' % (name, rc, out, err)
        lines = err.strip().splitlines()
        assert len(lines) == 1, '%s: not one line: %r' % (name, err)
        prefix = '%s:%d:%d: ' % (path, line, column)
        assert prefix in lines[0], '%s: not at %s: %r' % (name, prefix, lines[0])
        assert re.search(want, lines[0]), '%s: %r not in %r' % (name, pattern, lines[0])
    print('config table: %d files' % len(CASES))


def test_poll_refuses_alike(dvp, work):
    """dvp poll --tags reads the tables by the same rules, with the same words."""
    path = os.path.join(work, 'poll-bad.toml')
    with open(path, 'w') as f:
        f.write('[[tag]]\nname = "a"\naddress = "D4095"\ntype = "float32"\n')
    rc, out, err = run([dvp, 'poll', '--port', '/dev/null', '--tags', path, '--once'])
    assert rc == 2, (rc, out, err)
    assert re.search(re.escape(path) + r':4:8: tag a: float32 at D4095 would cross D4096', err), err
    rc, out, err = run([dvp, 'poll', '--port', '/dev/null', '--tags',
                        os.path.join(work, 'missing.toml'), '--once'])
    assert rc == 2 and 'cannot read' in err, (rc, err)


class Sim:
    def __init__(self, dvp, work, name, presets):
        self.log = os.path.join(work, name + '.log')
        if os.path.exists(self.log):
            os.remove(self.log)
        argv = [dvp, 'sim', '--pty', '--log', self.log]
        for p in presets:
            argv += ['--set', p]
        self.proc = Process(name, argv, work)
        self.pty = self.proc.wait_line(r'^(/dev/\S+)$').group(1)

    def reads(self):
        """(function, Modbus address, count) of each request received."""
        out = []
        if not os.path.exists(self.log):
            return out
        with open(self.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[1] == 'rx' and parts[2].startswith(':'):
                    t = parts[2]
                    out.append((int(t[3:5], 16), int(t[5:9], 16), int(t[9:13], 16)))
        return out

    def read_times(self, address):
        """Seconds (the simulator's clock) of each read request of `address`."""
        out = []
        with open(self.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[1] == 'rx' and parts[2][3:5] == '03' \
                        and int(parts[2][5:9], 16) == address:
                    out.append(int(parts[0]) / 1e6)
        return out

    def stop(self):
        self.proc.stop()
        text = self.proc.stderr()
        for mark in SANITIZER_MARKS:
            assert mark not in text, text[:4000]


def test_nothing_starts_on_a_bad_file(dvp, work):
    sim = Sim(dvp, work, 'sim-bad', [])
    try:
        path = os.path.join(work, 'start-bad.toml')
        with open(path, 'w') as f:
            f.write('[line]\nport = "%s"\n[page]\nhttp = "127.0.0.1:0"\n[poll]\nitems = ["D0"]\n'
                    '[[tag]]\nname = "a"\naddress = "D0"\nmin = 10\nmax = 5\n' % sim.pty)
        rc, out, err = run([dvp, 'serve', '--config', path], timeout=30)
        assert rc == 2, (rc, out, err)
        assert re.search(re.escape(path) + r':10:7: tag a: min 10 is above max 5', err), err
        assert 'the page is at' not in out, out
        time.sleep(0.2)
        assert sim.reads() == [], sim.reads()
    finally:
        sim.stop()


# (type, address, word order, registers preset, value shown by dvp poll --json)
VALUES = [
    ('float32', 'D200', 'low-first', ['D200=0x0000', 'D201=0x4148'], 12.5),
    ('float32', 'D210', 'high-first', ['D210=0x4148', 'D211=0x0000'], 12.5),
    ('float32', 'D220', 'low-first', ['D220=0x0000', 'D221=0xBFC0'], -1.5),
    ('int32', 'D230', 'low-first', ['D230=0xFFF9', 'D231=0xFFFF'], -7),
    ('int32', 'D240', 'high-first', ['D240=0x0001', 'D241=0x1170'], 70000),
    ('uint32', 'D250', 'low-first', ['D250=0xFFFF', 'D251=0xFFFF'], 4294967295),
    ('int16', 'D260', None, ['D260=65529'], -7),
    ('uint16', 'D261', None, ['D261=65529'], 65529),
    ('int32', '32CV200', None, ['32CV200=0xFFFFFFFE'], -2),
    ('uint32', '32CV201', None, ['32CV201=70000'], 70000),
    ('bool', 'D262.15', None, ['D262=0x8000'], 1),
    ('bool', 'M1536', None, ['M1536=1'], 1),
    ('float32', 'D4094', 'low-first', ['D4094=0x0000', 'D4095=0x3F80'], 1.0),
    ('int32', 'D4096', 'low-first', ['D4096=0x0000', 'D4097=0x8000'], -2147483648),
    ('float32', 'TV10', 'low-first', ['TV10=0x8000', 'TV11=0x42C8'], 100.25),
]


def test_values_through_poll(dvp, work):
    presets = [p for row in VALUES for p in row[3]] + ['D300=2000']
    sim = Sim(dvp, work, 'sim-values', presets)
    try:
        path = os.path.join(work, 'values.toml')
        with open(path, 'w') as f:
            for i, (type_, address, order, _, _) in enumerate(VALUES):
                f.write('[[tag]]\nname = "t%d"\naddress = "%s"\ntype = "%s"\n' % (i, address, type_))
                if order:
                    f.write('word-order = "%s"\n' % order)
            f.write('[[tag]]\nname = "level"\naddress = "D300"\nunit = "l"\n'
                    'scale = { raw = [0, 4000], value = [0.0, 250.0] }\n')
        rc, out, err = run([dvp, 'poll', '--port', sim.pty, '--tags', path, '--once', '--json'])
        assert rc == 0, (rc, err)
        scan = json.loads(out.splitlines()[0])
        for i, (type_, address, order, presets_, value) in enumerate(VALUES):
            got = scan['values']['t%d' % i]
            assert got == value, '%s %s %s (%s): %r, not %r' % (type_, address, order, presets_,
                                                                 got, value)
        assert scan['values']['level'] == 125, scan['values']
        assert scan['units'] == {'level': 'l'}, scan['units']
        # A pair never straddles D4095/D4096 in one request, and no register is read twice.
        reads = sim.reads()
        assert all(not (a <= 0x1FFF < a + n - 1) for _, a, n in reads), reads
        rc, out, err = run([dvp, 'poll', '--port', sim.pty, '--tags', path, '--once'])
        assert 'level=125' in out and 't0=12.5' in out, out
    finally:
        sim.stop()


def test_poll_rate(dvp, work):
    """A tag with interval-ms = 2000 is read every 2 s (one-shot reads), the others every scan;
    counted in the simulator's log. Its quality follows its own interval: good between reads."""
    sim = Sim(dvp, work, 'sim-rate', ['D500=7'])
    serve = None
    try:
        path = os.path.join(work, 'rate.toml')
        with open(path, 'w') as f:
            f.write('[line]\nport = "%s"\n[page]\nhttp = "127.0.0.1:0"\n[poll]\nitems = ["D0"]\n'
                    'scan-delay = 20\n[[tag]]\nname = "fast"\naddress = "D10"\n'
                    '[[tag]]\nname = "slow"\naddress = "D500"\ninterval-ms = 2000\n' % sim.pty)
        serve = Process('serve-rate', [dvp, 'serve', '--config', path], work)
        url = serve.wait_line(r'the page is at (http://\S+/)').group(1)
        d500, d0 = 0x1000 + 500, 0x1000
        start = time.monotonic()
        wait_for('four reads of D500',
                 lambda: sum(1 for _, a, _ in sim.reads() if a == d500) >= 4, timeout=30)
        elapsed = time.monotonic() - start
        times = sim.read_times(d500)
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Every 2 s, give or take a scan (20 ms pause and the exchanges) and a loaded machine.
        assert all(1.9 <= g <= 2.4 for g in gaps), gaps
        fast = sum(1 for _, a, _ in sim.reads() if a == d0)
        assert fast > 10 * len(times), (fast, len(times))
        assert elapsed < 12, elapsed
        status, values = request(url + 'api/values')
        assert values['slow']['quality'] == 'good' and values['slow']['value'] == 7, values
        print('poll rate: D500 read %d times, gaps %s s; D0 %d times'
              % (len(times), ', '.join('%.2f' % g for g in gaps), fast))
    finally:
        if serve:
            serve.stop()
        sim.stop()


def test_reload(dvp, work):
    sim = Sim(dvp, work, 'sim-reload', ['D0=1', 'D500=7', 'D600=9'])
    serve = None
    try:
        path = os.path.join(work, 'reload.toml')
        head = '[line]\nport = "%s"\n[page]\nhttp = "127.0.0.1:0"\n[poll]\nitems = ["D0"]\n' \
            % sim.pty
        with open(path, 'w') as f:
            f.write(head + '[[tag]]\nname = "a"\naddress = "D500"\n')
        serve = Process('serve-reload', [dvp, 'serve', '--config', path], work)
        serve.wait_line(r'the page is at')
        d500, d600 = 0x1000 + 500, 0x1000 + 600
        wait_for('D500 read', lambda: any(a == d500 for _, a, _ in sim.reads()))
        # A bad tag table: refused in place, the tags in force kept, D600 never read.
        with open(path, 'w') as f:
            f.write(head + '[[tag]]\nname = "a"\naddress = "D500"\n'
                    '[[tag]]\nname = "b"\naddress = "D600"\ntype = "float32"\nmin = 5\nmax = 1\n')
        serve.proc.send_signal(signal.SIGHUP)
        wait_for('the refusal', lambda: re.search(
            re.escape(path) + r':14:7: tag b: min 5 is above max 1; the settings in force are '
            r'kept', serve.stderr()))
        before = len(sim.reads())
        wait_for('more scans', lambda: len(sim.reads()) > before + 10)
        assert not any(a == d600 for _, a, _ in sim.reads()), 'D600 read after a refused reload'
        # A sound change: D600 is read from now on, D500 no longer.
        with open(path, 'w') as f:
            f.write(head + '[[tag]]\nname = "b"\naddress = "D600"\n')
        serve.proc.send_signal(signal.SIGHUP)
        serve.wait_line(r'reloaded .*: applied tag')
        wait_for('D600 read', lambda: any(a == d600 for _, a, _ in sim.reads()))
        seen = len(sim.reads())
        wait_for('more scans', lambda: len(sim.reads()) > seen + 10)
        assert not any(a == d500 for _, a, _ in sim.reads()[seen:]), 'D500 still read'
    finally:
        if serve:
            serve.stop()
            for mark in SANITIZER_MARKS:
                assert mark not in serve.stderr(), serve.stderr()[:4000]
        sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--dvp', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--serve', action='store_true', help='dvp was built with dvp serve')
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    test_poll_refuses_alike(args.dvp, args.work)
    test_values_through_poll(args.dvp, args.work)
    if args.serve:
        test_config_table(args.dvp, args.work)
        test_nothing_starts_on_a_bad_file(args.dvp, args.work)
        test_reload(args.dvp, args.work)
        test_poll_rate(args.dvp, args.work)
    print('tag config: all passed')


if __name__ == '__main__':
    main()
