#!/usr/bin/env python3
"""The relay-backed parts of the local web interface end to end: invites and identity rotation
through the HTTP API of two `quorlan-demo gui` servers, and "dial" on the chat WebSocket, with a
real relay process on loopback. Servers, HTTP and WebSocket clients are those of test_gui.

QUORLAN_BIN names the executable."""

import os
import re
import shutil
import subprocess
import time
import unittest

import test_gui
from test_gui import FP, WAIT, GuiTestBase, Process, env_for, free_port

INVITE = r"^[0-9a-f]{2688}$"


class RelayGuiTestBase(GuiTestBase):
    def start_relay(self):
        self.relay_addr = f"127.0.0.1:{free_port()}"
        relay = Process(self.workdir("relay"), ["relay", self.relay_addr])
        self.procs.append(relay)
        relay.wait_for(r"^  stores opaque blobs")

    def cli(self, g, *args):
        """A command of the binary in `g`'s profile directory: (exit status, stdout, stderr)."""
        p = subprocess.run([test_gui.BIN, *args], cwd=g.dir, env=env_for({}), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WAIT)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def befriend(self, a, b, name="alice"):
        """A invites, B requests under `name`, A accepts. Returns (A's fingerprint, B's, the sas)."""
        status, created = a.json("POST", "/api/invite/create")
        self.assertEqual(status, 200, created)
        self.assertRegex(created["invite"], INVITE)
        status, requested = b.json("POST", "/api/invite/request",
                                   f" {self.relay_addr} \n\t{created['invite']}\n {name} \nignored\n")
        self.assertEqual(status, 200, requested)
        status, accepted = a.json("POST", "/api/invite/accept", f"{self.relay_addr}\n")
        self.assertEqual(status, 200, accepted)
        a_fp = a.json("GET", "/api/whoami")[1]["identity"]
        b_fp = b.json("GET", "/api/whoami")[1]["identity"]
        self.assertEqual(requested["peer"], a_fp)
        self.assertEqual(accepted, {"accepted": [{"name": b_fp, "sas": requested["sas"]}]})
        return a_fp, b_fp, requested["sas"]


    def dial_when_bound(self, g, name, addr):
        """A WebSocket of `g` dialling `name`, whose record names `addr`, past its connecting line
        once the listener there has bound (a page's listening line comes before the bind)."""
        deadline = time.time() + WAIT
        while True:
            ws = g.ws()
            ws.send(f"dial {name}")
            self.expect_texts(ws, [f"sys\nresolving '{name}' by identity via the relay…",
                                   f"sys\nresolved '{name}' → connect {addr}", f"sys\nconnecting to {addr} …"])
            line = ws.text()
            if line != "sys\nconnect failed: Connection refused":
                ws.pending = line
                return ws
            ws.close()
            self.assertLess(time.time(), deadline, "the listener never bound")

    def listen_page(self, g, addr):
        ws = g.ws()
        ws.send(f"listen {addr}")
        self.assertEqual(ws.text(), f"sys\nlistening on {addr} — share this address; waiting for a peer…")
        return ws


