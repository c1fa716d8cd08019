#!/usr/bin/env python3
"""The service soak: `dvp serve` with every front end in front of a faulty `dvp sim` on a pty.

Sixteen Modbus TCP clients (raw sockets, one request at a time, reconnecting now and then) read
polled ranges and write elements of their own; an MQTT setter writes elements of its own and a
subscriber takes every publication; the page's event stream is read throughout. Meanwhile the
simulator spoils a share of its answers and is stopped now and then for longer than the
retries take, the broker is killed and started again, and the line is lost (the simulator
killed, its link gone) and back (a new simulator on the same link holding the memory the first
one left); a long run repeats these every 10 minutes. The broker is away when dvp serve
starts and comes once it serves; once warm, one more client sends reads and never reads the
answers, and must be held back and closed.

Afterwards everything is laid beside the simulators' logs:
  - every write answered as served (a Modbus TCP write answered normally, an MQTT set whose
    result says served) is in the log between its request and its answer, value for value;
    one answered with an exception or reported given up is counted as reported; one never
    answered is unaccounted;
  - every write the simulators applied carries a value that a front end sent to that element
    while that write was pending: nothing is written that nobody asked for;
  - every value a client read, the subscriber got with quality good, or an event carried as ok
    is a value the element held in the simulator at a time it may have been read (for a
    client's own elements: since its last write to them was answered; for the page, also the
    value of a write then pending, which the driver's mirror takes as its request goes out);
  - after the clients stop, the page's values equal the simulators' memory;
  - open file descriptors and resident memory of dvp serve end within a stated slack of what
    they were once warmed up.
Ends with one line of figures; exits 1 when anything was lost, wrong or grew.

Usage: service_soak.py --dvp PATH --work DIR --mosquitto PATH [--seconds 45] [--seed 1]
"""

import argparse
import bisect
import json
import os
import random
import shutil
import signal
import socket
import struct
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'serve'))
sys.path.insert(0, os.path.join(HERE, '..', 'mqtt'))
from serve_fixture import SANITIZER_MARKS, Process  # noqa: E402
from mqtt_fixture import Broker, free_port_kept_free  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402

CLIENTS = 16
PREFIX = 'soak'
TIMEOUT_MS = 150
RETRIES = 2
MAX_AGE_MS = 2000
# Elements not read for this long are stale on every front end.
STALE_AGE_MS = 1500
# What a front end may take past the stale age to say so: the session's sweep, the broker's
# delivery, a loaded machine.
STALE_SLACK_S = 1.5
# The line away for longer than dvp serve's write deadline (5 s).
LINE_AWAY_S = 6
# systemd's watchdog period for the run: shorter than a stall, so a watchdog that followed the
# PLC's answers would miss it; pings must go on, a silent PLC being no fault of the process.
WATCHDOG_S = 2.5
# A value read from the mirror or published was read at most this long before it arrived.
READ_AGE_S = MAX_AGE_MS / 1000 + 3
# A publication's read time is when dvp took the answer; the simulator read its memory
# before, within a timeout and a loaded machine's delay, and clocks of milliseconds.
READ_SLACK_S = 1.0
EVENT_SLACK_S = 2.0
ANSWER_TIMEOUT_S = 60
# A stall of the simulator: longer than the retries of one request take.
STALL_S = 6 * (RETRIES + 1) * TIMEOUT_MS / 1000
# A write given up during a stall may still be carried out when the simulator goes on.
LATE_APPLY_S = STALL_S + 5
FAULT_PERIOD_S = 600
# A set answered this long before the broker was killed may be delivered again, until this long
# after.
REDELIVERY_S = 30  # a client's wait for one answer: the line lost, a loaded machine


class Window:
    """A polled range of one register type: its Modbus address, names and kind."""

    def __init__(self, kind, start, count, octal=False):
        self.kind = kind
        self.start = start
        self.count = count
        self.octal = octal

    def item(self):
        return '%s%s:%d' % (self.kind, self.name_number(self.start), self.count)

    def name_number(self, n):
        return '%o' % n if self.octal else '%d' % n

    def name(self, n):
        return self.kind + self.name_number(n)

    def bit(self):
        return self.kind in ('X', 'Y', 'M')

    def counter32(self):
        return self.kind == '32CV'

    def address(self, n):
        """Modbus address of element n; the PLC's map."""
        if self.kind == 'D':
            return 0x1000 + n if n < 4096 else 0x9000 + n - 4096
        if self.kind == 'M':
            return 0x0800 + n if n < 1536 else 0xB000 + n - 1536
        return {'X': 0x0400, 'Y': 0x0500, 'TV': 0x0600, '32CV': 0x0E00}[self.kind] + n

    def random_value(self, rng):
        if self.bit():
            return rng.randrange(2)
        return rng.randrange(1 << 32) if self.counter32() else rng.randrange(1 << 16)


# Client i owns D(2i) and D(2i+1), M(1500+4i)..M(1503+4i), Y(i) and C(200+i); the MQTT setter
# owns D200..D203; the rest is only read. M1536 and D4096 lie inside windows, never inside one
# request: a request across them is refused by the PLC.
W_D = Window('D', 0, 32)
W_DHIGH = Window('D', 4080, 32)
W_M = Window('M', 1500, 64)
W_X = Window('X', 0, 16, octal=True)
W_Y = Window('Y', 0, 16, octal=True)
W_TV = Window('TV', 0, 8)
W_C32 = Window('32CV', 200, 16)
W_MQTT = Window('D', 200, 4)
WINDOWS = [W_D, W_DHIGH, W_M, W_X, W_Y, W_TV, W_C32, W_MQTT]


