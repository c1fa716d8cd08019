#!/usr/bin/env python3
"""The rules of scripts/check-docs.py on a table of small documents, each row named after the
markdown it holds: a sound one gives no fault, a broken one exactly its fault."""

import argparse
import importlib.util
import os
import stat
import sys
import tempfile
import unittest

ARGS = None

QUICK_START = "## Quick start\n\n```sh\n%s\n```\n\n## Next\n"

# (markdown of README.md, the fault expected in the checker's output, or None for none)
ROWS = [
    ("[a](docs/missing.md)", "link to docs/missing.md: no such file in the repository"),
    ("[a](#nowhere)\n\n## Here\n", "README.md has no heading or id with the anchor #nowhere"),
    ("[a](other.md#wrong)", "other.md has no heading or id with the anchor #wrong"),
    ("[a](other.md#right-here)", None),
    ("[a](other.md)", None),
    ("[a](docs/)", None),
    ("![shot](docs/shot.png)", None),
    ("![shot](docs/none.png)", "link to docs/none.png: no such file"),
    ("[a](https://example.invalid/x) [b](mailto:x@example.invalid)", None),
    ("## `dvp poll --port DEVICE [OPTIONS] ITEM...`\n\n"
     "[a](#dvp-poll---port-device-options-item)", None),
    ("## Exit codes\n\n## Exit codes\n\n[a](#exit-codes-1)", None),
    ("## Exit codes\n\n[a](#exit-codes-1)", "anchor #exit-codes-1"),
    ("Set up\n======\n\n[a](#set-up)", None),
    ("```sh\n# not a heading\n```\n\n[a](#not-a-heading)", "anchor #not-a-heading"),
    ("`[a](docs/missing.md)` and\n\n```\n[b](gone.md)\n```\n", None),
    ("[a]: docs/gone.md\n", "link to docs/gone.md"),
    ('<a href="docs/gone.md">a</a>', "link to docs/gone.md"),
    ('<a id="here"></a>\n\n[a](#here)', None),
    (QUICK_START % "./scripts/run.sh\n$ ./scripts/run.sh --fast && cd build", None),
    (QUICK_START % "./scripts/gone.sh", "Quick start runs ./scripts/gone.sh: no such file"),
    (QUICK_START % "./scripts/plain.sh", "Quick start runs ./scripts/plain.sh: not executable"),
    (QUICK_START % "FOO=1 no-such-program-here --x", "Quick start runs no-such-program-here"),
    (QUICK_START % "./scripts/run.sh \\\n    | no-such-program-here", "no-such-program-here"),
    ("## Quick start\n\n```text\nno-such-program-here\n```\n", None),
]

DVP_ROWS = [
    (QUICK_START % "build/demo/dvp demo --seconds 3", None),
    (QUICK_START % "dvp no-such-subcommand", "dvp has no such subcommand"),
]


def load_checker():
    spec = importlib.util.spec_from_file_location("check_docs", ARGS.script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


class CheckDocsRules(unittest.TestCase):
    def check(self, rows, dvp):
        checker = load_checker()
        for readme, fault in rows:
            with self.subTest(readme=readme), tempfile.TemporaryDirectory() as root:
                # Not a git checkout: a file is in the repository when it exists.
                # A README without a Quick start is a fault of its own.
                if "## Quick start" not in readme:
                    readme += "\n\n## Quick start\n"
                write(os.path.join(root, "README.md"), readme + "\n")
                write(os.path.join(root, "other.md"), "# Right here\n")
                write(os.path.join(root, "docs", "shot.png"), "")
                write(os.path.join(root, "scripts", "run.sh"), "#!/bin/sh\n", 0o755)
                write(os.path.join(root, "scripts", "plain.sh"), "#!/bin/sh\n", 0o644)
                c = checker.Checker(root, dvp)
                c.tracked = None
                c.faults = []
                with open(os.devnull, "w") as quiet:
                    saved, sys.stdout = sys.stdout, quiet
                    try:
                        code = c.run()
                    finally:
                        sys.stdout = saved
                if fault is None:
                    self.assertEqual(c.faults, [])
                    self.assertEqual(code, 0)
                else:
                    self.assertEqual(len(c.faults), 1, c.faults)
                    self.assertIn(fault, c.faults[0])
                    self.assertTrue(c.faults[0].startswith("README.md:"), c.faults[0])
                    self.assertEqual(code, 1)

    def test_links_anchors_and_commands(self):
        self.check(ROWS, None)

    def test_dvp_subcommands(self):
        if not ARGS.dvp:
            self.skipTest("no dvp built")
        self.check(DVP_ROWS, ARGS.dvp)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--dvp")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
