"""node-opcua's client for the OPC UA tests and the service soak: tests/opcua/client's
opcua_client.js as a process, one JSON command a line on its stdin, one answer a line on its
stdout, and the data changes of its subscription collected with their arrival times."""

import json
import os
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class UaClient:
    """node-opcua's client as a process: one JSON command a line, one answer a line."""

    def __init__(self, url, work, client_dir, node='node', name='client', extra=()):
        """`client_dir`: where scripts/install-deps.sh put node-opcua (its node_modules)."""
        env = dict(os.environ, NODE_PATH=os.path.join(client_dir, 'node_modules'),
                   HOME=os.path.join(work, 'home'))
        os.makedirs(env['HOME'], exist_ok=True)
        self.err = open(os.path.join(work, name + '.err'), 'w')
        self.proc = subprocess.Popen([node, os.path.join(HERE, 'client', 'opcua_client.js'),
                                      url] + list(extra), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, text=True, env=env)
        self.answers = {}
        self.events = []
        self.cond = threading.Condition()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        ready = self.wait_answer(0, timeout=60)
        assert ready.get('ready'), 'node-opcua did not connect: %r %s' % (ready, self.stderr())

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line.startswith('{'):
                continue
            msg = json.loads(line)
            with self.cond:
                if msg.get('event'):
                    msg['at'] = time.monotonic()
                    msg['wall_us'] = int(time.time() * 1e6)
                    self.events.append(msg)
                else:
                    self.answers[msg['id']] = msg
                self.cond.notify_all()
        with self.cond:
            self.answers.setdefault(0, {'error': 'exited'})
            self.cond.notify_all()

    def stderr(self):
        self.err.flush()
        with open(self.err.name) as f:
            return f.read()[-3000:]

    def wait_answer(self, i, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while i not in self.answers:
                left = deadline - time.monotonic()
                assert left > 0 and self.proc.poll() is None, \
                    'no answer %d from node-opcua: %s' % (i, self.stderr())
                self.cond.wait(min(left, 0.5))
            return self.answers.pop(i)

    def call(self, op, timeout=30, **kw):
        i = self.next_id
        self.next_id += 1
        kw.update(id=i, op=op)
        self.proc.stdin.write(json.dumps(kw) + '\n')
        self.proc.stdin.flush()
        answer = self.wait_answer(i, timeout)
        assert 'error' not in answer, '%s %r: %s' % (op, kw, answer['error'])
        return answer

    def read(self, *nodes):
        return self.call('read', nodes=list(nodes))['values']

    def write(self, node, type_, value, timeout=30):
        return self.call('write', node=node, type=type_, value=value, timeout=timeout)['status']

    def changes(self, node, since=0.0):
        with self.cond:
            return [e for e in self.events if e['node'] == node and e['at'] >= since]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call('close', timeout=10)
            except AssertionError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        self.err.close()
