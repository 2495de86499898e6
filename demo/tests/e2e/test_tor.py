#!/usr/bin/env python3
"""tor-listen / tor-connect and dial over onion addresses, end to end through a private Tor
network on loopback (see tornet.py): the real binary starts its own tor with its data folder in
the profile, publishes its onion service through the control port and reaches the other side
through the SOCKS port. One network serves the whole file."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tornet  # noqa: E402

SKIP = tornet.in_loopback_namespace()

from test_direct import FP, READY, Proc, free_port, run  # noqa: E402
from test_gui import Gui  # noqa: E402

TOR_WAIT = 240  # first start: the network and the program's tor bootstrap one after the other
BANNER = "post-quantum session established ✓ (X25519 + ML-KEM-768 — over Tor (anonymous onion service))"
ONION = r"[a-z2-7]{56}\.onion"


@unittest.skipIf(SKIP, SKIP)
class TorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.net = tornet.Network(os.path.join(cls.tmp.name, "net"))
        cls.torrc = os.path.join(cls.tmp.name, "client.torrc")
        with open(cls.torrc, "w") as f:
            f.write(cls.net.client_config())
        cls.a, cls.b, cls.relay_dir = (os.path.join(cls.tmp.name, d) for d in ("a", "b", "relay"))
        for d in (cls.a, cls.b, cls.relay_dir):
            os.makedirs(d)
        cls.env = {"QUORLAN_TOR_TORRC": cls.torrc, "QUORLAN_RELAY_POW": "8"}

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop() if isinstance(p, Gui) else p.kill()

    def start(self, cwd, *args, env=None):
        p = Proc(cwd, *args, env={**self.env, **(env or {})})
        self.procs.append(p)
        return p

    def listen(self):
        lst = self.start(self.a, "tor-listen")
        line = lst.expect(r"listening on " + ONION + re.escape(" (Tor onion service — anonymous); always-on, "
                                                                 "waiting for peers..."), timeout=TOR_WAIT)
        return lst, line.split(" ")[2]

    def connect(self, onion, message, env=None):
        return run(self.b, "tor-connect", onion, message, env={**self.env, **(env or {})}, timeout=TOR_WAIT)

    def test_chat_restart_and_strict_mode(self):
        lst, onion = self.listen()
        fp_a = lst.out[0][len("your identity: "):]
        self.assertRegex(fp_a, FP)
        # the own tor's data folder is private
        self.assertEqual(os.stat(os.path.join(self.a, "quorlan-default-tor")).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(os.path.join(self.a, "quorlan-default-onion-key.bin")))

        # strict mode refuses direct TCP and lets Tor through
        strict = {"QUORLAN_STRICT": "1"}
        refused = run(self.b, "connect", f"127.0.0.1:{free_port()}", "x", env=strict)
        self.assertEqual(refused.returncode, 3)
        r = self.connect(onion, "hello over tor", env=strict)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        out = r.stdout.decode().splitlines()
        self.assertIn(f"connected to {onion} over Tor", out)
        self.assertIn(BANNER, out)
        self.assertIn(f"verified peer identity: {fp_a}", out)
        self.assertIn("you> hello over tor", out)
        self.assertEqual(out[-1], READY)
        lst.expect("peer connected over Tor")
        lst.expect(re.escape(BANNER))
        lst.expect("peer> hello over tor")
        lst.expect(re.escape("--- waiting for the next peer (Ctrl-C to stop) ---"))

        # After a restart the listener is at the same onion address, and a known contact there.
        lst.kill()
        lst2, again = self.listen()
        self.assertEqual(again, onion)
        r = self.connect(onion, "after restart")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn(f"✓ known contact '{onion}' — identity matches the pin (not yet verified)", r.stdout.decode())
        lst2.expect("peer> after restart")
        lst2.expect(re.escape("--- waiting for the next peer (Ctrl-C to stop) ---"))

        # dial finds the onion address in the directory and goes over Tor, strict mode or not.
        relay_addr = f"127.0.0.1:{free_port()}"
        relay = self.start(self.relay_dir, "relay", relay_addr)
        relay.expect(r"  stores opaque blobs.*")
        pub = run(self.a, "dir-publish", relay_addr, onion, env=self.env)
        self.assertEqual(pub.returncode, 0, pub.stderr.decode())
        self.assertIn("✓ published your address to 1 contact(s)", pub.stdout.decode())
        dial = Proc(self.b, "dial", relay_addr, onion, stdin=subprocess.DEVNULL, env={**self.env, **strict})
        self.procs.append(dial)
        self.assertEqual(dial.finish(TOR_WAIT), 0, dial.err)
        self.assertIn(f"dialing '{onion}' by identity over Tor → {onion}", dial.out)
        self.assertIn(BANNER, dial.out)
        lst2.expect(r"\[peer disconnected\]")

    def next_status(self, ws, pattern):
        """Skips the bridge's status lines up to the one matching `pattern` (Tor's start-up steps
        among them); fails on a chat frame, a line that reports a failure, a stall or the end of
        the bridge, with what the bridge and the profiles' tors said."""
        seen = []
        while True:
            try:
                frame = ws.text()
            except TimeoutError:
                self.fail(f"nothing after {seen!r} while waiting for {pattern!r}{self.tor_logs()}")
            self.assertIsNotNone(frame, f"bridge ended before {pattern!r}; got {seen!r}")
            seen.append(frame)
            kind, _, body = frame.partition("\n")
            if kind == "sys" and re.fullmatch(pattern, body):
                return body
            self.assertEqual(kind, "sys", seen)
            self.assertNotRegex(body, r"\bfailed\b", f"{seen!r}{self.tor_logs()}")

    def tor_logs(self):
        """The last lines of every tor log of the test's profiles and of the network."""
        out = []
        for root, _, files in os.walk(self.tmp.name):
            if "notice.log" in files:
                with open(os.path.join(root, "notice.log"), errors="replace") as f:
                    tail = f.read().splitlines()[-8:]
                out.append(f"\n--- {os.path.relpath(root, self.tmp.name)}:\n" + "\n".join(tail))
        consensus = os.path.join(self.tmp.name, "net", "auth0", "cached-consensus")
        if os.path.exists(consensus):
            with open(consensus, errors="replace") as f:
                lines = [l for l in f.read().splitlines() if l.startswith(("valid-after", "r ", "s "))]
            out.append("\n--- the network's consensus:\n" + "\n".join(lines))
        return "".join(out)

    def test_gui_pages_chat_over_onion_addresses_from_the_directory(self):
        relay_addr = f"127.0.0.1:{free_port()}"
        relay = self.start(self.relay_dir, "relay", relay_addr)
        relay.expect(r"  stores opaque blobs.*")
        dirs = [tempfile.mkdtemp(dir=self.tmp.name) for _ in range(2)]
        env = {**self.env, "QUORLAN_RELAY": relay_addr}
        ga, gb = (Gui(d, env) for d in dirs)
        self.procs += [ga, gb]
        self.assertEqual(ga.json("GET", "/api/config")[1], {"relay": relay_addr, "tor": True})
        ws_timeout = TOR_WAIT

        def listen():
            wb = gb.ws()
            wb.s.settimeout(ws_timeout)
            wb.send("tor-listen")
            line = self.next_status(wb, r"listening on " + ONION + " over Tor — share this address; waiting for a peer…")
            return wb, line.split(" ")[2]

        # A page reaches another page's onion address; the lines go both ways.
        wb, onion = listen()
        wa = ga.ws()
        wa.s.settimeout(ws_timeout)
        wa.send("tor-connect " + onion)
        self.next_status(wa, r"✓ connected; verified peer " + FP)
        self.next_status(wb, r"✓ peer over Tor connected; verified " + FP)
        wa.send("hello over tor")
        self.assertEqual(self.next_frame(wb), "peer\nhello over tor")
        wb.send("and back")
        self.assertEqual(self.next_frame(wa), "peer\nand back")
        wa.close()
        wb.close()

        # B hands its onion address to A through the directory; A's page dials B by name over Tor.
        b_cwd = dirs[1]
        pub = run(b_cwd, "dir-publish", relay_addr, onion, env=self.env)
        self.assertEqual(pub.returncode, 0, pub.stderr.decode())
        wb, again = listen()
        self.assertEqual(again, onion)
        wa = ga.ws()
        wa.s.settimeout(ws_timeout)
        wa.send("dial " + onion)
        self.next_status(wa, re.escape(f"resolved '{onion}' → tor-connect {onion}"))
        self.next_status(wa, r"✓ connected; verified peer " + FP)
        self.next_status(wb, r"✓ peer over Tor connected; verified " + FP)
        wa.send("found you")
        self.assertEqual(self.next_frame(wb), "peer\nfound you")
        wa.close()
        wb.close()

        # B's page turns "Available for live chat" on: with Tor the app publishes the same onion
        # address (never a network address), and A's page reaches B's app by dialling it. The
        # page chat that held the address may not have let it go yet; the app waits for that.
        status, on = gb.json("POST", "/api/settings/live", "1")
        self.assertEqual(status, 200, on)
        deadline = time.time() + TOR_WAIT
        while True:
            settings = gb.json("GET", "/api/settings")[1]
            if settings["live_published"] == 1 or settings["live_problem"]:
                break
            self.assertLess(time.time(), deadline, f"never published: {settings}")
            time.sleep(0.2)
        self.assertEqual((settings["live_address"], settings["live_problem"]), (onion, ""), settings)
        wa = ga.ws()
        wa.s.settimeout(ws_timeout)
        wa.send("dial " + onion)
        self.next_status(wa, re.escape(f"resolved '{onion}' → tor-connect {onion}"))
        self.next_status(wa, r"✓ connected; verified peer " + FP)
        wa.send("to your app")
        self.next_status(wa, r"identity code: .*")
        self.assertEqual(wa.text(), "sent\n")
        deadline = time.time() + TOR_WAIT
        polled = []
        while not polled:
            polled = gb.json("POST", "/api/offline/poll")[1]["messages"]
            self.assertLess(time.time(), deadline, "the line to the closed chat never came")
        self.assertEqual([m["text"] for m in polled], ["to your app"])

    def next_frame(self, ws):
        """The next frame that is not a status line."""
        while True:
            frame = ws.text()
            self.assertIsNotNone(frame)
            if not frame.startswith("sys\n") and frame not in ("sent\n", "unsent\n"):
                return frame

    def test_bad_onion_address_fails_before_tor_starts(self):
        with tempfile.TemporaryDirectory() as fresh:
            for address in ("example.com:80", "abc.onion", "127.0.0.1:9050"):
                r = run(fresh, "tor-connect", address, "x", env=self.env)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"error: not an onion address: {address}", r.stderr.decode())
            self.assertFalse(os.path.exists(os.path.join(fresh, "quorlan-default-tor")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
