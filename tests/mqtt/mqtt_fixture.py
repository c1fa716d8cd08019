"""Processes for the MQTT tests: Debian's mosquitto on a free loopback port with a config and a
folder of its own, `dvp sim --pty` as the PLC, `dvp serve --mqtt` between them, and a paho
subscriber that keeps every message with its arrival time."""

import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'serve'))
from serve_fixture import (SANITIZER_MARKS, Process, request, sim_log_writes,  # noqa: E402,F401
                           wait_for)

import paho.mqtt.client as mqtt  # noqa: E402
from paho.mqtt.packettypes import PacketTypes  # noqa: E402,F401
from paho.mqtt.properties import Properties  # noqa: E402,F401


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def free_port_kept_free():
    """A free port below the system's ephemeral range: one that stays unbound for a while (a
    broker started later) is not handed meanwhile to another test's port 0 or outgoing
    connection, as a port of that range can be."""
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(('127.0.0.1', port))
                return port
            except OSError:
                continue
    return free_port()


def port_open(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=0.5):
            return True
    except OSError:
        return False


class Broker:
    """mosquitto with persistence (so a restart keeps dvp's session and the sets queued for it),
    optionally a password file and a TLS listener."""

    # mosquitto has no port 0: a free port is picked, and when another program takes it before
    # mosquitto binds it (tests run in parallel), mosquitto exits and another port is tried.
    ATTEMPTS = 5

    def __init__(self, mosquitto, folder, port=None, extra=()):
        self.mosquitto = mosquitto
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.extra = list(extra)
        self.conf = os.path.join(folder, 'mosquitto.conf')
        self.log = os.path.join(folder, 'broker.log')
        self.proc = None
        for attempt in range(self.ATTEMPTS):
            self.port = port or free_port()
            self.write_conf()
            if self.start(give_up=port is not None or attempt == self.ATTEMPTS - 1):
                return

    def write_conf(self):
        with open(self.conf, 'w') as f:
            f.write('listener %d 127.0.0.1\n' % self.port)
            # Started as root, mosquitto would become the user "mosquitto", who cannot write
            # the test's folder.
            f.write('user %s\n' % pwd.getpwuid(os.getuid()).pw_name)
            f.write('persistence true\npersistence_location %s/\nautosave_interval 1\n'
                    % self.folder)
            # "running" (information) says the listener is bound: the port is mosquitto's, not
            # another program's that took it first.
            f.write('log_dest file %s\nlog_type error\nlog_type warning\nlog_type notice\n'
                    'log_type information\n' % self.log)
            f.write('\n'.join(self.extra) + '\n')
            if not any(line.startswith('password_file') for line in self.extra):
                f.write('allow_anonymous true\n')

    def runs_logged(self):
        try:
            with open(self.log) as f:
                return f.read().count(' running')
        except OSError:
            return 0

    def start(self, give_up=True):
        """Starts mosquitto and waits until its log says it runs; False when it exited first
        (its port taken) and `give_up` is not set, else an assertion."""
        before = self.runs_logged()
        self.proc = subprocess.Popen([self.mosquitto, '-c', self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while self.runs_logged() <= before:
            if self.proc.poll() is not None:
                if not give_up:
                    return False
                raise AssertionError('mosquitto on port %d exited with %d' % (self.port,
                                                                            self.proc.returncode))
            assert time.monotonic() < deadline, 'mosquitto on port %d: not running in 10 s' \
                % self.port
            time.sleep(0.05)
        wait_for('mosquitto on port %d' % self.port, lambda: port_open(self.port), timeout=10)
        return True

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


class Collector:
    """A paho client subscribed to `topic`, keeping (time, topic, payload, retained)."""

    def __init__(self, port, topic, v5=False, tls=None, keepalive=30):
        self.messages = []
        self.cond = threading.Condition()
        proto = mqtt.MQTTv5 if v5 else mqtt.MQTTv311
        self.client = mqtt.Client(protocol=proto) if v5 else mqtt.Client(protocol=proto,
                                                                           clean_session=True)
        self.client.on_message = self._on_message
        self.subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.connect('127.0.0.1', port, keepalive)
        self.client.subscribe(topic, 1)
        self.client.loop_start()
        if not self.subscribed.wait(10):
            raise AssertionError('subscriber: no SUBACK for %s' % topic)

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.messages.append((time.monotonic(), msg.topic, msg.payload.decode(errors='replace'),
                                  msg.retain, msg.properties if hasattr(msg, 'properties') else None))
            self.cond.notify_all()

    def snapshot(self):
        with self.cond:
            return list(self.messages)

    def on(self, topic, since=0.0):
        return [m for m in self.snapshot() if m[1] == topic and m[0] >= since]

    def wait(self, what, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                hit = predicate(list(self.messages))
                if hit:
                    return hit
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(min(left, 0.2))
        raise AssertionError('timed out after %s s waiting for %s; last messages %r'
                             % (timeout, what, self.snapshot()[-15:]))

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def retained(port, topic, extra=(), seconds=1.5):
    """{topic: payload} of the retained messages under `topic`, read with mosquitto_sub."""
    p = subprocess.run(['mosquitto_sub', '-h', '127.0.0.1', '-p', str(port), '-t', topic, '-v',
                        '--retained-only', '-W', str(int(seconds) or 1)] + list(extra),
                       capture_output=True, text=True, timeout=30)
    out = {}
    for line in p.stdout.splitlines():
        name, _, payload = line.partition(' ')
        out[name] = payload
    return out


def publish(port, topic, payload, qos=1, extra=()):
    """mosquitto_pub; an empty payload goes as a null message."""
    body = ['-m', payload] if payload else ['-n']
    subprocess.run(['mosquitto_pub', '-h', '127.0.0.1', '-p', str(port), '-q', str(qos), '-t',
                    topic] + body + list(extra), check=True, timeout=30)


class Line:
    """`dvp sim --pty` and `dvp serve --mqtt` against it; stop() gives both exit codes."""

    def __init__(self, dvp, work, name, mqtt_url, items, serve_args=(), sim_args=(), env=None,
                 tcp=False):
        self.dvp = dvp
        self.work = os.path.join(work, name)
        os.makedirs(self.work, exist_ok=True)
        self.sim_log = os.path.join(self.work, 'sim.log')
        self.link = os.path.join(self.work, 'plc')
        self.sim_args = list(sim_args)
        # Over TCP the line's address stays this line's when its simulator is gone: a pty's
        # number, once free, goes to the next pty opened on the machine. The first simulator
        # binds port 0 and says which port it got; a restarted one takes the same.
        if tcp:
            self.link = 'tcp://127.0.0.1:0'
        self.sim = None
        self.serve = None
        self.start_sim()
        self.serve_argv = [dvp, 'serve', '--port', self.link, '--http', '127.0.0.1:0',
                           '--mqtt', mqtt_url] + list(serve_args) + list(items)
        self.env = env
        self.start_serve()

    def start_sim(self):
        if self.link.startswith('tcp://'):
            argv = [self.dvp, 'sim', '--tcp', self.link[len('tcp://'):], '--log', self.sim_log]
        else:
            argv = [self.dvp, 'sim', '--pty', '--link', self.link, '--log', self.sim_log]
        self.sim = Process('sim', argv + self.sim_args, self.work)
        device = self.sim.wait_line(r'^(/dev/\S+|tcp://\S+)$').group(1)
        if self.link.startswith('tcp://'):
            self.link = device

    def start_serve(self):
        if self.env:
            env = dict(os.environ)
            env.update(self.env)
            self.serve = copy_env_process('serve', self.serve_argv, self.work, env)
        else:
            self.serve = Process('serve', self.serve_argv, self.work)
        return self.serve

    def writes(self, element, station=1):
        return sim_log_writes(self.sim_log, element, station)

    def all_writes(self):
        if not os.path.exists(self.sim_log):
            return []
        with open(self.sim_log) as f:
            return [line.split()[2:] for line in f if line.split()[1:2] == ['write']]

    def kill_sim(self):
        # The link goes first, as an unplugged adapter's name goes with it: a link left to a dead
        # pty names whatever pty of another program gets its number next, and dvp serve reopens
        # its line through it about once a second.
        if not self.link.startswith('tcp://') and os.path.lexists(self.link):
            os.unlink(self.link)
        self.sim.proc.send_signal(signal.SIGKILL)
        self.sim.proc.wait(10)
        self.sim.stop()

    def stop(self):
        codes = {}
        if self.serve:
            codes['serve'] = self.serve.stop()
        if self.sim:
            codes['sim'] = self.sim.stop()
        for p in [self.serve, self.sim]:
            text = p.stderr() if p else ''
            for mark in SANITIZER_MARKS:
                if mark in text:
                    raise AssertionError('%s: %s\n%s' % (p.name, mark, text[:4000]))
        return codes


def copy_env_process(name, argv, log_dir, env):
    """A Process with its own environment (the password's variable)."""
    saved = dict(os.environ)
    try:
        os.environ.clear()
        os.environ.update(env)
        return Process(name, argv, log_dir)
    finally:
        os.environ.clear()
        os.environ.update(saved)


def have(program):
    return shutil.which(program) is not None
