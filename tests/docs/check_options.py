#!/usr/bin/env python3
"""Checks docs/dvp.md against the options `dvp` itself knows.

The option texts are written once, in the code's --help (the manual page is made from it); the
document must follow: every option of every subcommand is named in that subcommand's section of
docs/dvp.md, and every option the document names for a subcommand exists in its --help.

    check_options.py --dvp PATH --doc docs/dvp.md

A section is a `## ` heading that starts with `dvp SUB`. Options count where they stand in inline
code (`--port DEVICE`, `-b`), outside fenced examples. Inside a code span, the options after
`dvp OTHER` belong to OTHER; a span that starts with another program's name (`mbpoll -m tcp`)
names no dvp option. A section that says "every option of `dvp SUB`" takes SUB's as its own.
Sections of no subcommand may name only options some subcommand has. An option is documented
when one of its names is (`-v` or `--trace`). Qt's own -h, --help and --help-all are left out. Prints one line per fault and exits 1 when there is any.
"""

import argparse
import re
import subprocess
import sys

QT_OWN = {"-h", "--help", "--help-all"}
HELP_OPTION = re.compile(r"^ {2,4}((?:-[A-Za-z0-9], )?--?[A-Za-z0-9][\w-]*)")
TOKEN = re.compile(r"(?<![\w/.=-])(--[a-z0-9][a-z0-9-]*|-[A-Za-z0-9])(?![\w-])")
SPAN = re.compile(r"(`+)(.+?)\1")
DVP_CALL = re.compile(r"\bdvp(?:\.exe)?(?:\s+([a-z]+))?")
INHERIT = re.compile(r"every option of `dvp ([a-z]+)`")


def run_help(dvp, args):
    done = subprocess.run([dvp] + args + ["--help"], capture_output=True, text=True, timeout=30)
    return done.stdout


def subcommands(dvp):
    """The subcommands `dvp --help` lists, and the options its usage lines give dvp itself."""
    text = run_help(dvp, [])
    names = []
    listing = False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            listing = True
            continue
        if listing:
            m = re.match(r"^  ([a-z]+)\s", line)
            if not m:
                break
            names.append(m.group(1))
    top = set(re.findall(r"\bdvp (--[a-z][\w-]*)", text)) - QT_OWN
    return names, top


def help_options(dvp, sub):
    """The options a subcommand's --help lists, each as the set of its names (short and long)."""
    found = []
    for line in run_help(dvp, [sub]).splitlines():
        m = HELP_OPTION.match(line)
        if m:
            names = frozenset(n.strip() for n in m.group(1).split(",")) - QT_OWN
            if names:
                found.append(names)
    return found


def doc_sections(text, names):
    """(subcommand or None, heading line, [(line number, text outside fences)]) per ## section."""
    sections = []
    current = (None, 0, [])
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = re.match(r"^\s{0,3}(`{3,}|~{3,})", line)
        if m:
            if fence is None:
                fence = m.group(1)
            elif m.group(1)[0] == fence[0]:
                fence = None
            continue
        if fence:
            continue
        if line.startswith("## ") or line.startswith("# "):
            sections.append(current)
            h = re.match(r"^#+ `dvp ([a-z]+)", line)
            sub = h.group(1) if h and h.group(1) in names else None
            current = (sub, number, [])
        current[2].append((number, line))
    sections.append(current)
    return sections


def span_options(span, own):
    """(subcommand the option belongs to, option) for each option a code span names."""
    words = span.split()
    if not words:
        return []
    calls = list(DVP_CALL.finditer(span))
    if not calls and not words[0].startswith("-"):
        return []  # another program's command line, or no option at all
    found = []
    owner = own
    position = 0
    for call in calls + [None]:
        end = call.start() if call else len(span)
        found += [(owner, t) for t in TOKEN.findall(span[position:end])]
        if call:
            owner = call.group(1) or ""  # "" is dvp itself
            position = call.end()
    return found


def check(dvp, doc_path):
    names, top = subcommands(dvp)
    groups = {sub: help_options(dvp, sub) for sub in names}
    known = {sub: set().union(*g) if g else set() for sub, g in groups.items()}
    known[""] = top
    every = set().union(*known.values())
    text = open(doc_path, encoding="utf-8").read()
    faults = []
    documented = {sub: set() for sub in names}
    inherits = {}
    for sub, _, lines in doc_sections(text, names):
        for number, line in lines:
            if sub:
                for other in INHERIT.findall(line):
                    inherits.setdefault(sub, set()).add(other)
            for m in SPAN.finditer(line):
                for owner, option in span_options(m.group(2), sub):
                    if owner is None:
                        if option not in every:
                            faults.append(f"{doc_path}:{number}: {option} is no option of any "
                                          "subcommand")
                    elif owner not in known:
                        continue  # `dvp` before a word that is no subcommand: prose
                    elif option in known[owner]:
                        if owner == sub:
                            documented[sub].add(option)
                    elif option not in QT_OWN:
                        who = f"dvp {owner}" if owner else "dvp"
                        faults.append(f"{doc_path}:{number}: {option} is no option of {who}")
    for sub in names:
        have = set(documented[sub])
        for other in inherits.get(sub, ()):
            have |= documented.get(other, set())
        for option in sorted(g for g in groups[sub] if not g & have):
            faults.append(f"{doc_path}: dvp {sub} {', '.join(sorted(option))} is not documented "
                          "in its section")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dvp", required=True)
    parser.add_argument("--doc", required=True)
    args = parser.parse_args()
    faults = check(args.dvp, args.doc)
    for fault in faults:
        print(fault)
    print(f"check-options: {len(faults)} faults" if faults else "check-options: all sound")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
