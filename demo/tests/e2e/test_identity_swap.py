#!/usr/bin/env python3
"""An identity swapped in the middle of a first contact: a relaying proxy between connect and
listen forwards the key exchange untouched and replaces only the initiator's identity and
signature with a key of its own (anyone can sign the transcript). Both sides then share one session
secret and show the same safety emoji, but the identity codes they print differ, so comparing
them catches the swap. The proxy signs with the openssl command-line tool (Ed25519).

QUORLAN_BIN names the executable."""
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import frames

BIN = os.environ.get("QUORLAN_BIN", "quorlan-demo")
WAIT = 60
AUTH_LABEL = b"quorlan/handshake-auth/v1"
SAFETY = "safety check (compare with your peer out-of-band): "
CODE = "identity code (compare it too — it must match on both sides): "
FP = r"[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}"


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}
    return e


class Lines:
    """Collects a process's standard output lines as they arrive."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def starting(self, prefix):
        deadline = time.time() + WAIT
        with self.cond:
            while True:
                for l in self.lines:
                    if l.startswith(prefix):
                        return l[len(prefix):]
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"no line starting {prefix!r}: {self.lines}")
                self.cond.wait(left)


def read_frame(sock):
    f = frames.read_frame(sock)
    if f is None:
        raise EOFError
    return f


class Intruder:
    """Accepts the initiator, connects to the responder, swaps the identity in the third message,
    then relays bytes both ways."""

    def __init__(self, workdir, target):
        self.workdir = workdir
        self.target = target
        key = os.path.join(workdir, "intruder.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.key, self.public = key, der[-32:]
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"
        self.error = None
        threading.Thread(target=self._run, daemon=True).start()

    def sign(self, message):
        path = os.path.join(self.workdir, "statement.bin")
        with open(path, "wb") as f:
            f.write(message)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", self.key, "-rawin", "-in", path],
                              check=True, capture_output=True).stdout

    def _run(self):
        try:
            initiator, _ = self.server.accept()
            host, port = self.target.rsplit(":", 1)
            responder = socket.create_connection((host, int(port)))
            head, hello = read_frame(responder)
            initiator.sendall(head + hello)
            head, reply = read_frame(initiator)
            x, ek = hello[:32], hello[32:]
            e, ct = reply[:32], reply[32:1120]
            statement = AUTH_LABEL + b"\x00" + x + e + ek + ct
            responder.sendall(head + e + ct + self.public + self.sign(statement))
            for a, b in ((initiator, responder), (responder, initiator)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()
        except Exception as exc:  # reported by the test
            self.error = exc

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class IdentitySwapTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.a = os.path.join(self.tmp.name, "a")
        self.b = os.path.join(self.tmp.name, "b")
        for d in (self.a, self.b):
            os.mkdir(d)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(WAIT)
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        self.tmp.cleanup()

    def start(self, workdir, *args):
        p = subprocess.Popen([BIN, *args], cwd=workdir, env=env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return Lines(p)

    def fingerprint(self, workdir):
        out = subprocess.run([BIN, "whoami"], cwd=workdir, env=env(), capture_output=True, timeout=WAIT)
        return re.search(FP, out.stdout.decode()).group(0)

    def test_swapped_identity_shows_equal_safety_emoji_but_different_identity_codes(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            addr = f"127.0.0.1:{s.getsockname()[1]}"
        listener = self.start(self.b, "listen", addr)
        listener.starting("listening on ")
        intruder = Intruder(self.tmp.name, addr)
        self.addCleanup(intruder.server.close)
        connector = self.start(self.a, "connect", intruder.address)

        fp_a, fp_b = self.fingerprint(self.a), self.fingerprint(self.b)
        self.assertEqual(connector.starting("verified peer identity: "), fp_b)
        swapped = listener.starting("verified peer identity: ")
        self.assertIsNone(intruder.error)
        self.assertNotEqual(swapped, fp_a, "the responder sees the intruder's key")
        intruder_hex = intruder.public[:8].hex()
        self.assertEqual(swapped, " ".join(intruder_hex[i:i + 4] for i in range(0, 16, 4)))

        # The session emoji agree: the session secret is shared end to end.
        self.assertEqual(connector.starting(SAFETY), listener.starting(SAFETY))
        # The identity codes do not: each is made from the keys its side holds.
        code_a, code_b = connector.starting(CODE), listener.starting(CODE)
        self.assertNotEqual(code_a, code_b)
        for code in (code_a, code_b):
            self.assertEqual(len(code.split("  ")), 4)


if __name__ == "__main__":
    unittest.main()
