#!/usr/bin/env python3
"""`dvp serve --block-size auto` against `dvp sim --max-read 64 --max-bits 128` on a pty: the read
list is built with 64 registers a request. The simulator is then replaced by one that takes 32
(through the same link, as a PLC swapped on the line): the refusals (exception 03) lower the block
size to 32 once, in one journal line and /api/stats, every element is read again, and nothing is
given up for good. Neither simulator's log holds a write.

Usage: block_size_test.py --dvp PATH --work DIR
"""

import argparse
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Process, request, wait_for  # noqa: E402

ARGS = None
REGISTERS = 200


def register_reads(log):
    """(address, quantity) of every read of function 03 the simulator's log holds."""
    reads = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1] == 'rx' and parts[2][3:5] == '03':
                reads.append((int(parts[2][5:9], 16), int(parts[2][9:13], 16)))
    return reads


def writes(log):
    with open(log) as f:
        return [line for line in f if len(line.split()) > 1 and line.split()[1] == 'write']


class BlockSize(unittest.TestCase):
    def test_auto_then_lowered_once_when_the_plc_takes_less(self):
        work = os.path.join(ARGS.work, 'lowered')
        os.makedirs(work, exist_ok=True)
        link = os.path.join(work, 'plc')
        log1 = os.path.join(work, 'sim1.log')
        log2 = os.path.join(work, 'sim2.log')
        sim = Process('sim1', [ARGS.dvp, 'sim', '--pty', '--link', link, '--max-read', '64',
                               '--max-bits', '128', '--set', 'D199=7', '--log', log1], work)
        serve = None
        try:
            sim.wait_line(r'^(/dev/\S+)$')
            serve = Process('serve', [ARGS.dvp, 'serve', '--port', link, '--http', '127.0.0.1:0',
                                      '--block-size', 'auto', 'D0:%d' % REGISTERS], work)
            url = serve.wait_line(r'the page is at (http://\S+/)').group(1)
            serve.wait_line(r'read list: 4 blocks; block size auto: station 1 takes 64 '
                            r'registers, 128 bits a read \(\d+ probes\); block size 64')

            def stats():
                status, s = request(url + 'api/stats')
                self.assertEqual(status, 200, s)
                return s

            first = wait_for('two scans', lambda: stats() if stats()['scans'] >= 2 else None)
            self.assertEqual(first['block_size'], 64)
            self.assertEqual(first['block_size_lowered'], 0)
            self.assertEqual(first['give_ups'], 0)

            # The PLC swapped for one that takes 32: the link goes first, so nothing reopens a
            # pty number another process may take, then the new one makes it again.
            os.remove(link)
            sim.stop()
            sim = Process('sim2', [ARGS.dvp, 'sim', '--pty', '--link', link, '--max-read', '32',
                                   '--max-bits', '128', '--set', 'D199=9', '--log', log2], work)
            sim.wait_line(r'^(/dev/\S+)$')
            serve.wait_line(r'block size 64 -> 32: station 1 refused a read of 64 registers with '
                            r'exception 03 and takes 32 \(\d+ probes\); read list rebuilt')
            lowered = wait_for('the lowered block size in the stats',
                               lambda: stats() if stats()['block_size'] == 32 else None)
            self.assertEqual(lowered['block_size_lowered'], 1)
            # Every element read again by the new PLC, D199 with its value.
            wait_for('D199 from the new PLC',
                     lambda: request(url + 'api/values')[1].get('D199') == 9)
            now = stats()
            wait_for('three more scans', lambda: stats()['scans'] >= now['scans'] + 3)
            reads = register_reads(log2)
            covered = set()
            for address, quantity in reads:
                if quantity <= 32:
                    covered.update(range(address - 0x1000, address - 0x1000 + quantity))
            self.assertTrue(set(range(REGISTERS)) <= covered, sorted(set(range(REGISTERS)) - covered))
            # The request refused was the driver's own to finish: the probes' and the driver's
            # repeats of it are the only reads above 32, and the block given up once at most.
            refused = [q for _, q in reads if q > 32]
            self.assertLessEqual(len(refused), 16, refused)
            end = stats()
            self.assertLessEqual(end['give_ups'], 1)
            self.assertEqual(end['block_size_lowered'], 1)
        finally:
            codes = {}
            if serve:
                codes['serve'] = serve.stop()
            codes['sim'] = sim.stop()
        journal = [line for line in serve.lines if re.search(r'block size 64 -> ', line)]
        self.assertEqual(len(journal), 1, serve.lines)
        self.assertEqual(writes(log1) + writes(log2), [])
        # A clean stop; 1 since the line was lost on the way (the PLC swapped).
        self.assertEqual(codes['serve'], 1, serve.stderr())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--dvp', required=True)
    parser.add_argument('--work', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
