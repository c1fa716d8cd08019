#!/usr/bin/env python3
"""The Modbus TCP gateway of `dvp serve` against the simulated PLC on a pty, with clients nobody
here wrote (Debian's mbpoll, pymodbus's TCP client) and raw sockets for what no client sends:
  - mbpoll and pymodbus read every type and write, and the writes reach the simulator;
  - pipelined requests are answered each with its own transaction id, a mirror read ahead of a
    slower one-shot read sent before it;
  - bad input gets the PLC's exception or a closed connection, and nothing reaches the line;
  - the same random requests sent to a second simulator over Modbus ASCII and through the
    gateway get the same PDUs back;
  - 16 clients reading polled ranges get the simulator's memory, served from the mirror, with
    the line at its own poll rate;
  - a range read again and again joins the poll list and is shown in /api/stats, and with no
    items at all the clients' reads make the poll list;
  - the simulator stopped: a one-shot read and a write get exception 0B; back, they work;
  - --read-only answers a write with exception 01 and writes nothing;
  - the bounds on connections, the allow list and idle connections; a client that never reads
    its answers held back and closed, memory and descriptors flat; refused clients logged a
    few lines a burst; the warning for a gateway open to every host; usage errors."""

import argparse
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import types
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'serve'))
from serve_fixture import Process, SANITIZER_MARKS  # noqa: E402


def import_pymodbus_client():
    """pymodbus's client package imports its serial modules even for TCP; where Debian's
    python3-serial(-asyncio) are missing, empty stand-ins let the TCP client load."""
    for name in ('serial', 'serial_asyncio'):
        try:
            __import__(name)
        except ImportError:
            stub = types.ModuleType(name)
            stub.create_serial_connection = None
            sys.modules[name] = stub
    from pymodbus.client import ModbusTcpClient
    return ModbusTcpClient


# Memory of both simulators; none of these elements is written by the tests.
PRESETS = ['D0=11', 'D5=55', 'D4095=4095', 'D4096=4096', 'X17=1', 'Y3=1', 'M1535=1',
           'M1536=1', 'S3=1', 'T1=1', 'C1=1', 'TV0=321', 'CV5=555', '32CV200=70000',
           '32CV201=0x12345678']
ITEMS = ['D0:10', 'X0:16', 'Y0:8', 'M1530:12', 'TV0:4', '32CV200:2']
TIMEOUT_MS = 200
RETRIES = 1


def mbap(tid, unit, pdu, protocol=0, length=None):
    return struct.pack('>HHHB', tid, protocol, len(pdu) + 1 if length is None else length,
                       unit) + pdu


class Client:
    """A raw Modbus TCP connection."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b''

    def send(self, data):
        self.sock.sendall(data)

    def answer(self, timeout=5.0):
        """(tid, unit, pdu); None when nothing came in time; 'closed' when the peer closed."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 7:
                tid, proto, length, unit = struct.unpack('>HHHB', self.buf[:7])
                if len(self.buf) >= 6 + length:
                    pdu = self.buf[7:6 + length]
                    self.buf = self.buf[6 + length:]
                    assert proto == 0, 'answer with protocol id %d' % proto
                    return tid, unit, pdu
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            except ConnectionResetError:
                return 'closed'
            if not chunk:
                return 'closed'
            self.buf += chunk

    def ask(self, pdu, unit=1, tid=7, timeout=5.0):
        self.send(mbap(tid, unit, pdu))
        got = self.answer(timeout)
        assert got not in (None, 'closed'), 'no answer to %s: %r' % (pdu.hex(), got)
        assert got[0] == tid and got[1] == unit, 'answer %r to tid %d unit %d' % (got, tid, unit)
        return got[2]

    def close(self):
        self.sock.close()


def pdu(function, address, quantity, data=None):
    out = struct.pack('>BHH', function, address, quantity)
    if data is not None:
        out += bytes([len(data)]) + data
    return out


def ascii_frame(station, message):
    lrc = (-(station + sum(message))) & 0xFF
    return (':%02X%s%02X\r\n' % (station, message.hex().upper(), lrc)).encode()


def rx_frames(log):
    frames = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1] == 'rx':
                frames.append(parts[2])
    return frames


def sim_writes(log):
    writes = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[1] == 'write':
                writes.append((parts[3], int(parts[4], 0)))
    return writes


