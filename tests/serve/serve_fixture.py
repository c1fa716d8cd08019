"""Processes for the live page's tests: `dvp sim --pty --live` and `dvp serve` against it, each
started on its own, read from line by line, and stopped with SIGTERM (SIGKILL after a grace)."""

import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

# Every register type, octal X, a range across M1536 and D4096, the live values of the sim
# (D0 counts, Y0 blinks, C200 counts up) and D100 for the writes.
ITEMS = ['D0', 'D100', 'D4094:4', 'X17', 'Y0', 'M1534:4', 'S3', 'T1', 'C1', 'TV0', 'CV5',
         '32CV200', '32CV201']
# Preset memory, so every type shows a value of its own.
PRESETS = ['D4095=4095', 'D4096=4096', 'X17=1', 'M1536=1', 'S3=1', 'T1=1', 'C1=1', 'TV0=321',
           'CV5=555', '32CV201=70000']
EXPECTED = {'D4095': 4095, 'D4096': 4096, 'X17': 1, 'M1536': 1, 'S3': 1, 'T1': 1, 'C1': 1,
            'TV0': 321, 'CV5': 555, '32CV201': 70000}


SANITIZER_MARKS = ['WARNING: ThreadSanitizer', 'ERROR: AddressSanitizer', 'ERROR: LeakSanitizer',
                   'runtime error:']


class Process:
    """A child whose output lines are collected by a thread, so its pipes never fill up."""

    def __init__(self, name, argv, log_dir):
        self.name = name
        self.argv = argv
        self.lines = []
        self.eof = False
        self.cond = threading.Condition()
        self.err = open(os.path.join(log_dir, name + '.err'), 'w')
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.err,
                                     stdin=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip('\n'))
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def wait_line(self, pattern, timeout=30):
        """The first match of `pattern` in the output, waiting for it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    break
                self.cond.wait(min(left, 0.5))
        raise AssertionError('%s: no line matching %r in %s s; output %r, stderr %r'
                             % (self.name, pattern, timeout, self.lines, self.stderr()))

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def stop(self, grace=10):
        """SIGTERM, then SIGKILL after `grace` seconds; the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)  # the output's end follows the process's
        if not self.reader.is_alive():
            self.proc.stdout.close()
        self.err.close()
        return self.proc.returncode


class Bench:
    """The simulator and dvp serve against it. Use as a context manager."""

    def __init__(self, dvp, work, serve_args=(), http='127.0.0.1:0', items=ITEMS, pace=115200,
                 sim_args=()):
        self.dvp = dvp
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.sim_log = os.path.join(work, 'sim.log')
        sim_argv = [dvp, 'sim', '--pty', '--live', '--log', self.sim_log]
        if pace:
            sim_argv += ['--pace', str(pace)]
        for p in PRESETS:
            sim_argv += ['--set', p]
        sim_argv += list(sim_args)
        self.sim = Process('sim', sim_argv, work)
        self.serve = None
        try:
            self.pty = self.sim.wait_line(r'^(/dev/\S+)$').group(1)
            argv = [dvp, 'serve', '--port', self.pty, '--http', http]
            argv += list(serve_args) + list(items)
            self.serve = Process('serve', argv, work)
            self.url = self.serve.wait_line(r'the page is at (http://\S+/)').group(1)
            m = re.search(r':(\d+)/$', self.url)
            self.port = int(m.group(1))
        except Exception:
            self.close()
            raise

    def token(self):
        return self.serve.wait_line(r'token (\S+)').group(1)

    def close(self):
        """Stops both; their exit codes. A sanitizer's report in either's stderr fails the test."""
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def sim_write_times(self, station=1):
        """{(element, value): seconds since the epoch} of the writes the simulator applied."""
        times = {}
        with open(self.sim_log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 5 and parts[1] == 'write' and parts[2] == str(station):
                    times.setdefault((parts[3], int(parts[4], 0)), int(parts[0]) / 1e6)
        return times

    def sim_writes(self, element, station=1):
        """Values written to `element` of `station`, in the order the simulator applied them."""
        return sim_log_writes(self.sim_log, element, station)


def sim_log_writes(path, element, station=1):
    """Values `dvp sim --log` wrote to `element` of `station`, in the order it applied them."""
    values = []
    if not os.path.exists(path):
        return values
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[1] == 'write' and parts[2] == str(station) \
                    and parts[3] == element:
                values.append(int(parts[4], 0))
    return values


def request(url, method='GET', body=None, headers=None, timeout=30):
    """(status, parsed JSON or text) of one HTTP request; never raises for an HTTP status."""
    data = None
    hdrs = dict(headers or {})
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        hdrs.setdefault('Content-Type', 'application/json')
    req = urllib.request.Request(url, data=data, method=method, headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            status, raw, ctype = r.status, r.read(), r.headers.get('Content-Type', '')
    except urllib.error.HTTPError as e:
        status, raw, ctype = e.code, e.read(), e.headers.get('Content-Type', '')
    if ctype.startswith('application/json'):
        return status, json.loads(raw)
    return status, raw.decode(errors='replace')


def wait_for(what, predicate, timeout=30, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError('timed out after %s s waiting for %s (last %r)' % (timeout, what, last))
