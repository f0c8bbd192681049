#!/usr/bin/env python3
"""The prompt's line editing on a pseudo-terminal.

Each session runs brelk with its standard input and output on a fresh
pseudo-terminal (TERM=xterm), types the keys of one line once the prompt is
shown (so that they reach the editor, not the terminal's own line
discipline), and checks the result lines the shell prints, what it draws,
the history file and the terminal's settings after it ends.

    tests/tty/line_editing.py BRELK
"""

import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

BRELK = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/brelk")
PROMPT = b"brelk> "
CONTINUATION = b"  ...> "
WAIT_SECONDS = 10

ESC = b"\x1b"
LEFT, RIGHT, UP, DOWN = ESC + b"[D", ESC + b"[C", ESC + b"[A", ESC + b"[B"
CTRL = {c: bytes([ord(c) - 64]) for c in "ABCDEFHKLNPUW"}


def control(c):
    return CTRL[c]


class Failure(Exception):
    pass


class Session:
    """One run of brelk on a pseudo-terminal."""

    def __init__(self, env=None, columns=80, cwd=None):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        environment = {"TERM": "xterm", "LC_ALL": "C"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["brelk"], executable=BRELK, stdin=slave, stdout=slave,
                                     stderr=self.stderr, env=environment, cwd=cwd,
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        self.out = b""
        self.closed = False
        self.wait_until(lambda: self.out.endswith(PROMPT), "the first prompt")

    def read_some(self, seconds):
        if self.closed:
            return False
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.out += data
        return True

    def wait_until(self, done, what):
        end = time.monotonic() + WAIT_SECONDS
        while not done():
            if self.closed or time.monotonic() > end:
                raise Failure("no %s; the terminal shows %r" % (what, self.out[-300:]))
            self.read_some(0.05)

    def type_line(self, keys):
        """Types the keys of one line and waits for the next prompt."""
        start = len(self.out)
        os.write(self.master, keys)
        self.wait_until(lambda: b"\r\n" in self.out[start:] and
                        (self.out.endswith(PROMPT) or self.out.endswith(CONTINUATION)),
                        "prompt after %r" % keys)
        return self.out[start:]

    def settings(self):
        return termios.tcgetattr(self.master)

    def end(self, keys=None, sig=None):
        """Ends the session with keys or a signal; returns how it ended."""
        if keys is not None:
            os.write(self.master, keys)
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("brelk did not end; the terminal shows %r" % self.out[-300:])
        while self.read_some(0.2):
            pass
        self.stderr.seek(0)
        self.errors = self.stderr.read()
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)

    def results(self, text=None):
        return [m.decode("latin-1") for m in
                re.findall(rb"\[\d\] [^\r\n]*(?=\r\n)", self.out if text is None else text)]


def cooked(settings):
    return bool(settings[3] & termios.ICANON) and bool(settings[3] & termios.ECHO)


# Editing keys: each row types one line that sets v, and the line must come
# out with v's value as the result.
KEY_CASES = [
    ("left", b"set v ac" + LEFT + b"b", "abc"),
    ("right", b"set v ac" + LEFT + LEFT + RIGHT + b"b", "abc"),
    ("Ctrl-B", b"set v ac" + control("B") + b"b", "abc"),
    ("Ctrl-F", b"set v ac" + control("B") * 2 + control("F") + b"b", "abc"),
    ("ESC [ H", b"et v abc" + ESC + b"[H" + b"s", "abc"),
    ("ESC [ 1 ~", b"et v abc" + ESC + b"[1~" + b"s", "abc"),
    ("ESC O H", b"et v abc" + ESC + b"OH" + b"s", "abc"),
    ("Ctrl-A", b"et v abc" + control("A") + b"s", "abc"),
    ("ESC [ F", b"set v ab" + control("A") + ESC + b"[F" + b"c", "abc"),
    ("ESC [ 4 ~", b"set v ab" + control("A") + ESC + b"[4~" + b"c", "abc"),
    ("ESC O F", b"set v ab" + control("A") + ESC + b"OF" + b"c", "abc"),
    ("Ctrl-E", b"set v ab" + control("A") + control("E") + b"c", "abc"),
    ("Backspace", b"set v abx\x7fc", "abc"),
    ("Ctrl-H", b"set v abx" + control("H") + b"c", "abc"),
    ("Backspace at the start", b"set v abc" + control("A") + b"\x7f", "abc"),
    ("Delete", b"set v axbc" + control("A") + RIGHT * 7 + ESC + b"[3~", "abc"),
    ("Delete at the end", b"set v abc" + ESC + b"[3~", "abc"),
    ("Ctrl-D on a line", b"set v axbc" + control("A") + RIGHT * 7 + control("D"), "abc"),
    ("Ctrl-K", b"set v abc junk" + LEFT * 5 + control("K"), "abc"),
    ("Ctrl-U", b"junk set v abc" + control("A") + RIGHT * 5 + control("U"), "abc"),
    ("Ctrl-W", b"set v abc junk  " + control("W"), "abc"),
    ("Ctrl-W in a word", b"set v abcjunk" + LEFT * 4 + control("W") + b"abc", "abcjunk"),
    ("Ctrl-L", b"set v ab" + control("L") + b"c", "abc"),
    ("unknown escape sequences", b"set v a" + ESC + b"[15~" + ESC + b"[1;5C" + ESC + b"[200~" +
     ESC + b"x" + ESC + b"OP" + b"bc", "abc"),
    ("other control characters", b"set v a\x07\x00b\x12c", "abc"),
    ("tab", b"set\tv\tabc", "abc"),
    ("Enter in the middle", b"set v abc" + LEFT * 2, "abc"),
    ("UTF-8 characters", b"set v \xc3\xa9b" + LEFT * 2 + b"a", "a\xc3\xa9b"),
    ("Backspace over UTF-8", b"set v ab\xc3\xa9\x7fc", "abc"),
]


