#!/usr/bin/env python3
"""The service soak's checks on made-up simulator logs and front-end requests: each row a log
and what the front ends saw, and the faults the checks must find in it (none for a sound run).

Usage: service_soak_checks_test.py
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_soak as soak  # noqa: E402

PRESETS = {'D0': 10, 'D1': 11, 'M1500': 0}


def history(log_lines):
    """A History of PRESETS and a log of `log_lines` as `dvp sim --log` writes them."""
    with tempfile.NamedTemporaryFile('w', suffix='.log', delete=False) as f:
        f.write('# dvp sim log\n')
        f.write('\n'.join(log_lines) + '\n')
    h = soak.History(PRESETS)
    h.read_log(f.name)
    os.unlink(f.name)
    return h


def op(client, write, elements, values, t_send, t_recv, outcome='ok', own=True):
    o = soak.Op(client, write, elements, values, own)
    o.t_send, o.t_recv, o.outcome = t_send, t_recv, outcome
    return o


S = 1000000  # a second in microseconds


class Accounting(unittest.TestCase):
    BROKER_KILLED = 3000
    # (row, log, writes, confirmed, reported, faults found); the broker killed at 3 ms
    CASES = [
        ('06 D0=5 served, applied between request and answer',
         ['1500 rx :01061000000...', '1600 write 1 D0 5'],
         [op(0, True, ['D0'], [5], 1000, 2000)], 1, 0, 0),
        ('16 D0,D1=5,6 served, D1 never applied',
         ['1600 write 1 D0 5'],
         [op(0, True, ['D0', 'D1'], [5, 6], 1000, 2000)], 0, 0, 1),
        ('06 D0=5 served, applied only after the answer',
         ['2500 write 1 D0 5'],
         [op(0, True, ['D0'], [5], 1000, 2000)], 0, 0, 2),
        ('06 D0=5 served, the simulator applied 6',
         ['1600 write 1 D0 6'],
         [op(0, True, ['D0'], [5], 1000, 2000)], 0, 0, 2),
        ('06 D0=5 answered 0B, not applied',
         ['1500 fault drop :0106...'],
         [op(0, True, ['D0'], [5], 1000, 2000, 'exception 0B')], 0, 1, 0),
        ('06 D0=5 answered 0B, applied all the same (its answer was lost)',
         ['1600 write 1 D0 5'],
         [op(0, True, ['D0'], [5], 1000, 2000, 'exception 0B')], 0, 1, 0),
        ('06 D0=5 answered 04',
         [], [op(0, True, ['D0'], [5], 1000, 2000, 'exception 04')], 0, 0, 1),
        ('06 D0=5 never answered',
         [], [op(0, True, ['D0'], [5], 1000, 2000, 'timeout')], 0, 0, 1),
        ('MQTT set D0=5 given up',
         [], [op('mqtt', True, ['D0'], [5], 1000, 2000, 'given up: given up: no answer (41)')],
         0, 1, 0),
        ('a write nobody sent applied', ['1600 write 1 M1500 1'], [], 0, 0, 1),
        ('MQTT set D0=5 served, written again after the broker came back',
         ['1600 write 1 D0 5', '%d write 1 D0 5' % (BROKER_KILLED + 2 * S)],
         [op('mqtt', True, ['D0'], [5], 1000, 2000)], 1, 0, 0),
        ('06 D0=5 served, written again after the broker came back: not MQTT',
         ['1600 write 1 D0 5', '%d write 1 D0 5' % (BROKER_KILLED + 2 * S)],
         [op(0, True, ['D0'], [5], 1000, 2000)], 1, 0, 1),
        ('MQTT set D0=5 served, written again long after the broker came back',
         ['1600 write 1 D0 5', '%d write 1 D0 5' % (BROKER_KILLED + 60 * S)],
         [op('mqtt', True, ['D0'], [5], 1000, 2000)], 1, 0, 1),
        ('applied twice while pending (sent again after the line came back)',
         ['1600 write 1 D0 5', '1800 write 1 D0 5'],
         [op(0, True, ['D0'], [5], 1000, 2000)], 1, 0, 0),
    ]

    def test_table(self):
        for row, log, writes, confirmed, reported, faults in self.CASES:
            with self.subTest(row):
                problems = []
                acc = soak.account(history(log), writes, problems, [self.BROKER_KILLED])
                self.assertEqual((acc['confirmed'], acc['reported'], len(problems)),
                                 (confirmed, reported, faults), problems)
                self.assertEqual(acc['unaccounted'] > 0, faults > 0)


class Reads(unittest.TestCase):
    LOG = ['%d write 1 D0 5' % (10 * S), '%d write 1 D1 7' % (10 * S)]
    # client 0 wrote D0=5 (answered at 10 s); client 1 reads D0 as somebody else's element
    WRITE = op(0, True, ['D0'], [5], 9 * S, 10 * S)
    CASES = [
        ('own D0 read after its write answered: 5', [op(0, False, ['D0'], [5], 11 * S, 11 * S)],
         0),
        ('own D0 read after its write answered: the old 10',
         [op(0, False, ['D0'], [10], 11 * S, 11 * S)], 1),
        ("another's D0 read 1 s after the write: the old 10 from the mirror",
         [op(1, False, ['D0'], [10], 11 * S, 11 * S, own=False)], 0),
        ("another's D0 read long after the write: the old 10",
         [op(1, False, ['D0'], [10], 30 * S, 30 * S, own=False)], 1),
        ('D0 read as 99, never held', [op(1, False, ['D0'], [99], 11 * S, 11 * S, own=False)],
         1),
        ('D0,D1 read before any write: presets', [op(1, False, ['D0', 'D1'], [10, 11], S, S)],
         0),
        ('D0 read answered 0B (the line gave up)',
         [op(1, False, ['D0'], None, S, S, 'exception 0B')], 0),
        ('D0 read never answered', [op(1, False, ['D0'], None, S, S, 'timeout')], 1),
    ]

    def test_table(self):
        h = history(self.LOG)
        for row, reads, faults in self.CASES:
            with self.subTest(row):
                problems = []
                soak.check_reads(h, [self.WRITE] + reads, problems)
                self.assertEqual(len(problems), faults, problems)

    def test_published(self):
        h = history(self.LOG)
        s = S
        # (element, value, read time)
        cases = [
            ('D0=5 read at 10.1 s', ('D0', 5, 10 * s + s // 10), 0),
            ('D0=10 read at 9 s', ('D0', 10, 9 * s), 0),
            ('D0=10 read at 10.2 s: the slack of a read before its answer',
             ('D0', 10, 10 * s + s // 5), 0),
            ('D0=5 read at 9 s: the write published before the PLC had it', ('D0', 5, 9 * s), 1),
            ('D0=10 read at 12 s: an old value published as new', ('D0', 10, 12 * s), 1),
        ]
        for row, value, faults in cases:
            with self.subTest(row):
                problems = []
                soak.check_published(h, [value + (value[2],)], 'MQTT', problems)
                self.assertEqual(len(problems), faults, problems)

    def test_page_values(self):
        h = history(self.LOG)
        s = S
        # (arrival, element, value, age ms); client 0's write of D0=5 pending from 9 s to 10 s
        cases = [
            ('D0=10 at 9.5 s, read 0.2 s before', (9 * s + s // 2, 'D0', 10, 200), 0, 0),
            ('D0=5 at 10.5 s, age 2 s: the write applied before it arrived',
             (10 * s + s // 2, 'D0', 5, 2000), 0, 0),
            ('D0=5 at 9.5 s: the pending write shown before the PLC had it',
             (9 * s + s // 2, 'D0', 5, 100), 1, 1),
            ('D0=7 at 9.5 s: nobody wrote 7', (9 * s + s // 2, 'D0', 7, 100), 1, 0),
            ('D1=7 at 9.5 s: a write nobody sent is ahead of nothing', (9 * s + s // 2, 'D1', 7,
                                                                       100), 1, 0),
        ]
        for row, value, wrong, ahead in cases:
            with self.subTest(row):
                problems = []
                self.assertEqual(soak.check_page_values(h, [value], [self.WRITE], problems),
                                 (wrong, ahead), problems)


if __name__ == '__main__':
    unittest.main()
