#!/usr/bin/env python3
"""SIGHUP on a running `dvp serve --config FILE` against `dvp sim --pty`, the file rewritten
between reloads:

- items added and removed appear and disappear on the page's API and in the simulator's log of
  read frames (a removed item is no longer read), the Modbus TCP gateway's learned range stays
  polled, and a large write and a large one-shot read in flight across the reload are served;
- MQTT (a real mosquitto): the new item is published, the removed items' retained values and
  discovery entries are cleared, the new --mqtt-writes list is the one obeyed, a new heartbeat
  applies at once and a new keepalive is named as needing a restart;
- a bad items line (and a writes list naming an item no longer polled) keeps the items in force,
  with the file, line and column in the warning;
- a reload lowering modbus_tcp.max-clients or narrowing modbus_tcp.allow closes the connections
  it no longer allows;
- without the gateway, the page's poll list is rebuilt all the same, and an open page (headless
  Chromium, where Selenium and chromium-driver are installed) drops and adds its rows."""

import argparse
import os
import re
import signal
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'serve'))
from serve_fixture import SANITIZER_MARKS, Process, request, sim_log_writes, wait_for  # noqa: E402


def d(n):
    """D n in the PLC's own Modbus addresses."""
    return 0x1000 + n



def stamped_frames(log):
    """[(seconds since the epoch, (station, function, address, count))] of the requests
    `dvp sim --log` received, in order: ':' SS FF AAAA NNNN LRC."""
    frames = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1] == 'rx' and parts[2].startswith(':') \
                    and len(parts[2]) >= 13:
                t = parts[2]
                frames.append((int(parts[0]) / 1e6, (int(t[1:3], 16), int(t[3:5], 16),
                                                     int(t[5:9], 16), int(t[9:13], 16))))
    return frames


def read_frames(log):
    return [f for _, f in stamped_frames(log)]


def reads_after(log, first):
    """The frames received from the first read of address `first` on; None before it."""
    frames = read_frames(log)
    for i, f in enumerate(frames):
        if f[1] == 3 and f[2] == first:
            return frames[i:]
    return None


class Config:
    """The page and, with `modbus`, the gateway on port 0: dvp serve binds free ports itself and
    names them (a port picked here could be taken by a parallel test before it binds)."""

    def __init__(self, path, pty, modbus=False, broker=None):
        self.path = path
        self.head = ('[line]\nport = "%s"\n[driver]\ntimeout-ms = 600\nretries = 1\n'
                     '[page]\nhttp = "127.0.0.1:0"\n' % pty)
        if modbus:
            # Its long requests take seconds on the slow PLC below: beyond the answer deadline.
            self.head += '[modbus_tcp]\nlisten = "127.0.0.1:0"\nanswer-deadline = 10000\n'
        self.broker = broker

    def write(self, items, mqtt='', modbus=''):
        text = self.head + modbus + '[poll]\nscan-delay = 20\nitems = [%s]\n' % ', '.join(
            '"%s"' % i for i in items)
        if self.broker:
            text += ('[mqtt]\nurl = "mqtt://127.0.0.1:%d/plant/reload"\ndiscovery = true\n'
                     % self.broker) + mqtt
        with open(self.path, 'w') as f:
            f.write(text)
        # The line that item list stands on, for the placed errors.
        lines = text.split('\n')
        return next(n + 1 for n, line in enumerate(lines) if line.startswith('items = '))


def reload(serve, pattern, timeout=15):
    """SIGHUP, then the stdout line of that reload."""
    before = len(serve.lines)
    serve.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    rx = re.compile(pattern)
    while time.monotonic() < deadline:
        for line in serve.lines[before:]:
            if 'reloaded' in line:
                assert rx.search(line), 'reload said %r, not %r' % (line, pattern)
                return line
        time.sleep(0.05)
    raise AssertionError('no reload line in %s s: %r %r' % (timeout, serve.lines[before:],
                                                           serve.stderr()))


def reload_refused(serve, pattern, timeout=15):
    """SIGHUP with a file that does not check: the warning matching `pattern`."""
    before = serve.stderr().count('the settings in force are kept')
    serve.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while serve.stderr().count('the settings in force are kept') == before:
        assert time.monotonic() < deadline, 'no warning: %r' % serve.stderr()
        time.sleep(0.05)
    last = [line for line in serve.stderr().splitlines() if 'in force are kept' in line][-1]
    assert re.search(pattern, last), '%r not in %r' % (pattern, last)
    assert serve.proc.poll() is None, 'a bad file on reload ended dvp serve'


def page_keys(url):
    status, cfg = request(url + 'api/config')
    assert status == 200, cfg
    return [i['key'] for i in cfg['items']]