def check_keys():
    failures = []
    for name, keys, value in KEY_CASES:
        session = Session()
        try:
            shown = session.type_line(keys + b"\r")
            got = session.results(shown)
            if got != ["[0] " + value]:
                failures.append("%s: result lines %r, expected %r" % (name, got, ["[0] " + value]))
            if name == "Ctrl-L" and ESC + b"[H" + ESC + b"[2J" not in shown:
                failures.append("Ctrl-L: the screen was not cleared")
        except Failure as failure:
            failures.append("%s: %s" % (name, failure))
        finally:
            session.close()
    session = Session()
    try:
        shown = session.type_line(b"set a $argv0\r")
        if session.results(shown) != ["[0] brelk"]:
            failures.append("argv0 at the prompt: %r" % session.results(shown))
        status = session.end(control("D"))
        if status != 0:
            failures.append("Ctrl-D on an empty line: status %r" % status)
        if not cooked(session.settings()):
            failures.append("Ctrl-D: the terminal was left in raw mode")
    finally:
        session.close()
    return failures


def history_file(home):
    path = os.path.join(home, ".brelk_history")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read().decode("latin-1").splitlines()


def check_history():
    failures = []
    home = tempfile.mkdtemp()
    try:
        session = Session({"HOME": home})
        try:
            lines = [b"set v 1", b"set v 2", b"set v 2", b"", UP, UP + UP,
                     b"set v typed" + UP + UP + DOWN + DOWN,
                     UP * 10, control("P") + control("P") + control("N")]
            for keys in lines:
                session.type_line(keys + b"\r")
            want = ["[0] 1", "[0] 2", "[0] 2", "[0] 2", "[0] 1", "[0] typed", "[0] 1", "[0] 1"]
            if session.results() != want:
                failures.append("up and down: %r, expected %r" % (session.results(), want))
            session.end(control("D"))
        finally:
            session.close()
        want = ["set v 1", "set v 2", "set v 1", "set v typed", "set v 1"]
        if history_file(home) != want:
            failures.append("history file %r, expected %r" % (history_file(home), want))

        # The next run starts from the file.
        session = Session({"HOME": home})
        try:
            session.type_line(UP + UP + b"\r")
            if session.results() != ["[0] typed"]:
                failures.append("history of the last run: %r" % session.results())
            session.end(control("D"))
        finally:
            session.close()

        # The file keeps the last 1000 lines.
        with open(os.path.join(home, ".brelk_history"), "w") as f:
            f.write("".join("set v %d\n" % n for n in range(1005)))
        session = Session({"HOME": home})
        try:
            session.type_line(UP * 1001 + b"\r")
            session.type_line(b"set v new\r")
            if session.results() != ["[0] 5", "[0] new"]:
                failures.append("the oldest of 1000 lines: %r" % session.results())
            session.end(control("D"))
        finally:
            session.close()
        want = ["set v %d" % n for n in range(7, 1005)] + ["set v 5", "set v new"]
        if history_file(home) != want:
            got = history_file(home) or []
            failures.append("history file beyond 1000 lines: %d lines, last %r" %
                            (len(got), got[-2:]))
    finally:
        shutil.rmtree(home)

    # Without HOME the history lives in the session alone.
    work = tempfile.mkdtemp()
    try:
        session = Session({"HOME": None}, cwd=work)
        try:
            session.type_line(b"set v 1\r")
            session.type_line(UP + b"\r")
            if session.results() != ["[0] 1", "[0] 1"]:
                failures.append("history without HOME: %r" % session.results())
            session.end(control("D"))
        finally:
            session.close()
        if os.listdir(work):
            failures.append("without HOME a file was written: %r" % os.listdir(work))
    finally:
        shutil.rmtree(work)
    return failures