class InviteAndRotationTest(RelayGuiTestBase):
    def test_invite_then_rotation_through_the_api(self):
        self.start_relay()
        a, b, c = self.gui("a"), self.gui("b"), self.gui("c")
        raw = a.request("POST", "/api/invite/accept", self.relay_addr)[2]
        self.assertEqual(raw, b'{"accepted":[]}')  # nothing pending at all

        a_fp, b_fp, sas = self.befriend(a, b)
        self.assertRegex(a_fp, f"^{FP}$")
        self.assertEqual(a.json("GET", "/api/contacts")[1],
                         {"contacts": [{"name": b_fp, "fp": b_fp, "verified": False, "ready": True,
                                        "waiting": False, "not_accepted": False}]})
        # B waits for the acceptance until a poll of B's has seen it.
        self.assertEqual(b.json("GET", "/api/contacts")[1],
                         {"contacts": [{"name": "alice", "fp": a_fp, "verified": False, "ready": True,
                                        "waiting": True, "not_accepted": False}]})
        # The reply is the route's template byte for byte.
        self.assertEqual(a.request("POST", "/api/invite/accept", self.relay_addr)[2], b'{"accepted":[]}')

        # Single use: the first request is accepted, a later one with the same invite never is.
        invite = a.json("POST", "/api/invite/create")[1]["invite"]
        c_fp = c.json("GET", "/api/whoami")[1]["identity"]
        self.assertEqual(c.json("POST", "/api/invite/request", f"{self.relay_addr}\n{invite}\nalice")[0], 200)
        self.assertEqual([x["name"] for x in a.json("POST", "/api/invite/accept", self.relay_addr)[1]["accepted"]],
                         [c_fp])
        self.assertEqual(b.json("POST", "/api/invite/request", f"{self.relay_addr}\n{invite}\nalice again")[0], 200)
        self.assertEqual(a.json("POST", "/api/invite/accept", self.relay_addr), (200, {"accepted": []}))
        self.assertEqual([x["name"] for x in a.json("GET", "/api/contacts")[1]["contacts"]], sorted([b_fp, c_fp]))

        # Rotation: A takes a new key and tells B; B re-pins once, keeping the name and the root.
        self.assertEqual(b.request("POST", "/api/rotate/check", self.relay_addr)[2], b'{"applied":[]}')
        status, rotated = a.json("POST", "/api/rotate", f"  {self.relay_addr}  ")
        self.assertEqual(status, 200, rotated)
        self.assertRegex(rotated["new"], f"^{FP}$")
        self.assertNotEqual(rotated["new"], a_fp)
        self.assertEqual(rotated["notified"], 2)
        self.assertEqual(a.json("GET", "/api/whoami")[1]["identity"], rotated["new"])
        new = rotated["new"]
        self.assertEqual(b.json("POST", "/api/rotate/check", self.relay_addr),
                         (200, {"applied": [{"name": "alice", "new": new}]}))
        self.assertEqual(b.json("POST", "/api/rotate/check", self.relay_addr), (200, {"applied": []}))
        self.assertEqual(b.json("GET", "/api/contacts")[1]["contacts"],
                         [{"name": "alice", "fp": new, "verified": False, "ready": True,
                           "waiting": False, "not_accepted": False},
                          {"name": "alice again", "fp": a_fp, "verified": False, "ready": True,
                           "waiting": True, "not_accepted": False}])

    def test_a_key_announcing_two_successors_is_refused_through_the_api(self):
        # Someone with a copy of A's profile announces a successor of its own after A's rotation.
        self.start_relay()
        a, b = self.gui("a"), self.gui("b")
        a_fp, _, _ = self.befriend(a, b)
        self.assertEqual(b.json("POST", "/api/verify", "alice")[0], 200)
        thief = self.workdir("thief")
        shutil.copytree(a.dir, thief, dirs_exist_ok=True)
        self.assertEqual(a.json("POST", "/api/rotate", self.relay_addr)[0], 200)
        p = subprocess.run([test_gui.BIN, "rotate", self.relay_addr], cwd=thief, env=env_for({}),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        self.assertEqual(p.returncode, 0, p.stderr)
        warning = (f"⚠️  WARNING: the old identity key of 'alice' announced two different new keys — it may have been "
                   f"stolen! kept the pinned key {a_fp}, no longer verified; nothing was re-pinned. Verify 'alice' in "
                   "person before trusting them again.")
        self.assertEqual(b.json("POST", "/api/rotate/check", self.relay_addr),
                         (200, {"applied": [], "forked": [{"name": "alice", "warning": warning}]}))
        listed = b.json("GET", "/api/contacts")[1]["contacts"]
        self.assertEqual([(c["name"], c["fp"], c["verified"], c["ready"]) for c in listed], [("alice", a_fp, False, True)])

    def test_error_replies(self):
        self.start_relay()
        a = self.gui("a")
        b = self.gui("b")
        down = f"127.0.0.1:{free_port()}"
        invite = a.json("POST", "/api/invite/create")[1]["invite"]
        forged = bytearray(bytes.fromhex(invite))
        forged[1250] ^= 0x01
        cases = [
            ("/api/invite/request", "", "need relay, invite and name"),
            ("/api/invite/request", f"{self.relay_addr}\n{invite}", "need relay, invite and name"),
            ("/api/invite/request", f"{self.relay_addr}\nzz{invite[2:]}\nbob", "invite is not valid hex"),
            ("/api/invite/request", f"{self.relay_addr}\n\nbob", "malformed invite"),
            ("/api/invite/request", f"{self.relay_addr}\n{forged.hex()}\nbob",
             "invalid invite (bad prekey signature — wrong/forged invite)"),
            ("/api/invite/accept", "", "need a relay address"),
            ("/api/invite/accept", " \n\t", "need a relay address"),
            ("/api/rotate", "\n", "need a relay address"),
            ("/api/rotate/check", "  ", "need a relay address"),
        ]
        for path, body, message in cases:
            self.assertEqual(b.json("POST", path, body), (400, {"error": message}), (path, body))
        self.assertEqual(b.json("GET", "/api/contacts")[1], {"contacts": []})

        # The relay is down: the operations' own messages, without their causes.
        relay_down = [("/api/invite/request", f"{down}\n{invite}\nalice"), ("/api/rotate", down),
                      ("/api/rotate/check", down)]
        for path, body in relay_down:
            status, reply = b.json("POST", path, body)
            self.assertEqual(status, 400, (path, reply))
            self.assertEqual(list(reply), ["error"])
            self.assertNotIn("\n", reply["error"])
        # The request failed after pinning the inviter: the pin stays.
        self.assertEqual([x["name"] for x in b.json("GET", "/api/contacts")[1]["contacts"]], ["alice"])
        # Nothing pending asks nothing of the relay; a pending invite does.
        self.assertEqual(b.json("POST", "/api/invite/accept", down), (200, {"accepted": []}))
        status, reply = a.json("POST", "/api/invite/accept", down)
        self.assertEqual((status, list(reply)), (400, ["error"]))

        # An invite whose secret half cannot be kept is refused rather than handed out.
        c = self.gui("c")
        c.json("GET", "/api/whoami")
        os.mkdir(os.path.join(c.dir, "quorlan-default-invites.bin"))
        status, reply = c.json("POST", "/api/invite/create")
        self.assertEqual((status, list(reply)), (400, ["error"]), reply)


class DialTest(RelayGuiTestBase):
    def test_dial_by_identity_then_chat(self):
        self.start_relay()
        a = self.gui("a", env={"QUORLAN_RELAY": self.relay_addr})
        b = self.gui("b", env={"QUORLAN_RELAY": self.relay_addr})
        a_fp, b_fp, _ = self.befriend(a, b)

        def dial(frame, expected):
            ws = b.ws()
            ws.send("hello")  # not a command: ignored
            ws.send(frame)
            self.expect_texts(ws, expected)
            return ws

        resolving = "sys\nresolving 'alice' by identity via the relay…"
        for name, line in [("nobody", "sys\ncould not resolve 'nobody' (unknown contact, no pairwise root, or no record)"),
                           ("alice", "sys\ncould not resolve 'alice' (unknown contact, no pairwise root, or no record)")]:
            ws = dial(f"dial {name}", [f"sys\nresolving '{name}' by identity via the relay…", line])
            self.assertIsNone(ws.text())
            ws.close()

        # A record with an onion address only is of no use to a direct connection (a pair of its own,
        # so that A's record below is the only one under A's locations).
        c = self.gui("c", env={"QUORLAN_RELAY": self.relay_addr})
        d = self.gui("d", env={"QUORLAN_RELAY": self.relay_addr})
        self.befriend(c, d)
        self.assertEqual(self.cli(c, "dir-publish", self.relay_addr, "x.onion")[0], 0)
        ws = d.ws()
        ws.send("dial alice")
        self.expect_texts(ws, [resolving, "sys\nresolved 'alice', but no usable address for this build"])
        self.assertIsNone(ws.text())
        ws.close()

        # A listens through its page; a newer record names that address.
        port = free_port()
        addr = f"127.0.0.1:{port}"
        wa = a.ws()
        wa.send(f"listen {addr}")
        self.assertEqual(wa.text(), f"sys\nlistening on {addr} — share this address; waiting for a peer…")
        self.assertEqual(self.cli(a, "dir-publish", self.relay_addr, "x.onion", addr)[0], 0)
        deadline = time.time() + WAIT
        while True:  # the listening line comes before the bind; each try is one round trip
            wb = dial("  dial   alice  ", [resolving, f"sys\nresolved 'alice' → connect {addr}",
                                            f"sys\nconnecting to {addr} …"])
            line = wb.text()
            if line != "sys\nconnect failed: Connection refused":
                break
            wb.close()
            self.assertLess(time.time(), deadline, "the listener never bound")
        self.assertEqual(line, f"sys\n✓ connected; verified peer {a_fp}")
        self.assertRegex(wa.text(), f"^sys\n✓ peer 127\\.0\\.0\\.1:\\d+ connected; verified {b_fp}$")
        self.assertEqual(wb.text()[:len("sys\nsafety emoji: ")], "sys\nsafety emoji: ")
        wb.text()  # identity code
        wa.text()
        wa.text()
        wb.send("hi over dial\nsecond line")
        self.assertEqual(wa.text(), "peer\nhi over dial\nsecond line")
        self.assertEqual(wb.text(), "sent\n")
        wa.send("hi back")
        self.assertEqual(wb.text(), "peer\nhi back")
        self.assertEqual(wa.text(), "sent\n")
        # The chat belongs to the dialled contact: nothing is pinned under the address.
        names = [x["name"] for x in b.json("GET", "/api/contacts")[1]["contacts"]]
        self.assertEqual(names, ["alice"])
        wb.close()
        self.assertEqual(wa.text(), "sys\n[peer disconnected]")
        wa.close()
        hist = b.json("POST", "/api/history", "alice")[1]["messages"]
        self.assertEqual([(m["sent"], m["text"]) for m in hist], [(True, "hi over dial\nsecond line"),
                                                                 (False, "hi back")])

    def test_dial_hangs_up_on_another_identity_at_the_published_address(self):
        self.start_relay()
        a = self.gui("a", env={"QUORLAN_RELAY": self.relay_addr})
        b = self.gui("b", env={"QUORLAN_RELAY": self.relay_addr})
        self.befriend(a, b)
        # Alice's record names an address that another profile listens on.
        taken = f"127.0.0.1:{free_port()}"
        impostor = Process(self.workdir("impostor"), ["listen", taken])
        self.procs.append(impostor)
        impostor.wait_for(r"^listening on ")
        impostor_fp = self.cli_fingerprint(self.workdir("impostor"))
        self.assertEqual(self.cli(a, "dir-publish", self.relay_addr, "x.onion", taken)[0], 0)

        # Bob's delivery loop keeps its files meanwhile; the dial touches nothing.
        before = test_gui.snapshot(b.dir, skip=test_gui.BACKGROUND)
        ws = self.dial_when_bound(b, "alice", taken)
        self.assertEqual(ws.pending, f"sys\n⚠️ 'alice' not reachable — the peer presented identity {impostor_fp}, "
                                     "not the key pinned for 'alice'. Hung up before any message; nothing was "
                                     "pinned or recorded. Their published address may now belong to someone else: "
                                     "confirm it with them out-of-band.")
        self.assertIsNone(ws.text())
        ws.close()
        self.assertEqual(test_gui.snapshot(b.dir, skip=test_gui.BACKGROUND), before)
        impostor.wait_for(r"^--- waiting for the next peer")
        self.assertFalse([l for l in impostor.lines if l.startswith("peer> ")], impostor.lines)

    def cli_fingerprint(self, workdir):
        p = subprocess.run([test_gui.BIN, "whoami"], cwd=workdir, env=env_for({}), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WAIT)
        return re.search(FP, p.stdout.decode()).group(0)

    def test_live_chats_with_a_known_key_belong_to_its_contact(self):
        # B holds A as "alice"; a live chat with A's key by connect, listen or dial is alice's.
        self.start_relay()
        a = self.gui("a", env={"QUORLAN_RELAY": self.relay_addr})
        b = self.gui("b", env={"QUORLAN_RELAY": self.relay_addr})
        a_fp, _, _ = self.befriend(a, b)

        def via_connect(addr):
            wa = self.listen_page(a, addr)
            return self.dial_listener(b, addr), wa

        def via_listen(addr):
            wb = self.listen_page(b, addr)
            return wb, self.dial_listener(a, addr)

        def via_dial(addr):
            wa = self.listen_page(a, addr)
            self.assertEqual(self.cli(a, "dir-publish", self.relay_addr, "x.onion", addr)[0], 0)
            return self.dial_when_bound(b, "alice", addr), wa

        said = []
        for way in (via_connect, via_listen, via_dial):
            wb, wa = way(f"127.0.0.1:{free_port()}")
            for ws in (wb, wa):  # the success line (pending, or the next one) and the two verification lines
                if getattr(ws, "pending", None) is None:
                    ws.text()
                ws.text()
                ws.text()
            wb.send(f"{way.__name__} from b")
            self.assertEqual(wa.text(), f"peer\n{way.__name__} from b")
            self.assertEqual(wb.text(), "sent\n")
            wa.send(f"{way.__name__} from a")
            self.assertEqual(wb.text(), f"peer\n{way.__name__} from a")
            self.assertEqual(wa.text(), "sent\n")
            wb.close()
            self.assertEqual(wa.text(), "sys\n[peer disconnected]")
            wa.close()
            said += [(True, f"{way.__name__} from b"), (False, f"{way.__name__} from a")]
            listed = b.json("GET", "/api/contacts")[1]["contacts"]
            self.assertEqual([(c["name"], c["fp"], c["verified"], c["ready"]) for c in listed],
                             [("alice", a_fp, False, True)], way.__name__)
            hist = b.json("POST", "/api/history", "alice")[1]["messages"]
            self.assertEqual([(m["sent"], m["text"]) for m in hist], said, way.__name__)

    def test_dial_without_a_relay_or_with_the_relay_down(self):
        no_relay = ["sys\nset QUORLAN_RELAY to a relay address to dial by identity"]
        for env in [{}, {"QUORLAN_RELAY": ""}]:
            ws = self.gui(f"g{len(self.procs)}", env=env).ws()
            ws.send("dial bob")
            self.expect_texts(ws, no_relay)
            self.assertIsNone(ws.text())
            ws.close()
        # A contact with a root, so that the lookup reaches the relay, which is down.
        self.start_relay()
        g = self.gui("down", env={"QUORLAN_RELAY": f"127.0.0.1:{free_port()}"})
        self.befriend(self.gui("peer"), g, name="bob")
        ws = g.ws()
        ws.send("dial bob")
        self.expect_texts(ws, ["sys\nresolving 'bob' by identity via the relay…",
                               re.compile(r"^sys\nresolve failed: \S[^\n]*$")])
        self.assertIsNone(ws.text())
        ws.close()

class LiveSwitchTest(RelayGuiTestBase):
    def settings_when(self, g, ready):
        deadline = time.time() + WAIT
        while True:
            settings = g.json("GET", "/api/settings")[1]
            if ready(settings):
                return settings
            self.assertLess(time.time(), deadline, f"settings never got there: {settings}")
            time.sleep(0.1)

    def test_the_switch_answers_contacts_only_into_their_thread_and_keeps_its_port(self):
        self.start_relay()
        a = self.gui("a", env={"QUORLAN_RELAY": self.relay_addr})
        b = self.gui("b", env={"QUORLAN_RELAY": self.relay_addr})
        a_fp, b_fp, _ = self.befriend(a, b)
        self.assertEqual(a.json("GET", "/api/settings")[1]["live"], False)
        status, on = a.json("POST", "/api/settings/live", "1")
        self.assertEqual(status, 200, on)
        self.assertTrue(on["live"], on)
        addr = on["live_address"]
        self.assertRegex(addr, r"^127\.0\.0\.1:\d+$")
        self.settings_when(a, lambda s: s["live_published"] == 1)

        # A stranger who finds the port is hung up on after the handshake: no contact, no chat.
        names = [x["name"] for x in a.json("GET", "/api/contacts")[1]["contacts"]]
        stranger = self.workdir("stranger")
        subprocess.run([test_gui.BIN, "connect", addr, "let me in"], cwd=stranger, env=env_for({}),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        self.assertEqual([x["name"] for x in a.json("GET", "/api/contacts")[1]["contacts"]], names)

        # B dials alice by identity: A's app answers while no page of A shows the chat.
        wb = b.ws()
        wb.send("dial alice")
        self.expect_texts(wb, ["sys\nresolving 'alice' by identity via the relay…",
                               f"sys\nresolved 'alice' → connect {addr}", f"sys\nconnecting to {addr} …",
                               f"sys\n✓ connected; verified peer {a_fp}"])
        wb.text()  # safety emoji
        wb.text()  # identity code
        wb.send("while your chat is closed")
        self.assertEqual(wb.text(), "sent\n")
        # Not shown anywhere yet: the poll hands it over once, under B's contact in A's profile.
        deadline = time.time() + WAIT
        polled = []
        while not polled:
            polled = a.json("POST", "/api/offline/poll")[1]["messages"]
            self.assertLess(time.time(), deadline, "the unseen line never came")
        self.assertEqual(polled, [{"contact": b_fp, "id": "live-1", "text": "while your chat is closed"}])
        self.assertEqual(a.json("POST", "/api/offline/poll")[1]["messages"], [])

        # A's page opens the chat: it takes the running one over.
        wa = a.ws()
        wa.send(f"dial {b_fp}")
        self.assertRegex(wa.text(), f"^sys\n✓ peer 127\\.0\\.0\\.1:\\d+ connected; verified {b_fp}$")
        self.assertTrue(wa.text().startswith("sys\nsafety emoji: "))
        self.assertTrue(wa.text().startswith("sys\nidentity code: "))
        wb.send("now you see me")
        self.assertEqual(wa.text(), "peer\nnow you see me")
        self.assertEqual(wb.text(), "sent\n")
        wa.send("I do")
        self.assertEqual(wa.text(), "sent\n")
        self.assertEqual(wb.text(), "peer\nI do")
        hist = a.json("POST", "/api/history", b_fp)[1]["messages"]
        self.assertEqual([(m["sent"], m["text"]) for m in hist],
                         [(False, "while your chat is closed"), (False, "now you see me"), (True, "I do")])
        wb.close()
        self.assertEqual(wa.text(), "sys\n[peer disconnected]")
        wa.close()

        # Off: nothing listens; on again: the same port.
        off = a.json("POST", "/api/settings/live", "0")[1]
        self.assertEqual((off["live"], off["live_address"]), (False, ""))
        code, _, err = self.cli(b, "connect", addr)
        self.assertNotEqual(code, 0)
        self.assertEqual(a.json("POST", "/api/settings/live", "1")[1]["live_address"], addr)
        self.assertEqual(a.json("POST", "/api/settings/live", "maybe"), (400, {"error": "need 1 or 0"}))

    def test_a_switch_waiting_for_a_relay_starts_when_one_is_saved(self):
        self.start_relay()
        a = self.gui("a")
        waiting = a.json("POST", "/api/settings/live", "1")[1]
        self.assertEqual((waiting["live"], waiting["live_address"]), (True, ""))
        self.assertTrue(waiting["live_problem"].startswith("needs a relay"), waiting)
        started = a.json("POST", "/api/settings/relay", self.relay_addr)[1]
        self.assertRegex(started["live_address"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(started["live_problem"], "")

    def test_both_open_the_chat_at_once(self):
        # Both apps available, both pages dial at the same moment: two connections may come up,
        # and each page still shows every line the other types, each line once.
        self.start_relay()
        a = self.gui("a", env={"QUORLAN_RELAY": self.relay_addr})
        b = self.gui("b", env={"QUORLAN_RELAY": self.relay_addr})
        _, b_fp, _ = self.befriend(a, b)
        for g in (a, b):
            self.assertTrue(g.json("POST", "/api/settings/live", "1")[1]["live"])
        for g in (a, b):
            self.settings_when(g, lambda s: s["live_published"] == 1)
        wa, wb = a.ws(), b.ws()
        wa.send(f"dial {b_fp}")
        wb.send("dial alice")

        def live(ws):
            while True:
                line = ws.text()
                self.assertIsNotNone(line)
                if line.startswith("sys\n✓"):
                    ws.text()  # safety emoji
                    ws.text()  # identity code
                    return

        live(wa)
        live(wb)
        wa.send("from a")
        wb.send("from b")
        seen_a, seen_b = [wa.text(), wa.text()], [wb.text(), wb.text()]
        self.assertEqual(sorted(seen_a), ["peer\nfrom b", "sent\n"])
        self.assertEqual(sorted(seen_b), ["peer\nfrom a", "sent\n"])
        hist = a.json("POST", "/api/history", b_fp)[1]["messages"]
        self.assertEqual(sorted((m["sent"], m["text"]) for m in hist), [(False, "from b"), (True, "from a")])


if __name__ == "__main__":
    unittest.main()
