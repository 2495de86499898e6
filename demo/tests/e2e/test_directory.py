#!/usr/bin/env python3
"""End-to-end tests of the directory with the real binary: two profiles meet once over a direct
connection on loopback (each then holds the pair's root), the publisher deposits its record on a
real relay process, and the contact looks it up and dials it.

QUORLAN_BIN names the executable."""

import os
import re
import socket
import subprocess
import tempfile
import threading
import unittest

import frames
from test_offline import BIN, TIMEOUT, Process, env_for, free_port, run
from test_relay import exchange, frame, request


def run_env(workdir, env, *args):
    p = subprocess.run([BIN, *args], cwd=workdir, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=TIMEOUT)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def onion_line(name, onion):
    """What dial says of a record's onion address it does not dial (not a valid v3 address here)."""
    if os.environ.get("QUORLAN_TEST_TOR_BUILD") == "1":
        return f"'{name}' publishes an onion address ({onion}) that is not a valid onion address — not dialled there."
    return (f"'{name}' publishes an onion address ({onion}), but this build has no Tor support — rebuild with "
            "-DQUORLAN_WITH_TOR=ON to dial it there.")


class AcceptingRelay:
    """Plays a relay that accepts every deposit and keeps it (token, blob) instead of storing it."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"
        self.deposits = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                while (f := frames.read_frame(conn)) is not None:
                    head, payload = f
                    # Deposit payload: token(32) ts(8) nonce(8) counter(8) tag(32) blob.
                    self.deposits.append((payload[:32], payload[88:]))
                    conn.sendall(frame(14, b""))

    def close(self):
        self.server.close()


class DirectoryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.a, self.b, relay_dir = (os.path.join(self.tmp.name, d) for d in ("a", "b", "relay"))
        for d in (self.a, self.b, relay_dir):
            os.mkdir(d)
        self.procs = []
        self.relay_addr = f"127.0.0.1:{free_port()}"
        relay = self.start(relay_dir, "relay", self.relay_addr)
        relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))
        self.a_at_b, self.b_at_a = self.meet()

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.tmp.cleanup()

    def start(self, workdir, *args):
        p = Process(workdir, *args)
        self.procs.append(p)
        return p

    def stop(self, proc):
        proc.stop()
        self.procs.remove(proc)

    def meet(self):
        """B listens, A connects once. Returns (A's name at B, B's name at A)."""
        addr = f"127.0.0.1:{free_port()}"
        listener = self.start(self.b, "listen", addr)
        listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
        self.assertEqual(run(self.a, "connect", addr)[0], 0)
        listener.wait_for(lambda out: "--- waiting for the next peer (Ctrl-C to stop) ---" in out)
        pinned = next(l for l in listener.lines() if l.startswith("📌 new contact"))
        self.stop(listener)
        return re.match(r"📌 new contact '(.*)' pinned", pinned).group(1), addr

    def fingerprint(self, workdir):
        out = run(workdir, "whoami")[1]
        return re.search(r"your identity:   (.*)\n", out).group(1)

    def publish(self, *addresses, env=None):
        return run_env(self.a, env or env_for(), "dir-publish", self.relay_addr, *addresses)

    def test_publish_lookup_and_dial(self):
        # Nothing published yet.
        self.assertEqual(run(self.b, "dir-lookup", self.relay_addr, self.a_at_b),
                         (0, f"(no current directory record for '{self.a_at_b}' — have they published one?)\n", ""))

        port = free_port()
        direct = f"127.0.0.1:{port}"
        listener = self.start(self.a, "listen", direct)
        listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
        self.assertEqual(self.publish("x.onion", direct),
                         (0, f"  ✓ published to '{self.b_at_a}'\n✓ published your address to 1 contact(s) — they "
                             "can now find you by identity.\n", ""))

        fp_a = self.fingerprint(self.a)
        self.assertEqual(run(self.b, "dir-lookup", self.relay_addr, self.a_at_b),
                         (0, f"📇 '{self.a_at_b}' ({fp_a}) — current address(es):\n   onion:  x.onion\n"
                             f"   direct: {direct}  (calls — reveals IP to you)\n", ""))

        code, out, err = run(self.b, "dial", self.relay_addr, self.a_at_b)
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], onion_line(self.a_at_b, "x.onion"))
        self.assertEqual(lines[1], f"dialing '{self.a_at_b}' by identity over a direct connection → {direct}")
        self.assertEqual(lines[2], f"your identity: {self.fingerprint(self.b)}")
        self.assertEqual(lines[3], f"connected to {direct}")
        # The chat belongs to the dialled contact: no contact is pinned under the address.
        self.assertIn(f"✓ known contact '{self.a_at_b}' — identity matches the pin (not yet verified)", lines)
        listener.wait_for(lambda out: "--- waiting for the next peer (Ctrl-C to stop) ---" in out)
        self.assertEqual(run(self.b, "contacts")[1].count(" -> "), 1)

        # Strict mode refuses the connection after the lookup, as it refuses connect.
        code, out, err = run_env(self.b, env_for(QUORLAN_STRICT="1"), "dial", self.relay_addr, self.a_at_b)
        self.assertEqual(code, 3)
        self.assertIn(f"dialing '{self.a_at_b}' by identity over a direct connection → {direct}\n", out)
        self.assertIn("refusing the non-anonymous 'connect' transport (fail-closed).", err)

    def test_record_copied_into_a_later_hour_is_not_dialled(self):
        # A relay keeps A's record of five hours ago and serves it under this hour's location.
        direct = f"127.0.0.1:{free_port()}"
        listener = self.start(self.a, "listen", direct)
        listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
        fake = AcceptingRelay()
        self.addCleanup(fake.close)
        for hours in (-5, 0):
            clock = env_for(QUORLAN_TEST_CLOCK_OFFSET=str(hours * 3600))
            self.assertEqual(run_env(self.a, clock, "dir-publish", fake.address, "x.onion", direct)[0], 0)
        [(_, old_blob), (now_token, _)] = fake.deposits
        self.assertEqual(exchange(self.relay_addr, [frame(10, request(1, now_token, old_blob))]), [(14, b"")])

        miss = f"(no current directory record for '{self.a_at_b}' — have they published one?)\n"
        code, out, err = run(self.b, "dir-lookup", self.relay_addr, self.a_at_b)
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, "^" + re.escape(miss) +
                         r"   stale record \(issued 5 h [0-9]+ min ago, not issued in the hour it was found under — "
                         r"not used to reach them\):\n"
                         "     onion:  x.onion\n" + re.escape(f"     direct: {direct}  (calls — reveals IP to you)\n") + "$")
        self.assertEqual(run(self.b, "dial", self.relay_addr, self.a_at_b), (0, miss, ""))
        self.assertFalse(any("connected" in l or "📌" in l for l in listener.lines()), listener.lines())

    def test_onion_only_record_and_negative_outcomes(self):
        self.assertEqual(self.publish("only.onion", env=env_for(QUORLAN_RELAY_POW="16")),
                         (0, "computing proof of work (16 bits per contact)…\n"
                             f"  ✓ published to '{self.b_at_a}'\n✓ published your address to 1 contact(s) — they "
                             "can now find you by identity.\n", ""))
        self.assertEqual(run(self.b, "dial", self.relay_addr, self.a_at_b),
                         (0, onion_line(self.a_at_b, "only.onion") + "\n", ""))

        cases = [
            ("dir-lookup", "nobody", "no pinned contact named 'nobody' (run 'contacts' to list them).\n"),
            ("dial", "nobody", "no pinned contact named 'nobody' (run 'contacts' to list them).\n"),
            # A's own record is not found under B's name at A: each direction has its own location.
            ("dir-lookup", self.b_at_a, f"(no current directory record for '{self.b_at_a}' — have they published "
                                         "one?)\n"),
        ]
        for command, name, expected in cases:
            workdir = self.a if name == self.b_at_a else self.b
            self.assertEqual(run(workdir, command, self.relay_addr, name), (0, expected, ""), (command, name))

        lonely = os.path.join(self.tmp.name, "lonely")
        os.mkdir(lonely)
        self.assertEqual(run(lonely, "dir-publish", self.relay_addr, "x.onion"),
                         (0, "no contacts with an established pairwise root yet — connect to someone once, then "
                             "re-run.\n", ""))

    def snapshot(self, workdir):
        """Every file of a profile directory with its content."""
        files = {}
        for root, _, names in os.walk(workdir):
            for n in names:
                with open(os.path.join(root, n), "rb") as f:
                    files[os.path.relpath(os.path.join(root, n), workdir)] = f.read()
        return files

    def test_dial_hangs_up_on_another_identity_at_the_published_address(self):
        # A publishes an address that another profile holds (a stale address, or one taken over).
        impostor_dir = os.path.join(self.tmp.name, "impostor")
        os.mkdir(impostor_dir)
        taken = f"127.0.0.1:{free_port()}"
        impostor = self.start(impostor_dir, "listen", taken)
        impostor.wait_for(lambda out: any(l.startswith("listening on") for l in out))
        self.assertEqual(self.publish("x.onion", taken)[0], 0)
        fp_impostor = self.fingerprint(impostor_dir)

        before = self.snapshot(self.b)
        p = subprocess.run([BIN, "dial", self.relay_addr, self.a_at_b], cwd=self.b, env=env_for(),
                           input=b"meant for A only\n", capture_output=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(),
                         f"error: '{self.a_at_b}' did not answer — the peer presented identity {fp_impostor}, not the "
                         f"key pinned for '{self.a_at_b}'. Hung up before any message; nothing was pinned or recorded. "
                         "Their published address may now belong to someone else: confirm it with them out-of-band.\n")
        out = p.stdout.decode()
        self.assertIn(f"connected to {taken}\n", out)
        for shown in ("you> ", "📌", "known contact", "chat ready"):
            self.assertNotIn(shown, out)
        self.assertEqual(self.snapshot(self.b), before)
        # The impostor saw a handshake and then the connection closing, never a chat record.
        impostor.wait_for(lambda out: "--- waiting for the next peer (Ctrl-C to stop) ---" in out)
        self.assertFalse([l for l in impostor.lines() if l.startswith("peer> ")], impostor.lines())

    def test_live_chats_with_a_known_key_belong_to_its_contact(self):
        # A holds B under the address of their first meeting; every later live chat with B's key,
        # whichever way it is opened, goes to that contact.
        def via_connect():
            addr = f"127.0.0.1:{free_port()}"
            listener = self.start(self.b, "listen", addr)
            listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
            p = subprocess.run([BIN, "connect", addr, "via connect"], cwd=self.a, env=env_for(),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
            listener.wait_for(lambda out: "--- waiting for the next peer (Ctrl-C to stop) ---" in out)
            self.stop(listener)
            return p.returncode, p.stdout.decode().splitlines(), "you> via connect"

        def via_listen():
            addr = f"127.0.0.1:{free_port()}"
            listener = self.start(self.a, "listen", addr)
            listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
            self.assertEqual(run(self.b, "connect", addr, "via listen")[0], 0)
            listener.wait_for(lambda out: "--- waiting for the next peer (Ctrl-C to stop) ---" in out)
            lines = listener.lines()
            self.stop(listener)
            return 0, lines, "peer> via listen"

        def via_dial():
            addr = f"127.0.0.1:{free_port()}"
            listener = self.start(self.b, "listen", addr)
            listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
            self.assertEqual(run(self.b, "dir-publish", self.relay_addr, "x.onion", addr)[0], 0)
            p = subprocess.run([BIN, "dial", self.relay_addr, self.b_at_a], cwd=self.a, env=env_for(),
                               input=b"via dial\n", capture_output=True, timeout=TIMEOUT)
            listener.wait_for(lambda out: "peer> via dial" in out)
            self.stop(listener)
            return p.returncode, p.stdout.decode().splitlines(), "you> via dial"

        for way in (via_connect, via_listen, via_dial):
            code, lines, recorded = way()
            self.assertEqual(code, 0, (way.__name__, lines))
            self.assertIn(f"✓ known contact '{self.b_at_a}' — identity matches the pin (not yet verified)", lines,
                          way.__name__)
            self.assertFalse([l for l in lines if l.startswith("📌")], way.__name__)
            self.assertEqual(run(self.a, "contacts")[1].count(" -> "), 1, way.__name__)
            self.assertIn(f"] {recorded}\n", run(self.a, "history", self.b_at_a)[1], way.__name__)

    def test_relay_errors_end_the_commands(self):
        down = f"127.0.0.1:{free_port()}"
        for args in (("dir-publish", down, "x.onion"), ("dir-lookup", down, self.a_at_b),
                     ("dial", down, self.a_at_b)):
            workdir = self.a if args[0] == "dir-publish" else self.b
            code, out, err = run(workdir, *args)
            self.assertEqual((code, out), (1, ""), args)
            self.assertTrue(err.startswith("error: "), (args, err))
        code, _, err = run(self.a, "dir-publish", self.relay_addr, "x" * 257)
        self.assertEqual((code, err), (1, "error: record exceeds size bounds\n"))


if __name__ == "__main__":
    unittest.main()