def all_elements():
    return [(w, w.name(n)) for w in WINDOWS for n in range(w.start, w.start + w.count)]


# ---------------------------------------------------------------------------------------------
# The simulators' memory over time


class History:
    """Every element's values over time: the presets, then each write the logs show."""

    def __init__(self, presets):
        self.presets = dict(presets)
        self.times = {}  # element -> [microseconds]
        self.values = {}  # element -> [value]
        self.writes = []  # (microseconds, element, value) in log order
        self.faults = 0
        self.requests = 0

    def read_log(self, path):
        if not os.path.exists(path):
            return
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3 or line.startswith('#'):
                    continue
                if parts[1] == 'write' and len(parts) == 5 and parts[2] == '1':
                    t, element, value = int(parts[0]), parts[3], int(parts[4], 0)
                    self.times.setdefault(element, []).append(t)
                    self.values.setdefault(element, []).append(value)
                    self.writes.append((t, element, value))
                elif parts[1] == 'fault':
                    self.faults += 1
                elif parts[1] == 'rx':
                    self.requests += 1

    def memory(self):
        out = dict(self.presets)
        for element, values in self.values.items():
            out[element] = values[-1]
        return out

    def held(self, element, lo_us, hi_us):
        """The values `element` held at some time in [lo_us, hi_us]."""
        times = self.times.get(element, [])
        values = self.values.get(element, [])
        i = bisect.bisect_right(times, lo_us)
        out = {values[i - 1] if i > 0 else self.presets.get(element)}
        j = bisect.bisect_right(times, hi_us)
        out.update(values[i:j])
        return out


# ---------------------------------------------------------------------------------------------
# The Modbus TCP clients


def now_us():
    return int(time.time() * 1e6)


class ModbusConnection:
    """One TCP connection; one request at a time, its answer matched by transaction id."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=ANSWER_TIMEOUT_S)
        self.tid = 0

    def close(self):
        self.sock.close()

    def _recv(self, n):
        data = b''
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError('closed by the server')
            data += chunk
        return data

    def ask(self, pdu):
        """The answer's PDU; raises socket.timeout or ConnectionError."""
        self.tid = (self.tid + 1) & 0xFFFF
        self.sock.sendall(struct.pack('>HHHB', self.tid, 0, len(pdu) + 1, 1) + pdu)
        tid, proto, length, unit = struct.unpack('>HHHB', self._recv(7))
        body = self._recv(length - 1)
        if tid != self.tid or proto != 0 or unit != 1:
            raise ConnectionError('answer tid %d proto %d unit %d to tid %d'
                                  % (tid, proto, unit, self.tid))
        return body