def check_lines():
    failures = []
    session = Session()
    try:
        shown = session.type_line(b"proc f {x} {\r")
        if not shown.endswith(CONTINUATION):
            failures.append("no continuation prompt after an open brace: %r" % shown)
        session.type_line(b"+ $x 2" + LEFT + ESC + b"[3~1" + control("A") + b"  \r")
        shown = session.type_line(b"}\r")
        if not shown.endswith(PROMPT):
            failures.append("no prompt after the closing brace: %r" % shown)
        session.type_line(b"f 41\r")
        session.type_line(b"set v junk" + LEFT + control("C"))
        if not session.out.endswith(b"^C\r\n" + PROMPT):
            failures.append("Ctrl-C: %r" % session.out[-40:])
        session.type_line(b"set v {a\r")
        shown = session.type_line(b"b" + control("C"))
        if not shown.endswith(b"^C\r\n" + PROMPT):
            failures.append("Ctrl-C on a continuation line: %r" % shown)
        session.type_line(b"set v ok\r")
        want = ["[0] 42", "[0] ok"]
        if session.results() != want:
            failures.append("continuation and Ctrl-C: %r, expected %r" % (session.results(), want))
        # Ctrl-D on an empty continuation line ends the session after the
        # text read so far is evaluated.
        session.type_line(b"set v {a\r")
        status = session.end(control("D"))
        if status != 0 or session.results()[-1:] != ["[0] a"]:
            failures.append("Ctrl-D on a continuation line: status %r, %r" %
                            (status, session.results()))
    finally:
        session.close()
    return failures


def last_row(out):
    """The prompt and text of the last redraw of the line."""
    start = out.rindex(b"\r" + PROMPT)
    return out[start + 1:out.index(ESC + b"[0K", start)]


def check_wide_line():
    failures = []
    session = Session(columns=20)
    try:
        keys = b"set v abcdefghijklmnopqrstuvwxyz"
        os.write(session.master, keys)
        session.wait_until(lambda: session.out.endswith(b"C"), "the long line")
        session.wait_until(lambda: b"xyz" + ESC + b"[0K" in session.out, "its end")
        if last_row(session.out) != PROMPT + b"opqrstuvwxyz":
            failures.append("end of a wide line: %r" % last_row(session.out))
        os.write(session.master, control("A"))
        session.wait_until(lambda: last_row(session.out).startswith(PROMPT + b"s"), "its start")
        if last_row(session.out) != PROMPT + b"set v abcdef":
            failures.append("start of a wide line: %r" % last_row(session.out))
        for row in re.split(rb"\r|\n", session.out):
            shown = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", row)
            if len(shown) >= 20:
                failures.append("a row wider than the terminal: %r" % row)
        session.type_line(b"\r")
        if session.results() != ["[0] abcdefghijklmnopqrstuvwxyz"]:
            failures.append("wide line: %r" % session.results())
        session.end(control("D"))
    finally:
        session.close()
    return failures


def check_restored_on_signals():
    failures = []
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        session = Session()
        try:
            os.write(session.master, b"set v a")
            session.wait_until(lambda: b"set v a" + ESC + b"[0K" in session.out, "the typed text")
            if cooked(session.settings()):
                failures.append("%s: the prompt is not in raw mode" % sig.name)
            status = session.end(sig=sig)
            if status != -sig:
                failures.append("%s: ended with %r" % (sig.name, status))
            if not cooked(session.settings()):
                failures.append("%s: the terminal was left in raw mode" % sig.name)
        finally:
            session.close()
    return failures


def check_dumb_terminal():
    failures = []
    session = Session({"TERM": "dumb"})
    try:
        if not cooked(session.settings()):
            failures.append("TERM=dumb: the terminal is in raw mode")
        os.write(session.master, b"set v abc\r")
        session.wait_until(lambda: session.out.endswith(b"[0] abc\r\n" + PROMPT), "the result")
        if ESC in session.out:
            failures.append("TERM=dumb: escape sequences were written: %r" % session.out)
        session.end(control("D"))
    finally:
        session.close()
    return failures


def main():
    failures = []
    for check in (check_keys, check_history, check_lines, check_wide_line,
                  check_restored_on_signals, check_dumb_terminal):
        try:
            found = check()
        except Failure as failure:
            found = [str(failure)]
        for f in found:
            print("FAIL %s: %s" % (check.__name__, f))
        failures += found
    print("%s: %d failed" % (os.path.basename(sys.argv[0]), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
