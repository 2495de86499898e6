#!/usr/bin/env python3
"""Messages that arrive by themselves in an open `quorlan-demo gui`: its delivery loop holds a
relay watch, pulls only the queue the relay names and hands the message to the page's event
stream; against a relay with the watch switched off the page's polls bring it; and with the
Redis store, a watch held on one relay process is woken by a deposit made through another.
Real relay processes, real redis-server processes and two real gui servers on loopback.

QUORLAN_BIN names the executable."""

import json
import re
import shutil
import socket
import subprocess
import time
import unittest

import test_gui
from test_gui import WAIT, Process, env_for, free_port
from test_gui_relay import RelayGuiTestBase
from test_relay import exchange, frame, request
from test_relay_redis import make_cluster

MARKER_TOKEN = bytes(32)
MARKER_LINE = "[relay] peek 00000000…"


class Events:
    """The page's event stream (server-sent events) of a gui server, read on a raw socket."""

    def __init__(self, gui):
        self.s = socket.create_connection(("127.0.0.1", gui.port), timeout=WAIT)
        self.s.sendall(f"GET /api/events?secret={gui.secret} HTTP/1.1\r\nHost: 127.0.0.1:{gui.port}\r\n\r\n".encode())
        self.buf = b""
        head = self._until(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 "), head
        assert b"text/event-stream" in head, head

    def _until(self, sep):
        while sep not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise AssertionError("event stream closed")
            self.buf += chunk
        part, self.buf = self.buf.split(sep, 1)
        return part

    def next(self):
        """(event name, data as JSON) of the next event; comments are skipped."""
        while True:
            block = self._until(b"\n\n").decode()
            fields = dict(l.split(": ", 1) for l in block.split("\n") if l and not l.startswith(":"))
            if "event" in fields:
                return fields["event"], json.loads(fields["data"])

    def wait(self, name, pred=lambda d: True):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            ev, data = self.next()
            if ev == name and pred(data):
                return data
        raise AssertionError(f"no {name} event")

    def close(self):
        self.s.close()


class GuiWatchTest(RelayGuiTestBase):
    def relay(self, name, **env):
        addr = f"127.0.0.1:{free_port()}"
        relay = Process(self.workdir(name), ["relay", addr], env=env)
        self.procs.append(relay)
        relay.wait_for(r"^  stores opaque blobs")
        relay.addr = addr
        return relay

    def relay_log(self, relay, clock_offset=0):
        """Every request line logged so far (a marker peek made now is logged after them)."""
        seen = sum(1 for l in relay.lines if l.startswith(MARKER_LINE))
        marker = request(3, MARKER_TOKEN, ts=int(time.time()) + clock_offset)
        self.assertEqual(exchange(relay.addr, [frame(15, marker)]), [(12, bytes(4))])
        with relay.cond:
            logged = relay.cond.wait_for(lambda: sum(1 for l in relay.lines if l.startswith(MARKER_LINE)) > seen, WAIT)
        self.assertTrue(logged, "the marker peek was never logged")
        return [l for l in relay.lines if l.startswith("[relay] ") and not l.startswith(MARKER_LINE)]

    def pair(self, relay_a, relay_b):
        """Two gui servers, A on `relay_a` and B on `relay_b`, friends through an invite."""
        a = self.gui("a", env={"QUORLAN_RELAY": relay_a.addr})
        b = self.gui("b", env={"QUORLAN_RELAY": relay_b.addr})
        self.relay_addr = relay_a.addr
        a_fp, b_fp, _ = self.befriend(a, b)
        return a, b, a_fp, b_fp

    def settle(self, b):
        """B's page polls until B knows its friend request was accepted (its delivery loop finds
        out by itself when it watches)."""
        deadline = time.time() + WAIT
        while any(c["waiting"] for c in b.json("GET", "/api/contacts")[1]["contacts"]):
            b.json("POST", "/api/offline/poll", "")
            self.assertLess(time.time(), deadline)
            time.sleep(0.1)

    def send(self, b, text):
        """B's offline message to A (named "alice" at B), sent without a prekey if none is there."""
        status, sent = b.json("POST", "/api/offline/send", f"alice\n1\n{text}")
        self.assertEqual(status, 200, sent)
        return sent

    def test_message_arrives_through_the_watch_with_one_pull(self):
        relay = self.relay("relay")
        a, b, a_fp, b_fp = self.pair(relay, relay)
        events = Events(a)
        self.assertEqual(events.wait("mode", lambda d: d["watching"]), {"watching": True})
        # Both servers hold their watch on the new contact's inboxes (of this hour and the last).
        with relay.cond:
            held = relay.cond.wait_for(
                lambda: sum(1 for l in relay.lines if l == "[relay] watch 2 token(s) waiting") >= 2, WAIT)
        self.assertTrue(held, "the two watches were never held")
        self.settle(b)
        before = len(self.relay_log(relay))
        sent = self.send(b, "by itself")
        got = events.wait("message")
        self.assertEqual(got, {"contact": b_fp, "id": sent["id"], "text": "by itself"})
        events.close()
        log = self.relay_log(relay)[before:]
        deposit = next(i for i, l in enumerate(log) if re.fullmatch(r"\[relay\] deposit under .*\((1304|280) opaque bytes\)", l))
        after = log[deposit + 1:]
        self.assertTrue(any(re.fullmatch(r"\[relay\] watch \d+ token\(s\) → 1 holding", l) for l in after), log)
        pulls = [l for l in after if l.startswith("[relay] pull")]
        self.assertEqual(len(pulls), 1, log)
        self.assertTrue(pulls[0].endswith("→ 1 message(s), burned"), log)
        # Delivered once: the poll route has nothing left for a page.
        self.assertEqual(a.json("POST", "/api/offline/poll", ""), (200, {"messages": []}))

    def test_hour_boundary_needs_no_poll_and_the_last_hours_queue_stays_watched(self):
        # Made friends on the real clock; then the relay and A start again with their clocks moved
        # to just before an hour boundary, and B's command, its clock a minute behind theirs,
        # deposits into the queue of the hour A's clock has just left.
        relay = self.relay("relay")
        a, b, a_fp, b_fp = self.pair(relay, relay)
        self.settle(b)
        for p in (a, b, relay):
            p.stop()
            self.procs.remove(p)
        lead = 20  # seconds from the new start to the boundary
        # Forward only: prekeys made on the real clock must not lie in the moved clock's future,
        # or the new hour would find its batch already made.
        offset = (3600 - lead - int(time.time()) % 3600) % 3600
        boundary = time.time() + lead
        relay = Process(self.workdir("relay"), ["relay", relay.addr], env={"QUORLAN_TEST_CLOCK_OFFSET": str(offset)})
        relay.addr = self.relay_addr
        self.procs.append(relay)
        relay.wait_for(r"^  stores opaque blobs")
        a = self.gui("a", env={"QUORLAN_RELAY": relay.addr, "QUORLAN_TEST_CLOCK_OFFSET": str(offset)})
        events = Events(a)
        waiting = "[relay] watch 2 token(s) waiting"
        requests = lambda: [l for l in relay.lines if l.startswith("[relay] ")]
        with relay.cond:
            self.assertTrue(relay.cond.wait_for(lambda: waiting in relay.lines, WAIT), "no watch")
        if time.time() > boundary - 1:
            self.skipTest("the start took past the hour boundary")
        first = requests().index(waiting)
        # At the boundary the watch ends and is held again, now on this hour's and the last one's
        # inboxes, with no poll between.
        with relay.cond:
            self.assertTrue(relay.cond.wait_for(lambda: requests().count(waiting) >= 2, WAIT + lead), requests())
        log = requests()
        second = first + 1 + log[first + 1:].index(waiting)
        between = log[first + 1:second]
        self.assertIn("[relay] watch 2 token(s) → 0 holding", between)
        self.assertFalse([l for l in between if l.startswith("[relay] pull")], log)
        # The new hour's prekey upkeep of the one contact falls at its start (a prekey deposit).
        with relay.cond:
            self.assertTrue(relay.cond.wait_for(
                lambda: any(l.endswith("(1332 opaque bytes)") for l in requests()[first:]), WAIT), requests())
        behind = 240  # B's clock, within the relay's five minutes of tolerance
        env = env_for({"QUORLAN_TEST_CLOCK_OFFSET": str(offset - behind)})
        sent = subprocess.run([test_gui.BIN, "offline-send", relay.addr, "alice", "just before", "--force-no-pcs"],
                              cwd=b.dir, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertLess(time.time() - behind, boundary, "B's clock passed the boundary before it sent")
        got = events.wait("message")
        self.assertEqual((got["contact"], got["text"]), (b_fp, "just before"))
        events.close()
        log = self.relay_log(relay, offset)[second:]
        deposit = next(i for i, l in enumerate(log) if re.fullmatch(r"\[relay\] deposit under .*\((1304|280) opaque bytes\)", l))
        pulls = [l for l in log[deposit + 1:] if l.startswith("[relay] pull")]
        self.assertEqual(pulls, [pulls[0]], log)
        self.assertTrue(pulls[0].endswith("→ 1 message(s), burned"), log)

    def test_relay_without_the_watch_leaves_it_to_the_polls(self):
        relay = self.relay("relay", QUORLAN_RELAY_WATCH="off")
        a, b, a_fp, b_fp = self.pair(relay, relay)
        events = Events(a)
        # The loop tries the watch first; the relay's "unknown" turns the page's polls on.
        self.assertEqual(events.wait("mode", lambda d: not d["watching"]), {"watching": False})
        events.close()
        self.settle(b)
        sent = self.send(b, "polled")
        deadline = time.time() + WAIT
        while True:  # the page's 8-second polls
            status, polled = a.json("POST", "/api/offline/poll", "")
            self.assertEqual(status, 200, polled)
            if polled["messages"]:
                break
            self.assertLess(time.time(), deadline)
            time.sleep(0.5)
        self.assertEqual(polled["messages"], [{"contact": b_fp, "id": sent["id"], "text": "polled"}])
        self.assertFalse(any(" watch " in l for l in self.relay_log(relay)))

    @unittest.skipUnless(shutil.which("redis-server"), "redis-server not installed")
    def test_redis_cluster_deposit_through_one_relay_wakes_the_watch_on_another(self):
        cluster_dir = self.workdir("cluster")
        nodes = make_cluster(cluster_dir)
        self.addCleanup(lambda: [n.stop() for n in nodes])
        seeds = ",".join(n.address for n in nodes)
        one = self.relay("relay1", QUORLAN_RELAY_STORE="redis", QUORLAN_RELAY_REDIS=seeds)
        two = self.relay("relay2", QUORLAN_RELAY_STORE="redis", QUORLAN_RELAY_REDIS=seeds)
        a, b, a_fp, b_fp = self.pair(one, two)
        events = Events(a)
        events.wait("mode", lambda d: d["watching"])
        self.settle(b)
        sent = self.send(b, "across processes")
        self.assertEqual(events.wait("message"), {"contact": b_fp, "id": sent["id"], "text": "across processes"})
        events.close()
        self.assertTrue(any(re.fullmatch(r"\[relay\] watch \d+ token\(s\) → 1 holding", l) for l in one.lines))
        self.assertTrue(any(l.startswith("[relay] deposit under") for l in two.lines))


if __name__ == "__main__":
    unittest.main()