def decode_bits(data, count):
    return [(data[i // 8] >> (i % 8)) & 1 for i in range(count)]


def encode_bits(values):
    out = bytearray((len(values) + 7) // 8)
    for i, v in enumerate(values):
        out[i // 8] |= v << (i % 8)
    return bytes(out)


class Op:
    """One request: what it read or wrote, when, and its outcome."""
    __slots__ = ('client', 'write', 'elements', 'values', 't_send', 't_recv', 'outcome', 'own')

    def __init__(self, client, write, elements, values, own):
        self.client = client
        self.write = write
        self.elements = elements
        self.values = values
        self.own = own
        self.t_send = 0
        self.t_recv = 0
        self.outcome = None  # 'ok', 'exception XX', 'timeout', 'closed'


class TcpClient(threading.Thread):
    def __init__(self, index, port, seed, stop):
        super().__init__(daemon=True)
        self.index = index
        self.port = port
        self.rng = random.Random(seed)
        self.stop_event = stop
        self.ops = []
        self.connects = 0
        self.error = None
        self.own_d = [2 * index, 2 * index + 1]
        self.own_m = list(range(1500 + 4 * index, 1504 + 4 * index))
        self.own_y = index
        self.own_c = 200 + index

    def run(self):
        conn = None
        try:
            while not self.stop_event.is_set():
                if conn is None or self.rng.randrange(150) == 0:
                    if conn:
                        conn.close()
                    conn = ModbusConnection(self.port)
                    self.connects += 1
                op, pdu, decode = self.next_request()
                op.t_send = now_us()
                try:
                    answer = conn.ask(pdu)
                except socket.timeout:
                    op.outcome = 'timeout'
                    conn.close()
                    conn = None
                except (ConnectionError, OSError):
                    op.outcome = 'closed'
                    conn.close()
                    conn = None
                else:
                    if answer[0] & 0x80:
                        op.outcome = 'exception %02X' % answer[1]
                    elif answer[0] != pdu[0]:
                        op.outcome = 'function %02X' % answer[0]
                    else:
                        op.outcome = 'ok'
                        if decode:
                            op.values = decode(answer)
                op.t_recv = now_us()
                self.ops.append(op)
                time.sleep(self.rng.uniform(0.01, 0.04))
        except Exception as e:  # noqa: BLE001 - reported, not swallowed
            self.error = '%s: %r' % (self.name, e)
        finally:
            if conn:
                conn.close()

    def part(self, window, most, own=None):
        """A random run of elements inside `window` (or the list `own`), not across M1536/D4096."""
        numbers = own or list(range(window.start, window.start + window.count))
        first = self.rng.randrange(len(numbers))
        count = 1 + self.rng.randrange(min(most, len(numbers) - first))
        run = numbers[first:first + count]
        for edge in (1536, 4096):
            if run[0] < edge <= run[-1]:
                run = [n for n in run if n < edge] if self.rng.randrange(2) else \
                    [n for n in run if n >= edge]
        return run

    def read(self, window, numbers, own):
        names = [window.name(n) for n in numbers]
        a = window.address(numbers[0])
        if window.bit():
            fn = 2 if window.kind == 'X' else 1
            pdu = struct.pack('>BHH', fn, a, len(numbers))
            decode = lambda ans, k=len(numbers): decode_bits(ans[2:], k)  # noqa: E731
        elif window.counter32():
            pdu = struct.pack('>BHH', 3, a, len(numbers))
            decode = lambda ans, k=len(numbers): list(struct.unpack('>%dI' % k, ans[2:]))  # noqa
        else:
            pdu = struct.pack('>BHH', 3, a, len(numbers))
            decode = lambda ans, k=len(numbers): list(struct.unpack('>%dH' % k, ans[2:]))  # noqa
        return Op(self.index, False, names, None, own), pdu, decode

    def write(self, window, numbers):
        values = [window.random_value(self.rng) for _ in numbers]
        names = [window.name(n) for n in numbers]
        a = window.address(numbers[0])
        if window.bit() and len(numbers) == 1 and self.rng.randrange(2):
            pdu = struct.pack('>BHH', 5, a, 0xFF00 if values[0] else 0)
        elif window.bit():
            bits = encode_bits(values)
            pdu = struct.pack('>BHHB', 15, a, len(values), len(bits)) + bits
        elif window.counter32():
            pdu = struct.pack('>BHHBI', 16, a, 2, 4, values[0])
        elif len(numbers) == 1 and self.rng.randrange(2):
            pdu = struct.pack('>BHH', 6, a, values[0])
        else:
            pdu = struct.pack('>BHHB', 16, a, len(values), 2 * len(values)) + \
                struct.pack('>%dH' % len(values), *values)
        return Op(self.index, True, names, values, True), pdu, None

    def next_request(self):
        r = self.rng.randrange(100)
        if r < 22:
            return self.read(W_D, self.part(W_D, 2, self.own_d), True)
        if r < 34:
            return self.read(W_D, self.part(W_D, 16), False)
        if r < 42:
            return self.read(W_DHIGH, self.part(W_DHIGH, 16), False)
        if r < 47:
            return self.read(W_X, self.part(W_X, 16), False)
        if r < 53:
            return self.read(W_M, self.part(W_M, 4, self.own_m), True)
        if r < 57:
            return self.read(W_M, self.part(W_M, 32), False)
        if r < 60:
            return self.read(W_Y, self.part(W_Y, 16), False)
        if r < 63:
            return self.read(W_TV, self.part(W_TV, 8), False)
        if r < 68:
            return self.read(W_C32, [self.own_c], True)
        if r < 70:
            return self.read(W_C32, self.part(W_C32, 8), False)
        if r < 82:
            return self.write(W_D, self.part(W_D, 2, self.own_d))
        if r < 88:
            return self.write(W_M, self.part(W_M, 4, self.own_m))
        if r < 92:
            return self.write(W_Y, [self.own_y])
        return self.write(W_C32, [self.own_c])


# ---------------------------------------------------------------------------------------------
# MQTT: a subscriber to everything and a setter of its own elements


def paho_client(name, port, on_message, topics):
    client = mqtt.Client(client_id='soak-%s-%d' % (name, os.getpid()), clean_session=True)
    client.reconnect_delay_set(1, 2)

    def on_connect(c, userdata, flags, rc):
        if rc == 0:
            for t in topics:
                c.subscribe(t, 1)
    client.on_connect = on_connect
    client.on_message = on_message
    client.connect('127.0.0.1', port, 10)
    client.loop_start()
    return client


def parse_ts(text):
    """Microseconds since the epoch of "2026-12-24T13:29:13.316Z"."""
    import calendar
    base, _, frac = text.rstrip('Z').partition('.')
    t = calendar.timegm(time.strptime(base, '%Y-%m-%dT%H:%M:%S'))
    return t * 1000000 + int((frac or '0').ljust(6, '0')[:6])


class Subscriber:
    def __init__(self, port):
        self.lock = threading.Lock()
        self.values = []  # (element, value, read time, arrival) of quality good
        self.published = 0
        self.stale = 0
        self.status = []
        self.plc = []  # (arrival, state) of PREFIX/plc
        # (arrival, element, quality, read time) of every publication as dvp sent it
        self.qualities = []
        self.client = paho_client('sub', port, self.on_message, ['%s/#' % PREFIX])

    def on_message(self, client, userdata, msg):
        topic = msg.topic[len(PREFIX) + 1:]
        text = msg.payload.decode(errors='replace')
        with self.lock:
            if topic == 'status':
                self.status.append((now_us(), text))
                return
            if topic == 'plc':
                self.plc.append((now_us(), json.loads(text).get('state')))
                return
            if '/' in topic or topic == 'stats':
                return
            self.published += 1
            try:
                p = json.loads(text)
                ts = parse_ts(p['ts'])
            except (ValueError, KeyError, TypeError):
                self.values.append((topic, ('bad payload', text), now_us(), now_us()))
                return
            # A retained copy the broker hands over on a new subscription is old by nature.
            if not msg.retain:
                self.qualities.append((now_us(), topic, p.get('quality'), ts))
            if p.get('quality') == 'good':
                self.values.append((topic, p.get('value'), ts, now_us()))
            else:
                self.stale += 1

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Setter(threading.Thread):
    """One set at a time to D200..D203, waiting for its result."""

    def __init__(self, port, seed, stop):
        super().__init__(daemon=True)
        self.rng = random.Random(seed)
        self.stop_event = stop
        self.hold = threading.Event()  # set: no new set is sent
        self.idle = threading.Event()  # set while none is pending
        self.idle.set()
        self.results = {}
        self.cond = threading.Condition()
        self.ops = []
        self.error = None
        self.client = paho_client('set', port, self.on_message, ['%s/+/set/result' % PREFIX])

    def on_message(self, client, userdata, msg):
        try:
            p = json.loads(msg.payload.decode())
        except ValueError:
            return
        with self.cond:
            self.results[(p.get('item'), str(p.get('value')))] = p
            self.cond.notify_all()

    def run(self):
        try:
            while not self.stop_event.is_set():
                if self.hold.is_set() or not self.client.is_connected():
                    time.sleep(0.05)
                    continue
                self.idle.clear()
                self.one_set()
                self.idle.set()
                time.sleep(self.rng.uniform(0.05, 0.15))
        except Exception as e:  # noqa: BLE001
            self.error = 'setter: %r' % e
        finally:
            self.idle.set()

    def one_set(self):
        n = W_MQTT.start + self.rng.randrange(W_MQTT.count)
        element = W_MQTT.name(n)
        value = W_MQTT.random_value(self.rng)
        op = Op('mqtt', True, [element], [value], True)
        key = (element, str(value))
        with self.cond:
            self.results.pop(key, None)
        op.t_send = now_us()
        info = self.client.publish('%s/%s/set' % (PREFIX, element), str(value), qos=1)
        deadline = time.monotonic() + ANSWER_TIMEOUT_S
        with self.cond:
            while key not in self.results and time.monotonic() < deadline:
                self.cond.wait(0.2)
            result = self.results.pop(key, None)
        op.t_recv = now_us()
        if result is None:
            op.outcome = 'timeout (publish rc %d)' % info.rc
        else:
            op.outcome = 'ok' if result.get('status') == 'served' else \
                '%s: %s' % (result.get('status'), result.get('outcome'))
        self.ops.append(op)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# ---------------------------------------------------------------------------------------------
# The page's event stream


class WatchdogPings(threading.Thread):
    """The datagram socket systemd would own: the arrival of every WATCHDOG=1."""

    def __init__(self, path):
        super().__init__(name='watchdog', daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.pings = []
        self.running = True
        self.start()

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(4096).decode(errors='replace')
            except socket.timeout:
                continue
            if 'WATCHDOG=1' in data.split('\n'):
                self.pings.append(time.monotonic())

    def longest_gap(self):
        pings = list(self.pings)
        return max((b - a for a, b in zip(pings, pings[1:])), default=0.0)

    def close(self):
        self.running = False
        self.join(2)
        self.sock.close()


class DeafClient(threading.Thread):
    """A Modbus TCP client that sends mirror reads and never reads the answers: dvp stops
    reading it once its answers wait unsent, and closes it when it takes none for a while."""

    def __init__(self, port, stop):
        super().__init__(name='deaf client', daemon=True)
        self.port = port
        self.stop = stop
        self.sent = 0
        self.held = False  # dvp stopped reading it
        self.closed = False  # and closed it
        self.error = None

    def run(self):
        try:
            sock = socket.create_connection(('127.0.0.1', self.port), timeout=10)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setblocking(False)
            burst = struct.pack('>HHHBBHH', 1, 0, 6, 1, 3, W_D.address(0), W_D.count) * 512
            pending = b''
            blocked = None
            while not self.stop.is_set() and not self.closed:
                try:
                    pending = pending or burst  # whole frames: a part sent is finished first
                    n = sock.send(pending)
                    pending = pending[n:]
                    self.sent += n
                    blocked = None
                except BlockingIOError:
                    blocked = blocked or time.monotonic()
                    self.held = self.held or time.monotonic() - blocked > 1
                    time.sleep(0.05)
                except OSError:
                    self.closed = True  # reset by dvp
            sock.close()
        except Exception as e:  # noqa: BLE001
            self.error = 'deaf client: %r' % e


class EventReader(threading.Thread):
    FULL_EVERY = 10

    def __init__(self, url, stop):
        super().__init__(daemon=True)
        self.url = url
        self.stop_event = stop
        self.updates = []  # arrival us
        # (arrival us, element, value, age ms): each change, and every element of every
        # FULL_EVERY-th update, so a long run keeps its memory
        self.values = []
        self.shown = {}
        self.line_lost_seen = False
        self.ended = None

    def run(self):
        try:
            with urllib.request.urlopen(self.url + 'api/events', timeout=30) as r:
                event = None
                for raw in r:
                    line = raw.decode().rstrip('\r\n')
                    if line.startswith('event:'):
                        event = line[6:].strip()
                    elif line.startswith('data:') and event == 'update':
                        self.update(json.loads(line[5:]))
                    if self.stop_event.is_set():
                        return
            self.ended = 'the event stream ended'
        except Exception as e:  # noqa: BLE001
            if not self.stop_event.is_set():
                self.ended = 'the event stream failed: %r' % e

    def update(self, data):
        t = now_us()
        self.updates.append(t)
        if data.get('lineLost'):
            self.line_lost_seen = True
        full = len(self.updates) % self.FULL_EVERY == 0
        for item in data.get('items', []):
            if item.get('state') == 'ok' and 'value' in item:
                key, value = item['key'], item['value']
                if full or self.shown.get(key) != value:
                    self.values.append((t, key, value, item.get('age_ms', 0)))
                    self.shown[key] = value


# ---------------------------------------------------------------------------------------------
# The checks, each adding one line per fault found to `problems`


def unsent(op):
    """A write reported as never sent: refused (the line lost, a stop) or expired."""
    return op.outcome.startswith('refused: ') or op.outcome.startswith('expired: ')


def account(h, ops, problems, broker_restarts=()):
    """Every write served is in the logs within its request; every logged write was asked
    for by its element's owner while that write was pending. An MQTT set whose
    acknowledgement the broker lost when it was killed is delivered again once it is back and
    written again (a documented QoS 1 redelivery): counted as redelivered. `broker_restarts`:
    the times the broker was killed."""
    writes = [op for op in ops if op.write]
    acc = {'writes': len(writes), 'confirmed': 0, 'reported': 0, 'unsent': 0, 'unaccounted': 0,
           'redelivered': 0}
    redelivery = [(r - int(REDELIVERY_S * 1e6), r, r + int(REDELIVERY_S * 1e6))
                  for r in broker_restarts]
    for op in writes:
        if op.outcome == 'ok':
            found = all(any(op.t_send <= t <= op.t_recv and v == value
                            for t, v in zip(h.times.get(e, []), h.values.get(e, [])))
                        for e, value in zip(op.elements, op.values))
            if found:
                acc['confirmed'] += 1
            else:
                acc['unaccounted'] += 1
                problems.append('%s wrote %s=%s, answered served, not in the log'
                                % (op.client, op.elements, op.values))
        elif op.outcome.startswith('exception 0B') or op.outcome.startswith('given up'):
            acc['reported'] += 1
        elif unsent(op):
            acc['unsent'] += 1
        else:
            acc['unaccounted'] += 1
            problems.append('%s wrote %s=%s: %s' % (op.client, op.elements, op.values,
                                                    op.outcome))
    asked = {}
    again = {}
    for op in writes:
        # Given up, the request may still be waiting in the line and carried out later; one
        # reported expired or refused (never sent) must never be carried out at all.
        if unsent(op):
            continue
        hi = op.t_recv if op.outcome == 'ok' else op.t_recv + int(LATE_APPLY_S * 1e6)
        for e, v in zip(op.elements, op.values):
            asked.setdefault((e, v), []).append((op.t_send, hi))
            if op.client == 'mqtt':
                again.setdefault((e, v), []).extend(
                    (r, until) for since, r, until in redelivery if since <= op.t_recv <= r)
    for t, e, v in h.writes:
        if any(lo <= t <= hi for lo, hi in asked.get((e, v), [])):
            continue
        if any(r <= t <= until for r, until in again.get((e, v), [])):
            acc['redelivered'] += 1
            continue
        acc['unaccounted'] += 1
        problems.append('the simulator applied %s=%d at %d, which no pending write asked for'
                        % (e, v, t))
    return acc


def check_reads(h, ops, problems):
    """Each value read is one its element held while it may have been read: since the
    client's own last write to it was answered, else within the mirror's age."""
    wrong = 0
    last_write = {}  # (client, element) -> answer time of its last write
    for op in sorted(ops, key=lambda o: o.t_send):
        if op.write:
            for e in op.elements:
                last_write[(op.client, e)] = op.t_recv
            continue
        if op.outcome != 'ok':
            if op.outcome not in ('exception 0B',):
                problems.append('client %d read %s: %s' % (op.client, op.elements,
                                                           op.outcome))
            continue
        for e, v in zip(op.elements, op.values):
            lo = op.t_send - int(READ_AGE_S * 1e6)
            if op.own and (op.client, e) in last_write:
                lo = max(lo, last_write[(op.client, e)])
            held = h.held(e, lo, op.t_recv)
            if v not in held:
                wrong += 1
                if wrong <= 20:
                    problems.append('client %d read %s=%s; it held %s then'
                                    % (op.client, e, v, sorted(held)))
    return wrong


def check_published(h, values, what, problems):
    """Each good value published was held when it was read: (element, value, read time,
    arrival), the read time as the publication gives it, in milliseconds."""
    wrong = 0
    for element, value, read_us, arrival_us in values:
        held = h.held(element, read_us - int(READ_SLACK_S * 1e6), read_us + 2000)
        if value not in held:
            wrong += 1
            if wrong <= 10:
                problems.append('%s %s=%s read at %d, arrived at %d; it held %s then'
                                % (what, element, value, read_us, arrival_us, sorted(held)))
    return wrong


def check_fresh(qualities, problems):
    """No element published good when its read time is older than the stale age."""
    old = 0
    for arrival, element, quality, read_us in qualities:
        if quality == 'good' and arrival - read_us > (STALE_AGE_MS / 1000 + STALE_SLACK_S) * 1e6:
            old += 1
            if old <= 10:
                problems.append('MQTT %s good %.1f s after it was read' % (
                    element, (arrival - read_us) / 1e6))
    return old


def check_stalls(qualities, stalls, problems):
    """Under a stall longer than the stale age, every element MQTT published is said stale
    (or was already) within the stale age of the stall's start."""
    late = 0
    for begin, end in stalls:
        if end - begin < STALE_AGE_MS * 1000:
            continue
        due = begin + (STALE_AGE_MS / 1000 + STALE_SLACK_S) * 1e6
        last = {}
        for arrival, element, quality, _ in qualities:
            if arrival <= due:
                last[element] = quality
        for element, quality in sorted(last.items()):
            if quality == 'good':
                late += 1
                if late <= 10:
                    problems.append('MQTT %s still good %.1f s into a stall'
                                    % (element, (due - begin) / 1e6))
    return late


def check_page_values(h, values, ops, problems):
    """The event stream's ok values: (arrival, element, value, age ms). The page shows what
    the PLC's answers carried, never a write's value on its way: each must have been held
    between the read the age gives and the arrival. A value only a pending write asked for is
    counted as ahead, and is wrong as well. The numbers of values wrong and ahead."""
    pending = {}
    for op in ops:
        if op.write:
            for e, v in zip(op.elements, op.values):
                pending.setdefault((e, v), []).append((op.t_send,
                                                       op.t_recv + int(READ_AGE_S * 1e6)))
    wrong = ahead = 0
    for arrival, element, value, age_ms in values:
        read_us = arrival - age_ms * 1000
        if value in h.held(element, read_us - int(EVENT_SLACK_S * 1e6), arrival):
            continue
        if any(lo <= arrival <= hi for lo, hi in pending.get((element, value), [])):
            ahead += 1
        wrong += 1
        if wrong <= 10:
            problems.append('event %s=%s read at %d, arrived at %d; it held %s then'
                            % (element, value, read_us, arrival,
                               sorted(h.held(element, read_us, arrival))))
    return wrong, ahead


# ---------------------------------------------------------------------------------------------
# The soak


def proc_fds(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


def proc_rss_kb(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def steady_fds(pid):
    """The fewest descriptors in a few looks: a client reconnecting holds one for a moment."""
    samples = []
    for _ in range(5):
        samples.append(proc_fds(pid))
        time.sleep(0.1)
    return min(samples)


def get_json(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read())


class Soak:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.link = os.path.join(self.work, 'plc')
        self.logs = []
        self.problems = []
        rng = random.Random(args.seed)
        self.presets = {name: w.random_value(rng) for w, name in all_elements()}
        self.sim = None
        self.serve = None
        self.broker = None
        self.broker_kills = []
        self.stalls = []  # (begin, end) of each stall, microseconds

    def sim_argv(self, memory, log, faults):
        argv = [self.args.dvp, 'sim', '--pty', '--link', self.link, '--log', log,
                '--seed', str(self.args.seed + len(self.logs))]
        if faults:
            rate = str(self.args.fault_rate)
            for fault in ('drop', 'corrupt', 'truncate', 'wrong-station', 'exception', 'late'):
                argv += ['--' + fault, rate]
            argv += ['--late-ms', '250', '--delay-ms', '1']
        for name, value in sorted(memory.items()):
            argv += ['--set', '%s=%d' % (name, value)]
        return argv

    def start_sim(self, memory, faults=True):
        log = os.path.join(self.work, 'sim%d.log' % (len(self.logs) + 1))
        self.sim = Process('sim%d' % (len(self.logs) + 1), self.sim_argv(memory, log, faults),
                           self.work)
        self.logs.append(log)
        self.sim.wait_line(r'^(/dev/\S+)$')

    def history(self):
        h = History(self.presets)
        for log in self.logs:
            h.read_log(log)
        return h

    def lose_line(self):
        """The simulator killed and its link gone, as an unplugged adapter; back after longer
        than the write deadline (a write on the line when it went is then given up, not sent
        again, and writes asked for meanwhile are refused at once) with the memory the first
        one left."""
        # The link first: left for a moment to a dead pty, it would name whatever pty of another
        # program gets the number next, and dvp serve reopens through it.
        if os.path.lexists(self.link):
            os.unlink(self.link)
        self.sim.proc.send_signal(signal.SIGKILL)
        self.sim.proc.wait(10)
        self.sim.stop()
        time.sleep(LINE_AWAY_S)
        self.start_sim(self.history().memory())

    def stall_line(self):
        """The simulator stopped for longer than the retries take (SIGSTOP), as a PLC busy or a
        bus drowned in noise: whatever is on the line then is given up, and the requests waiting
        in the pty are carried out when it goes on."""
        begin = now_us()
        self.sim.proc.send_signal(signal.SIGSTOP)
        time.sleep(STALL_S)
        self.sim.proc.send_signal(signal.SIGCONT)
        self.stalls.append((begin, now_us()))

    def restart_broker(self, setter):
        """mosquitto killed and started again on its port, with no set pending meanwhile."""
        setter.hold.set()
        setter.idle.wait(ANSWER_TIMEOUT_S + 5)
        self.broker_kills.append(now_us())
        self.broker.kill()
        time.sleep(2)
        self.broker.start()
        setter.hold.clear()

    def run(self):
        a = self.args
        kinds = a.faults.split(',')
        # The broker away at the start: dvp serve starts without it and connects when it comes.
        broker_port = free_port_kept_free()
        if 'away' not in kinds:
            self.broker = Broker(a.mosquitto, os.path.join(self.work, 'broker'), port=broker_port)
        self.start_sim(self.presets)
        argv = [a.dvp, 'serve', '--port', self.link, '--timeout-ms', str(TIMEOUT_MS),
                '--retries', str(RETRIES), '--http', '127.0.0.1:0', '--modbus-tcp', '127.0.0.1:0',
                '--max-age', str(MAX_AGE_MS), '--stale-age-ms', str(STALE_AGE_MS),
                '--mqtt', 'mqtt://127.0.0.1:%d/%s' % (broker_port, PREFIX),
                '--mqtt-writes', W_MQTT.item(), '--mqtt-heartbeat', '10', '--quiet']
        argv += [w.item() for w in WINDOWS]
        notify_path = os.path.join(self.work, 'notify.sock')
        if os.path.exists(notify_path):
            os.unlink(notify_path)
        notify = WatchdogPings(notify_path)
        saved = dict(os.environ)
        os.environ.update(NOTIFY_SOCKET=notify_path, WATCHDOG_USEC=str(int(WATCHDOG_S * 1e6)))
        try:
            self.serve = Process('serve', argv, self.work)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        port = int(self.serve.wait_line(r'Modbus TCP at 127\.0\.0\.1:(\d+)').group(1))
        url = self.serve.wait_line(r'the page is at (http://\S+/)').group(1)
        pid = self.serve.proc.pid
        deadline = time.monotonic() + 30
        while get_json(url + 'api/stats')['scans'] < 2:
            if time.monotonic() > deadline:
                raise AssertionError('dvp serve: no two scans in 30 s')
            time.sleep(0.1)
        if not self.broker:
            self.broker = Broker(a.mosquitto, os.path.join(self.work, 'broker'), port=broker_port)
            deadline = time.monotonic() + 30
            while get_json(url + 'api/stats')['mqtt'].get('broker') != 'connected':
                if time.monotonic() > deadline:
                    raise AssertionError('dvp serve: not connected 30 s after the broker came')
                time.sleep(0.1)

        stop = threading.Event()
        events = EventReader(url, stop)
        subscriber = Subscriber(self.broker.port)
        setter = Setter(self.broker.port, a.seed * 1000 + 99, stop)
        clients = [TcpClient(i, port, a.seed * 1000 + i, stop) for i in range(CLIENTS)]
        for t in [events, setter] + clients:
            t.start()

        start = time.monotonic()
        run_s = a.seconds
        # Warmed up: 15 s in, or in a long run after the first round of faults, whose queues
        # (MQTT's while the broker is away, the requests waiting out a stall) set the peak that
        # the later rounds meet again.
        warm_s = min(15, run_s / 4) if run_s <= FAULT_PERIOD_S else FAULT_PERIOD_S
        # The faults come round every FAULT_PERIOD_S (once in a short run): three stalls, a
        # broker restart, the line lost and back.
        period = min(run_s, FAULT_PERIOD_S)
        rounds = range(int(run_s // period))
        deaf = DeafClient(port, stop) if 'deaf' in kinds else None
        brokers_at = [k * period + period * 0.35 for k in rounds if 'broker' in kinds]
        lines_at = [k * period + period * 0.6 for k in rounds if 'line' in kinds]
        stalls_at = [k * period + period * f for k in rounds for f in (0.2, 0.5, 0.8)
                     if 'stall' in kinds]
        fds_start = rss_start = 0
        broker_restarts = lines_lost = stalls = 0
        while time.monotonic() - start < run_s:
            elapsed = time.monotonic() - start
            if not rss_start and elapsed >= warm_s:
                fds_start, rss_start = steady_fds(pid), proc_rss_kb(pid)
                if deaf:
                    deaf.start()  # once warm: what it costs must not stay
            if broker_restarts < len(brokers_at) and elapsed >= brokers_at[broker_restarts]:
                self.restart_broker(setter)
                broker_restarts += 1
            if lines_lost < len(lines_at) and elapsed >= lines_at[lines_lost]:
                self.lose_line()
                lines_lost += 1
            if stalls < len(stalls_at) and elapsed >= stalls_at[stalls]:
                self.stall_line()
                stalls += 1
            if self.serve.proc.poll() is not None:
                self.problems.append('dvp serve exited with %d during the run'
                                     % self.serve.proc.returncode)
                break
            time.sleep(0.1)
        seconds = int(time.monotonic() - start)
        fds_end, rss_end = steady_fds(pid), proc_rss_kb(pid)
        stop.set()
        for t in clients + [setter]:
            t.join(ANSWER_TIMEOUT_S + 10)
            if t.is_alive():
                self.problems.append('%s still waiting at the end' % t.name)
            elif t.error:
                self.problems.append(t.error)
        stats = get_json(url + 'api/stats')
        if deaf:
            self.check_deaf(deaf, stats.get('gateway', {}))
        final_mismatches = self.final_values(url)
        subscriber.close()
        setter.close()
        events.join(5)
        if events.ended:
            self.problems.append(events.ended)
        gap = notify.longest_gap()
        if gap >= WATCHDOG_S:
            self.problems.append('no watchdog ping for %.1f s while dvp serve worked' % gap)
        notify.close()
        serve_code = self.serve.stop(30)
        self.sim.stop()
        self.broker.stop()
        for p in (self.serve, self.sim):
            text = p.stderr()
            for mark in SANITIZER_MARKS:
                if mark in text:
                    self.problems.append('%s: %s' % (p.name, mark))
        if serve_code not in (0, 1):
            self.problems.append('dvp serve exited with %s' % serve_code)

        h = self.history()
        tcp_ops = [op for c in clients for op in c.ops]
        self.save_ops(tcp_ops + setter.ops)
        acc = account(h, tcp_ops + setter.ops, self.problems, self.broker_kills)
        mismatches = final_mismatches + check_reads(h, tcp_ops, self.problems)
        mismatches += check_published(h, subscriber.values, 'MQTT', self.problems)
        page_wrong, page_ahead = check_page_values(h, events.values, tcp_ops + setter.ops,
                                                   self.problems)
        mismatches += page_wrong
        stale_late = check_fresh(subscriber.qualities, self.problems)
        stale_late += check_stalls(subscriber.qualities, self.stalls, self.problems)
        self.check_events(events, lines_lost > 0)
        if a.fd_slack >= 0 and fds_end > fds_start + a.fd_slack:
            self.problems.append('open descriptors of dvp serve grew from %d to %d'
                                 % (fds_start, fds_end))
        if a.rss_slack_percent > 0 and rss_end > rss_start * (1 + a.rss_slack_percent / 100):
            self.problems.append('resident memory of dvp serve grew from %d kB to %d kB'
                                 % (rss_start, rss_end))

        errors = {}
        for op in tcp_ops:
            if op.outcome != 'ok':
                errors[op.outcome] = errors.get(op.outcome, 0) + 1
        kinds = ','.join('%s:%d' % (k.replace('exception ', ''), n)
                         for k, n in sorted(errors.items())) or 'none'
        gateway = stats.get('gateway', {})
        figures = [('seconds', seconds), ('transactions', h.requests), ('faults', h.faults),
                   ('retries', stats.get('retries', 0)), ('giveups', stats.get('give_ups', 0)),
                   ('writes', acc['writes']), ('confirmed', acc['confirmed']),
                   ('reported', acc['reported']), ('unsent', acc['unsent']), ('unaccounted', acc['unaccounted']),
                   ('mismatches', mismatches), ('tcp_requests', len(tcp_ops)),
                   ('tcp_errors', sum(errors.values())), ('tcp_error_kinds', kinds),
                   ('mqtt_published', subscriber.published), ('mqtt_sets', len(setter.ops)),
                   ('events', len(events.updates)), ('page_ahead', page_ahead),
                   ('stale_late', stale_late), ('watchdog_gap_s', '%.2f' % gap),
                   ('stalls', stalls), ('lines_lost', lines_lost),
                   ('broker_restarts', broker_restarts),
                   ('fds_start', fds_start), ('fds_end', fds_end), ('rss_start_kb', rss_start),
                   ('rss_end_kb', rss_end)]
        print('soak-service: ' + ' '.join('%s=%s' % f for f in figures), flush=True)
        print('soak-service: gateway requests=%s from_mirror=%s one_shot_reads=%s writes=%s '
              'exceptions=%s; %d connections; %d stale publications; %d sets written again '
              'after the broker came back; dvp serve exit %s'
              % (gateway.get('requests'), gateway.get('from_mirror'),
                 gateway.get('one_shot_reads'), gateway.get('writes'),
                 json.dumps(gateway.get('exceptions', {})), sum(c.connects for c in clients),
                 subscriber.stale, acc['redelivered'], serve_code), file=sys.stderr)
        for p in self.problems[:40]:
            print('soak-service: %s' % p, file=sys.stderr)
        if len(self.problems) > 40:
            print('soak-service: ... and %d more' % (len(self.problems) - 40), file=sys.stderr)
        if self.problems:
            print('soak-service: logs in %s' % self.work, file=sys.stderr)
        return 1 if self.problems else 0

    def save_ops(self, ops):
        """Every request as one JSON line, beside the simulators' logs, for a failure's study."""
        with open(os.path.join(self.work, 'requests.jsonl'), 'w') as f:
            for op in sorted(ops, key=lambda o: o.t_send):
                f.write(json.dumps({k: getattr(op, k) for k in Op.__slots__}) + '\n')

    def final_values(self, url):
        """The page's values once the writes are over: the simulator's memory, exactly. A few
        scans are waited for, more while a read given up leaves an old value."""
        memory = self.history().memory()
        scans = get_json(url + 'api/stats')['scans']
        wrong = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            now = get_json(url + 'api/stats')['scans']
            if now >= scans + 3:
                values = get_json(url + 'api/values')
                wrong = [(k, values.get(k), v) for k, v in sorted(memory.items())
                         if values.get(k) != v]
                if not wrong:
                    return 0
                scans = now
            time.sleep(0.2)
        for k, got, want in wrong[:20]:
            self.problems.append('after the run %s is %s on the page, %s in the simulator'
                                 % (k, got, want))
        return len(wrong)

    def check_deaf(self, deaf, gateway):
        deaf.join(10)
        if deaf.error:
            self.problems.append(deaf.error)
        if not deaf.held:
            self.problems.append('dvp serve read all %d bytes of requests of a client that '
                                 'reads nothing' % deaf.sent)
        if gateway.get('closed_not_reading', 0) < 1:
            self.problems.append('a client that reads nothing was not closed')
        if gateway.get('unsent_bytes', 0) > gateway.get('unsent_max_per_client', 0) * CLIENTS:
            self.problems.append('%s bytes of answers wait unsent at the end'
                                 % gateway.get('unsent_bytes'))

    def check_events(self, events, line_lost):
        if not events.updates:
            self.problems.append('no event on the page\'s stream')
            return
        gaps = [b - a for a, b in zip(events.updates, events.updates[1:])]
        if gaps and max(gaps) > 5e6:
            self.problems.append('the event stream was silent for %.1f s' % (max(gaps) / 1e6))
        if line_lost and not events.line_lost_seen:
            self.problems.append('the event stream never showed the line lost')


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--dvp', required=True)
    p.add_argument('--work', required=True)
    p.add_argument('--mosquitto', required=True)
    p.add_argument('--seconds', type=int, default=45)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--fault-rate', type=float, default=0.01)
    p.add_argument('--faults', default='stall,broker,line,away,deaf',
                   help='the faults made during the run, of stall, broker, line, away (the '
                        'broker away when dvp serve starts) and deaf (a Modbus TCP client that '
                        'never reads its answers)')
    p.add_argument('--rss-slack-percent', type=int, default=10,
                   help='allowed growth of resident memory, 0 not checked')
    p.add_argument('--fd-slack', type=int, default=2,
                   help='allowed growth of open descriptors, -1 not checked')
    args = p.parse_args()
    if args.seconds < 10:
        p.error('--seconds must be at least 10')
    if not set(args.faults.split(',')) <= {'stall', 'broker', 'line', 'away', 'deaf', ''}:
        p.error('--faults: a list of stall, broker, line, away and deaf')
    soak = Soak(args)
    try:
        code = soak.run()
    finally:
        for proc in (soak.serve, soak.sim):
            if proc and proc.proc.poll() is None:
                proc.stop()
        if soak.broker:
            soak.broker.stop()
    sys.exit(code)


if __name__ == '__main__':
    main()
