#!/usr/bin/env python3
"""Checks the documents as a reader on GitHub meets them.

Every relative link and #anchor in README.md and docs/*.md must resolve: the file is in the
repository (tracked by git when the tree is a git checkout), and an anchor names a heading of
the target as GitHub spells it (or an explicit id). Every command in a fenced sh block of the
README's Quick start must exist: a path is an executable file of the repository, `dvp SUB` a
subcommand the built dvp answers `--help` to, any other name a shell builtin or a program on
PATH.

    scripts/check-docs.py [--root DIR] [--dvp PATH]

Prints one line per fault (FILE:LINE: what) and exits 1 when there is any, else 0.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:\s+(.*?))?(?:\s+#+)?\s*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_TARGET = re.compile(r"\]\(\s*<?([^()\s<>]*(?:\([^()\s]*\)[^()\s<>]*)*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
HTML_TARGET = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*\"([^\"]*)\"", re.I)
HTML_ID = re.compile(r"<[a-z]+\b[^>]*?\b(?:id|name)\s*=\s*\"([^\"]*)\"", re.I)
SCHEME = re.compile(r"^[a-z][a-z0-9+.-]*:", re.I)
SHELL_WORDS = {"cd", "export", "set", "source", ".", "echo", "true", "false", "exit", "test",
               "[", "read", "wait", "kill", "umask", "ulimit", "sudo", "env", "time", "exec"}


def markdown_lines(text):
    """(line number, line, inside a fenced block, the open fence's info word) for each line."""
    fence = None
    info = ""
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence, info = m.group(1), m.group(2).lower()
            yield number, line, True, info
            continue
        if fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) \
                    and not m.group(2):
                fence = None
            yield number, line, True, info
            continue
        yield number, line, False, ""


def heading_text(raw):
    """A heading as GitHub renders its text: code, emphasis and links reduced to their words."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), raw)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    return text.strip()


def slug(text):
    """GitHub's anchor of a heading: lower case, punctuation dropped, spaces to hyphens."""
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in "-_ ")
    return text.replace(" ", "-")


def headings(text):
    """(line number, level, text) of every heading outside fenced blocks."""
    found = []
    previous = None
    for number, line, fenced, _ in markdown_lines(text):
        if fenced:
            previous = None
            continue
        m = ATX.match(line)
        if m:
            found.append((number, len(m.group(1)), heading_text(m.group(2) or "")))
            previous = None
            continue
        s = SETEXT.match(line)
        if s and previous and previous[1].strip() and not previous[1].lstrip().startswith(
                ("|", "-", "*", ">")):
            found.append((previous[0], 1 if s.group(1)[0] == "=" else 2,
                          heading_text(previous[1])))
            previous = None
            continue
        previous = (number, line)
    return found


def anchors(text):
    """Every anchor a link may name in the document: its headings' and its explicit ids."""
    names = set()
    seen = {}
    for _, _, title in headings(text):
        base = slug(title)
        n = seen.get(base, 0)
        seen[base] = n + 1
        names.add(base if n == 0 else "%s-%d" % (base, n))
    for number, line, fenced, _ in markdown_lines(text):
        if not fenced:
            names.update(HTML_ID.findall(line))
    return names


def links(text):
    """(line number, target) of every link outside code."""
    for number, line, fenced, _ in markdown_lines(text):
        if fenced:
            continue
        bare = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        for target in INLINE_TARGET.findall(bare):
            yield number, target
        m = REFERENCE.match(bare)
        if m:
            yield number, m.group(1)
        for target in HTML_TARGET.findall(bare):
            yield number, target


