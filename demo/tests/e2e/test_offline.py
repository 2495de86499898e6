#!/usr/bin/env python3
"""End-to-end tests of offline messages with the real binary: two profiles meet once over a direct
connection (listen/connect on loopback), then exchange store-and-forward messages through a real
relay process started on a free loopback port with a low proof-of-work difficulty.

QUORLAN_BIN names the executable."""

import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from test_relay import exchange, frame, request

import frames

BIN = os.environ.get("QUORLAN_BIN", "quorlan-demo")
TIMEOUT = 60
# A peek under a token no client uses marks a point in the relay's log (see relay_log).
MARKER_TOKEN = bytes(32)
MARKER_LINE = "[relay] peek 00000000…"

NO_PREKEY = ("error: no one-time prekey available for '{}' — post-compromise security cannot be "
             "guaranteed. Ask them to come online, or re-run with --force-no-pcs.\n")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_for(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}
    env["QUORLAN_RELAY_POW"] = "8"
    env.update(extra)
    return env


def run(workdir, *args, env=None):
    p = subprocess.run([BIN, *args], cwd=workdir, env=env_for(**(env or {})), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Process:
    """A long-running command whose output lines are collected on background threads."""

    def __init__(self, workdir, *args, env=None):
        self.proc = subprocess.Popen([BIN, *args], cwd=workdir, env=env_for(**(env or {})), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = []
        self.cond = threading.Condition()
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in stream:
            with self.cond:
                self.out.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pred, timeout=TIMEOUT):
        deadline = time.time() + timeout
        with self.cond:
            while not pred(self.out):
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"output not seen: {self.out}")
                self.cond.wait(left)

    def lines(self):
        with self.cond:
            return list(self.out)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()


class OfflineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.a = os.path.join(self.tmp.name, "a")
        self.b = os.path.join(self.tmp.name, "b")
        self.relay_dir = os.path.join(self.tmp.name, "relay")
        for d in (self.a, self.b, self.relay_dir):
            os.mkdir(d)
        self.procs = []
        # The relay's port stays bound (not listening) until the relay starts, so that "relay down"
        # means connection refused and no other process can take the port meanwhile.
        self.reserved = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.reserved.bind(("127.0.0.1", 0))
        self.relay_addr = f"127.0.0.1:{self.reserved.getsockname()[1]}"
        self.a_name, self.b_name = self.connect_once()

    def tearDown(self):
        self.reserved.close()
        for p in self.procs:
            p.stop()
        self.tmp.cleanup()

    def start_relay(self):
        self.reserved.close()
        relay = Process(self.relay_dir, "relay", self.relay_addr)
        self.procs.append(relay)
        relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))
        return relay

    def connect_once(self):
        """B listens, A connects once: each side pins the other with the pairwise root.
        Returns (A's name at B, B's name at A)."""
        addr = f"127.0.0.1:{free_port()}"
        listener = Process(self.b, "listen", addr)
        self.procs.append(listener)
        listener.wait_for(lambda out: any(l.startswith("listening on") for l in out))
        subprocess.run([BIN, "connect", addr], cwd=self.a, env=env_for(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT)
        # Done with this peer (pin saved, chat over) once it waits for the next one.
        listener.wait_for(lambda out: "--- waiting for the next peer (Ctrl-C to stop) ---" in out)
        pinned = next(l for l in listener.lines() if l.startswith("📌 new contact"))
        a_name = re.match(r"📌 new contact '(.*)' pinned", pinned).group(1)
        listener.stop()
        self.procs.remove(listener)
        for workdir, name in ((self.a, addr), (self.b, a_name)):
            code, out, _ = run(workdir, "contacts")
            self.assertEqual(code, 0)
            self.assertIn(f"  {name}  ->  ", out)
        return a_name, addr

    def send(self, text, *extra):
        return run(self.b, "offline-send", self.relay_addr, self.a_name, text, *extra)

    def poll(self, workdir=None):
        return run(workdir or self.a, "offline-poll", self.relay_addr)

    def relay_log(self, relay):
        """The relay's log lines for every request answered so far. The relay logs a request before
        it replies, so once the line of a marker request made now has been read, so has every line
        before it; the marker's own lines are left out."""
        markers = lambda out: sum(1 for l in out if l.startswith(MARKER_LINE))
        seen = markers(relay.lines())
        reply = exchange(self.relay_addr, [frame(15, request(3, MARKER_TOKEN))])
        self.assertEqual(reply, [(12, bytes(4))])
        relay.wait_for(lambda out: markers(out) > seen)
        return [l for l in relay.lines() if l.startswith("[relay] ") and not l.startswith(MARKER_LINE)]

    def deposited(self, relay):
        return [l for l in self.relay_log(relay) if l.startswith("[relay] deposit under")]

    def channel_files(self, workdir):
        return sorted(f for f in os.listdir(workdir) if re.fullmatch(r"quorlan-default-offline-[0-9a-f]{16}-[0-9a-f]{16}\.bin", f))

    def test_round_trip_with_prekey(self):
        relay = self.start_relay()
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))
        self.assertEqual(len(self.deposited(relay)), 10)
        self.assertTrue(all(l.endswith("(1332 opaque bytes)") for l in self.deposited(relay)))
        self.assertEqual(len(self.channel_files(self.a)), 1)

        code, out, err = self.send("hi")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, f"✓ 1 message(s) deposited for '{self.a_name}' (delivered when they next poll).\n")
        self.assertTrue(self.deposited(relay)[-1].endswith("(1304 opaque bytes)"), "envelope carries a prekey header")

        # A second message before A polls finds no bundle left: the batch served one pull.
        code, _, err = self.send("again")
        self.assertEqual((code, err), (1, NO_PREKEY.format(self.a_name)))

        self.assertEqual(self.poll(), (0, f"[{self.b_name}] hi\n✓ 1 new message(s).\n", ""))
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))

        _, hist_b, _ = run(self.b, "history", self.a_name)
        self.assertRegex(hist_b, r"\(1 message\(s\)\):\n  \[[0-9: -]+ UTC\] you> hi\n$")
        _, hist_a, _ = run(self.a, "history", self.b_name)
        self.assertRegex(hist_a, r"\(1 message\(s\)\):\n  \[[0-9: -]+ UTC\] peer> hi\n$")

    def test_without_prekey_refused_then_forced(self):
        relay = self.start_relay()
        code, out, err = self.send("hi")
        self.assertEqual((code, out, err), (1, "", NO_PREKEY.format(self.a_name)))
        self.assertEqual(self.channel_files(self.b), [])
        self.assertEqual(self.deposited(relay), [])

        code, out, _ = self.send("forced", "--force-no-pcs")
        self.assertEqual((code, out),
                         (0, f"✓ 1 message(s) deposited for '{self.a_name}' (delivered when they next poll).\n"))
        self.assertTrue(self.deposited(relay)[-1].endswith("(280 opaque bytes)"), "prekey flag 0: no header")
        self.assertEqual(self.poll(), (0, f"[{self.b_name}] forced\n✓ 1 new message(s).\n", ""))

    def test_relay_down_queues_forced_sends_until_it_returns(self):
        # Nothing listens at the relay address yet.
        code, _, err = self.send("x")
        self.assertEqual((code, err), (1, NO_PREKEY.format(self.a_name)))
        self.assertEqual(self.channel_files(self.b), [])
        for text in ("one", "two"):
            code, out, _ = self.send(text, "--force-no-pcs")
            self.assertEqual((code, out),
                             (0, f"✓ 0 message(s) deposited for '{self.a_name}' (delivered when they next poll).\n"))

        self.start_relay()
        code, out, _ = self.send("three", "--force-no-pcs")
        self.assertEqual(out, f"✓ 3 message(s) deposited for '{self.a_name}' (delivered when they next poll).\n")
        self.assertEqual(self.poll(), (0, f"[{self.b_name}] one\n[{self.b_name}] two\n[{self.b_name}] three\n"
                                          "✓ 3 new message(s).\n", ""))

        # A queued message also leaves with the sender's next poll.
        self.procs[-1].stop()
        self.procs.pop()
        self.send("four", "--force-no-pcs")
        self.start_relay()
        self.assertEqual(self.poll(self.b), (0, "no new messages.\n", ""))
        self.assertEqual(self.poll(), (0, f"[{self.b_name}] four\n✓ 1 new message(s).\n", ""))

    def test_poll_epoch_advances_only_when_every_pull_succeeded(self):
        epoch = os.path.join(self.a, "quorlan-default-offline-pollepoch.bin")
        # Relay down: the poll still ends normally but keeps its look-back point.
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))
        self.assertFalse(os.path.exists(epoch))
        self.start_relay()
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))
        with open(epoch, "rb") as f:
            stored = f.read()
        self.assertEqual(len(stored), 8)
        self.assertIn(int.from_bytes(stored, "big"), (int(time.time()) // 3600 - 1, int(time.time()) // 3600))

        code, out, err = run(self.b, "offline-send", self.relay_addr, "nobody", "hi")
        self.assertEqual((code, out, err), (1, "", "error: unknown contact 'nobody'\n"))

    def test_outbox_holds_256_pending_sends(self):
        for i in range(256):
            code, out, err = self.send(f"m{i}", "--force-no-pcs")
            self.assertEqual((code, err), (0, ""), f"send {i}")
        code, out, err = self.send("one too many", "--force-no-pcs")
        self.assertEqual((code, out, err), (1, "", f"error: outbox full for '{self.a_name}'\n"))

    def test_message_too_long_is_refused_before_anything_is_stored(self):
        self.start_relay()
        code, out, err = self.send("x" * 64073, "--force-no-pcs")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("at most 64072 bytes", err)
        self.assertEqual(self.channel_files(self.b), [])
        code, out, _ = self.send("y" * 64072, "--force-no-pcs")
        self.assertEqual(code, 0)
        self.assertEqual(self.poll(), (0, f"[{self.b_name}] {'y' * 64072}\n✓ 1 new message(s).\n", ""))

    def test_messages_larger_than_one_relay_reply_all_arrive(self):
        self.start_relay()
        texts = ["a" * 40000, "b" * 40000]
        for t in texts:
            self.assertEqual(self.send(t, "--force-no-pcs")[0], 0)
        self.assertEqual(self.poll(), (0, "".join(f"[{self.b_name}] {t}\n" for t in texts) +
                                       "✓ 2 new message(s).\n", ""))
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))

    def relay_requests(self, relay):
        return self.relay_log(relay)

    def damaged_error(self, name):
        return (f"error: the offline channel with '{name}' was damaged (its file was kept aside), so offline "
                "messages to them are switched off: starting it over would reuse encryption keys. To write to "
                f"them offline again, both of you remove the contact (quorlan-demo remove \"{name}\") and meet "
                "once more live (listen / connect) for a new channel.\n")

    def test_damaged_channel_file_stops_sending_until_a_new_meeting(self):
        relay = self.start_relay()
        self.assertEqual(self.poll()[0], 0)  # A publishes prekeys
        self.assertEqual(self.send("first")[0], 0)
        [name] = self.channel_files(self.b)
        path = os.path.join(self.b, name)
        with open(path, "rb") as f:
            original = f.read()
        damaged = bytearray(original)
        damaged[len(damaged) // 2] ^= 0x01
        with open(path, "wb") as f:
            f.write(damaged)

        before = len(self.relay_requests(relay))
        for _ in range(2):  # refused again on the next try: the replacement keeps sending closed
            self.assertEqual(self.send("second", "--force-no-pcs"), (1, "", self.damaged_error(self.a_name)))
        self.assertEqual(len(self.relay_requests(relay)), before, "nothing deposited, no prekey pulled")
        kept = [f for f in os.listdir(self.b) if f.startswith(name + ".unreadable-")]
        self.assertEqual(len(kept), 1)
        with open(os.path.join(self.b, kept[0]), "rb") as f:
            self.assertEqual(f.read(), bytes(damaged))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

        # Receiving goes on: B's own poll works, and A still gets what left before the damage.
        self.assertEqual(self.poll(self.b)[0], 0)
        self.assertEqual(self.poll(), (0, f"[{self.b_name}] first\n✓ 1 new message(s).\n", ""))

        # Both forget each other and meet again: a new root, a new channel.
        self.assertEqual(run(self.b, "remove", self.a_name)[0], 0)
        self.assertEqual(self.channel_files(self.b), [])
        self.assertEqual(run(self.a, "remove", self.b_name)[0], 0)
        self.a_name, self.b_name = self.connect_once()
        self.assertEqual(self.send("after", "--force-no-pcs")[0], 0)
        self.assertEqual(self.poll(), (0, f"[{self.b_name}] after\n✓ 1 new message(s).\n", ""))

    def test_channel_file_that_cannot_be_read_is_an_error(self):
        relay = self.start_relay()
        self.assertEqual(self.send("first", "--force-no-pcs")[0], 0)
        [name] = self.channel_files(self.b)
        path = os.path.join(self.b, name)
        os.rename(path, path + ".held")
        os.mkdir(path)
        before = len(self.relay_requests(relay))
        expected = f"error: cannot read the offline channel file {name}: Is a directory\n"
        self.assertEqual(self.send("second", "--force-no-pcs"), (1, "", expected))
        self.assertEqual(self.poll(self.b), (1, "", expected))
        self.assertEqual(len(self.relay_requests(relay)), before)
        self.assertFalse(any(".unreadable-" in f for f in os.listdir(self.b)))
        os.rmdir(path)
        os.rename(path + ".held", path)
        self.assertEqual(self.send("third", "--force-no-pcs")[0], 0)
        self.assertEqual(self.poll(), (0, f"[{self.b_name}] first\n[{self.b_name}] third\n✓ 2 new message(s).\n", ""))

    def test_every_message_gets_a_prekey_when_the_recipient_polls_between(self):
        relay = self.start_relay()
        self.assertEqual(self.poll()[0], 0)
        for i in range(3):
            code, out, err = self.send(f"m{i}")
            self.assertEqual((code, err), (0, ""), f"send {i}")
            self.assertTrue(self.deposited(relay)[-1].endswith("(1304 opaque bytes)"), "carries a prekey header")
            self.assertEqual(self.poll(), (0, f"[{self.b_name}] m{i}\n✓ 1 new message(s).\n", ""))

    def test_a_recipient_polling_once_an_hour_keeps_protected_sends_working(self):
        # Each hour's processes, the relay among them (it refuses requests more than five minutes
        # off its own clock), run with the clock moved on by the same test offset, placed in the
        # middle of an hour so that no step crosses into the next one.
        base = 1800 - int(time.time()) % 3600 + 3600
        self.reserved.close()
        relay = None
        for hour in range(9):
            clock = {"QUORLAN_TEST_CLOCK_OFFSET": str(base + hour * 3600)}
            if relay:
                relay.stop()
                self.procs.remove(relay)
            relay = Process(self.relay_dir, "relay", self.relay_addr, env=clock)
            self.procs.append(relay)
            relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))
            # The sender writes two and three hours after the last message, so that only a batch
            # published at a poll without news is in its sight.
            sent = hour in (2, 5, 8)
            if sent:
                code, _, err = run(self.b, "offline-send", self.relay_addr, self.a_name, f"hour {hour}", env=clock)
                self.assertEqual((code, err), (0, ""), f"hour {hour}")
                # The envelope carries a prekey header (see test_round_trip_with_prekey).
                relay.wait_for(lambda out: any(l.endswith("(1304 opaque bytes)") for l in out))
            expected = f"[{self.b_name}] hour {hour}\n✓ 1 new message(s).\n" if sent else "no new messages.\n"
            self.assertEqual(run(self.a, "offline-poll", self.relay_addr, env=clock), (0, expected, ""), f"hour {hour}")

    def test_a_poll_that_finds_nothing_rewrites_no_channel_file(self):
        # A channel file holds up to two weeks of prekey secrets; an open app polls every few
        # seconds, so a poll rewrites a channel only when something in it changed. The clock is
        # moved to the middle of an hour so that both polls fall in the same one.
        clock = {"QUORLAN_TEST_CLOCK_OFFSET": str(1800 - int(time.time()) % 3600)}
        self.reserved.close()
        relay = Process(self.relay_dir, "relay", self.relay_addr, env=clock)
        self.procs.append(relay)
        relay.wait_for(lambda out: any(l.startswith("  stores opaque blobs") for l in out))
        self.assertEqual(run(self.a, "offline-poll", self.relay_addr, env=clock), (0, "no new messages.\n", ""))
        [name] = self.channel_files(self.a)
        path = os.path.join(self.a, name)
        # Every save seals under a fresh nonce, so equal bytes mean the file was not written.
        state = lambda: (os.stat(path).st_mtime_ns, open(path, "rb").read())
        before = state()
        self.assertEqual(run(self.a, "offline-poll", self.relay_addr, env=clock), (0, "no new messages.\n", ""))
        self.assertEqual(state(), before)
        # A message that arrives changes the channel, and it is saved.
        self.assertEqual(run(self.b, "offline-send", self.relay_addr, self.a_name, "hi", env=clock)[0], 0)
        self.assertEqual(run(self.a, "offline-poll", self.relay_addr, env=clock),
                         (0, f"[{self.b_name}] hi\n✓ 1 new message(s).\n", ""))
        self.assertNotEqual(state()[1], before[1])

    def test_relay_that_always_claims_more_is_capped(self):
        hour = int(time.time()) // 3600
        epoch = os.path.join(self.a, "quorlan-default-offline-pollepoch.bin")
        with open(epoch, "wb") as f:
            f.write((hour - 100).to_bytes(8, "big"))
        with EndlessRelay() as fake:
            code, out, err = run(self.a, "offline-poll", fake.address)
            self.assertEqual((code, out, err), (0, "no new messages.\n", ""))
            pulls = fake.pulls
        self.assertEqual(pulls, 1024)
        if not os.environ.get("QUORLAN_SANITIZER_BUILD"):  # sanitizers add hundreds of MiB of their own
            self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 64 * 1024)  # KiB
        # 16 hours of 64 pulls each were read; the next poll starts at the first hour not reached.
        with open(epoch, "rb") as f:
            stored = int.from_bytes(f.read(), "big")
        if int(time.time()) // 3600 != hour:
            self.skipTest("the hour changed during the test")
        self.assertEqual(stored, hour - 84)
        relay = self.start_relay()
        self.assertEqual(self.poll(), (0, "no new messages.\n", ""))
        self.assertEqual(len([l for l in relay.lines() if l.startswith("[relay] pull ")]), 85)


class EndlessRelay:
    """A hostile relay: acknowledges deposits and answers every pull with one large blob and a
    count that says many more wait."""

    def __init__(self):
        self.pulls = 0
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"
        self.blob = os.urandom(65000)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.close()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                try:
                    request = frames.read_frame(conn)
                except OSError:
                    continue
                if request is None:
                    continue
                head = request[0]
                if head[1] == 11:
                    with self.lock:
                        self.pulls += 1
                    payload = (1000).to_bytes(4, "big") + len(self.blob).to_bytes(4, "big") + self.blob
                    conn.sendall(bytes([1, 12]) + len(payload).to_bytes(4, "big") + payload)
                else:
                    conn.sendall(bytes([1, 14, 0, 0, 0, 0]))


if __name__ == "__main__":
    unittest.main()
