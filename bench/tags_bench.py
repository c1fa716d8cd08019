#!/usr/bin/env python3
"""What a large tag list costs dvp serve before it polls: for 100, 1,000 and 10,000 tags (a
config made here: floats, int16 words, bits of words, scaled words and coils, all kinds of
[[tag]] table), the wall time of `dvp serve --check-config FILE`, and of `dvp serve --config
FILE` against `dvp sim --pty` from its start to the page's address (every tag resolved, the
line open, every front end listening) and to the first scan's end in /api/stats.

    bench/tags_bench.py --dvp build/dev/dvp [--sizes 100,1000,10000] [--runs 3]
    bench/tags_bench.py --dvp build/dev/dvp --mosquitto /usr/sbin/mosquitto [--seconds 10]

Prints one line per size and ends with `tags bench: tags=N check_ms=N start_ms=N first_scan_ms=N`
for the largest. With --mosquitto, the cost of the tags while polling instead: `dvp serve` with
MQTT publishing every tag, against `dvp sim --pty --live` (D0 counts: one tag changes, the others
keep still), dvp's CPU per line request over --seconds after a warm-up; the work at an answer
follows the tags that changed, so the figure stays flat as the tags grow. A figure, not a test:
docs/performance.md keeps the last run's."""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'serve'))
from serve_fixture import Process  # noqa: E402


def tag_tables(n):
    """n [[tag]] tables: a tenth coils, then floats, int16, bits of words, scaled words."""
    out = []
    kinds = ['float', 'int16', 'bit', 'scaled']
    coils = n // 10
    for i in range(coils):
        out.append('[[tag]]\nname = "coil_%d"\naddress = "M%d"\nwritable = true\n' % (i, i))
    per = (n - coils + 3) // 4
    made = coils
    for k in kinds:
        for i in range(per):
            if made == n:
                break
            made += 1
            if k == 'float':
                out.append('[[tag]]\nname = "level_%d"\naddress = "D%d"\ntype = "float32"\n'
                           'unit = "l"\ngroup = "levels"\nwritable = true\nmin = 0.0\n'
                           'max = 1000.0\ndeadband = 0.5\n' % (i, 2 * i))
            elif k == 'int16':
                out.append('[[tag]]\nname = "count_%d"\naddress = "D%d"\ntype = "int16"\n'
                           % (i, 4500 + i))
            elif k == 'bit':
                out.append('[[tag]]\nname = "flag_%d"\naddress = "D%d.%d"\n'
                           % (i, 6800 + i // 16, i % 16))
            else:
                out.append('[[tag]]\nname = "temp_%d"\naddress = "D%d"\n'
                           'scale = { raw = [0, 4000], value = [-40.0, 160.0] }\nunit = "°C"\n'
                           'interval-ms = 5000\n' % (i, 7000 + i))
    return ''.join(out)


def write_config(path, n, pty):
    with open(path, 'w') as f:
        f.write('[line]\nport = "%s"\n[page]\nhttp = "127.0.0.1:0"\n' % pty)
        f.write(tag_tables(n))


def time_check(dvp, path, runs):
    times = []
    for _ in range(runs):
        t0 = time.monotonic()
        p = subprocess.run([dvp, 'serve', '--check-config', path], capture_output=True,
                           text=True, timeout=120)
        times.append((time.monotonic() - t0) * 1000)
        if p.returncode != 0:
            raise SystemExit('check-config failed: %s' % p.stderr)
    return statistics.median(times)


def time_start(dvp, path, work):
    t0 = time.monotonic()
    serve = Process('serve', [dvp, 'serve', '--config', path], work)
    try:
        url = serve.wait_line(r'the page is at (http://\S+/)', timeout=120).group(1)
        start = (time.monotonic() - t0) * 1000
        while True:
            with urllib.request.urlopen(url + 'api/stats', timeout=30) as r:
                stats = json.loads(r.read())
            if stats.get('scans', stats.get('line', {}).get('scans', 0)) >= 1:
                break
            if time.monotonic() - t0 > 120:
                raise SystemExit('no scan in 120 s')
            time.sleep(0.005)
        first = (time.monotonic() - t0) * 1000
    finally:
        serve.stop()
    return start, first


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def stats(url):
    with urllib.request.urlopen(url + 'api/stats', timeout=30) as r:
        return json.loads(r.read())


def time_polling(dvp, n, mosquitto, seconds, work):
    """dvp's CPU per line request with n tags published to MQTT, one of them changing."""
    sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'mqtt'))
    from mqtt_fixture import Broker  # noqa: E402
    broker = Broker(mosquitto, os.path.join(work, 'broker-%d' % n))
    sim = Process('sim-live', [dvp, 'sim', '--pty', '--live'], work)
    serve = None
    try:
        pty = sim.wait_line(r'^(/dev/\S+)$').group(1)
        path = os.path.join(work, 'live-%d.toml' % n)
        with open(path, 'w') as f:
            f.write('[line]\nport = "%s"\n[page]\nhttp = "127.0.0.1:0"\n[mqtt]\n'
                    'url = "mqtt://127.0.0.1:%d/bench"\n' % (pty, broker.port))
            f.write('[[tag]]\nname = "moving"\naddress = "D0"\n')
            f.write(tag_tables(n - 1))
        serve = Process('serve-live', [dvp, 'serve', '--config', path], work)
        url = serve.wait_line(r'the page is at (http://\S+/)', timeout=120).group(1)
        time.sleep(2)  # the first publication of every tag, then the steady state
        c0, s0 = cpu_seconds(serve.proc.pid), stats(url)
        time.sleep(seconds)
        c1, s1 = cpu_seconds(serve.proc.pid), stats(url)
        requests = s1['requests'] - s0['requests']
        scans = s1['scans'] - s0['scans']
        return (c1 - c0) / max(1, requests) * 1e6, requests / seconds, scans / seconds
    finally:
        if serve:
            serve.stop()
        sim.stop()
        broker.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--dvp', required=True)
    parser.add_argument('--sizes', default='100,1000,10000')
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--mosquitto', help='measure polling with MQTT instead')
    parser.add_argument('--seconds', type=float, default=10)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='dvp-tags-bench-')
    if args.mosquitto:
        for n in [int(s) for s in args.sizes.split(',')]:
            us, rps, sps = time_polling(args.dvp, n, args.mosquitto, args.seconds, work)
            print('%6d tags over MQTT, one changing: %.1f us of CPU a line request (%.0f requests, '
                  '%.1f scans a second)' % (n, us, rps, sps))
        return
    sim = Process('sim', [args.dvp, 'sim', '--pty'], work)
    pty = sim.wait_line(r'^(/dev/\S+)$').group(1)
    last = None
    try:
        for n in [int(s) for s in args.sizes.split(',')]:
            path = os.path.join(work, 'tags-%d.toml' % n)
            write_config(path, n, pty)
            check = time_check(args.dvp, path, args.runs)
            starts = [time_start(args.dvp, path, work) for _ in range(args.runs)]
            start = statistics.median(s for s, _ in starts)
            first = statistics.median(f for _, f in starts)
            print('%6d tags (%d KB): --check-config %.0f ms, start to the page %.0f ms, to the '
                  'first scan %.0f ms' % (n, os.path.getsize(path) // 1024, check, start, first))
            last = (n, check, start, first)
    finally:
        sim.stop()
    print('tags bench: tags=%d check_ms=%.0f start_ms=%.0f first_scan_ms=%.0f' % last)


if __name__ == '__main__':
    main()