class Checker:
    def __init__(self, root, dvp):
        self.root = os.path.abspath(root)
        self.dvp = dvp
        self.faults = []
        self.checked = {"links": 0, "commands": 0}
        self.tracked = self.tracked_files()
        self.texts = {}

    def tracked_files(self):
        """The files git tracks (staged ones included), or None outside a git checkout."""
        try:
            out = subprocess.run(["git", "-C", self.root, "ls-files", "-z"], check=True,
                                 capture_output=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            return None
        return {name for name in out.decode("utf-8", "replace").split("\0") if name}

    def fault(self, path, number, message):
        self.faults.append("%s:%d: %s" % (os.path.relpath(path, self.root), number, message))

    def text(self, path):
        if path not in self.texts:
            with open(path, encoding="utf-8") as f:
                self.texts[path] = f.read()
        return self.texts[path]

    def in_repository(self, path):
        relative = os.path.relpath(path, self.root).replace(os.sep, "/")
        if relative.startswith("../"):
            return False
        if self.tracked is None:
            return os.path.exists(path)
        if relative == ".":
            return True
        return relative in self.tracked or any(
            name.startswith(relative.rstrip("/") + "/") for name in self.tracked)

    def check_link(self, source, number, target):
        if not target or SCHEME.match(target) or target.startswith("//"):
            return
        self.checked["links"] += 1
        path_part, _, anchor = target.partition("#")
        path_part = urllib.parse.unquote(path_part)
        if path_part:
            base = self.root if path_part.startswith("/") else os.path.dirname(source)
            path = os.path.normpath(os.path.join(base, path_part.lstrip("/")))
            if not self.in_repository(path):
                self.fault(source, number, "link to %s: no such file in the repository" % target)
                return
        else:
            path = source
        if not anchor or not path.endswith(".md") or not os.path.isfile(path):
            return
        if urllib.parse.unquote(anchor).lower() not in {a.lower() for a in anchors(
                self.text(path))}:
            self.fault(source, number, "link to %s: %s has no heading or id with the anchor "
                       "#%s" % (target, os.path.relpath(path, self.root), anchor))

    def check_document(self, path):
        for number, target in links(self.text(path)):
            self.check_link(path, number, target)

    def quick_start_commands(self, readme):
        """(line number, command words) of each command in the Quick start's sh blocks."""
        text = self.text(readme)
        found = headings(text)
        start = end = None
        for i, (number, level, title) in enumerate(found):
            if title.lower() == "quick start":
                start = number
                end = next((n for n, l, _ in found[i + 1:] if l <= level), None)
                break
        if start is None:
            self.fault(readme, 1, "no Quick start heading")
            return
        pending, first = "", None
        for number, line, fenced, info in markdown_lines(text):
            if number <= start or (end is not None and number >= end):
                continue
            if not fenced or info not in ("sh", "bash", "shell") or FENCE.match(line):
                continue
            line = re.sub(r"^\s*\$\s+", "", line) if not pending else line
            if line.rstrip().endswith("\\"):
                pending += line.rstrip()[:-1] + " "
                first = first or number
                continue
            logical, pending = pending + line, ""
            at, first = first or number, None
            try:
                words = shlex.split(logical, comments=True)
            except ValueError as e:
                self.fault(readme, at, "cannot read the command %r: %s" % (logical.strip(), e))
                continue
            command = []
            for word in words + [";"]:
                if word in ("&&", "||", ";", "|", "&"):
                    if command:
                        yield at, command
                    command = []
                else:
                    command.append(word)

    def check_command(self, readme, number, words):
        while words and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]) or words[0] in (
                "sudo", "env", "time", "exec")):
            words = words[1:]
        if not words:
            return
        self.checked["commands"] += 1
        name = words[0]
        if os.path.basename(name) == "dvp":
            self.check_dvp(readme, number, words)
        elif "/" in name:
            path = os.path.normpath(os.path.join(self.root, name))
            if not self.in_repository(path) or not os.path.isfile(path):
                self.fault(readme, number, "Quick start runs %s: no such file in the "
                           "repository" % name)
            elif not os.access(path, os.X_OK):
                self.fault(readme, number, "Quick start runs %s: not executable" % name)
        elif name not in SHELL_WORDS and shutil.which(name) is None:
            self.fault(readme, number, "Quick start runs %s: neither in the repository nor a "
                       "program on PATH" % name)

    def check_dvp(self, readme, number, words):
        if len(words) < 2 or words[1].startswith("-"):
            return
        if not self.dvp:
            return
        try:
            run = subprocess.run([self.dvp, words[1], "--help"], capture_output=True,
                                 timeout=30)
        except (OSError, subprocess.SubprocessError) as e:
            self.fault(readme, number, "Quick start runs dvp %s: %s" % (words[1], e))
            return
        if run.returncode != 0:
            self.fault(readme, number, "Quick start runs dvp %s: dvp has no such subcommand "
                       "(dvp %s --help exits %d)" % (words[1], words[1], run.returncode))

    def run(self):
        readme = os.path.join(self.root, "README.md")
        documents = [readme]
        docs = os.path.join(self.root, "docs")
        if os.path.isdir(docs):
            for directory, _, files in sorted(os.walk(docs)):
                documents += [os.path.join(directory, f) for f in sorted(files)
                              if f.endswith(".md")]
        for path in documents:
            self.check_document(path)
        for number, words in self.quick_start_commands(readme):
            self.check_command(readme, number, words)
        for fault in self.faults:
            print(fault)
        print("check-docs: %d documents, %d relative links, %d Quick start commands: %s"
              % (len(documents), self.checked["links"], self.checked["commands"],
                 "%d faults" % len(self.faults) if self.faults else "all sound"))
        return 1 if self.faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="the repository (default: the one holding this script)")
    parser.add_argument("--dvp", help="the built dvp, to check the subcommands the Quick start "
                        "runs (default: not checked)")
    args = parser.parse_args()
    return Checker(args.root, args.dvp).run()


if __name__ == "__main__":
    sys.exit(main())
