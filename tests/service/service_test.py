#!/usr/bin/env python3
"""dvp serve as a plant service, without a running systemd:

- its config file: a table of good and bad files checked with --check-config, each error with
  its file, line and column; the command line winning over a key; the shipped example;
- readiness and watchdog: `dvp serve --config FILE` (the unit's ExecStart) with NOTIFY_SOCKET
  set to a datagram socket this test reads: READY=1 only once the page and Modbus TCP accept,
  WATCHDOG=1 while scans run, none while the simulator is held with SIGSTOP;
- a stop with requests in flight: the write handed over finishes and its Modbus TCP client gets
  the answer, a write that cannot finish is answered 0x0B, MQTT is left 'offline';
- the unit file passes `systemd-analyze verify`, and its exposure score is printed."""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'serve'))
sys.path.insert(0, os.path.join(HERE, '..', 'gateway'))
from serve_fixture import SANITIZER_MARKS, Process  # noqa: E402

# D100 in the PLC's own Modbus addresses (D0 is 0x1000).
D100 = 0x1000 + 100



def accepts(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=0.5):
            return True
    except OSError:
        return False


def check_config(dvp, path, *extra):
    p = subprocess.run([dvp, 'serve', '--check-config', path] + list(extra),
                       capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


# (name, file, exit code, what stdout (0) or stderr (2) must match). The errors name file, line
# and column; FILE stands for the file's path.
CONFIG_CASES = [
    ('every table', '[line]\nport = "/dev/null"\nbaud = 19200\nparity = "N"\n'
     '[driver]\nstation = 2\nretries = 1\n[poll]\nitems = ["D0:4", "M0:8"]\n'
     '[serve]\nread-only = true\n[page]\nhttp = "127.0.0.1:0"\n'
     '[modbus_tcp]\nlisten = 1502\nallow = ["127.0.0.1", "10.0.0.0/8"]\nidle = 30\n',
     0, r'baud = 19200  # FILE:3:8\n(.|\n)*allow = \["127.0.0.1", "10.0.0.0/8"\]'),
    ('unknown key', '[line]\nport = "/dev/null"\nbuad = 9600\n', 2,
     r"FILE:3:1: unknown key 'line.buad'"),
    ('unknown table', '[lines]\nport = "/dev/null"\n', 2, r"FILE:1:2: unknown table 'lines'"),
    ('key outside a table', 'port = "/dev/null"\n', 2, r"FILE:1:1: unknown key 'port'"),
    ('wrong type', '[line]\nport = "/dev/null"\nbaud = "fast"\n', 2,
     r'FILE:3:8: line.baud must be an integer, got a string$'),
    ('a float for an integer', '[line]\nport = "/dev/null"\nbaud = 9600.5\n', 2,
     r'FILE:3:8: line.baud must be an integer, got a floating-point number$'),
    ('a string for a flag', '[line]\nport = "/dev/null"\nlocal-echo = "yes"\n', 2,
     r'FILE:3:14: line.local-echo must be true or false, got a string$'),
    ('array of one wrong element', '[line]\nport = "/dev/null"\n[poll]\nitems = ["D0", 7]\n',
     2, r'FILE:4:16: poll.items must be an array of strings, got an integer in it$'),
    ('no items', '[line]\nport = "/dev/null"\n[poll]\nitems = []\n', 2,
     r'FILE:4:9: poll.items: nothing to do: name items to poll'),
    ('out of range', '[line]\nport = "/dev/null"\nbaud = 10\n[poll]\nitems = ["D0"]\n', 2,
     r'FILE:3:8: line.baud: --baud 10: expected a whole number 50\.\.4000000'),
    ('gateway limit out of range', '[line]\nport = "/dev/null"\n[modbus_tcp]\nlisten = 0\n'
     'max-clients = 0\n', 2, r'FILE:5:15: modbus_tcp.max-clients: --modbus-max-clients'),
    ('bad item', '[line]\nport = "/dev/null"\n[poll]\nitems = ["D0", "D99999"]\n', 2,
     r'FILE:4:9: poll.items: item D99999'),
    ('bad TOML', '[line\nport = "/dev/null"\n', 2, r'FILE:1:6: '),
    ('no port', '[poll]\nitems = ["D0"]\n', 2, r'--port DEVICE is required'),
]
# With MQTT: the writes list is checked against the items as the start checks it.
MQTT_CONFIG_CASES = [
    ('mqtt writes not polled', '[line]\nport = "/dev/null"\n[poll]\nitems = ["D100:4"]\n'
     '[mqtt]\nurl = "mqtt://127.0.0.1:1/plant"\nwrites = ["D300"]\n', 2,
     r'FILE:7:10: mqtt.writes: --mqtt-writes D300: D300 is not among the polled items'),
    ('mqtt writes an input', '[line]\nport = "/dev/null"\n[poll]\nitems = ["X0:8"]\n'
     '[mqtt]\nurl = "mqtt://127.0.0.1:1/plant"\nwrites = ["X0"]\n', 2,
     r'FILE:7:10: mqtt.writes: --mqtt-writes X0: X0 is an input'),
    ('mqtt writes polled', '[line]\nport = "/dev/null"\n[poll]\nitems = ["D100:4"]\n'
     '[mqtt]\nurl = "mqtt://127.0.0.1:1/plant"\nwrites = ["D101"]\n', 0, r'is sound$'),
]
# Sound, with warnings on stderr: (name, file, what stderr must match).
WARNING_CASES = [
    ('items named twice', '[line]\nport = "/dev/null"\n[poll]\nitems = ["D0", "D0"]\n',
     r'warning: poll\.items: D0 is named twice'),
    ('items overlapping', '[line]\nport = "/dev/null"\n[poll]\nitems = ["D100:4", "D102:4"]\n',
     r'warning: poll\.items: D100:4 and D102:4 overlap \(D102\.\.D103 read twice\)'),
]


def has_mqtt(dvp):
    out = subprocess.run([dvp, 'serve', '--help'], capture_output=True, text=True, timeout=30)
    return '--mqtt-writes' in out.stdout


def test_config_table(dvp, work):
    cases = CONFIG_CASES + (MQTT_CONFIG_CASES if has_mqtt(dvp) else [])
    for name, text, code, pattern in cases:
        path = os.path.join(work, re.sub(r'\W+', '-', name) + '.toml')
        with open(path, 'w') as f:
            f.write(text)
        rc, out, err = check_config(dvp, path)
        where = out if code == 0 else err
        assert rc == code, '%s: exit %d, not %d: %s%s' % (name, rc, code, out, err)
        assert re.search(pattern.replace('FILE', re.escape(path)), where), \
            '%s: %r not in %r' % (name, pattern, where)
        if code == 2:
            assert len(err.strip().splitlines()) == 1, '%s: not one line: %r' % (name, err)
    for name, text, pattern in WARNING_CASES:
        path = os.path.join(work, re.sub(r'\W+', '-', name) + '.toml')
        with open(path, 'w') as f:
            f.write(text)
        rc, out, err = check_config(dvp, path)
        assert rc == 0 and re.search(r'is sound, with 1 warning', out), '%s: %d %s%s' % (
            name, rc, out, err)
        assert re.search(pattern, err), '%s: %r not in %r' % (name, pattern, err)
    rc, out, err = check_config(dvp, os.path.join(work, 'every-table.toml'))
    assert 'warning' not in err and 'warning' not in out, 'a sound file warned: ' + err
    print('config table: %d files, %d with warnings' % (len(cases), len(WARNING_CASES)))


def test_command_line_wins(dvp, work, example):
    rc, out, err = check_config(dvp, example, '--baud', '19200', '--modbus-tcp', '127.0.0.1:0',
                                'D7')
    assert rc == 0, err
    assert re.search(r'^baud = 19200  # command line$', out, re.M), out
    assert re.search(r'^listen = "127.0.0.1:0"  # command line$', out, re.M), out
    assert re.search(r'^items = \["D7"\]  # command line$', out, re.M), out
    assert re.search(r'^parity = "E"  # .*line1.toml:\d+:\d+$', out, re.M), out
    # A bad key the command line overrides is never read.
    bad = os.path.join(work, 'overridden.toml')
    with open(bad, 'w') as f:
        f.write('[line]\nport = "/dev/null"\nbaud = 10\n[poll]\nitems = ["D0"]\n')
    rc, out, err = check_config(dvp, bad, '-b', '9600')
    assert rc == 0, err
    rc, out, err = check_config(dvp, example)
    assert rc == 0 and 'is sound' in out, out + err
    print('the command line wins over the file; the shipped example is sound')


def wait_for_key(holder, key, timeout=30):
    deadline = time.monotonic() + timeout
    while key not in holder:
        assert time.monotonic() < deadline, 'no %s in %s s' % (key, timeout)
        time.sleep(0.01)
    return holder[key]


class NotifySocket:
    """The datagram socket systemd would own: every message with its arrival time. On READY=1,
    whether the ports named accept at that moment."""

    def __init__(self, path, ports):
        self.path = path
        self.ports = ports  # a list, or a function that gives it once the ports are known
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []
        self.ready_accepting = None
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(4096).decode()
            except socket.timeout:
                continue
            now = time.monotonic()
            if 'READY=1' in data.split('\n') and self.ready_accepting is None:
                ports = self.ports() if callable(self.ports) else self.ports
                self.ready_accepting = all(accepts(p) for p in ports)
            with self.lock:
                self.messages.append((now, data))

    def lines(self, key, since=0.0, until=1e18):
        with self.lock:
            return [(t, line) for t, d in self.messages for line in d.split('\n')
                    if line.startswith(key) and since <= t <= until]

    def wait(self, key, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.lines(key)
            if got:
                return got[0]
            time.sleep(0.05)
        raise AssertionError('no %s in %s s: %r' % (key, timeout, self.messages))

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


def start_sim(dvp, work, name, extra=()):
    sim = Process(name, [dvp, 'sim', '--pty', '--live', '--log', os.path.join(work, name + '.log'),
                         '--pace', '115200'] + list(extra), work)
    return sim, sim.wait_line(r'^(/dev/\S+)$').group(1)


def write_config(path, pty, extra='', timeout_ms=300, retries=0):
    """The page and the gateway on port 0: dvp serve binds free ports itself and names them
    (served_ports), where a port picked here could be taken by a parallel test first."""
    with open(path, 'w') as f:
        f.write('[line]\nport = "%s"\n[driver]\ntimeout-ms = %d\nretries = %d\n'
                '[poll]\nitems = ["D0:4", "Y0"]\nscan-delay = 50\n[page]\nhttp = "127.0.0.1:0"\n'
                '[modbus_tcp]\nlisten = "127.0.0.1:0"\n%s' % (pty, timeout_ms, retries, extra))


def served_ports(serve):
    """The page's and the gateway's ports, as dvp serve names them once they listen."""
    http = int(serve.wait_line(r'the page is at http://127\.0\.0\.1:(\d+)/').group(1))
    modbus = int(serve.wait_line(r'Modbus TCP at 127\.0\.0\.1:(\d+)').group(1))
    return [http, modbus]


def no_sanitizer_report(*procs):
    for p in procs:
        text = p.stderr()
        for mark in SANITIZER_MARKS:
            assert mark not in text, '%s: %s\n%s' % (p.name, mark, text[:4000])


def test_reload(serve, notify, config, pty, modbus):
    """SIGHUP: a limit applies at once, a line setting is named as needing a restart, a bad file
    keeps what is in force."""
    write_config(config, pty, 'max-clients = 1\n')
    with open(config) as f:
        text = f.read().replace('[line]\n', '[line]\nbaud = 19200\n')
    with open(config, 'w') as f:
        f.write(text)
    serve.proc.send_signal(signal.SIGHUP)
    serve.wait_line(r'reloaded .*: applied modbus_tcp\.max-clients; needs a restart: line\.baud$',
                    10)
    notify.wait('RELOADING=1', 5)
    first = socket.create_connection(('127.0.0.1', modbus), timeout=5)
    second = socket.create_connection(('127.0.0.1', modbus), timeout=5)
    second.settimeout(5)
    try:
        assert second.recv(16) == b'', 'a second client beside max-clients = 1 was kept'
    except ConnectionResetError:
        pass
    first.close()
    second.close()
    with open(config, 'a') as f:
        f.write('max-clients = "many"\n')
    serve.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while 'the settings in force are kept' not in serve.stderr():
        assert time.monotonic() < deadline, 'no word of the bad file: %r' % serve.stderr()
        time.sleep(0.1)
    assert serve.proc.poll() is None, 'a bad file on reload ended dvp serve'


def test_ready_and_watchdog(dvp, work):
    sim, pty = start_sim(dvp, work, 'sim-notify')
    config = os.path.join(work, 'notify.toml')
    write_config(config, pty)
    path = os.path.join(work, 'notify.sock')
    if os.path.exists(path):
        os.unlink(path)
    started = {}
    # On READY=1 the ports as dvp serve named them; it names them as it listens, before READY.
    notify = NotifySocket(path, lambda: served_ports(wait_for_key(started, 'serve')))
    hang = os.path.join(work, 'poll-hang')
    if os.path.exists(hang):
        os.unlink(hang)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC='1000000',
               DVP_TEST_POLL_HANG_FILE=hang)
    saved = os.environ.copy()
    os.environ.update(env)
    try:
        serve = started['serve'] = Process('serve-notify', [dvp, 'serve', '--config', config],
                                           work)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        modbus = served_ports(serve)[1]
        ready_at, _ = notify.wait('READY=1', 20)
        assert notify.ready_accepting, 'READY=1 came before the page and Modbus TCP accepted'
        # Pings while scans run: the poll loop's progress, checked four times a period.
        time.sleep(3)
        pings = notify.lines('WATCHDOG=1', since=ready_at)
        assert len(pings) >= 3, 'only %d pings in 3 s' % len(pings)
        status = notify.lines('STATUS=', since=ready_at)
        assert status and re.match(r'STATUS=scans=\d+ lost=\d+ given_up=\d+', status[-1][1]), \
            status
        # The PLC held for three watchdog periods: the process works, the pings go on; a silent
        # PLC is a status, not a reason to restart the service.
        os.kill(sim.proc.pid, signal.SIGSTOP)
        held = time.monotonic()
        time.sleep(3)
        os.kill(sim.proc.pid, signal.SIGCONT)
        during = notify.lines('WATCHDOG=1', since=held, until=held + 3)
        gaps = [b[0] - a[0] for a, b in zip(during, during[1:])]
        assert len(during) >= 3 and max(gaps, default=0) < 1.0, \
            'pings stopped while the PLC was held: %r' % during
        # A poll thread that hangs stops them.
        open(hang, 'w').close()
        hung = time.monotonic()
        time.sleep(3)
        os.unlink(hang)
        quiet = notify.lines('WATCHDOG=1', since=hung + 0.6, until=hung + 3)
        assert not quiet, 'pings while the poll thread hung: %r' % quiet
        deadline = time.monotonic() + 15
        while not notify.lines('WATCHDOG=1', since=hung + 3):
            assert time.monotonic() < deadline, 'no ping after the poll thread went on'
            time.sleep(0.1)
        test_reload(serve, notify, config, pty, modbus)
        serve.proc.send_signal(signal.SIGTERM)
        notify.wait('STOPPING=1', 10)
    finally:
        serve.stop()
        sim.stop()
        notify.close()
    # The journal's priorities: on every line of stderr, and on dvp serve's own events.
    bare = [line for line in serve.stderr().splitlines() if not re.match(r'<[346]>', line)]
    assert not bare, 'stderr lines under systemd without a priority: %r' % bare
    events = [line for line in serve.lines if 'dvp serve: ' in line]
    assert events and all(line.startswith(('<6>dvp serve: ', '<4>dvp serve: the PLC',
                                           '<4>dvp serve: PLC')) for line in events), events
    no_sanitizer_report(serve, sim)
    print('READY=1 once both ports accepted; %d pings in 3 s; on while the PLC was held, none '
          'while the poll thread hung' % len(pings))


def mbap(tid, pdu):
    return struct.pack('>HHHB', tid, 0, len(pdu) + 1, 1) + pdu


def read_answer(sock, timeout):
    sock.settimeout(timeout)
    buf = b''
    try:
        while len(buf) < 7 or len(buf) < 6 + struct.unpack('>H', buf[4:6])[0]:
            chunk = sock.recv(256)
            if not chunk:
                return 'closed'
            buf += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return 'closed'
    return buf[7:]


def stop_with_write(dvp, work, name, value, hold, mosquitto=None):
    """dvp serve with a Modbus TCP write to D100 in flight when SIGTERM comes; with `hold` the
    simulator is stopped first, so the write cannot finish. (answer PDU, exit code, stdout)."""
    sim, pty = start_sim(dvp, work, 'sim-' + name, ['--delay-ms', '300'])
    config = os.path.join(work, name + '.toml')
    extra = ''
    broker = None
    if mosquitto:
        from mqtt_fixture import Broker
        broker = Broker(mosquitto, os.path.join(work, name + '-broker'))
        extra = '[mqtt]\nurl = "mqtt://127.0.0.1:%d/plant/%s"\n' % (broker.port, name)
    # Held, the PLC answers nothing: the write is still with the driver when the stop has
    # waited its longest.
    # One retry: the read the stop interrupts counts as repeated, not given up.
    write_config(config, pty, extra, 8000 if hold else 1500, 1)
    serve = Process('serve-' + name, [dvp, 'serve', '--config', config], work)
    try:
        modbus = served_ports(serve)[1]
        # Every item read once: an item never read would make the stop's exit code 1.
        time.sleep(2)
        if hold:
            os.kill(sim.proc.pid, signal.SIGSTOP)
            time.sleep(0.2)
        client = socket.create_connection(('127.0.0.1', modbus), timeout=5)
        request = struct.pack('>BHH', 6, D100, value)
        client.sendall(mbap(9, request))
        time.sleep(0.1)
        serve.proc.send_signal(signal.SIGTERM)
        answer = read_answer(client, 12)
        client.close()
        code = serve.proc.wait(20)
    finally:
        if hold:
            os.kill(sim.proc.pid, signal.SIGCONT)
        serve.stop()
        sim.stop()
    status = None
    if broker:
        from mqtt_fixture import retained
        status = retained(broker.port, 'plant/%s/status' % name).get('plant/%s/status' % name)
        broker.stop()
    no_sanitizer_report(serve, sim)
    return answer, code, serve, status


def test_stop_with_requests(dvp, work, mosquitto):
    answer, code, serve, status = stop_with_write(dvp, work, 'stop', 4321, False, mosquitto)
    assert answer == struct.pack('>BHH', 6, D100, 4321), 'the waiting client got %r' % answer
    assert code == 0, 'exit %d: %s %s' % (code, serve.lines, serve.stderr())
    if mosquitto:
        assert status == 'offline', 'MQTT status after the stop: %r' % status
    with open(os.path.join(work, 'sim-stop.log')) as f:
        assert re.search(r' write 1 D100 (4321|0x10e1)$', f.read(), re.M | re.I), \
            'the write never reached the PLC'
    answer, code, serve, _ = stop_with_write(dvp, work, 'stop-held', 1234, True)
    assert answer == bytes([0x86, 0x0B]), 'the client of a write that could not finish got %r' \
        % answer
    print('a stop answers the waiting clients: the write done, the one held 0x0B')


def test_unit(unit, dvp, work, analyze):
    if not analyze:
        print('SKIP: no systemd-analyze')
        return
    # The unit as installed, dvp where this build has it.
    text = open(unit).read().replace('/usr/bin/dvp', os.path.abspath(dvp))
    path = os.path.join(work, 'dvp-serve@line1.service')
    with open(path, 'w') as f:
        f.write(text)
    p = subprocess.run([analyze, 'verify', '--man=no', path], capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0 and not p.stderr.strip(), 'verify: %s%s' % (p.stdout, p.stderr)
    for key in ['Type=notify', 'WatchdogSec=', 'Restart=on-failure', 'NoNewPrivileges=yes',
                'ProtectSystem=strict', 'ProtectHome=yes', 'PrivateTmp=yes',
                'SupplementaryGroups=dialout', 'ExecStart=/usr/bin/dvp serve --config '
                '/etc/dvp/%i.toml'] + ['DeviceAllow=char-%s rw' % kind for kind in (
                    'ttyS', 'ttyUSB', 'ttyACM', 'ttyAMA', 'ttySC')]:
        assert key in open(unit).read(), key
    # Its comment points where port 502 is explained, and says how to allow other devices.
    comments = '\n'.join(line for line in open(unit).read().splitlines() if line.startswith('#'))
    assert 'docs/service.md' in comments and 'README' not in comments, comments
    assert '/proc/devices' in comments and 'DeviceAllow=' in comments, comments
    p = subprocess.run([analyze, 'security', '--offline=yes', path], capture_output=True,
                       text=True, timeout=60)
    m = re.search(r'Overall exposure level for \S+: ([\d.]+)', p.stdout + p.stderr)
    assert m, p.stdout + p.stderr
    print('systemd-analyze verify passed; security exposure %s' % m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--example', required=True)
    ap.add_argument('--unit', required=True)
    ap.add_argument('--mosquitto', default='')
    ap.add_argument('--systemd-analyze', dest='analyze', default='')
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    sys.path.insert(0, os.path.join(HERE, '..', 'mqtt'))
    mosquitto = args.mosquitto
    if mosquitto:
        try:
            import paho.mqtt.client  # noqa: F401
        except ImportError:
            mosquitto = ''
    test_config_table(args.dvp, args.work)
    test_command_line_wins(args.dvp, args.work, args.example)
    test_unit(args.unit, args.dvp, args.work, args.analyze)
    test_ready_and_watchdog(args.dvp, args.work)
    test_stop_with_requests(args.dvp, args.work, mosquitto)
    print('service tests passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
