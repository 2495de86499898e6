#!/usr/bin/env python3
"""listen / connect end to end: the real binary, two profiles in two temporary directories,
real TCP on loopback, real standard input and output."""
import os
import queue
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("QUORLAN_BIN", "quorlan-demo")
WAIT = 60  # seconds allowed for any one expected line


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A running quorlan-demo whose output lines are collected as they arrive."""

    def __init__(self, cwd, *args, stdin=subprocess.PIPE, env=None):
        e = dict(os.environ)
        e.pop("QUORLAN_STRICT", None)
        e.update(env or {})
        self.p = subprocess.Popen([BIN, *args], cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=e)
        self.out, self.err = [], []
        self._q = {"out": queue.Queue(), "err": queue.Queue()}
        self._pumps = [threading.Thread(target=self._pump, args=(name, stream), daemon=True)
                       for name, stream in (("out", self.p.stdout), ("err", self.p.stderr))]
        for t in self._pumps:
            t.start()

    def _pump(self, name, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            (self.out if name == "out" else self.err).append(line)
            self._q[name].put(line)
        self._q[name].put(None)

    def expect(self, pattern, stream="out", timeout=WAIT):
        """Waits for a line matching `pattern` (regular expression, full match)."""
        deadline = time.time() + timeout
        seen = self.out if stream == "out" else self.err
        start = 0
        while True:
            for line in seen[start:]:
                if re.fullmatch(pattern, line):
                    return line
            start = len(seen)
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} on std{stream}; got {seen!r}")
            try:
                if self._q[stream].get(timeout=min(left, 0.2)) is None and self.p.poll() is not None:
                    if not any(re.fullmatch(pattern, l) for l in seen):
                        raise AssertionError(f"exited without {pattern!r}; got {seen!r}")
            except queue.Empty:
                pass

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def finish(self, timeout=WAIT):
        if self.p.stdin:
            self.p.stdin.close()
        rc = self.p.wait(timeout)
        for t in self._pumps:  # every line the process wrote has been collected at end of file
            t.join(timeout)
        return rc

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(WAIT)
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            if f:
                f.close()


def run(cwd, *args, stdin=subprocess.DEVNULL, env=None, timeout=WAIT):
    e = dict(os.environ)
    e.pop("QUORLAN_STRICT", None)
    e.update(env or {})
    return subprocess.run([BIN, *args], cwd=cwd, stdin=stdin, capture_output=True, env=e, timeout=timeout)


FP = r"[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}"
BANNER = "post-quantum session established ✓ (X25519 + ML-KEM-768 — direct (fast, NOT anonymous))"
READY = "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---"


class DirectTest(unittest.TestCase):
    def setUp(self):
        self._tmp = [tempfile.TemporaryDirectory() for _ in range(2)]
        self.a, self.b = (t.name for t in self._tmp)  # a listens, b connects
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
        for t in self._tmp:
            t.cleanup()

    def listener(self, stdin=subprocess.PIPE):
        p = Proc(self.a, "listen", self.addr, stdin=stdin)
        self.procs.append(p)
        p.expect(re.escape(f"listening on {self.addr} (direct TCP — fast, NOT anonymous); always-on, "
                           "waiting for peers..."))
        return p

    def fingerprint(self, cwd):
        out = run(cwd, "whoami").stdout.decode()
        return re.search(FP, out).group(0)

    def test_one_shot_message_pinning_and_history(self):
        lst = self.listener()
        fp_a = lst.expect(r"your identity: " + FP)[len("your identity: "):]
        r = run(self.b, "connect", self.addr, "hello")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode().splitlines()
        fp_b = self.fingerprint(self.b)
        self.assertEqual(out[0], f"your identity: {fp_b}")
        self.assertEqual(out[1], f"connected to {self.addr}")
        self.assertEqual(out[2], BANNER)
        self.assertEqual(out[3], f"verified peer identity: {fp_a}")
        self.assertTrue(out[4].startswith("safety check (compare with your peer out-of-band): "))
        emoji_b = out[4].split(": ", 1)[1]
        self.assertEqual(len(emoji_b.split(" ")), 8)
        self.assertTrue(out[5].startswith("identity code (compare it too — it must match on both sides): "))
        code_b = out[5].split(": ", 1)[1]
        self.assertEqual(len(code_b.split("  ")), 4)
        self.assertEqual(out[6], f"📌 new contact '{self.addr}' pinned (trust-on-first-use, NOT yet verified)")
        self.assertEqual(out[8:], ["you> hello", READY])

        lst.expect(r"peer connected from 127\.0\.0\.1:\d+")
        lst.expect(re.escape(BANNER))
        lst.expect(re.escape(f"verified peer identity: {fp_b}"))
        lst.expect(re.escape(f"safety check (compare with your peer out-of-band): {emoji_b}"))
        lst.expect(re.escape(f"identity code (compare it too — it must match on both sides): {code_b}"))
        lst.expect(re.escape(f"📌 new contact '{fp_b}' pinned (trust-on-first-use, NOT yet verified)"))
        lst.expect("peer> hello")
        lst.expect(r"\[peer disconnected\]")
        lst.expect(re.escape("--- waiting for the next peer (Ctrl-C to stop) ---"))

        # The second connection meets known contacts on both sides and replays the history.
        r2 = run(self.b, "connect", self.addr)
        self.assertEqual(r2.returncode, 0, r2.stderr)
        out2 = r2.stdout.decode()
        self.assertIn(f"✓ known contact '{self.addr}' — identity matches the pin (not yet verified)", out2)
        self.assertIn("--- 1 earlier message(s) with this contact ---\n  [history] you> hello\n"
                      "--- end of history ---\n", out2)
        lst.expect(re.escape(f"✓ known contact '{fp_b}' — identity matches the pin (not yet verified)"))
        lst.expect(re.escape("  [history] peer> hello"))

        hist_b = run(self.b, "history", self.addr).stdout.decode()
        self.assertRegex(hist_b, r"\] you> hello")
        hist_a = run(self.a, "history", fp_b).stdout.decode()
        self.assertRegex(hist_a, r"\] peer> hello")

    def test_peer_controlled_text_is_shown_escaped(self):
        lst = self.listener()
        # Clear the screen, switch to red with a C1 CSI, then fake a line of its own.
        hostile = "\x1b[2J\u009b31mhi\r\n✅ contact 'bank' VERIFIED\x7f"
        shown = "\\x1b[2J\\u009b31mhi\\r\\n✅ contact 'bank' VERIFIED\\x7f"
        r = run(self.b, "connect", self.addr, hostile)
        self.assertEqual(r.returncode, 0, r.stderr)
        lst.expect(re.escape("peer> " + shown))
        lst.expect(re.escape("--- waiting for the next peer (Ctrl-C to stop) ---"))
        # The history replays it escaped as well.
        r = run(self.b, "connect", self.addr)
        self.assertEqual(r.returncode, 0, r.stderr)
        lst.expect(re.escape("  [history] peer> " + shown))
        for line in lst.out:
            self.assertFalse(line.startswith("✅"), line)
            self.assertFalse(any(c in line for c in "\x1b\u009b\x7f"), line)

    def test_listener_with_ended_input_still_receives_one_shot_messages(self):
        lst = self.listener(stdin=subprocess.DEVNULL)
        for text in ("first", "second"):
            r = run(self.b, "connect", self.addr, text)
            self.assertEqual(r.returncode, 0, r.stderr)
            lst.expect(re.escape(f"peer> {text}"))
            lst.expect(re.escape("--- waiting for the next peer (Ctrl-C to stop) ---"))
        fp_b = self.fingerprint(self.b)
        self.assertRegex(run(self.a, "history", fp_b).stdout.decode(), r"\] peer> first\n.*\] peer> second")

    def test_interactive_texts_and_files(self):
        lst = self.listener()
        payload = os.urandom(20000)
        with open(os.path.join(self.b, "data.bin"), "wb") as f:
            f.write(payload)
        con = Proc(self.b, "connect", self.addr)
        self.procs.append(con)
        con.expect(re.escape(READY))
        lst.expect(re.escape(READY))
        con.send("hi listener")
        lst.expect("peer> hi listener")
        lst.send("hi connector")
        con.expect("peer> hi connector")
        lst.send("/help")
        lst.expect(re.escape("  commands:  /file <path>  — send a file     /help — this help"))
        lst.expect(re.escape("  anything else is sent as a text message. Ctrl-C to quit."))
        con.send("/file")  # five characters: a text
        lst.expect("peer> /file")
        con.send("/file    ")
        con.expect(re.escape("[can't read '': No such file or directory]"))

        con.send("/file \u00a0 data.bin\u3000")  # Unicode white space around the path
        con.expect(re.escape("you> [sent file 'data.bin' (20000 bytes)]"))
        lst.expect(re.escape("[receiving file 'data.bin' (20000 bytes) -> recv-data.bin]"))
        lst.expect(re.escape("✓ received file 'data.bin' (20000 bytes) -> recv-data.bin"))
        with open(os.path.join(self.a, "recv-data.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        self.assertEqual(os.stat(os.path.join(self.a, "recv-data.bin")).st_mode & 0o777, 0o600)

        # The same name again is saved beside the first; a link planted under the next name is
        # passed over, not followed.
        with open(os.path.join(self.a, "target"), "wb") as f:
            f.write(b"keep")
        os.symlink("target", os.path.join(self.a, "recv-data-1.bin"))
        with open(os.path.join(self.b, "data.bin"), "wb") as f:
            f.write(b"second")
        con.send("/file data.bin")
        lst.expect(re.escape("✓ received file 'data.bin' (6 bytes) -> recv-data-2.bin"))
        with open(os.path.join(self.a, "recv-data.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        with open(os.path.join(self.a, "target"), "rb") as f:
            self.assertEqual(f.read(), b"keep")

        # Above the limit: refused before anything is created, and the chat goes on.
        with open(os.path.join(self.b, "big.bin"), "wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
        con.send("/file big.bin")
        lst.expect(re.escape("[cannot save incoming file: 'big.bin' (16777217 bytes) is larger than the 16 MiB limit]"))
        con.send("still here")
        lst.expect("peer> still here")
        self.assertFalse(any(n.startswith("recv-big") for n in os.listdir(self.a)))

        lst.send("/file " + os.path.join(self.a, "recv-data.bin"))
        con.expect(re.escape("✓ received file 'recv-data.bin' (20000 bytes) -> recv-recv-data.bin"))

        self.assertEqual(con.finish(), 0)
        lst.expect(r"\[peer disconnected\]")
        lst.expect(re.escape("--- waiting for the next peer (Ctrl-C to stop) ---"))
        self.assertEqual(lst.err, [])

    def test_hostile_peers_do_not_stop_the_listener(self):
        lst = self.listener()
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", "handshake error: unsupported wire version"),
            (b"\x01\x04\x00\x00\x00\x00", "handshake error: expected an authenticated reply"),
            (b"\x01\x05\x00\x00\x00\x03abc", "handshake error: malformed auth reply"),
            (b"\x01\x05\x00\x01\x00\x01", "handshake error: frame exceeds size cap"),
        ]
        for data, line in cases:
            with socket.create_connection(("127.0.0.1", self.port)) as s:
                s.recv(6 + 1216, socket.MSG_WAITALL)  # the Hello
                s.sendall(data)
                lst.expect(re.escape(line), stream="err")
            lst.err.clear()
        r = run(self.b, "connect", self.addr, "still here")
        self.assertEqual(r.returncode, 0, r.stderr)
        lst.expect("peer> still here")

    def test_stdin_kinds(self):
        lst = self.listener()
        # A regular file as standard input: every line is sent, then the chat ends.
        path = os.path.join(self.b, "lines.txt")
        with open(path, "wb") as f:
            f.write(b"first line\r\nsecond line\n\nlast without newline")
        with open(path, "rb") as f:
            r = run(self.b, "connect", self.addr, stdin=f)
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in ("peer> first line", "peer> second line", "peer> last without newline"):
            lst.expect(re.escape(line))
        # A carriage return belongs to the line ending only in front of a line feed.
        with open(path, "wb") as f:
            f.write(b"kept carriage return\r")
        with open(path, "rb") as f:
            r = run(self.b, "connect", self.addr, stdin=f)
        self.assertEqual(r.returncode, 0, r.stderr)
        lst.expect(re.escape("peer> kept carriage return\r"))
        # A terminal: lines as typed, then Ctrl-D ends the input and the chat.
        master, slave = os.openpty()
        try:
            con = Proc(self.b, "connect", self.addr, stdin=slave)
            self.procs.append(con)
            con.expect(re.escape(READY))
            os.write(master, b"from a terminal\n")
            lst.expect("peer> from a terminal")
            os.write(master, b"\x04")
            self.assertEqual(con.finish(), 0)
        finally:
            os.close(master)
            os.close(slave)
        # Invalid UTF-8 on standard input ends the chat with an error.
        with open(path, "wb") as f:
            f.write(b"ok\n\xff\xfe\n")
        with open(path, "rb") as f:
            r = run(self.b, "connect", self.addr, stdin=f)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "error: stream did not contain valid UTF-8\n")

    def test_failures_and_strict_mode(self):
        for cmd in (["connect", self.addr, "x"], ["listen", self.addr]):
            r = run(self.b, *cmd, env={"QUORLAN_STRICT": "1"})
            self.assertEqual(r.returncode, 3)
            self.assertEqual(r.stderr.decode(),
                             f"QUORLAN_STRICT is set: refusing the non-anonymous '{cmd[0]}' transport (fail-closed).\n"
                             "Use the anonymous Tor path instead: tor-listen / tor-connect.\n")
            self.assertEqual(r.stdout, b"")
        self.assertEqual([f for f in os.listdir(self.b) if f.startswith("quorlan-")], [])

        r = run(self.b, "connect", self.addr, "x")  # nothing listens here
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("error: "), r.stderr)
        self.assertIn("refused", r.stderr.decode().lower())

        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = busy.getsockname()[1]
            r = run(self.a, "listen", f"127.0.0.1:{taken}")
            self.assertEqual(r.returncode, 1)
            self.assertIn("error: ", r.stderr.decode())

        # A port the resolver would wrap around to another one, a service name, no port at all.
        for addr in ("127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:http", "127.0.0.1", "127.0.0.1:"):
            for cmd in (["connect", addr, "x"], ["listen", addr]):
                r = run(self.a, *cmd)
                self.assertEqual((r.returncode, r.stderr.decode()), (1, "error: invalid socket address\n"), cmd)


    def test_verify_that_cannot_save_reports_the_error(self):
        # A file-size limit of 0 makes every write of the contact list fail (EFBIG), also for root.
        def no_file_growth():
            import resource
            import signal
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

        self.listener()
        r = run(self.b, "connect", self.addr, "hello")
        self.assertEqual(r.returncode, 0, r.stderr)
        contacts = os.path.join(self.b, "quorlan-default-contacts.bin")
        with open(contacts, "rb") as f:
            before = f.read()
        e = dict(os.environ)
        e.pop("QUORLAN_STRICT", None)
        p = subprocess.run([BIN, "verify", self.addr], cwd=self.b, env=e, capture_output=True, timeout=WAIT,
                           preexec_fn=no_file_growth, restore_signals=False)
        self.assertEqual((p.returncode, p.stdout.decode(), p.stderr.decode()),
                         (1, "", "error: cannot save quorlan-default-contacts.bin: File too large\n"))
        with open(contacts, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual([f for f in os.listdir(self.b) if ".tmp-" in f], [])
        self.assertIn("[pinned (unverified)]", run(self.b, "contacts").stdout.decode())
        r = run(self.b, "verify", self.addr)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, f"✓ contact '{self.addr}' marked as verified.\n"))

if __name__ == "__main__":
    unittest.main()