def page_value(url, key):
    return request(url + 'api/values')[1].get(key)


def mbap(tid, pdu):
    return struct.pack('>HHHB', tid, 0, len(pdu) + 1, 1) + pdu


def exchange(sock, tid, pdu, timeout=20):
    """One Modbus TCP request and its answer PDU."""
    sock.sendall(mbap(tid, pdu))
    sock.settimeout(timeout)
    buf = b''
    while len(buf) < 7 or len(buf) < 6 + struct.unpack('>H', buf[4:6])[0]:
        chunk = sock.recv(1024)
        assert chunk, 'the gateway closed the connection'
        buf += chunk
    assert struct.unpack('>H', buf[:2])[0] == tid
    return buf[7:]


def no_sanitizer_report(*procs):
    for p in procs:
        text = p.stderr()
        for mark in SANITIZER_MARKS:
            assert mark not in text, '%s: %s\n%s' % (p.name, mark, text[:4000])


def start_sim(dvp, work, name, extra=()):
    log = os.path.join(work, name + '.log')
    if os.path.exists(log):
        os.unlink(log)
    sim = Process(name, [dvp, 'sim', '--pty', '--log', log, '--pace', '115200',
                         '--set', 'D200=200', '--set', 'D300=300', '--set', 'D1000:4=10',
                         '--set', 'D600:120=7'] + list(extra), work)
    return sim, sim.wait_line(r'^(/dev/\S+)$').group(1), log


def start_serve(dvp, work, name, config):
    serve = Process(name, [dvp, 'serve', '--config', config], work)
    url = serve.wait_line(r'the page is at (http://\S+/)').group(1)
    return serve, url


def test_items_with_gateway(dvp, work, mosquitto):
    """Items added and removed with the gateway and MQTT beside the page; requests in flight
    across the reload."""
    broker = sub = None
    if mosquitto:
        sys.path.insert(0, os.path.join(HERE, '..', 'mqtt'))
        from mqtt_fixture import Broker, Collector
        broker = Broker(mosquitto, os.path.join(work, 'reload-broker'))
    # Every answer 100 ms late: a 120-register write or read takes 8 exchanges, about a second.
    sim, pty, log = start_sim(dvp, work, 'sim-reload', ['--delay-ms', '100'])
    config = Config(os.path.join(work, 'reload.toml'), pty, True,
                    broker.port if broker else None)
    config.write(['D0:4', 'D200'], 'writes = ["D200"]\n')
    serve, url = start_serve(dvp, work, 'serve-reload', config.path)
    try:
        modbus = int(serve.wait_line(r'Modbus TCP at 127\.0\.0\.1:(\d+)').group(1))
        if broker:
            sub = Collector(broker.port, '#')
        wait_for('D200 on the page', lambda: page_value(url, 'D200') == 200, 20)
        # A range a client reads again and again is learned into the poll list.
        client = socket.create_connection(('127.0.0.1', modbus), timeout=5)
        for tid in (1, 2):
            answer = exchange(client, tid, struct.pack('>BHH', 3, d(1000), 4))
            assert answer == struct.pack('>BB4H', 3, 8, 10, 10, 10, 10), answer
        wait_for('the learned range', lambda: request(url + 'api/stats')[1]['gateway']['learned'],
                 10)
        learned = request(url + 'api/stats')[1]['gateway']['learned']

        # A 120-register write and a 120-register read, each 8 exchanges long, still with the
        # driver when the reload comes.
        answers = {}

        def ask(name, tid, pdu):
            with socket.create_connection(('127.0.0.1', modbus), timeout=5) as s:
                answers[name] = exchange(s, tid, pdu)

        write = struct.pack('>BHHB', 16, d(800), 120, 240) + struct.pack('>120H', *[0x55] * 120)
        threads = [threading.Thread(target=ask, args=('write', 3, write)),
                   threading.Thread(target=ask, args=('read', 4,
                                                      struct.pack('>BHH', 3, d(600), 120)))]
        for t in threads:
            t.start()
        time.sleep(0.3)
        config.write(['D200', 'D300'], 'writes = ["D300"]\nheartbeat = 1\nkeepalive = 20\n')
        line = reload(serve, r'applied poll\.items, mqtt\.writes, mqtt\.heartbeat; needs a '
                             r'restart: mqtt\.keepalive$' if broker else r'applied poll\.items$')
        reloaded_at = time.time()
        for t in threads:
            t.join(30)
        assert answers.get('write') == struct.pack('>BHH', 16, d(800), 120), answers
        assert answers.get('read') == struct.pack('>BB120H', 3, 240, *[7] * 120), answers
        written = [sim_log_writes(log, 'D%d' % n) for n in range(800, 920)]
        assert all(w == [0x55] for w in written), 'the write across the reload: %r' % written
        # Both were still going when the reload was done: the write's last frame came later.
        last_write = max(stamp for stamp, f in stamped_frames(log) if f[1] == 16)
        assert last_write > reloaded_at, 'the write was over %.3f s before the reload' \
            % (reloaded_at - last_write)

        # The page: the new list, the new item's value; the removed ones gone.
        assert page_keys(url) == ['D200', 'D300'], page_keys(url)
        wait_for('D300 on the page', lambda: page_value(url, 'D300') == 300, 20)
        values = request(url + 'api/values')[1]
        assert 'D0' not in values and 'D3' not in values, values
        # The line: from the new item's first read on, the removed block is not read again; the
        # learned range still is.
        wait_for('reads after the reload', lambda: len(reads_after(log, d(300)) or []) > 20, 20)
        after = reads_after(log, d(300))
        assert not [f for f in after if f[1] == 3 and f[2] == d(0)], 'D0:4 still read'
        assert [f for f in after if f[1] == 3 and f[2] == d(1000)], 'the learned range left'
        assert request(url + 'api/stats')[1]['gateway']['learned'] == learned

        if broker:
            check_mqtt(broker, sub, log)

        # A bad item, and a writes list naming an item no longer polled: nothing changes.
        n = config.write(['D200', 'D99999'])
        reload_refused(serve, r'%s:%d:\d+: poll\.items: item D99999' % (re.escape(config.path),
                                                                       n))
        if broker:
            config.write(['D200'], 'writes = ["D300"]\n')
            reload_refused(serve, r'%s:\d+:\d+: mqtt\.writes: --mqtt-writes D300: D300 is not '
                                  r'among the polled items' % re.escape(config.path))
        assert page_keys(url) == ['D200', 'D300'], page_keys(url)
        client.close()
    finally:
        if sub:
            sub.close()
        serve.stop()
        sim.stop()
        if broker:
            broker.stop()
    no_sanitizer_report(serve, sim)
    print('reload with the gateway: %s; requests in flight served; learned %s kept'
          % (line.split(': ', 2)[-1], learned))


