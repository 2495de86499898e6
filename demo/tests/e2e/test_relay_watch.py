#!/usr/bin/env python3
"""End-to-end tests of the relay's watch request, against the real binary: hand-built frames over
raw sockets (the layout written here from docs/relay-watch.md, independently of the code), and
`offline-poll --watch` between two profiles that met once.

QUORLAN_BIN names the executable; QUORLAN_RELAY_STORE_UNDER_TEST picks the relay store."""

import hashlib
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import test_offline
from test_relay import TIMEOUT, Relay, frame, lz, read_frame, request

WATCH_KIND = 16


def watch_request(tokens, wait, difficulty=8, ts=None, nonce=None):
    """A watch: the usual header (zero token) over the body wait(u32be) || tokens, the body bound
    into the proof of work like a deposit's blob (op code 4)."""
    ts = int(time.time()) if ts is None else ts
    nonce = os.urandom(8) if nonce is None else nonce
    body = struct.pack(">I", wait) + b"".join(tokens)
    token = bytes(32)
    challenge = bytes([4]) + token + struct.pack(">Q", ts) + nonce + hashlib.sha256(body).digest()
    counter = 0
    while lz(hashlib.sha256(b"quorlan/v1/pow" + challenge + struct.pack(">Q", counter)).digest()) < difficulty:
        counter += 1
    return token + struct.pack(">Q", ts) + nonce + struct.pack(">Q", counter) + bytes(32) + body


def tokens_of(payload):
    (count,) = struct.unpack(">I", payload[:4])
    out, pos = [], 4
    for _ in range(count):
        (n,) = struct.unpack(">I", payload[pos:pos + 4])
        out.append(payload[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


class Conn:
    def __init__(self, addr):
        host, port = addr.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=TIMEOUT)

    def send(self, kind, payload):
        self.s.sendall(frame(kind, payload))

    def reply(self):
        return read_frame(self.s)

    def close(self):
        self.s.close()


class RelayWatchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.relays = []

    def tearDown(self):
        for r in self.relays:
            r.kill()
        self.tmp.cleanup()

    def relay(self, **env):
        d = tempfile.mkdtemp(dir=self.tmp.name)
        r = Relay(d, **env)
        self.relays.append(r)
        r.wait_started()
        return r

    def ask(self, relay, kind, payload):
        c = Conn(relay.addr)
        try:
            c.send(kind, payload)
            return c.reply()
        finally:
            c.close()

    def deposit(self, relay, token, blob=b"x"):
        self.assertEqual(self.ask(relay, 10, request(1, token, blob)), (14, b""))

    def test_answers_when_a_deposit_arrives_and_names_only_that_token(self):
        relay = self.relay()
        t1, t2, t3 = os.urandom(32), os.urandom(32), os.urandom(32)
        c = Conn(relay.addr)
        c.send(WATCH_KIND, watch_request([t1, t2, t3], 120))
        got = []
        waiter = threading.Thread(target=lambda: got.append(c.reply()))
        waiter.start()
        # The watch is waiting once a second watch on its own connection finds nothing either.
        self.assertEqual(self.ask(relay, WATCH_KIND, watch_request([os.urandom(32)], 0)), (12, bytes(4)))
        self.deposit(relay, t2)
        waiter.join(TIMEOUT)
        c.close()
        kind, payload = got[0]
        self.assertEqual((kind, tokens_of(payload)), (12, [t2]))
        relay.wait_for(lambda: any(l == "[relay] watch 3 token(s) → 1 holding" for l in relay.log()))

    def test_answers_at_once_with_the_tokens_that_hold_blobs_in_request_order(self):
        relay = self.relay()
        t1, t2, t3 = os.urandom(32), os.urandom(32), os.urandom(32)
        self.deposit(relay, t3)
        self.deposit(relay, t1)
        kind, payload = self.ask(relay, WATCH_KIND, watch_request([t1, t2, t3, t1], 120))
        self.assertEqual((kind, tokens_of(payload)), (12, [t1, t3]))
        # Watching takes nothing: a pull still finds the blob.
        self.assertEqual(self.ask(relay, 11, request(2, t1)), (12, struct.pack(">II", 1, 1) + b"x"))

    def test_wait_over_gives_an_empty_list(self):
        relay = self.relay()
        self.assertEqual(self.ask(relay, WATCH_KIND, watch_request([os.urandom(32)] * 2, 1)), (12, bytes(4)))
        relay.wait_for(lambda: "[relay] watch 2 token(s) → 0 holding" in relay.log())

    def test_refusals(self):
        relay = self.relay()
        t = os.urandom(32)
        good = watch_request([t], 0)
        cases = [
            ("no token", watch_request([], 5), "malformed"),
            ("1025 tokens", watch_request([t] * 1025, 5), "malformed"),
            ("a cut token", good[:-1], "malformed"),
            ("header only", good[:88], "malformed"),
            ("stale", watch_request([t], 5, ts=int(time.time()) - 301), "Stale"),
        ]
        for name, payload, text in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(relay, WATCH_KIND, payload), (13, text.encode()))
        # Bound into the proof of work: another token list under the same counter is refused.
        forged = good[:92] + os.urandom(32)
        self.assertEqual(self.ask(relay, WATCH_KIND, forged), (13, b"BadPow"))
        self.assertEqual(self.ask(relay, WATCH_KIND, good), (12, bytes(4)))
        self.assertEqual(self.ask(relay, WATCH_KIND, good), (13, b"Replay"))
        # 1024 tokens are served.
        self.assertEqual(self.ask(relay, WATCH_KIND, watch_request([os.urandom(32)] * 1024, 0)), (12, bytes(4)))

    def test_watch_switched_off_is_unknown_and_the_rest_unchanged(self):
        relay = self.relay(QUORLAN_RELAY_WATCH="off")
        self.assertEqual(self.ask(relay, WATCH_KIND, watch_request([os.urandom(32)], 5)), (13, b"unknown"))
        t = os.urandom(32)
        self.deposit(relay, t)
        self.assertEqual(self.ask(relay, 11, request(2, t)), (12, struct.pack(">II", 1, 1) + b"x"))

    def test_waiting_watches_per_address_are_capped_and_freed_when_the_client_leaves(self):
        relay = self.relay(QUORLAN_RELAY_MAX_ADDRESS_WATCHES="1")
        held = Conn(relay.addr)
        held.send(WATCH_KIND, watch_request([os.urandom(32)], 120))
        # A second watch from the same address while the first waits: refused.
        deadline = time.time() + TIMEOUT
        while True:
            reply = self.ask(relay, WATCH_KIND, watch_request([os.urandom(32)], 0))
            if reply == (13, b"Full"):
                break
            self.assertEqual(reply, (12, bytes(4)))  # the first one was not waiting yet
            self.assertLess(time.time(), deadline)
        held.close()
        while self.ask(relay, WATCH_KIND, watch_request([os.urandom(32)], 0)) != (12, bytes(4)):
            self.assertLess(time.time(), deadline)

    def test_a_request_sent_behind_a_watch_ends_it_and_is_answered(self):
        relay = self.relay()
        t = os.urandom(32)
        c = Conn(relay.addr)
        c.send(WATCH_KIND, watch_request([t], 120))
        c.send(15, request(3, t))
        self.assertEqual(c.reply(), (12, bytes(4)))
        self.assertEqual(c.reply(), (12, bytes(4)))
        c.close()


