#!/usr/bin/env python3
"""End-to-end tests of invites with the real binary and a real relay process on loopback (low
proof-of-work difficulty): a creator hands out an invite text, requesters use it, the creator
accepts, and the two ends then share a root that carries offline messages without ever having
been connected directly.

QUORLAN_BIN names the executable."""

import os
import re
import socket
import tempfile
import threading
import unittest

from test_offline import Process, run

CREATE_HEAD = "Share this single-use invite with ONE person (out-of-band — QR/link):\n\n"
CREATE_TAIL = "\nThen run:  quorlan-demo invite-accept <relay>   (after they send a request)\n"
NO_PENDING = "no pending invites for this profile (run 'invite-create' first).\n"
NO_REQUESTS = "no pending friend requests found.\n"
SAFETY_LINE = "safety number (compare out-of-band to be sure it's really them): "


def new_contact_lines(name):
    return (f"📌 new contact '{name}' pinned (trust-on-first-use, NOT yet verified)\n"
            f"    compare the safety emoji out-of-band, then run: quorlan-demo verify \"{name}\"\n")


class CuttingProxy:
    """A loopback TCP proxy to the relay that forwards every connection except the ones whose
    numbers (counted from 1) are in `cut`: those are closed at once, as by a relay that went away."""

    def __init__(self, target, cut):
        self.target = target
        self.cut = set(cut)
        self.count = 0
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.addr = f"127.0.0.1:{self.server.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            self.count += 1
            if self.count in self.cut:
                client.close()
                continue
            host, port = self.target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.server.close()


class InviteTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dirs = {}
        for name in ("a", "b", "c", "d", "relay"):
            self.dirs[name] = os.path.join(self.tmp.name, name)
            os.mkdir(self.dirs[name])
        self.procs = []
        # Held (bound, not listening) until the relay starts: "relay down" is a refused connection.
        self.reserved = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.reserved.bind(("127.0.0.1", 0))
        self.relay_addr = f"127.0.0.1:{self.reserved.getsockname()[1]}"

    def tearDown(self):
        self.reserved.close()
        for p in self.procs:
            p.stop()
        self.tmp.cleanup()

    def start_relay(self):
        self.reserved.close()
        relay = Process(self.dirs["relay"], "relay", self.relay_addr)
        self.procs.append(relay)
        relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))

    def run_in(self, who, *args):
        return run(self.dirs[who], *args)

    def fingerprint(self, who):
        _, out, _ = self.run_in(who, "whoami")
        return re.search(r"^your identity:   (.*)$", out, re.M).group(1)

    def create_invite(self):
        code, out, err = self.run_in("a", "invite-create")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith(CREATE_HEAD) and out.endswith(CREATE_TAIL), out)
        text = out[len(CREATE_HEAD):-len(CREATE_TAIL)]
        self.assertRegex(text, r"^[0-9a-f]{2688}\n$")
        return text.rstrip("\n")

    def request(self, who, text, name):
        return self.run_in(who, "invite-request", self.relay_addr, text, name)

    def accept(self):
        return self.run_in("a", "invite-accept", self.relay_addr)

    def test_invite_exchange_single_use_then_offline_messages(self):
        self.start_relay()
        self.assertEqual(self.accept(), (0, NO_PENDING, ""))
        text = self.create_invite()
        a_fp, b_fp = self.fingerprint("a"), self.fingerprint("b")

        # Surrounding white space is ignored.
        code, out, err = self.request("b", f"  {text}\n", "alice")
        self.assertEqual((code, err), (0, ""))
        m = re.fullmatch(re.escape(new_contact_lines("alice") + f"📌 added contact 'alice' ({a_fp})\n" + SAFETY_LINE)
                         + r"(.+)\n✓ friend request sent — they'll add you when they next run 'invite-accept'\.\n",
                         out)
        self.assertIsNotNone(m, out)
        safety = m.group(1)

        # A second holder of the same text (upper-case hex decodes the same) also sends a request.
        code, out, err = self.request("c", text.upper(), "alice")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("✓ friend request sent", out)

        # The first request in relay order takes the invite; the other one is not accepted.
        self.assertEqual(self.accept(), (0, new_contact_lines(b_fp) +
                                         f"✓ accepted '{b_fp}' — safety number: {safety}\n"
                                         "--- 1 new contact(s) added ---\n", ""))
        _, contacts, _ = self.run_in("a", "contacts")
        self.assertIn(f"  {b_fp}  ->  {b_fp}  [pinned (unverified)]\n", contacts)
        self.assertNotIn(self.fingerprint("c"), contacts)

        # The invite was retired: its requests are never looked at again.
        self.assertEqual(self.accept(), (0, NO_PENDING, ""))
        code, _, _ = self.request("c", text, "alice")
        self.assertEqual(code, 0)
        self.create_invite()
        self.assertEqual(self.accept(), (0, NO_REQUESTS, ""))
        _, contacts, _ = self.run_in("a", "contacts")
        self.assertNotIn(self.fingerprint("c"), contacts)

        # Both ends hold the same root: offline messages go both ways with no live connection.
        poll = lambda who: self.run_in(who, "offline-poll", self.relay_addr)
        self.assertEqual(poll("a"), (0, "no new messages.\n", ""))
        # B's poll finds A's acceptance: B no longer waits, and its messages go out at once.
        self.assertEqual(poll("b"), (0, "✓ 'alice' accepted your friend request.\nno new messages.\n", ""))
        self.assertEqual(self.run_in("b", "offline-send", self.relay_addr, "alice", "hi from b"),
                         (0, "✓ 1 message(s) deposited for 'alice' (delivered when they next poll).\n", ""))
        self.assertEqual(poll("a"), (0, f"[{b_fp}] hi from b\n✓ 1 new message(s).\n", ""))
        self.assertEqual(poll("b"), (0, "no new messages.\n", ""))
        self.assertEqual(self.run_in("a", "offline-send", self.relay_addr, b_fp, "hi from a"),
                         (0, f"✓ 1 message(s) deposited for '{b_fp}' (delivered when they next poll).\n", ""))
        self.assertEqual(poll("b"), (0, "[alice] hi from a\n✓ 1 new message(s).\n", ""))

    def test_bad_invite_texts_and_relay_down(self):
        text = self.create_invite()
        forged = bytearray(bytes.fromhex(text))
        forged[1250] ^= 0x01  # inside the creator's signature
        cases = [
            ("zz" + text[2:], "invite is not valid hex"),
            (text[:1000] + " " + text[1000:], "invite is not valid hex"),
            (text[:-1], "invite is not valid hex"),
            (text + "00", "malformed invite"),
            ("abcd", "malformed invite"),
            (forged.hex(), "invalid invite (bad prekey signature — wrong/forged invite)"),
        ]
        for bad, message in cases:
            with self.subTest(message=message, length=len(bad)):
                self.assertEqual(self.request("b", bad, "alice"), (1, "", f"error: {message}\n"))
        _, contacts, _ = self.run_in("b", "contacts")
        self.assertEqual(contacts, "(no pinned contacts for profile 'default')\n")

        # With the relay down the request fails after the creator was pinned, and the pin stays.
        code, out, err = self.request("b", text, "alice")
        self.assertEqual((code, out), (1, new_contact_lines("alice")))
        self.assertTrue(err.startswith("error: ") and err.count("\n") == 1, err)
        _, contacts, _ = self.run_in("b", "contacts")
        # No acceptance can come for a request that never reached the relay: the contact waits.
        self.assertIn(f"  alice  ->  {self.fingerprint('a')}  [pinned (unverified)]  (waiting for acceptance)\n",
                      contacts)
        code, out, err = self.accept()
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("error: "), err)


    def test_failed_acceptance_deposit_keeps_the_invite_pending(self):
        self.start_relay()
        text = self.create_invite()
        code, out, _ = self.request("b", text, "alice")
        self.assertEqual(code, 0)
        safety = re.search("^" + re.escape(SAFETY_LINE) + "(.+)$", out, re.M).group(1)
        b_fp = self.fingerprint("b")

        # The peek goes through, the deposit of the acceptance finds the relay gone.
        proxy = CuttingProxy(self.relay_addr, cut=[2])
        self.addCleanup(proxy.close)
        code, out, err = self.run_in("a", "invite-accept", proxy.addr)
        self.assertEqual((code, out), (1, new_contact_lines(b_fp)))
        self.assertTrue(err.startswith("error: ") and err.count("\n") == 1, err)
        self.assertEqual(proxy.count, 2)

        # Still pending: the next run accepts the same request, and only then retires the invite.
        self.assertEqual(self.accept(), (0, f"✓ known contact '{b_fp}' — identity matches the pin (not yet verified)\n"
                                         f"    to verify: compare the safety emoji, then run: quorlan-demo verify \"{b_fp}\"\n"
                                         f"✓ accepted '{b_fp}' — safety number: {safety}\n"
                                         "--- 1 new contact(s) added ---\n", ""))
        self.assertEqual(self.accept(), (0, NO_PENDING, ""))


if __name__ == "__main__":
    unittest.main()
