#!/usr/bin/env python3
"""End-to-end tests of friend requests that wait for their acceptance, with the real binary and a
real relay process on loopback: a requester's contact stays "waiting for acceptance" until the
creator's acceptance is on the relay and verifies; messages written meanwhile stay on the
requester's side (the relay sees no deposit for them) and go out on the first poll after it.

QUORLAN_BIN names the executable."""

import os
import re
import tempfile
import unittest

from test_offline import MARKER_LINE, MARKER_TOKEN, Process, free_port, run
from test_relay import exchange, frame, request

WAITING = "(waiting for acceptance)"


class OnboardingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dirs = {}
        for who in ("relay", "alice", "bob", "carol"):
            self.dirs[who] = os.path.join(self.tmp.name, who)
            os.mkdir(self.dirs[who])
        port = free_port()
        self.relay_addr = f"127.0.0.1:{port}"
        self.relay = Process(self.dirs["relay"], "relay", self.relay_addr)
        self.relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))

    def tearDown(self):
        self.relay.stop()
        self.tmp.cleanup()

    def cli(self, who, *args, ok=True):
        code, out, err = run(self.dirs[who], *args)
        if ok:
            self.assertEqual(code, 0, f"{who} {args}: {out}{err}")
        return out

    def relay_log(self):
        """The relay's request lines so far, read up to a marker request made now."""
        markers = lambda out: sum(1 for l in out if l.startswith(MARKER_LINE))
        seen = markers(self.relay.lines())
        self.assertEqual(exchange(self.relay_addr, [frame(15, request(3, MARKER_TOKEN))]), [(12, bytes(4))])
        self.relay.wait_for(lambda out: markers(out) > seen)
        return [l for l in self.relay.lines() if l.startswith("[relay] ") and not l.startswith(MARKER_LINE)]

    def deposits(self):
        return [l for l in self.relay_log() if l.startswith("[relay] deposit under")]

    def contact_line(self, who, name):
        lines = [l for l in self.cli(who, "contacts").splitlines() if l.startswith(f"  {name}  ->")]
        self.assertEqual(len(lines), 1, lines)
        return lines[0]

    def invite(self):
        return re.search(r"^[0-9a-f]{2688}$", self.cli("alice", "invite-create"), re.M).group(0)

    def test_a_message_written_before_the_acceptance_waits_for_it_then_arrives(self):
        invite = self.invite()
        self.cli("bob", "invite-request", self.relay_addr, invite, "alice")
        self.assertTrue(self.contact_line("bob", "alice").endswith(WAITING))
        before = len(self.deposits())
        out = self.cli("bob", "offline-send", self.relay_addr, "alice", "written before you accepted")
        self.assertIn("kept for 'alice' until they accept your friend request", out)
        self.assertEqual(len(self.deposits()), before, "a held message is not deposited")
        # A poll before the acceptance finds none and keeps waiting.
        self.assertNotIn("accepted your friend request", self.cli("bob", "offline-poll", self.relay_addr))
        self.assertTrue(self.contact_line("bob", "alice").endswith(WAITING))

        accepted = self.cli("alice", "invite-accept", self.relay_addr)
        bob_name = re.search(r"✓ accepted '([^']+)'", accepted).group(1)
        self.cli("alice", "offline-poll", self.relay_addr)  # publishes prekeys for bob
        polled = self.cli("bob", "offline-poll", self.relay_addr)
        self.assertIn("✓ 'alice' accepted your friend request.", polled)
        self.assertNotIn(WAITING, self.contact_line("bob", "alice"))
        self.assertIn(f"[{bob_name}] written before you accepted", self.cli("alice", "offline-poll", self.relay_addr))
        # Sent once: the next poll neither sends it again nor looks for the acceptance.
        self.assertNotIn("accepted your friend request", self.cli("bob", "offline-poll", self.relay_addr))
        self.assertIn("no new messages.", self.cli("alice", "offline-poll", self.relay_addr))
        # Later messages go straight out.
        out = self.cli("bob", "offline-send", self.relay_addr, "alice", "and now directly")
        self.assertIn("message(s) deposited for 'alice'", out)

    def test_an_already_used_invite_leaves_the_contact_waiting_and_its_messages_here(self):
        invite = self.invite()
        self.cli("bob", "invite-request", self.relay_addr, invite, "alice")
        self.cli("alice", "invite-accept", self.relay_addr)  # bob takes the invite
        self.cli("carol", "invite-request", self.relay_addr, invite, "alice")
        self.assertIn("no pending", self.cli("alice", "invite-accept", self.relay_addr))
        self.cli("alice", "offline-poll", self.relay_addr)
        self.cli("carol", "offline-poll", self.relay_addr)
        self.assertTrue(self.contact_line("carol", "alice").endswith(WAITING))

        before = len(self.deposits())
        for text in ("hello?", "anyone?"):
            out = self.cli("carol", "offline-send", self.relay_addr, "alice", text, "--force-no-pcs")
            self.assertIn("kept for 'alice'", out)
            self.assertNotIn("deposited", out)
        self.cli("carol", "offline-poll", self.relay_addr)
        after = self.deposits()[before:]
        # The poll publishes carol's prekeys for alice; no envelope goes to alice's mailbox.
        self.assertEqual([l for l in after if not self.is_prekey_deposit(l)], [], after)
        self.assertTrue(self.contact_line("carol", "alice").endswith(WAITING))

    @staticmethod
    def is_prekey_deposit(line):
        return line.endswith("(1332 opaque bytes)")  # a sealed prekey bundle


if __name__ == "__main__":
    unittest.main()