def check_mqtt(broker, sub, log):
    from mqtt_fixture import publish, retained
    topic = 'plant/reload/'
    wait_for('D300 published good', lambda: '"quality":"good"' in retained(
        broker.port, topic + 'D300').get(topic + 'D300', ''), 15)
    # The removed elements: an empty retained message each, so nothing good stays behind.
    wait_for('D0 cleared', lambda: any(m[1] == topic + 'D0' and m[2] == '' for m in
                                       sub.snapshot()), 10)
    kept = retained(broker.port, topic + '#')
    assert not [t for t in kept if re.match(re.escape(topic) + r'D[0-3]$', t)], kept
    # Discovery: one entry per polled element, D200's now read-only, D300's writable.
    entries = retained(broker.port, 'homeassistant/#')
    assert len(entries) == 2, entries
    # The new writes list: D300 takes a set, D200 no longer does.
    publish(broker.port, topic + 'D300/set', '33')
    publish(broker.port, topic + 'D200/set', '44')
    wait_for('the set of D300', lambda: sim_log_writes(log, 'D300') == [33], 15)
    wait_for('D200 refused', lambda: any(m[1] == topic + 'D200/set/result' and 'mqtt-writes'
                                         in m[2] for m in sub.snapshot()), 10)
    assert sim_log_writes(log, 'D200') == []
    # The heartbeat of 1 s: the unchanged D200 published again and again.
    since = time.monotonic()
    time.sleep(3.2)
    beats = [m for m in sub.on(topic + 'D200', since)]
    assert len(beats) >= 2, 'the heartbeat of 1 s gave %d in 3 s' % len(beats)


def open_browser(work):
    """Headless Chromium through Selenium as the page's browser test drives it; None without."""
    try:
        import shutil
        import tempfile
        from browser_test import start_browser
    except ImportError:
        return None
    chromium = os.environ.get('DVP_CHROMIUM') or shutil.which('chromium')
    chromedriver = os.environ.get('DVP_CHROMEDRIVER') or shutil.which('chromedriver')
    if not chromium or not chromedriver:
        return None
    driver = start_browser(chromium, chromedriver, tempfile.mkdtemp(prefix='dvp-chromium-',
                                                                     dir=work))
    driver.set_page_load_timeout(30)
    return driver


ROWS = '''return [...document.querySelectorAll('#items tbody tr')].map(
  (r) => [r.dataset.item, r.querySelector('td.value').textContent])'''


