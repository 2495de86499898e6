"""Crash test of the relay's persistence, against the real binary.

Three clients keep depositing and pulling, each over its own connection, while the relay is killed
with SIGKILL at a random moment, at the moment a compaction has its temporary snapshot open, or
shortly after a full journal segment moved on to the next one.
After a restart every acknowledged deposit that was not pulled must be back, nothing pulled may
reappear and nothing may appear twice. Two rounds run per directory, so recovery is itself crashed
once; twenty rounds in all, and four more on the journal store.
QUORLAN_BIN names the executable; QUORLAN_RELAY_STORE_UNDER_TEST picks the store.
"""

import os
import random
import re
import signal
import socket
import tempfile
import threading
import time
import unittest

from test_relay import Relay, blob_list, frame, read_frame, request

STORE = os.environ.get("QUORLAN_RELAY_STORE_UNDER_TEST", "journal")
TOKENS = [bytes([i]) * 32 for i in range(1, 9)]
WAIT = 60  # seconds allowed for any one awaited event


class Workload(threading.Thread):
    """Deposits unique blobs and pulls tokens until the connection dies."""

    def __init__(self, addr, first_id, seed):
        super().__init__(daemon=True)
        self.seed = seed
        self.addr = addr
        self.next_id = first_id
        self.acked = {}          # blob id -> token of acknowledged deposits
        self.pulled = set()      # blob ids returned by acknowledged pulls
        self.inflight = None     # ("deposit", id, token) or ("pull", token) without a reply
        self.ops = 0
        self.progress = threading.Condition()  # notified at every completed operation and at the end
        self.finished = False

    def run(self):
        try:
            self._work()
        finally:
            with self.progress:
                self.finished = True
                self.progress.notify_all()

    def wait_ops(self, n, timeout):
        """Returns once n operations completed, the workload ended, or the timeout passed."""
        self.wait_until(lambda: self.ops >= n, timeout)

    def wait_until(self, pred, timeout):
        """Returns once pred() holds after a completed operation, the workload ended, or the
        timeout passed."""
        with self.progress:
            self.progress.wait_for(lambda: pred() or self.finished, timeout)

    def _work(self):
        host, port = self.addr.rsplit(":", 1)
        rng = random.Random(self.seed * 1000003 + self.next_id)
        try:
            with socket.create_connection((host, int(port)), timeout=WAIT) as s:
                while True:
                    token = rng.choice(TOKENS)
                    if rng.random() < 0.2:
                        self.inflight = ("pull", token)
                        s.sendall(frame(11, request(2, token, difficulty=0)))
                        reply = read_frame(s)
                        if reply is None or reply[0] != 12:
                            return
                        self.pulled.update(int(b.split(b":")[1]) for b in blob_list(reply[1]))
                    else:
                        bid = self.next_id
                        self.next_id += 1
                        blob = b"id:%d:" % bid + b"." * 400
                        self.inflight = ("deposit", bid, token)
                        s.sendall(frame(10, request(1, token, blob, difficulty=0)))
                        reply = read_frame(s)
                        if reply is None or reply[0] != 14:
                            return
                        self.acked[bid] = token
                    self.inflight = None
                    with self.progress:
                        self.ops += 1
                        self.progress.notify_all()
        except OSError:
            return


def newest_segment(d):
    numbers = [int(n.rsplit(".", 1)[1]) for n in os.listdir(d) if re.fullmatch(r"relay-store\.journal\.\d+", n)]
    return max(numbers, default=0)


def peek_all(addr):
    host, port = addr.rsplit(":", 1)
    found = {}
    with socket.create_connection((host, int(port)), timeout=WAIT) as s:
        for token in TOKENS:
            s.sendall(frame(15, request(3, token, difficulty=0)))
            kind, payload = read_frame(s)
            assert kind == 12, kind
            found[token] = [int(b.split(b":")[1]) for b in blob_list(payload)]
    return found


