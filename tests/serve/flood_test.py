#!/usr/bin/env python3
"""`dvp serve` under connections that hold on to it: a real attack on loopback.

Connections that open and then trickle their header lines, a line a second (each line well
inside any per-line read timeout), from one source address and from several. While they
trickle, the API and the page answer a client of another address at once; each trickling
connection is cut once its headers took longer than their bound in total; one source gets no
more than its share of connections, the rest refused at once; and every refusal is logged with
its source address. Sources are addresses of 127.0.0.0/8, which Linux routes to loopback.

Usage: flood_test.py --dvp PATH --work DIR
"""

import argparse
import os
import re
import selectors
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Bench, request  # noqa: E402

ARGS = None
HEADER_SECONDS = 5  # the server's bound on a request's headers
PER_SOURCE = 64  # the server's connections per source address
ATTACK_SECONDS = 15  # every attack ends by then, whatever the server does


class Trickler(threading.Thread):
    """Connections from `sources` that send a request line and then a header line a second,
    never the blank line that ends the headers, for ATTACK_SECONDS at most on a thread of their
    own. Notes when and how each one ended."""

    def __init__(self, port, sources, per_source, body=False):
        super().__init__(daemon=True)
        # With body: complete headers announcing a body that then trickles a byte a second.
        head = b'GET /api/values HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n' % port
        if body:
            head = (b'POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n'
                    b'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n' % port)
        self.line = b'x' if body else b'X-Slow: 1\r\n'
        self.selector = selectors.DefaultSelector()
        self.conns = []
        for source in sources:
            for _ in range(per_source):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind((source, 0))
                s.connect(('127.0.0.1', port))
                # cpp-httplib listens with a short backlog: connections made faster than it
                # accepts wait unseen, so their clocks would start late.
                time.sleep(0.005)
                s.setblocking(False)
                conn = {'sock': s, 'source': source, 'opened': time.monotonic(), 'ended': None,
                        'answer': b''}
                self.conns.append(conn)
                self.selector.register(s, selectors.EVENT_READ, conn)
                self._send(conn, head)
        self.next_line = time.monotonic() + 1

    def _send(self, conn, data):
        try:
            conn['sock'].send(data)
        except OSError:
            self._end(conn)

    def _end(self, conn):
        if conn['ended'] is None:
            conn['ended'] = time.monotonic()
            self.selector.unregister(conn['sock'])
            conn['sock'].close()

    def run(self):
        """Trickles on until every connection has ended, or for ATTACK_SECONDS."""
        until = time.monotonic() + ATTACK_SECONDS
        while time.monotonic() < until and any(c['ended'] is None for c in self.conns):
            for key, _ in self.selector.select(timeout=0.1):
                conn = key.data
                try:
                    data = conn['sock'].recv(4096)
                except OSError:
                    data = b''
                conn['answer'] += data
                if not data:
                    self._end(conn)
            if time.monotonic() >= self.next_line:
                self.next_line += 1
                for conn in self.conns:
                    if conn['ended'] is None:
                        self._send(conn, self.line)

    def close(self):
        self.join(ATTACK_SECONDS + 5)
        for conn in self.conns:
            if conn['ended'] is None:
                self._end(conn)
        self.selector.close()

    def status(self, conn):
        m = re.match(rb'HTTP/1\.1 (\d+)', conn['answer'])
        return int(m.group(1)) if m else None


class Flood(unittest.TestCase):
    def check_api_answers_during(self, bench, trickler):
        """The API and the page answer within a second or two while the trickle goes on."""
        trickler.start()
        time.sleep(1.5)
        for path in ['api/values', 'api/stats', '']:
            started = time.monotonic()
            status, _ = request(bench.url + path, timeout=10)
            self.assertEqual(status, 200, path)
            self.assertLess(time.monotonic() - started, 3, path)

    def check_cut_in_time(self, trickler, conns):
        """Each kept connection was answered 408 and closed once its headers had taken the bound
        in total, though it sent a line every second. (The server's clock starts when it accepts
        the connection, which under a burst of connections may be seconds after the client's
        connect returned: the upper bound leaves room for that.)"""
        for conn in conns:
            self.assertIsNotNone(conn['ended'], 'a trickling connection was never cut')
            took = conn['ended'] - conn['opened']
            self.assertGreaterEqual(took, HEADER_SECONDS - 0.5)
            self.assertLess(took, ATTACK_SECONDS - 1)
            self.assertEqual(trickler.status(conn), 408, conn['answer'])

    def test_one_source_trickling_seventy_connections(self):
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'one')) as bench:
            trickler = Trickler(bench.port, ['127.0.0.2'], 70)
            try:
                self.check_api_answers_during(bench, trickler)
                trickler.join(ATTACK_SECONDS + 5)
                refused = [c for c in trickler.conns if trickler.status(c) == 503]
                kept = [c for c in trickler.conns if trickler.status(c) != 503]
                self.assertEqual(len(kept), PER_SOURCE)
                for conn in refused:
                    self.assertLess(conn['ended'] - conn['opened'], 3, 'refused at once')
                self.check_cut_in_time(trickler, kept)
            finally:
                trickler.close()
            log = bench.serve.stderr()
            self.assertRegex(log, r'refused connection from 127\.0\.0\.2:\d+: 503 too many '
                                  r'connections from this address')
            self.assertRegex(log, r'refused connection from 127\.0\.0\.2:\d+: 408 request '
                                  r'headers not complete within 5 s')
            self.assertNotIn(':-1', log)

    def test_many_sources_more_connections_than_threads(self):
        sources = ['127.0.0.%d' % i for i in range(3, 8)]  # 5 x 20 = 100 > 64 threads
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'many')) as bench:
            trickler = Trickler(bench.port, sources, 20)
            try:
                self.check_api_answers_during(bench, trickler)
                trickler.join(ATTACK_SECONDS + 5)
                self.check_cut_in_time(trickler, trickler.conns)
            finally:
                trickler.close()
            # The server is itself again: answers at once.
            status, _ = request(bench.url + 'api/values', timeout=10)
            self.assertEqual(status, 200)

    def test_bodies_trickled_from_many_sources(self):
        sources = ['127.0.0.%d' % i for i in range(8, 13)]  # 5 x 20 = 100 > 64 threads
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'body')) as bench:
            trickler = Trickler(bench.port, sources, 20, body=True)
            try:
                self.check_api_answers_during(bench, trickler)
                trickler.join(ATTACK_SECONDS + 5)
                self.check_cut_in_time(trickler, trickler.conns)
            finally:
                trickler.close()
            self.assertRegex(bench.serve.stderr(), r'408 request body not complete within 5 s')
            self.assertEqual(bench.sim_writes('D100'), [])

    def test_malformed_request_logged_with_its_source(self):
        with Bench(ARGS.dvp, os.path.join(ARGS.work, 'bad')) as bench:
            with socket.create_connection(('127.0.0.1', bench.port), timeout=10) as s:
                s.sendall(b'NONSENSE\r\n\r\n')
                answer = s.recv(4096)
                port = s.getsockname()[1]
            self.assertTrue(answer.startswith(b'HTTP/1.1 400'), answer)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and 'refused' not in bench.serve.stderr():
                time.sleep(0.1)
            self.assertIn('from 127.0.0.1:%d: 400' % port, bench.serve.stderr())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--dvp', required=True)
    parser.add_argument('--work', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