def test_items_page_only(dvp, work):
    """Without the gateway the session's list is rebuilt directly; an open page follows."""
    sim, pty, log = start_sim(dvp, work, 'sim-page')
    config = Config(os.path.join(work, 'page.toml'), pty)
    config.write(['D0:4', 'D200'])
    serve, url = start_serve(dvp, work, 'serve-page', config.path)
    browser = None
    try:
        wait_for('D0 read', lambda: page_value(url, 'D0') is not None, 20)
        browser = open_browser(work)
        if browser:
            browser.get(url)
            wait_for('the rows of D0:4 and D200', lambda: browser.execute_script(ROWS) == [
                ['D0', '0'], ['D1', '0'], ['D2', '0'], ['D3', '0'], ['D200', '200']], 30)
        config.write(['D300', 'D200'])
        reload(serve, r'applied poll\.items$')
        assert page_keys(url) == ['D300', 'D200']
        wait_for('D300 on the page', lambda: page_value(url, 'D300') == 300, 20)
        if browser:
            wait_for('the page to follow', lambda: browser.execute_script(ROWS) == [
                ['D300', '300'], ['D200', '200']], 30)
        wait_for('reads after the reload', lambda: len(reads_after(log, d(300)) or []) > 5, 20)
        assert not [f for f in reads_after(log, d(300)) if f[2] == d(0)], 'D0:4 still read'
        # Nothing new: nothing applied again.
        reload(serve, r'nothing new applied$')
    finally:
        if browser:
            browser.quit()
        serve.stop()
        sim.stop()
    no_sanitizer_report(serve, sim)
    print('reload without the gateway: the poll list rebuilt%s'
          % ('; the open page followed' if browser else ' (no browser to open the page)'))


def closed_by_peer(sock, timeout=20):
    """Whether the gateway closed this connection (waiting for it up to `timeout`)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1024) == b''
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_access_narrowed(dvp, work):
    """A reload that lowers modbus_tcp.max-clients closes the newest connections beyond it; one
    that narrows modbus_tcp.allow closes the connections from addresses now outside it, and a
    write they send after the reload never reaches the PLC."""
    sim, pty, log = start_sim(dvp, work, 'sim-access')
    config = Config(os.path.join(work, 'access.toml'), pty, modbus=True)
    config.write(['D0:2'], modbus='max-clients = 3\nallow = ["127.0.0.0/8"]\n')
    serve, url = start_serve(dvp, work, 'serve-access', config.path)
    clients = []
    try:
        modbus = int(serve.wait_line(r'Modbus TCP at 127\.0\.0\.1:(\d+)').group(1))
        wait_for('D0 read', lambda: page_value(url, 'D0') is not None, 20)
        for i in range(3):
            clients.append(socket.create_connection(('127.0.0.1', modbus), timeout=10))
            assert exchange(clients[i], i + 1, bytes([3, 0x10, 0, 0, 1]))[0] == 3
        config.write(['D0:2'], modbus='max-clients = 1\nallow = ["127.0.0.0/8"]\n')
        reload(serve, r'applied modbus_tcp\.max-clients$')
        assert closed_by_peer(clients[2]) and closed_by_peer(clients[1]), \
            'the connections beyond max-clients stayed open'
        assert exchange(clients[0], 9, bytes([3, 0x10, 0, 0, 1]))[0] == 3, 'the first went'
        config.write(['D0:2'], modbus='max-clients = 1\nallow = ["10.0.0.0/8"]\n')
        reload(serve, r'applied modbus_tcp\.allow$')
        try:
            clients[0].sendall(mbap(10, bytes([6, 0x10, 0, 0, 2])))  # D0 = 2
        except OSError:
            pass
        assert closed_by_peer(clients[0]), 'a connection outside the new allow list stayed open'
        serve.stop()
        assert sim_log_writes(log, 'D0') == [], 'a client no longer allowed wrote D0'
        text = serve.stderr()
        assert re.search(r'client 127\.0\.0\.1:\d+ closed: beyond --modbus-max-clients 1',
                         text), text
        assert re.search(r'client 127\.0\.0\.1:\d+ closed: no longer in --modbus-allow',
                         text), text
    finally:
        for c in clients:
            c.close()
        serve.stop()
        sim.stop()
    no_sanitizer_report(serve, sim)
    print('reload narrowing the gateway\'s access: the connections it no longer allows closed')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--mosquitto', default='')
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    mosquitto = args.mosquitto
    if mosquitto:
        try:
            import paho.mqtt.client  # noqa: F401
        except ImportError:
            mosquitto = ''
    if not mosquitto:
        print('SKIP: the MQTT part (no mosquitto or paho-mqtt)')
    test_items_page_only(args.dvp, args.work)
    test_access_narrowed(args.dvp, args.work)
    test_items_with_gateway(args.dvp, args.work, mosquitto)
    print('reload tests passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
