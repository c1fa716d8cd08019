#!/usr/bin/env python3
"""A dvp without the optional parts of dvp serve says so when it is configured, not only when it
runs: CMake, told to build without each part (DVP_WITHOUT), names every missing part with the
Debian package that brings it, and `scripts/install-deps.sh --native-only` installs every one
of those packages."""

import argparse
import os
import re
import shutil
import subprocess
import sys

PARTS = {'cpp-httplib': 'libcpp-httplib-dev', 'chart.js': 'libjs-chart.js',
         'toml++': 'libtomlplusplus-dev', 'libmosquitto': 'libmosquitto-dev',
         'libsystemd': 'libsystemd-dev'}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--cmake', required=True)
    ap.add_argument('--source', required=True)
    ap.add_argument('--work', required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    native = subprocess.run(['bash', os.path.join(args.source, 'scripts', 'install-deps.sh'),
                             '--native-only', '--list'], capture_output=True, text=True,
                            timeout=60, check=True).stdout.split()
    for without in [list(PARTS), ['libmosquitto'], []]:
        build = os.path.join(args.work, '-'.join(without) or 'all')
        p = subprocess.run([args.cmake, '-S', args.source, '-B', build, '-DDVP_BUILD_TESTS=OFF',
                            '-DDVP_BUILD_BENCH=OFF', '-DDVP_WITHOUT=' + ';'.join(without)],
                           capture_output=True, text=True, timeout=300)
        out = p.stdout + p.stderr
        assert p.returncode == 0, out[-3000:]
        named = re.findall(r'\(Debian package (\S+)\)', out)
        want = [PARTS[part] for part in without]
        # Each part itself, unless a part it rests on is missing too (no serve, no MQTT).
        assert sorted(named) == sorted(want), '%s: named %r, not %r\n%s' % (
            without, named, want, out[-3000:])
        if want:
            install = re.search(r'sudo apt-get install ([^,]+),', re.sub(r'\s+', ' ', out))
            assert install and sorted(install.group(1).split()) == sorted(want), out
            assert 'scripts/install-deps.sh --native-only' in out, out
        else:
            assert 'built without parts of dvp serve' not in out, out
        for package in named:
            assert package in native, '%s is not in install-deps.sh --native-only: %r' % (
                package, native)
        print('configured without %s: %s named' % (without or 'nothing', named or 'nothing'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
