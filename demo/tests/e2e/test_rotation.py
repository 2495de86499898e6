#!/usr/bin/env python3
"""End-to-end tests of identity rotation with the real binary: profiles meet over direct
connections on loopback, the rotating profile announces its new key through a real relay process
and its contacts re-pin it.

QUORLAN_BIN names the executable."""

import os
import re
import shutil
import socket
import stat
import tempfile
import threading
import unittest

import frames
from test_offline import TIMEOUT, Process, free_port, run


class OneRequestProxy:
    """Stands in front of the relay for exactly one request: forwards it and its reply, then stops
    listening, so that the next request finds nothing at the address (connection refused)."""

    def __init__(self, relay_addr):
        host, port = relay_addr.rsplit(":", 1)
        self.relay = (host, int(port))
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"
        self.forwarded = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.server.accept()
        self.server.close()
        with conn, socket.create_connection(self.relay, timeout=TIMEOUT) as upstream:
            head, payload = frames.read_frame(conn)
            upstream.sendall(head + payload)
            head, payload = frames.read_frame(upstream)
            # Set before the reply goes back: the client may finish before this thread runs again.
            self.forwarded.set()
            conn.sendall(head + payload)


class RotationTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []
        self.relay_dir = self.workdir("relay")
        self.relay_addr = f"127.0.0.1:{free_port()}"
        self.relay = self.start(self.relay_dir, "relay", self.relay_addr)
        self.relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.tmp.cleanup()

    def workdir(self, name):
        path = os.path.join(self.tmp.name, name)
        os.mkdir(path)
        return path

    def start(self, workdir, *args):
        p = Process(workdir, *args)
        self.procs.append(p)
        return p

    def stop(self, proc):
        proc.stop()
        self.procs.remove(proc)

    def listen(self, workdir, addr):
        listener = self.start(workdir, "listen", addr)
        listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
        return listener

    def meet(self, listener_dir, addr, *connecting_dirs):
        """Each connecting profile meets the listening one once; returns the listener's output."""
        listener = self.listen(listener_dir, addr)
        for i, d in enumerate(connecting_dirs, 1):
            self.assertEqual(run(d, "connect", addr)[0], 0)
            listener.wait_for(lambda out: out.count("--- waiting for the next peer (Ctrl-C to stop) ---") >= i)
        lines = listener.lines()
        self.stop(listener)
        return lines

    def fingerprint(self, workdir):
        return re.search(r"your identity:   (.*)\n", run(workdir, "whoami")[1]).group(1)

    def pinned(self, workdir, name):
        return re.search(rf"  {re.escape(name)}  ->  (.*)  \[(.*)\]\n", run(workdir, "contacts")[1]).groups()

    def rotated(self, fp, count):
        return (0, f"✓ identity rotated to {fp}; {count} contact(s) notified.\n"
                   f"  next: run 'dir-publish {self.relay_addr} <onion> [ip]' so contacts resolve your new key.\n", "")

    def applied(self, name, fp):
        return (0, f"🔄 '{name}' rotated their identity → re-pinned to {fp}\n"
                   "--- applied 1 identity rotation(s); re-verify out-of-band if unsure ---\n", "")

    def test_rotate_and_check_keep_the_verified_pin(self):
        a, b = self.workdir("a"), self.workdir("b")
        addr = f"127.0.0.1:{free_port()}"
        self.meet(a, addr, b)  # B names A by the address it connected to
        self.assertEqual(run(b, "verify", addr)[0], 0)
        old_fp = self.fingerprint(a)

        self.assertEqual(run(b, "rotate-check", self.relay_addr), (0, "no contact identity rotations pending.\n", ""))
        code, out, err = run(a, "rotate", self.relay_addr)
        new_fp = self.fingerprint(a)
        self.assertNotEqual(new_fp, old_fp)
        self.assertEqual((code, out, err), self.rotated(new_fp, 1))
        self.assertFalse(os.path.exists(os.path.join(a, "quorlan-default-identity-next.bin")))

        self.assertEqual(run(b, "rotate-check", self.relay_addr), self.applied(addr, new_fp))
        self.assertEqual(self.pinned(b, addr), (new_fp, "✓ verified"))
        self.assertEqual(run(b, "rotate-check", self.relay_addr), (0, "no contact identity rotations pending.\n", ""))

        # A live connection afterwards meets the re-pinned key: no key-change warning on either side.
        listener = self.listen(a, addr)
        code, out, err = run(b, "connect", addr)
        self.assertEqual(code, 0, err)
        self.assertIn(f"✅ known contact '{addr}' — identity matches your VERIFIED pin\n", out)
        self.assertNotIn("WARNING", out)
        listener.wait_for(lambda out: "--- waiting for the next peer (Ctrl-C to stop) ---" in out)
        self.assertTrue(any(l.startswith("✓ known contact '") for l in listener.lines()), listener.lines())
        self.assertFalse(any("WARNING" in l for l in listener.lines()))

    def test_an_old_key_announcing_two_successors_is_not_followed(self):
        # B and C know A. Someone keeps a copy of A's profile; after A's own rotation the copy
        # announces a successor of its own from the same old key.
        a, b, c = self.workdir("a"), self.workdir("b"), self.workdir("c")
        addr = f"127.0.0.1:{free_port()}"
        lines = self.meet(a, addr, b, c)
        b_at_a = next(re.match(r"📌 new contact '(.*)' pinned", l).group(1)
                      for l in lines if l.startswith("📌 new contact"))
        for d in (b, c):
            self.assertEqual(run(d, "verify", addr)[0], 0)
        old_fp = self.fingerprint(a)
        thief = os.path.join(self.tmp.name, "thief")
        shutil.copytree(a, thief)
        self.assertEqual(run(a, "rotate", self.relay_addr)[0], 0)
        new_fp = self.fingerprint(a)
        # C checks in between: the honest rotation applies, and the later announcement, made
        # from a key C no longer pins, is never seen.
        self.assertEqual(run(c, "rotate-check", self.relay_addr), self.applied(addr, new_fp))
        self.assertEqual(run(thief, "rotate", self.relay_addr)[0], 0)
        thief_fp = self.fingerprint(thief)
        self.assertNotIn(thief_fp, (old_fp, new_fp))
        self.assertEqual(run(c, "rotate-check", self.relay_addr), (0, "no contact identity rotations pending.\n", ""))
        self.assertEqual(self.pinned(c, addr), (new_fp, "✓ verified"))

        # B checks after both: neither is applied, the pin stays and is no longer verified, every
        # time until the user settles it.
        fork = (0, f"⚠️  WARNING: the old identity key of '{addr}' announced two different new keys — it may have been stolen!\n"
                   f"     kept the pinned key {old_fp}, no longer verified; nothing was re-pinned.\n"
                   f"     Verify '{addr}' in person before trusting them again.\n", "")
        self.assertEqual(run(b, "rotate-check", self.relay_addr), fork)
        self.assertEqual(self.pinned(b, addr), (old_fp, "pinned (unverified)"))
        self.assertEqual(run(b, "rotate-check", self.relay_addr), fork)

        # A message the thief seals under its new key is not taken as A's.
        self.assertEqual(run(thief, "offline-send", self.relay_addr, b_at_a, "it is me", "--force-no-pcs")[0], 0)
        self.assertEqual(run(b, "offline-poll", self.relay_addr), (0, "no new messages.\n", ""))
        self.assertNotIn("it is me", run(b, "history", addr)[1])

    def test_profile_without_rooted_contacts_rotates(self):
        lonely = self.workdir("lonely")
        old_fp = self.fingerprint(lonely)
        code, out, err = run(lonely, "rotate", self.relay_addr)
        new_fp = self.fingerprint(lonely)
        self.assertNotEqual(new_fp, old_fp)
        self.assertEqual((code, out, err), self.rotated(new_fp, 0))

    def test_rotation_cut_short_announces_the_same_key_again(self):
        a, b, c = self.workdir("a"), self.workdir("b"), self.workdir("c")
        listener_lines = self.meet(a, f"127.0.0.1:{free_port()}", b, c)
        names = sorted(re.match(r"📌 new contact '(.*)' pinned", l).group(1)
                       for l in listener_lines if l.startswith("📌 new contact"))
        by_name = {self.fingerprint(b): b, self.fingerprint(c): c}
        first, second = (by_name[n] for n in names)  # the order in which A notifies them
        old_fp = self.fingerprint(a)
        a_name = {}
        for d in (b, c):
            [line] = [l for l in run(d, "contacts")[1].splitlines() if l.startswith("  ")]
            a_name[d] = line.split("  ->  ")[0].strip()

        # The relay takes the first announcement, then is gone for the second.
        proxy = OneRequestProxy(self.relay_addr)
        code, out, err = run(a, "rotate", proxy.address)
        self.assertTrue(proxy.forwarded.is_set())
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("error: "), err)
        self.assertEqual(self.fingerprint(a), old_fp, "the identity is kept until every contact was told")
        saved = os.path.join(a, "quorlan-default-identity-next.bin")
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o600)

        # The first contact already re-pins to the announced key.
        code, out, _ = run(first, "rotate-check", self.relay_addr)
        announced_fp = re.search(r"re-pinned to (.*)\n", out).group(1)
        self.assertEqual(run(second, "rotate-check", self.relay_addr),
                         (0, "no contact identity rotations pending.\n", ""))

        # Run again: the same key goes to both contacts and is then taken on.
        self.assertEqual(run(a, "rotate", self.relay_addr), self.rotated(announced_fp, 2))
        self.assertEqual(self.fingerprint(a), announced_fp)
        self.assertFalse(os.path.exists(saved))
        self.assertEqual(run(first, "rotate-check", self.relay_addr),
                         (0, "no contact identity rotations pending.\n", ""))
        self.assertEqual(run(second, "rotate-check", self.relay_addr), self.applied(a_name[second], announced_fp))
        for d in (first, second):
            self.assertEqual(self.pinned(d, a_name[d])[0], announced_fp)

    def test_offline_messages_go_on_across_a_rotation(self):
        a, b = self.workdir("a"), self.workdir("b")
        addr = f"127.0.0.1:{free_port()}"
        listener_lines = self.meet(a, addr, b)
        b_at_a = next(re.match(r"📌 new contact '(.*)' pinned", l).group(1)
                      for l in listener_lines if l.startswith("📌 new contact"))

        def poll(d):
            return run(d, "offline-poll", self.relay_addr)

        def send(d, name, text):
            return run(d, "offline-send", self.relay_addr, name, text)

        # B writes with one of A's prekeys; A rotates before reading it and B re-pins.
        self.assertEqual(poll(a)[0], 0)
        self.assertEqual(poll(b)[0], 0)
        self.assertEqual(send(b, addr, "before")[0], 0)
        self.assertEqual(run(a, "rotate", self.relay_addr)[0], 0)
        self.assertEqual(run(b, "rotate-check", self.relay_addr)[0], 0)

        # B's direction goes on: A opens what was sealed to its old prekey, and B's next message,
        # protected by a prekey of A's new key, opens too.
        self.assertEqual(poll(a), (0, f"[{b_at_a}] before\n✓ 1 new message(s).\n", ""))
        self.assertEqual(send(b, addr, "after")[0], 0)
        self.assertEqual(poll(a), (0, f"[{b_at_a}] after\n✓ 1 new message(s).\n", ""))
        # A's direction starts afresh under the new key, and B reads it.
        code, out, err = send(a, b_at_a, "from new key")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(poll(b), (0, f"[{addr}] from new key\n✓ 1 new message(s).\n", ""))
        channel = re.compile(r"quorlan-default-offline-[0-9a-f]{16}-[0-9a-f]{16}\.bin")
        for d in (a, b):
            self.assertEqual(len([f for f in os.listdir(d) if channel.fullmatch(f)]), 1, os.listdir(d))


if __name__ == "__main__":
    unittest.main()