class OfflinePollWatchTest(unittest.TestCase):
    """offline-poll --watch between two profiles that met once (the set-up of the offline tests)."""

    setUp, tearDown = test_offline.OfflineTest.setUp, test_offline.OfflineTest.tearDown
    start_relay, connect_once, send, poll = (test_offline.OfflineTest.start_relay, test_offline.OfflineTest.connect_once, test_offline.OfflineTest.send,
                                             test_offline.OfflineTest.poll)

    def test_poll_waits_for_the_message_through_the_watch(self):
        relay = self.start_relay()
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))  # publishes prekeys
        pulls = lambda out: sum(1 for l in out if l.startswith("[relay] pull"))
        before = pulls(relay.lines())
        waiting = subprocess.Popen([os.environ.get("QUORLAN_BIN", "quorlan-demo"), "offline-poll", self.relay_addr,
                                    "--watch", "120"], cwd=self.a, env=self.env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            relay.wait_for(lambda out: pulls(out) > before)  # its first poll
            mark = len(relay.lines())
            code, _, err = self.send("hi there")
            self.assertEqual((code, err), (0, ""))
            out, err = waiting.communicate(timeout=TIMEOUT)
        finally:
            if waiting.poll() is None:
                waiting.kill()
                waiting.communicate()
        self.assertEqual((waiting.returncode, out.decode(), err.decode()),
                         (0, f"[{self.b_name}] hi there\n✓ 1 new message(s).\n", ""))
        relay.wait_for(lambda out: any(l.endswith("→ 1 holding") for l in out))
        after = [l for l in relay.lines()[mark:] if l.startswith("[relay] pull")]
        # The sender's prekey pull, then the watcher's one pull of the queue the watch named.
        self.assertEqual(len(after), 2, after)
        self.assertTrue(after[1].endswith("→ 1 message(s), burned"), after)

    def test_poll_falls_back_to_polling_without_the_watch(self):
        self.reserved.close()
        relay = Process_for(self.relay_dir, self.relay_addr, QUORLAN_RELAY_WATCH="off")
        self.procs.append(relay)
        relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))
        waiting = subprocess.Popen([os.environ.get("QUORLAN_BIN", "quorlan-demo"), "offline-poll", self.relay_addr,
                                    "--watch", "120"], cwd=self.a, env=self.env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            code, _, err = self.send("polled")
            self.assertEqual((code, err), (0, ""))
            out, err = waiting.communicate(timeout=TIMEOUT)
        finally:
            if waiting.poll() is None:
                waiting.kill()
                waiting.communicate()
        self.assertEqual((waiting.returncode, out.decode()), (0, f"[{self.b_name}] polled\n✓ 1 new message(s).\n"))

    def test_bad_watch_seconds(self):
        self.assertEqual(run_in(self.a, "offline-poll", "127.0.0.1:1", "--watch", "soon")[0:2],
                         (1, ""))

    def env(self):
        from test_offline import env_for
        return env_for()


def Process_for(workdir, addr, **env):
    from test_offline import Process
    return Process(workdir, "relay", addr, env=env)


def run_in(workdir, *args):
    from test_offline import run
    return run(workdir, *args)

if __name__ == "__main__":
    unittest.main()