class CrashTest(unittest.TestCase):
    def run_rounds(self, seed, kill_at_compaction=False, kill_after_segment=False):
        rng = random.Random(seed)
        with tempfile.TemporaryDirectory() as d:
            # Killed after a new segment: no compaction by size, so new segments are full ones moving on.
            journal_max = "1000000000" if kill_after_segment else "30000"
            env = dict(QUORLAN_RELAY_POW="0", QUORLAN_RELAY_STORE=STORE, QUORLAN_RELAY_JOURNAL_MAX=journal_max)
            expected = {}  # id -> token, the state recovered so far
            next_id = 1
            for round_no in range(2):
                relay = Relay(d, **env)
                try:
                    relay.wait_started()
                    self.assertIn(f", {len(expected)} msg(s) restored", relay.out[0])
                    works = [Workload(relay.addr, next_id + k * 1000000, seed + k) for k in range(3)]
                    for w in works:
                        w.start()
                    # Let the workload run a random number of operations (counted, not timed, so that a
                    # slow machine kills at the same points), then kill at once or, for a compaction
                    # crash, as soon as a snapshot is being written.
                    deadline = time.time() + WAIT
                    if kill_after_segment:
                        # A segment moves on in the commit of a deposit, before its acknowledgement.
                        first = newest_segment(d)
                        works[0].wait_until(lambda: newest_segment(d) > first, WAIT)
                        self.assertGreater(newest_segment(d), first, "no new journal segment")
                        works[0].wait_ops(works[0].ops + rng.randint(0, 300), WAIT)
                    else:
                        ops = rng.randint(50, 150) if kill_at_compaction else rng.randint(1, 120)
                        works[0].wait_ops(ops, WAIT)
                    if kill_at_compaction:
                        tmp = os.path.join(d, "relay-store.tmp")
                        while not os.path.exists(tmp) and time.time() < deadline:
                            pass
                    relay.proc.send_signal(signal.SIGKILL)
                    for w in works:
                        w.join(timeout=WAIT)
                finally:
                    relay.kill()
                next_id = max(w.next_id for w in works) + 3000000

                after = Relay(d, **env)
                try:
                    after.wait_started()
                    found = peek_all(after.addr)
                finally:
                    after.kill()
                ids = [i for lst in found.values() for i in lst]
                label = f"seed {seed} round {round_no} ops {[w.ops for w in works]} inflight {[w.inflight for w in works]}"
                self.assertEqual(len(ids), len(set(ids)), "duplicated blobs: " + label)
                self.assertIn(f", {len(ids)} msg(s) restored", after.out[0], label)

                inflight = [w.inflight for w in works if w.inflight]
                uncertain_tokens = {f[1] for f in inflight if f[0] == "pull"}
                uncertain_ids = {f[1] for f in inflight if f[0] == "deposit"}
                pulled = set().union(*(w.pulled for w in works))
                candidates = dict(expected)
                for w in works:
                    candidates.update(w.acked)
                for bid, token in candidates.items():
                    if bid in pulled or token in uncertain_tokens:
                        continue
                    self.assertIn(bid, found[token], "acknowledged deposit lost: " + label)
                for token, lst in found.items():
                    for bid in lst:
                        self.assertNotIn(bid, pulled, "pulled blob reappeared: " + label)
                        self.assertTrue(bid in candidates or bid in uncertain_ids, "unknown blob: " + label)
                        self.assertEqual(candidates.get(bid, token), token, label)
                    # Blobs of one token from one client stay in deposit order.
                    for k in {bid // 1000000 for bid in lst}:
                        mine = [bid for bid in lst if bid // 1000000 == k]
                        self.assertEqual(mine, sorted(mine), label)
                expected = {bid: token for token, lst in found.items() for bid in lst}

    def test_kill_at_random_moments(self):
        for seed in range(5):
            self.run_rounds(seed * 10, kill_at_compaction=False)

    def test_kill_during_compaction(self):
        for seed in range(100, 150, 10):
            self.run_rounds(seed, kill_at_compaction=True)

    @unittest.skipUnless(STORE == "journal", "journal segments only")
    def test_kill_after_a_full_segment_moved_on(self):
        for seed in (200, 210):
            self.run_rounds(seed, kill_after_segment=True)


if __name__ == "__main__":
    unittest.main()