class Bench:
    """The simulator on a pty and dvp serve with the gateway (and the page) in front of it."""

    def __init__(self, dvp, work, name, serve_args=(), items=ITEMS, sim_args=()):
        self.work = os.path.join(work, name)
        os.makedirs(self.work, exist_ok=True)
        self.sim_log = os.path.join(self.work, 'sim.log')
        self.link = os.path.join(self.work, 'plc')
        argv = [dvp, 'sim', '--pty', '--link', self.link, '--log', self.sim_log,
                '--pace', '115200']
        for p in PRESETS:
            argv += ['--set', p]
        self.sim = Process('sim', argv + list(sim_args), self.work)
        self.serve = None
        try:
            self.sim.wait_line(r'^(/dev/\S+)$')
            argv = [dvp, 'serve', '--port', self.link, '--timeout-ms', str(TIMEOUT_MS),
                    '--retries', str(RETRIES), '--modbus-tcp', '127.0.0.1:0',
                    '--http', '127.0.0.1:0'] + list(serve_args) + list(items)
            self.serve = Process('serve', argv, self.work)
            self.port = int(self.serve.wait_line(r'Modbus TCP at 127\.0\.0\.1:(\d+)').group(1))
            self.url = self.serve.wait_line(r'the page is at (http://\S+/)').group(1)
            if items:
                self.wait_scans(2)
        except Exception:
            self.close()
            raise

    def stats(self):
        with urllib.request.urlopen(self.url + 'api/stats', timeout=10) as r:
            return json.loads(r.read())

    def wait_scans(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        start = self.stats()['scans']
        while self.stats()['scans'] < start + n:
            assert time.monotonic() < deadline, 'no %d scans in %d s' % (n, timeout)
            time.sleep(0.05)

    def close(self):
        if self.serve:
            self.serve.stop()
        self.sim.stop()
        for p in [self.serve, self.sim]:
            text = p.stderr() if p else ''
            for mark in SANITIZER_MARKS:
                if mark in text:
                    raise AssertionError('%s: %s\n%s' % (p.name, mark, text[:4000]))


def mbpoll_values(mbpoll, port, args, write=()):
    out = subprocess.run([mbpoll, '-m', 'tcp', '-p', str(port), '-a', '1', '-1', '-0'] + args
                         + ['127.0.0.1'] + list(write), capture_output=True, text=True,
                         timeout=30)
    values = [int(v) for v in re.findall(r'^\[\d+\]:\s+(-?\d+)', out.stdout, re.M)]
    return values, out.stdout + out.stderr


def test_mbpoll(bench, mbpoll):
    # -0: the references are the Modbus addresses themselves.
    cases = [
        (['-t', '4', '-r', str(0x1000), '-c', '10'], [11, 0, 0, 0, 0, 55, 0, 0, 0, 0]),
        (['-t', '4', '-r', str(0x9000), '-c', '1'], [4096]),
        (['-t', '4', '-r', str(0x0600), '-c', '1'], [321]),
        (['-t', '0', '-r', str(0x0500), '-c', '4'], [0, 0, 0, 1]),
        (['-t', '1', '-r', str(0x0400), '-c', '16'], [0] * 15 + [1]),
        # 02 on M, S and C, as the PLC answers it
        (['-t', '1', '-r', str(0xB000), '-c', '1'], [1]),
        (['-t', '1', '-r', str(0x0003), '-c', '1'], [1]),
        (['-t', '1', '-r', str(0x0E01), '-c', '1'], [1]),
    ]
    for args, expected in cases:
        values, text = mbpoll_values(mbpoll, bench.port, args)
        assert values == expected, 'mbpoll %s: %r, expected %r\n%s' % (args, values, expected,
                                                                      text)
    values, text = mbpoll_values(mbpoll, bench.port, ['-t', '3', '-r', str(0x1000)])
    assert values == [] and 'Illegal function' in text, 'mbpoll -t 3 (04): %s' % text
    for args, element, value in [(['-t', '4', '-r', str(0x1064)], 'D100', 1234),
                                 (['-t', '0', '-r', str(0x0800)], 'M0', 1)]:
        values, text = mbpoll_values(mbpoll, bench.port, args, [str(value)])
        assert 'Written 1 references' in text, 'mbpoll %s: %s' % (args, text)
        assert (element, value) in sim_writes(bench.sim_log), '%s=%d not in the log' % (element,
                                                                                         value)
    values, text = mbpoll_values(mbpoll, bench.port, ['-t', '4', '-r', str(0x1064)])
    assert values == [1234], 'D100 read back: %s' % text
    test_mbpoll_counters(bench, mbpoll)


def counter_pair(counter):
    """The gateway's standard address of a 32-bit counter: two 16-bit registers, high half
    first, from 0x0F00."""
    return 0x0F00 + 2 * (counter - 200)


def test_mbpoll_counters(bench, mbpoll):
    """The 32-bit counters as a client that counts 16-bit registers reads and writes them: in
    the counter pairs, as 32-bit integers (-t 4:int, -B: high word first) and as registers."""
    values, text = mbpoll_values(mbpoll, bench.port,
                                 ['-t', '4:int', '-B', '-r', str(counter_pair(200)), '-c', '2'])
    assert values == [70000, 0x12345678], 'C200:2 as 32-bit integers: %s' % text
    values, text = mbpoll_values(mbpoll, bench.port,
                                 ['-t', '4', '-r', str(counter_pair(200) + 1), '-c', '3'])
    assert values == [0x1170, 0x1234, 0x5678], 'C200 low half, C201: %s' % text
    for counter, value in [(235, 123456789), (255, 2000000000), (200, 99999), (200, 70000)]:
        args = ['-t', '4:int', '-B', '-r', str(counter_pair(counter))]
        values, text = mbpoll_values(mbpoll, bench.port, args, [str(value)])
        assert 'Written 1 references' in text, 'mbpoll C%d=%d: %s' % (counter, value, text)
        assert ('32CV%d' % counter, value) in sim_writes(bench.sim_log), \
            'C%d=%d not in the log' % (counter, value)
        values, text = mbpoll_values(mbpoll, bench.port, args + ['-c', '1'])
        assert values == [value], 'C%d read back: %s' % (counter, text)
    # The PLC's own form stays at 0x0EC8: four data bytes for a quantity of one, which mbpoll,
    # counting 16-bit registers, refuses.
    values, text = mbpoll_values(mbpoll, bench.port, ['-t', '4', '-r', str(0x0EC8), '-c', '1'])
    assert values == [] and 'Invalid data' in text, 'C200 in the PLC form: %s' % text


def test_pymodbus(bench):
    ModbusTcpClient = import_pymodbus_client()
    client = ModbusTcpClient('127.0.0.1', port=bench.port, timeout=5)
    assert client.connect()
    try:
        # The PLC's own form: four data bytes a counter, so a quantity of 2 brings 4 registers.
        r = client.read_holding_registers(0x0EC8, count=2, slave=1)
        assert not r.isError() and r.registers == [0x0001, 0x1170, 0x1234, 0x5678], r
        pymodbus_counters(client)
        r = client.read_coils(0x0DFF, count=1, slave=1)
        assert not r.isError() and r.bits[0], r
        r = client.read_discrete_inputs(0x0601, count=1, slave=1)
        assert not r.isError() and r.bits[0], r
        r = client.read_holding_registers(0x1FFF, count=2, slave=1)  # across D4096
        assert r.isError() and r.exception_code == 2, r
        r = client.write_registers(0x1070, [7, 8, 9], slave=1)
        assert not r.isError(), r
        r = client.read_holding_registers(0x1070, count=3, slave=1)
        assert r.registers == [7, 8, 9], r
        r = client.write_coils(0x0400, [True], slave=1)  # X is an input
        assert r.isError() and r.exception_code == 2, r
        r = client.write_coils(0x0510, [True, False, True], slave=1)
        assert not r.isError(), r
        r = client.read_coils(0x0510, count=3, slave=1)
        assert r.bits[:3] == [True, False, True], r
    finally:
        client.close()
    writes = sim_writes(bench.sim_log)
    for w in [('D112', 7), ('D113', 8), ('D114', 9), ('Y20', 1), ('Y22', 1),
              ('32CV235', 0x0BADCAFE), ('32CV255', 0xFFFFFFFF), ('32CV200', 4096)]:
        assert w in writes, '%s not in the simulator log' % (w,)


def pymodbus_counters(client):
    """The counter pairs: a quantity of registers, two a counter, high half first."""
    r = client.read_holding_registers(counter_pair(200), count=1, slave=1)
    assert not r.isError() and r.registers == [0x0001], r
    r = client.read_holding_registers(counter_pair(200), count=4, slave=1)
    assert not r.isError() and r.registers == [0x0001, 0x1170, 0x1234, 0x5678], r
    for counter, value in [(235, 0x0BADCAFE), (255, 0xFFFFFFFF), (200, 4096), (200, 70000)]:
        r = client.write_registers(counter_pair(counter), [value >> 16, value & 0xFFFF], slave=1)
        assert not r.isError(), (counter, r)
        r = client.read_holding_registers(counter_pair(counter), count=2, slave=1)
        assert not r.isError() and r.registers == [value >> 16, value & 0xFFFF], (counter, r)
    r = client.read_holding_registers(counter_pair(255), count=3, slave=1)  # past C255
    assert r.isError() and r.exception_code == 2, r
    r = client.write_register(counter_pair(235), 7, slave=1)  # half a counter
    assert r.isError() and r.exception_code == 4, r
    r = client.write_registers(counter_pair(235) + 1, [1, 2], slave=1)  # low half, high half
    assert r.isError() and r.exception_code == 4, r


def test_read_back(bench):
    """A read right after a served write of a polled element returns the PLC's new value, not
    the mirror's old one; and the value written back returns too."""
    c = Client(bench.port)
    try:
        for tid, value in enumerate([77, 0, 4242, 0]):
            assert c.ask(pdu(6, 0x1007, value), tid=2 * tid) == pdu(6, 0x1007, value)
            got = c.ask(pdu(3, 0x1000, 10), tid=2 * tid + 1)
            assert got[2 + 14:2 + 16] == struct.pack('>H', value), (value, got.hex())
    finally:
        c.close()


def test_pipelining(bench):
    c = Client(bench.port)
    try:
        # An unpolled read (a one-shot read on the line) and a mirror read behind it.
        c.send(mbap(201, 1, pdu(3, 0x1000 + 3000, 2)) + mbap(202, 1, pdu(3, 0x1000, 2))
               + mbap(203, 1, pdu(1, 0x0500, 4)))
        got = [c.answer() for _ in range(3)]
        by_tid = {a[0]: a[2] for a in got}
        assert sorted(by_tid) == [201, 202, 203], got
        assert by_tid[202] == bytes([3, 4, 0, 11, 0, 0]), by_tid[202]
        assert by_tid[203] == bytes([1, 1, 0x08]), by_tid[203]
        assert by_tid[201] == bytes([3, 4, 0, 0, 0, 0]), by_tid[201]
        assert got[-1][0] == 201, 'the one-shot read held the mirror reads: %r' % got
    finally:
        c.close()


# Each row: name, bytes sent, expected answer PDU (bytes), 'closed', or None (no answer).
BAD_INPUT = [
    ('protocol-id-1', mbap(1, 1, pdu(3, 0x1000, 1), protocol=1), 'closed'),
    ('length-0', mbap(1, 1, b'', length=0), 'closed'),
    ('length-1', mbap(1, 1, b'', length=1), 'closed'),
    ('length-255', mbap(1, 1, pdu(3, 0x1000, 1), length=255), 'closed'),
    ('length-300', mbap(1, 1, pdu(3, 0x1000, 1), length=300), 'closed'),
    ('03-quantity-0', mbap(1, 1, pdu(3, 0x1000, 0)), bytes([0x83, 3])),
    ('03-quantity-126', mbap(1, 1, pdu(3, 0x1000, 126)), bytes([0x83, 3])),
    ('01-quantity-2001', mbap(1, 1, pdu(1, 0x0800, 2001)), bytes([0x81, 3])),
    ('0F-quantity-1969', mbap(1, 1, pdu(0x0F, 0x0800, 1969, bytes(247))), bytes([0x8F, 3])),
    ('10-quantity-124', mbap(1, 1, pdu(0x10, 0x1000, 124, bytes(248)[:246])), bytes([0x90, 3])),
    ('10-byte-count-3', mbap(1, 1, pdu(0x10, 0x1000, 2, b'\x00\x01\x00')), bytes([0x90, 3])),
    ('0F-byte-count-1-for-9', mbap(1, 1, pdu(0x0F, 0x0800, 9, b'\xff')), bytes([0x8F, 3])),
    ('04-unknown', mbap(1, 1, pdu(4, 0x1000, 1)), bytes([0x84, 1])),
    ('2B-unknown', mbap(1, 1, bytes([0x2B, 0x0E, 0x01, 0x00])), bytes([0xAB, 1])),
    ('05-write-X0', mbap(1, 1, pdu(5, 0x0400, 0xFF00)), bytes([0x85, 2])),
    ('0F-write-X0', mbap(1, 1, pdu(0x0F, 0x0400, 8, b'\xff')), bytes([0x8F, 2])),
    ('01-read-X0', mbap(1, 1, pdu(1, 0x0400, 1)), bytes([0x81, 2])),
    ('05-coil-1234', mbap(1, 1, pdu(5, 0x0800, 0x1234)), bytes([0x85, 3])),
    ('03-across-D4096', mbap(1, 1, pdu(3, 0x1FFF, 2)), bytes([0x83, 2])),
    ('01-across-M1536', mbap(1, 1, pdu(1, 0x0DFF, 2)), bytes([0x81, 2])),
    ('03-hole-2000', mbap(1, 1, pdu(3, 0x2000, 1)), bytes([0x83, 2])),
    ('03-short-pdu', mbap(1, 1, bytes([3, 0x10, 0x00])), bytes([0x83, 3])),
    ('06-half-32CV', mbap(1, 1, pdu(6, 0x0EC8, 5)), bytes([0x86, 4])),
    # four data bytes per 32-bit counter: 62 fit an answer (and leave C255), 63 do not
    ('03-32CV-quantity-62', mbap(1, 1, pdu(3, 0x0EC8, 62)), bytes([0x83, 2])),
    ('03-32CV-quantity-63', mbap(1, 1, pdu(3, 0x0EC8, 63)), bytes([0x83, 3])),
    ('03-32CV-quantity-64', mbap(1, 1, pdu(3, 0x0EC8, 64)), bytes([0x83, 3])),
    ('unit-7', mbap(1, 7, pdu(3, 0x1000, 1)), bytes([0x83, 0x0A])),
    ('unit-255', mbap(1, 255, pdu(3, 0x1000, 1)), bytes([0x83, 0x0A])),
    ('unit-0-read', mbap(1, 0, pdu(3, 0x1000, 1)), None),
]


def test_bad_input(bench):
    writes_before = len(sim_writes(bench.sim_log))
    failures = []
    # Two frames that stall: a partial header, and a length larger than the bytes sent.
    stalled = [Client(bench.port), Client(bench.port)]
    stalled[0].send(mbap(1, 1, pdu(3, 0x1000, 1))[:4])
    stalled[1].send(mbap(1, 1, pdu(3, 0x1000, 1), length=10))
    for name, data, expected in BAD_INPUT:
        c = Client(bench.port)
        try:
            c.send(data)
            got = c.answer(timeout=1.0 if expected is None else 5.0)
            if expected == 'closed' or expected is None:
                ok = got == expected
            else:
                ok = got not in (None, 'closed') and got[0] == 1 and got[2] == expected
            if not ok:
                failures.append('%s: got %r, expected %r' % (name, got, expected))
        finally:
            c.close()
    for c in stalled:
        got = c.answer(timeout=10)
        if got != 'closed':
            failures.append('stalled frame: got %r, expected closed' % (got,))
        c.close()
    bench.wait_scans(1)
    # None of the requests reached the line, as itself or as a read of what it names.
    frames = set(rx_frames(bench.sim_log))
    for name, data, _ in BAD_INPUT:
        message = data[7:]
        if len(message) >= 5:
            for unit in (0, 1, data[6]):
                sent = ascii_frame(unit, message).decode().replace('\r\n', '\\r\\n')
                if sent in frames:
                    failures.append('%s reached the line as %s' % (name, sent))
    if len(sim_writes(bench.sim_log)) != writes_before:
        failures.append('bad input wrote to the PLC')
    assert not failures, '\n'.join(failures)


# Addresses around every device's edges and boundaries, for each kind of function.
BIT_EDGES = [0x0000, 0x03FF, 0x0400, 0x04FF, 0x0500, 0x05FF, 0x0600, 0x06FF, 0x0800, 0x0DFF,
             0x0E00, 0x0EFF, 0xB000, 0xB9FF, 0x0DFE, 0x04F8, 0x0F00, 0x0400 + 15]
REG_EDGES = [0x1000, 0x1FFF, 0x9000, 0xA70F, 0x0600, 0x06FF, 0x0E00, 0x0EC7, 0x0EC8, 0x0EFF,
             0x1FFE, 0x2000, 0xA710, 0x1064, 0x0F00, 0x0F6F]


def random_request(rng):
    function = rng.choice([1, 2, 3, 5, 6, 0x0F, 0x10])
    bits = function in (1, 2, 5, 0x0F)
    address = rng.choice(BIT_EDGES if bits else REG_EDGES) + rng.choice([0, 0, -1, 1, -8, 7])
    address &= 0xFFFF
    if function in (1, 2):
        quantity = rng.choice([1, 2, 8, 9, 16, 17, 0, 2001])
        return pdu(function, address, quantity)
    if function == 3:
        return pdu(function, address, rng.choice([1, 2, 4, 10, 0, 126, 56, 63]))
    if function == 5:
        return pdu(5, address, rng.choice([0xFF00, 0x0000, 0xFF00, 0x0001]))
    if function == 6:
        return pdu(6, address, rng.randrange(0x10000))
    if function == 0x0F:
        quantity = rng.choice([1, 3, 8, 9, 0])
        data = bytes(rng.randrange(256) for _ in range((quantity + 7) // 8))
        return pdu(0x0F, address, quantity, data)
    quantity = rng.choice([2, 4, 1, 3, 0])
    data = b''.join(struct.pack('>H', rng.randrange(0x10000)) for _ in range(quantity))
    return pdu(0x10, address, quantity, data)


def in_counter_pairs(request):
    """The gateway's own range, which the PLC lacks: compared elsewhere, not with the PLC."""
    function, address = struct.unpack('>BH', request[:3])
    return function in (3, 6, 0x10) and 0x0F00 <= address <= 0x0F6F


def half_counter_write(request):
    """A register write that sets half of a 32-bit counter: the gateway refuses it (04)."""
    function, address, quantity = struct.unpack('>BHH', request[:5])
    if function not in (6, 0x10) or not 0x0EC8 <= address <= 0x0EFF:
        return False
    return function == 6 or quantity % 2 == 1


def test_differential(dvp, work):
    bench = Bench(dvp, work, 'differential')
    try:
        compare_with_direct(bench, dvp, work)
    finally:
        bench.close()


def compare_with_direct(bench, dvp, work):
    log_dir = os.path.join(work, 'direct')
    os.makedirs(log_dir, exist_ok=True)
    argv = [dvp, 'sim', '--tcp', '127.0.0.1:0']
    for p in PRESETS:
        argv += ['--set', p]
    direct = Process('direct', argv, log_dir)
    try:
        host, port = direct.wait_line(r'^tcp://([\d.]+):(\d+)$').groups()
        plc = socket.create_connection((host, int(port)), timeout=5)
        gw = Client(bench.port)
        rng = random.Random(20261224)
        compared = 0
        mismatches = []
        tid = 1000
        while compared < 160:
            request = random_request(rng)
            if half_counter_write(request) or in_counter_pairs(request):
                continue
            plc.sendall(ascii_frame(1, request))
            line = b''
            while not line.endswith(b'\r\n'):
                chunk = plc.recv(1024)
                assert chunk, 'the direct simulator closed'
                line += chunk
            direct_pdu = bytes.fromhex(line[3:-4].decode())
            tid += 1
            via_gateway = gw.ask(request, tid=tid, timeout=10)
            if via_gateway != direct_pdu:
                mismatches.append('%s: direct %s, gateway %s'
                                  % (request.hex(), direct_pdu.hex(), via_gateway.hex()))
            compared += 1
        gw.close()
        plc.close()
        assert not mismatches, '%d of %d differ:\n%s' % (len(mismatches), compared,
                                                        '\n'.join(mismatches[:10]))
    finally:
        direct.stop()


def test_load(bench):
    expected = {1: (pdu(3, 0x1000, 10), bytes([3, 20, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 55])
                    + bytes(8)),
                2: (pdu(1, 0x0800 + 1530, 6), bytes([1, 1, 0x20])),
                3: (pdu(2, 0x0400, 16), bytes([2, 2, 0x00, 0x80])),
                4: (pdu(3, 0x0EC8, 2), bytes([3, 8, 0, 1, 0x11, 0x70, 0x12, 0x34, 0x56, 0x78]))}
    bench.wait_scans(2)
    frames_before = len(rx_frames(bench.sim_log))
    stats_before = bench.stats()['gateway']
    seconds = 3.0
    answered = [0] * 16
    wrong = []

    def run(n):
        c = Client(bench.port)
        kind = 1 + n % 4
        request, answer = expected[kind]
        deadline = time.monotonic() + seconds
        tid = 0
        try:
            while time.monotonic() < deadline:
                tid = (tid + 1) & 0xFFFF
                got = c.ask(request, tid=tid)
                if got != answer:
                    wrong.append((n, got.hex()))
                    return
                answered[n] += 1
        finally:
            c.close()

    threads = [threading.Thread(target=run, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    frames = len(rx_frames(bench.sim_log)) - frames_before
    total = sum(answered)
    stats = bench.stats()['gateway']
    from_mirror = stats['from_mirror'] - stats_before['from_mirror']
    print('load: 16 clients, %d answers in %.0f s, %d serial frames: %.0f TCP requests per frame, '
          '%d from the mirror' % (total, seconds, frames, total / max(1, frames), from_mirror))
    assert not wrong, 'answers that differ from the simulator memory: %r' % wrong[:5]
    assert all(answered), 'a client got no answer: %r' % answered
    # The line keeps its own poll rate: far fewer frames than requests.
    assert frames * 10 < total, '%d frames for %d requests' % (frames, total)


def check_learned(bench, request, answer, text):
    """A range read twice joins the poll list, is shown in /api/stats and read from the mirror."""
    c = Client(bench.port)
    try:
        for tid in range(3):
            assert c.ask(request, tid=tid) == answer
        deadline = time.monotonic() + 10
        while text not in bench.stats()['gateway']['learned']:
            assert time.monotonic() < deadline, '%s not learned: %r' % (text, bench.stats())
            time.sleep(0.1)
        # Once the poll has read the learned range, a read is answered from the mirror. How
        # long the mirror counts as fresh is the session's rule, and a slow build may see a
        # read fall outside it: ask until one read is answered from the mirror, every answer
        # right, within a bound that only a range never polled runs into.
        deadline = time.monotonic() + 30
        tid = 9
        while True:
            mirror = bench.stats()['gateway']['from_mirror']
            assert c.ask(request, tid=tid) == answer
            if bench.stats()['gateway']['from_mirror'] == mirror + 1:
                break
            assert time.monotonic() < deadline, 'not from the mirror in 30 s: %r' % bench.stats()
            tid += 1
            bench.wait_scans(1)
    finally:
        c.close()


def test_learned_range(bench):
    check_learned(bench, pdu(3, 0x1000 + 2500, 4), bytes([3, 8]) + bytes(8), 'D2500:4')


def test_no_items(dvp, work):
    """With no items at all the clients' reads alone make the poll list."""
    bench = Bench(dvp, work, 'no-items', items=[])
    try:
        check_learned(bench, pdu(3, 0x1000, 2), bytes([3, 4, 0, 11, 0, 0]), 'D0:2')
    finally:
        bench.close()


def test_give_up(bench):
    budget = (RETRIES + 1) * TIMEOUT_MS / 1000.0 * 2 * (len(ITEMS) + 3) + 2
    bench.sim.proc.send_signal(signal.SIGSTOP)
    try:
        c = Client(bench.port)
        started = time.monotonic()
        c.send(mbap(301, 1, pdu(3, 0x1000 + 3500, 2)) + mbap(302, 1, pdu(6, 0x1000 + 3600, 5)))
        got = sorted([c.answer(timeout=budget + 5), c.answer(timeout=budget + 5)])
        took = time.monotonic() - started
        assert got == [(301, 1, bytes([0x83, 0x0B])), (302, 1, bytes([0x86, 0x0B]))], got
        assert took < budget, 'given up after %.1f s, budget %.1f s' % (took, budget)
    finally:
        bench.sim.proc.send_signal(signal.SIGCONT)
    deadline = time.monotonic() + 20
    while True:
        c.send(mbap(303, 1, pdu(6, 0x1000 + 3600, 6)))
        got = c.answer(timeout=10)
        if got == (303, 1, pdu(6, 0x1000 + 3600, 6)[:5]):
            break
        assert time.monotonic() < deadline, 'no write after the simulator came back: %r' % (got,)
    # The simulator works off what the line buffered while it was stopped; a read may still meet
    # that backlog once and be given up, then it is read.
    while True:
        got = c.ask(pdu(3, 0x1000 + 3600, 1), tid=304, timeout=10)
        if got == bytes([3, 2, 0, 6]):
            break
        assert got == bytes([0x83, 0x0B]) and time.monotonic() < deadline, \
            'D3600 after the simulator came back: %s' % got.hex()
    assert ('D3600', 6) in sim_writes(bench.sim_log), 'D3600=6 is not in the simulator log'
    c.close()


def station_state(bench, station):
    for s in bench.stats()['stations']:
        if s['station'] == station:
            return s['state']
    return None


def test_silent_station(dvp, work, mbpoll):
    """Units 1, 2 and 3 on a multi-drop line; 3 falls silent: it is answered 0B at once while
    it is marked, 1 and 2 as before; 3 answers again once it is back."""
    silence = os.path.join(work, 'silent-station')
    if os.path.exists(silence):
        os.remove(silence)
    items = ['1/D0:4', '2/D0:4', '3/D0:4']
    bench = Bench(dvp, work, 'stations', items=items,
                  serve_args=['--multi-station', '--station-probe-ms', '300'],
                  sim_args=['--stations', '1,2,3', '--silence-file', silence])
    ModbusTcpClient = import_pymodbus_client()
    client = ModbusTcpClient('127.0.0.1', port=bench.port, timeout=5)
    try:
        with open(silence, 'w') as f:
            f.write('3\n')
        deadline = time.monotonic() + 20
        while station_state(bench, 3) != 'no answer':
            assert time.monotonic() < deadline, 'station 3 not marked: %r' % bench.stats()['stations']
            time.sleep(0.05)
        c = Client(bench.port)
        # A read outside the polled items and a write: both would wait (retries + 1) timeouts on
        # the line; the best of a few is well within half of one.
        for request, answer in [(pdu(3, 0x1000 + 10, 1), bytes([0x83, 0x0B])),
                                (pdu(6, 0x1000 + 11, 5), bytes([0x86, 0x0B])),
                                (pdu(3, 0x1000, 4), bytes([0x83, 0x0B]))]:
            best = None
            for tid in range(5):
                started = time.monotonic()
                got = c.ask(request, unit=3, tid=400 + tid)
                took = time.monotonic() - started
                assert got == answer, 'unit 3: %s, expected %s' % (got.hex(), answer.hex())
                best = took if best is None else min(best, took)
            assert best < TIMEOUT_MS / 2000.0, 'unit 3 answered after %.3f s' % best
        for unit in (1, 2):
            got = c.ask(pdu(3, 0x1000, 1), unit=unit, tid=410 + unit)
            assert got == bytes([3, 2, 0, 11]), 'unit %d: %s' % (unit, got.hex())
        c.close()
        values, text = mbpoll_values(mbpoll, bench.port, ['-a', '3', '-t', '4', '-r', str(0x1000)])
        assert values == [] and 'arget device failed' in text, 'mbpoll -a 3: %s' % text
        values, text = mbpoll_values(mbpoll, bench.port, ['-a', '2', '-t', '4', '-r', str(0x1000)])
        assert values == [11], 'mbpoll -a 2: %s' % text
        assert client.connect()
        r = client.read_holding_registers(0x1000, count=1, slave=3)
        assert r.isError() and r.exception_code == 0x0B, r
        r = client.write_register(0x1000 + 12, 9, slave=3)
        assert r.isError() and r.exception_code == 0x0B, r
        r = client.read_holding_registers(0x1000, count=4, slave=1)
        assert not r.isError() and r.registers == [11, 0, 0, 0], r
        r = client.write_register(0x1000 + 12, 9, slave=2)
        assert not r.isError(), r
        os.remove(silence)
        deadline = time.monotonic() + 20
        while True:
            r = client.read_holding_registers(0x1000, count=1, slave=3)
            if not r.isError():
                break
            assert time.monotonic() < deadline, 'unit 3 after it came back: %r' % r
            time.sleep(0.1)
        assert r.registers == [11], r
        assert station_state(bench, 3) == 'ok'
    finally:
        client.close()
        bench.close()
    writes = sim_writes(bench.sim_log)
    assert ('D12', 9) in writes and len([w for w in writes if w == ('D12', 9)]) == 1, writes


def test_unconfirmed_write(dvp, work):
    """After a write given up (it may or may not have reached the PLC), a read of it is read from
    the PLC (here: given up too, as the PLC is stopped), not answered from the mirror as if its
    value were known, however young the mirror is (--max-age 60 s)."""
    bench = Bench(dvp, work, 'unconfirmed', items=['D0:10'], serve_args=['--max-age', '60000'])
    try:
        c = Client(bench.port)
        assert c.ask(pdu(3, 0x1000, 10)) == bytes([3, 20, 0, 11]) + bytes(8) + bytes([0, 55]) \
            + bytes(8)
        bench.sim.proc.send_signal(signal.SIGSTOP)
        try:
            assert c.ask(pdu(6, 0x1007, 99), tid=1, timeout=20) == bytes([0x86, 0x0B])
            got = c.ask(pdu(3, 0x1000, 10), tid=2, timeout=20)
            assert got == bytes([0x83, 0x0B]), 'answered from the mirror after a write given up: %s' % got.hex()
        finally:
            bench.sim.proc.send_signal(signal.SIGCONT)
        c.close()
    finally:
        bench.close()


def test_read_before_a_write(dvp, work):
    """A one-shot read whose answer comes while a write to its range waits behind it carries
    the PLC's values, not the write's: the poll thread puts the write's value into the mirror
    as it sends it, which may be before the read's answer goes out to the client."""
    bench = Bench(dvp, work, 'read-before-write', items=[], serve_args=['--modbus-learn', '0'],
                  sim_args=['--delay-ms', '100'])
    try:
        reader, writer = Client(bench.port), Client(bench.port)
        held = 0
        for i in range(1, 11):
            reader.send(mbap(i, 1, pdu(3, 0x1032, 3)))  # D50:3, read once: nothing is polled
            time.sleep(0.03)  # the read is on the line
            writer.send(mbap(i, 1, pdu(6, 0x1033, 1000 + i)))  # D51
            got = reader.answer(timeout=10)
            assert got and got[2] == bytes([3, 6]) + struct.pack('>3H', 0, held, 0), \
                'round %d: D50:3 read as %r while the PLC held D51=%d' % (i, got, held)
            got = writer.answer(timeout=10)
            assert got and got[2] == pdu(6, 0x1033, 1000 + i), 'round %d: %r' % (i, got)
            held = 1000 + i
        reader.close()
        writer.close()
    finally:
        bench.close()


def test_stray_answers(dvp, work):
    """With answers now and then preceded by a copy of the one before (dvp sim --stray), a
    read-back through the gateway never returns another register's value unnoticed: every
    read-back is the value written, or the run says its answers could not be trusted (stray
    answers counted in /api/stats, exit code 1), and a copy held behind an answer is refused
    with it. Polled single registers of the same shape as the read-backs make the copies look
    like their answers."""
    polled = ['D300', 'D400', 'D500']
    bench = Bench(dvp, work, 'stray', items=polled, serve_args=['--modbus-learn', '0'],
                  sim_args=['--stray', '0.1', '--seed', '5', '--set', 'D300=3003',
                            '--set', 'D400=4004', '--set', 'D500=5005'])
    code = None
    try:
        c = Client(bench.port)
        rng = random.Random(7)
        wrong = []
        rounds = 100
        for i in range(rounds):
            address = 0x1000 + 200 + i % 4  # D200..D203, read once: not polled
            value = rng.randrange(1, 3000)
            got = c.ask(pdu(6, address, value), tid=2 * i % 0x10000, timeout=10)
            if got == bytes([0x86, 0x0B]):
                continue  # given up: said so, and the PLC may or may not hold it
            assert got == pdu(6, address, value), 'write D%d=%d: %s' % (address - 0x1000, value,
                                                                      got.hex())
            got = c.ask(pdu(3, address, 1), tid=(2 * i + 1) % 0x10000, timeout=10)
            if got[:2] == bytes([0x83, 0x0B]):
                continue  # given up: said so, and the run's exit code says it too
            if got != bytes([3, 2]) + struct.pack('>H', value):
                wrong.append((i, value, got.hex()))
        c.close()
        stats = bench.stats()
        strays = stats['stray_answers']
        bench.serve.stop()
        code = bench.serve.proc.returncode
        print('stray: %d read-backs, %d with another value, %d stray answers noticed, '
              'untrusted %s, exit %d' % (rounds, len(wrong), strays, stats['untrusted'], code))
        assert strays > 0, 'no stray answer noticed with dvp sim --stray 0.1: %r' % stats
        assert stats['untrusted'], stats
        assert code == 1, 'exit code %d after stray answers' % code
        # A copy already held behind an answer is refused with it; one that arrives a moment
        # later is noticed only afterwards (counted, the run untrusted). Without the refusal
        # one read-back in ten had another value.
        assert len(wrong) <= rounds // 20, 'read-backs with another value: %d, %r' % (
            len(wrong), wrong[:5])
    finally:
        bench.close()


def test_read_only(dvp, work):
    bench = Bench(dvp, work, 'read-only', serve_args=['--read-only'], items=['D0:2'])
    try:
        c = Client(bench.port)
        assert c.ask(pdu(6, 0x1000, 5)) == bytes([0x86, 1])
        assert c.ask(pdu(0x0F, 0x0800, 1, b'\x01')) == bytes([0x8F, 1])
        assert c.ask(pdu(3, 0x1000, 1)) == bytes([3, 2, 0, 11])
        c.close()
        assert sim_writes(bench.sim_log) == []
    finally:
        bench.close()


def test_limits(dvp, work):
    """Connections beyond --modbus-max-clients and clients outside --modbus-allow are closed and
    logged with their address; an idle connection is closed after --modbus-idle."""
    bench = Bench(dvp, work, 'limits', items=['D0:2'],
                  serve_args=['--modbus-max-clients', '2', '--modbus-idle', '1'])
    try:
        first, second = Client(bench.port), Client(bench.port)
        for c in (first, second):
            assert c.ask(pdu(3, 0x1000, 1)) == bytes([3, 2, 0, 11])
        third = Client(bench.port)
        assert third.answer(timeout=5) == 'closed', 'a third client was let in'
        third.close()
        assert first.answer(timeout=5) == 'closed', 'an idle client was not closed'
        second.close()
        first.close()
        bench.serve.stop()
        log = bench.serve.stderr()
        assert re.search(r'client 127\.0\.0\.1:\d+ refused: 2 clients connected', log), log
        assert re.search(r'client 127\.0\.0\.1:\d+ closed: idle', log), log
    finally:
        bench.close()
    # Eight clients at once on four I/O threads: the first two that came stay, the rest go.
    bench = Bench(dvp, work, 'burst', items=['D0:2'],
                  serve_args=['--modbus-max-clients', '2', '--modbus-threads', '4'])
    try:
        clients = [Client(bench.port) for _ in range(8)]
        for i, c in enumerate(clients):
            try:
                c.send(mbap(i + 1, 1, pdu(3, 0x1000, 1)))
            except OSError:
                pass  # closed already

        got = [c.answer(timeout=5) for c in clients]
        kept = [i for i, a in enumerate(got) if a not in (None, 'closed')]
        assert kept == [0, 1], 'kept %r of 8 clients with --modbus-max-clients 2: %r' % (kept, got)
        for c in clients:
            c.close()
    finally:
        bench.close()
    bench = Bench(dvp, work, 'allow', items=['D0:2'], serve_args=['--modbus-allow', '10.0.0.0/8'])
    try:
        c = Client(bench.port)
        assert c.answer(timeout=5) == 'closed', 'a client outside --modbus-allow was let in'
        c.close()
        bench.serve.stop()
        log = bench.serve.stderr()
        assert re.search(r'client 127\.0\.0\.1:\d+ refused: not in --modbus-allow', log), log
    finally:
        bench.close()


def process_rss_kb(pid):
    with open('/proc/%d/status' % pid) as f:
        return int(re.search(r'^VmRSS:\s+(\d+)', f.read(), re.M).group(1))


def sanitized(pid):
    """Whether the process runs under a sanitizer, whose shadow memory makes its RSS say
    nothing of its own: its program links a sanitizer's runtime."""
    try:
        exe = os.readlink('/proc/%d/exe' % pid)
        linked = subprocess.run(['ldd', exe], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return True  # not known: the bound is not checked
    return any(name in linked for name in ('libtsan', 'libasan'))


def process_fds(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


def deaf_client(bench, request, most):
    """Sends `request` again and again, never reading an answer, until `most` bytes went or
    dvp stopped reading for 2 s; the socket, the bytes sent and whether dvp stopped."""
    sock = socket.create_connection(('127.0.0.1', bench.port), timeout=5)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.setblocking(False)
    burst = request * 4096
    pending, sent, blocked_since = b'', 0, None
    deadline = time.monotonic() + 60
    while sent < most and time.monotonic() < deadline:
        try:
            pending = pending or burst  # whole frames: what is left of one goes first
            n = sock.send(pending)
            pending, sent, blocked_since = pending[n:], sent + n, None
        except BlockingIOError:
            blocked_since = blocked_since or time.monotonic()
            if time.monotonic() - blocked_since > 2:
                break
            time.sleep(0.01)
    return sock, sent, blocked_since is not None


def check_deaf_client_held_and_closed(bench, request, closed_before, rss, fds):
    pid = bench.serve.proc.pid
    # 8 MB of requests ask for tens or hundreds of MB of answers.
    sock, sent, held = deaf_client(bench, request, 8 * 1024 * 1024)
    stats = bench.stats()['gateway']
    assert held, 'dvp read all %d bytes of requests of a client that reads nothing' % sent
    bound = stats['unsent_max_per_client'] + 16 * 300
    assert stats['unsent_bytes'] <= bound, 'unsent %d > %d' % (stats['unsent_bytes'], bound)
    grown = process_rss_kb(pid) - rss
    assert grown < 32 * 1024 or sanitized(pid), \
        'RSS grew by %d kB for a client that reads nothing' % grown
    deadline = time.monotonic() + 30
    while bench.stats()['gateway']['closed_not_reading'] <= closed_before:
        assert time.monotonic() < deadline, 'a client that reads nothing was not closed'
        time.sleep(0.1)
    sock.close()
    wait = time.monotonic() + 10
    while bench.stats()['gateway']['clients'] > 0:
        assert time.monotonic() < wait, bench.stats()['gateway']
        time.sleep(0.05)
    stats = bench.stats()['gateway']
    assert stats['unsent_bytes'] == 0, stats
    assert process_fds(pid) <= fds, 'descriptors %d, were %d' % (process_fds(pid), fds)


def test_not_reading(dvp, work):
    """A client that sends reads and never reads the answers: dvp stops reading its requests
    once 64 KiB of answers wait for it, holds no more than that (and its requests in flight),
    and closes it when it has taken nothing for the stall time; memory and descriptors stay
    where they were. Answered from the mirror by its I/O thread, and with the PLC stopped,
    answered 0B by the gateway's thread (one request in flight: every answer comes back to a
    connection not read meanwhile)."""
    bench = Bench(dvp, work, 'not-reading', items=['D0:125'],
                  serve_args=['--max-age', '60000', '--modbus-max-inflight', '1'])
    try:
        pid = bench.serve.proc.pid
        Client(bench.port).ask(pdu(3, 0x1000, 125))  # the mirror answers
        rss, fds = process_rss_kb(pid), process_fds(pid)
        check_deaf_client_held_and_closed(bench, mbap(1, 1, pdu(3, 0x1000, 125)), 0, rss, fds)
        c = Client(bench.port)
        assert len(c.ask(pdu(3, 0x1000, 125))) == 252  # served as before
        c.close()
        # The PLC stopped: a range not polled is answered 0B by the gateway's thread at once.
        bench.sim.proc.send_signal(signal.SIGSTOP)
        try:
            deadline = time.monotonic() + 30
            while bench.stats()['plc']['state'] != 'no answer':
                assert time.monotonic() < deadline, bench.stats()['plc']
                time.sleep(0.1)
            check_deaf_client_held_and_closed(bench, mbap(1, 1, pdu(3, 0x1200, 2)), 1, rss, fds)
        finally:
            bench.sim.proc.send_signal(signal.SIGCONT)
        bench.serve.stop()
        assert re.search(r'client 127\.0\.0\.1:\d+ closed: it has not read its answers',
                         bench.serve.stderr()), bench.serve.stderr()
    finally:
        bench.close()


def test_refusals_throttled(dvp, work):
    """A burst of clients outside --modbus-allow leaves one journal line every few seconds,
    the next one counting the refusals not logged."""
    bench = Bench(dvp, work, 'refusals', items=['D0:2'], serve_args=['--modbus-allow',
                                                                     '10.0.0.0/8'])
    try:
        burst = 300
        for _ in range(burst):
            c = socket.create_connection(('127.0.0.1', bench.port), timeout=5)
            c.close()
        wait = time.monotonic() + 30
        pattern = re.compile(r'refused: not in --modbus-allow \(and (\d+) more like it from '
                             r'127\.0\.0\.1 in the last seconds\)')
        # One more client at a time until the next line comes and counts the burst.
        while not pattern.search(bench.serve.stderr()):
            assert time.monotonic() < wait, bench.serve.stderr()[-2000:]
            socket.create_connection(('127.0.0.1', bench.port), timeout=5).close()
            time.sleep(0.5)
        log = bench.serve.stderr()
        lines = [line for line in log.splitlines() if 'refused: not in --modbus-allow' in line]
        counted = sum(int(m.group(1)) for m in pattern.finditer(log))
        assert len(lines) <= 3, '%d lines for a burst of %d refusals' % (len(lines), burst)
        assert len(lines) + counted >= burst, 'lines %d, counted %d' % (len(lines), counted)
        assert bench.stats()['gateway']['refused_clients'] >= burst
    finally:
        bench.close()


def test_exposure_warning(dvp, work):
    """--check-config (and so the start, which runs the same checks) warns of a gateway beyond
    loopback with writes on and no allow list, and of nothing else."""
    config = os.path.join(work, 'exposure.toml')
    with open(config, 'w') as f:
        f.write('[line]\nport = "/dev/null"\n[poll]\nitems = ["D0"]\n')
    cases = [(['--modbus-tcp', '0.0.0.0:1502'], True),
             (['--modbus-tcp', '[::]:1502'], True),
             (['--modbus-tcp', '0.0.0.0:1502', '--modbus-allow', '10.0.0.0/8'], False),
             (['--modbus-tcp', '0.0.0.0:1502', '--read-only'], False),
             (['--modbus-tcp', '127.0.0.1:1502'], False)]
    for args, warned in cases:
        out = subprocess.run([dvp, 'serve', '--check-config', config] + args,
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, '%s: %d %s' % (args, out.returncode, out.stderr)
        said = 'writes on and no --modbus-allow' in out.stderr
        assert said == warned, '%s: warned %s: %r' % (args, said, out.stderr)
        assert ('with 1 warning' in out.stdout) == warned, out.stdout


USAGE_ERRORS = [
    (['--modbus-tcp', 'abc'], '--modbus-tcp'),
    (['--modbus-tcp', '127.0.0.1:70000'], '--modbus-tcp'),
    (['--modbus-tcp', '0', '--modbus-allow', '10.0.0.300'], '--modbus-allow'),
    (['--modbus-tcp', '0', '--modbus-max-clients', '0'], '--modbus-max-clients'),
    (['--modbus-allow', '10.0.0.0/8', 'D0'], '--modbus-tcp'),
]


def test_usage(dvp, work):
    for args, named in USAGE_ERRORS:
        out = subprocess.run([dvp, 'serve', '--port', '/dev/null'] + args, capture_output=True,
                             text=True, timeout=30)
        lines = out.stderr.strip().splitlines()
        assert out.returncode == 2 and lines and named in lines[0], '%s: %d %r' % (
            args, out.returncode, out.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--mbpoll', default='mbpoll')
    ap.add_argument('--work', required=True)
    ap.add_argument('--only', help='run only the cases of this name (comma-separated)')
    args = ap.parse_args()
    only = set(args.only.split(',')) if args.only else None
    os.makedirs(args.work, exist_ok=True)
    failed = []
    # A mirror as old as 5 s still answers, so the mirror reads do not depend on the pace of a
    # slow build (ThreadSanitizer); the default age has the differential bench.
    bench = Bench(args.dvp, args.work, 'main', serve_args=['--max-age', '5000'])
    try:
        for name, run in [('mbpoll', lambda: test_mbpoll(bench, args.mbpoll)),
                          ('pymodbus', lambda: test_pymodbus(bench)),
                          ('pipelining', lambda: test_pipelining(bench)),
                          ('read_back', lambda: test_read_back(bench)),
                          ('bad_input', lambda: test_bad_input(bench)),
                          ('load', lambda: test_load(bench)),
                          ('learned_range', lambda: test_learned_range(bench)),
                          ('give_up', lambda: test_give_up(bench))]:
            if only and name not in only:
                continue
            started = time.monotonic()
            try:
                run()
                print('ok   %s (%.1f s)' % (name, time.monotonic() - started))
            except Exception as e:  # report every case, then fail
                failed.append(name)
                print('FAIL %s: %s' % (name, e))
    finally:
        bench.close()
    for name, run in [('differential', test_differential), ('read_only', test_read_only),
                      ('no_items', test_no_items), ('limits', test_limits),
                      ('unconfirmed_write', test_unconfirmed_write),
                      ('read_before_a_write', test_read_before_a_write),
                      ('not_reading', test_not_reading),
                      ('refusals_throttled', test_refusals_throttled),
                      ('exposure_warning', test_exposure_warning),
                      ('stray_answers', test_stray_answers), ('usage', test_usage),
                      ('silent_station',
                       lambda dvp, work: test_silent_station(dvp, work, args.mbpoll))]:
        if only and name not in only:
            continue
        started = time.monotonic()
        try:
            run(args.dvp, args.work)
            print('ok   %s (%.1f s)' % (name, time.monotonic() - started))
        except Exception as e:
            failed.append(name)
            print('FAIL %s: %s' % (name, e))
    sys.stdout.flush()
    if failed:
        print('failed: %s' % ' '.join(failed))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
