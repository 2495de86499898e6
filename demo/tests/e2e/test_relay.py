"""End-to-end tests of the relay server and the passphrase mailbox, run against the real binary.

Each test starts a real relay process on a free loopback port in a fresh working directory and
drives it with the client commands or with hand-built request frames over raw sockets.
QUORLAN_BIN names the executable. QUORLAN_RELAY_STORE_UNDER_TEST picks the relay store
("snapshot" or "journal"); unset runs the relay's default.
"""

import hashlib
import hmac
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import frames

BIN = os.environ.get("QUORLAN_BIN", "quorlan-demo")
STORE = os.environ.get("QUORLAN_RELAY_STORE_UNDER_TEST")
TIMEOUT = 60


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}
    env["QUORLAN_RELAY_POW"] = "8"
    if STORE:
        env["QUORLAN_RELAY_STORE"] = STORE
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class Relay:
    """A relay process; collects its output lines on background threads."""

    def __init__(self, workdir, *, command_prefix=(), **env):
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([*command_prefix, BIN, "relay", self.addr], cwd=workdir, env=base_env(**env),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self.closed = 0  # output streams at their end
        self.cond = threading.Condition()
        for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()

    def _pump(self, stream, sink):
        for raw in stream:
            with self.cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.closed += 1
            self.cond.notify_all()

    def wait_for(self, pred, timeout=TIMEOUT):
        deadline = time.time() + timeout
        with self.cond:
            while not pred():
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"relay output not seen; out={self.out} err={self.err}")
                self.cond.wait(left)

    def wait_started(self):
        """Returns once the relay serves; fails at once when it ended first."""
        started = lambda: any(l.startswith("  stores opaque blobs") for l in self.out)
        self.wait_for(lambda: started() or self.closed == 2)
        if not started():
            raise AssertionError(f"relay ended before serving; out={self.out} err={self.err}")

    def log(self):
        with self.cond:
            return [l for l in self.out if l.startswith("[relay]")]

    def wait_log(self, n):
        self.wait_for(lambda: len(self.log()) >= n)
        return self.log()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()


def run(workdir, *args, **env):
    p = subprocess.run([BIN, *args], cwd=workdir, env=base_env(**env), capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


# --- raw protocol, written independently of the implementation -------------------------------

def frame(kind, payload, version=1):
    return bytes([version, kind]) + struct.pack(">I", len(payload)) + payload


def read_frame(sock):
    f = frames.read_frame(sock)
    return None if f is None else (f[0][1], f[1])


def lz(h):
    n = int.from_bytes(h, "big")
    return 256 if n == 0 else 256 - n.bit_length()


def request(op, token, blob=b"", ts=None, nonce=None, difficulty=8, key=None, fail_pow_at=None):
    ts = int(time.time()) if ts is None else ts
    nonce = os.urandom(8) if nonce is None else nonce
    bh = hashlib.sha256(blob if op == 1 else b"").digest()
    challenge = bytes([op]) + token + struct.pack(">Q", ts) + nonce + bh
    counter = 0
    while True:
        bits = lz(hashlib.sha256(b"quorlan/v1/pow" + challenge + struct.pack(">Q", counter)).digest())
        if fail_pow_at is not None and bits < fail_pow_at:
            break  # a counter that misses the relay's difficulty
        if fail_pow_at is None and bits >= difficulty:
            break
        counter += 1
    mac_msg = bytes([op]) + token + struct.pack(">Q", ts) + nonce + struct.pack(">Q", counter) + bh
    tag = hmac.new(key, b"quorlan/v1/relay-capability" + mac_msg, hashlib.sha256).digest() if key else bytes(32)
    payload = token + struct.pack(">Q", ts) + nonce + struct.pack(">Q", counter) + tag
    return payload + (blob if op == 1 else b"")


KIND = {1: 10, 2: 11, 3: 15}


def exchange(addr, frames):
    host, port = addr.rsplit(":", 1)
    replies = []
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        for f in frames:
            s.sendall(f)
            replies.append(read_frame(s))
    return replies


def blob_list(payload):
    (count,) = struct.unpack(">I", payload[:4])
    out, pos = [], 4
    for _ in range(count):
        (n,) = struct.unpack(">I", payload[pos:pos + 4])
        out.append(payload[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


def mailbox_token(passphrase, slot):
    secret = hmac.new(b"quorlan/v1/passbox-kdf1", passphrase.encode(), hashlib.sha256).digest()
    return hmac.new(secret, b"quorlan/v1/loc" + struct.pack(">Q", slot), hashlib.sha256).digest()


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.relays = []

    def tearDown(self):
        for r in self.relays:
            r.kill()
        self.tmp.cleanup()

    def start(self, *, command_prefix=(), **env):
        for attempt in range(3):
            r = Relay(self.dir, command_prefix=command_prefix, **env)
            self.relays.append(r)
            try:
                r.wait_started()
                return r
            except AssertionError:
                # Another process may take the free port between its lookup and the relay's bind.
                if r.err != ["error: Address already in use"] or attempt == 2:
                    raise

    def test_mailbox_round_trip(self):
        r = self.start()
        self.assertEqual(r.out[0], f"oblivious relay on {r.addr} — OPEN access, PoW 8 bits, 0 msg(s) restored")
        self.assertEqual(r.out[1], "  stores opaque blobs by token, burns on pull, persists to relay-store.bin")
        r.wait_for(lambda: "[relay] NOTE: running OPEN (no QUORLAN_RELAY_KEY). Anyone may use it; set the key "
                           "to gate access." in r.err)

        code, out, err = run(self.dir, "send", r.addr, "open sesame", "first")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^✓ deposited a sealed message under token [0-9a-f]{8}… — the relay cannot read it\.$")
        self.assertEqual(lines[1], f"  your peer pulls it with:  recv {r.addr} <same passphrase>")
        self.assertEqual(run(self.dir, "send", r.addr, "open sesame", "second ✓")[0], 0)
        self.assertEqual(run(self.dir, "send", r.addr, "open sesame", "")[0], 0)
        # A different passphrase (case only) sees nothing and burns nothing.
        self.assertEqual(run(self.dir, "recv", r.addr, "Open sesame")[1], "(no messages waiting for this queue)\n")

        code, out, _ = run(self.dir, "recv", r.addr, "open sesame")
        self.assertEqual(code, 0)
        self.assertEqual(out, "📬 first\n📬 second ✓\n📬 \n--- 3 message(s) pulled and burned from the relay ---\n")
        self.assertEqual(run(self.dir, "recv", r.addr, "open sesame")[1], "(no messages waiting for this queue)\n")

        token = lines[0].split("token ")[1][:8]
        log = r.wait_log(9)
        self.assertEqual(log[:3], [f"[relay] deposit under {token}… (33 opaque bytes)",
                                   f"[relay] deposit under {token}… (38 opaque bytes)",
                                   f"[relay] deposit under {token}… (28 opaque bytes)"])
        self.assertIn(f"[relay] pull {token}… → 3 message(s), burned", log)
        self.assertEqual(len(log), 9)  # 3 deposits, then two pulls per recv

    def test_messages_larger_than_one_reply_all_arrive(self):
        r = self.start()
        texts = ["a" * 40000, "b" * 40000]
        for t in texts:
            self.assertEqual(run(self.dir, "send", r.addr, "big", t)[0], 0)
        code, out, err = run(self.dir, "recv", r.addr, "big")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "".join(f"📬 {t}\n" for t in texts) +
                         "--- 2 message(s) pulled and burned from the relay ---\n")
        self.assertEqual(run(self.dir, "recv", r.addr, "big")[1], "(no messages waiting for this queue)\n")
        # The first reply holds one message and says another waits: the slot is pulled again.
        pulls = [l.split(" → ")[1] for l in r.wait_log(7) if l.startswith("[relay] pull ")]
        self.assertEqual(pulls[:3], ["1 message(s), burned", "1 message(s), burned", "0 message(s), burned"])

    def test_default_difficulty_and_onion(self):
        r = self.start(QUORLAN_RELAY_POW=None)
        self.assertIn("PoW 20 bits", r.out[0])
        code, out, _ = run(self.dir, "send", r.addr, "pw", "at twenty bits", QUORLAN_RELAY_POW=None)
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("computing proof of work (20 bits)…\n✓ deposited"))
        code, out, _ = run(self.dir, "recv", r.addr, "pw", QUORLAN_RELAY_POW=None)
        self.assertEqual(out, "📬 at twenty bits\n--- 1 message(s) pulled and burned from the relay ---\n")
        # Below 16 bits the progress line is not shown.
        self.assertNotIn("computing", run(self.dir, "send", r.addr, "pw", "x", QUORLAN_RELAY_POW="+15")[1])

        code, out, err = run(self.dir, "send", "abcdefgh.onion:80", "pw", "x")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("abcdefgh.onion:80", err)
        self.assertIn("no Tor support", err)

    def test_relay_key_gates_access(self):
        key = "0f" * 32
        r = self.start(QUORLAN_RELAY_KEY=key)
        self.assertIn("— GATED (shared key) access", r.out[0])
        self.assertEqual(r.err, [])
        code, out, err = run(self.dir, "send", r.addr, "pw", "m")
        self.assertEqual((code, out, err), (1, "", "error: relay rejected the deposit: BadCapability\n"))
        code, _, err = run(self.dir, "recv", r.addr, "pw", QUORLAN_RELAY_KEY="1f" * 32)
        self.assertEqual((code, err), (1, "error: relay rejected the request: BadCapability\n"))
        code, _, err = run(self.dir, "send", r.addr, "pw", "m", QUORLAN_RELAY_KEY=key[:63])
        self.assertEqual(code, 1)
        self.assertEqual(err, "relay key must be 64 hex chars (32 bytes); ignoring.\n"
                              "error: relay rejected the deposit: BadCapability\n")
        self.assertEqual(run(self.dir, "send", r.addr, "pw", "m", QUORLAN_RELAY_KEY=f" {key.upper()}\n")[0], 0)
        self.assertEqual(run(self.dir, "recv", r.addr, "pw", QUORLAN_RELAY_KEY=key)[1],
                         "📬 m\n--- 1 message(s) pulled and burned from the relay ---\n")
        self.assertEqual(r.wait_log(5)[:3], ["[relay] deposit rejected: BadCapability",
                                             "[relay] pull rejected: BadCapability",
                                             "[relay] deposit rejected: BadCapability"])

    def test_request_check_over_raw_sockets(self):
        r = self.start(QUORLAN_RELAY_POW="10")
        token = os.urandom(32)
        now = int(time.time())
        dep = frame(10, request(1, token, b"blob-1", difficulty=10))
        replies = exchange(r.addr, [
            dep,
            dep,                                                               # byte-for-byte resend
            frame(10, request(1, token, b"late", ts=now - 301, difficulty=10)),
            # A few seconds of margin: the relay's clock may tick between here and the check
            # (the exact 300/301 boundary is covered by the unit tests with a fixed clock).
            frame(10, request(1, token, b"early", ts=now + 305, difficulty=10)),
            frame(10, request(1, token, b"weak", fail_pow_at=10)),
            frame(10, request(1, token, b"edge", ts=now - 290, difficulty=10)),
            frame(15, request(3, token, difficulty=10)),
            frame(12, request(2, token, difficulty=10)),                       # a reply kind
            frame(11, b"short"),
            frame(11, request(2, token, difficulty=10)),
            frame(11, request(2, token, difficulty=10)),
        ])
        self.assertEqual([(k, p if k != 12 else blob_list(p)) for k, p in replies], [
            (14, b""), (13, b"Replay"), (13, b"Stale"), (13, b"Stale"), (13, b"BadPow"), (14, b""),
            (12, [b"blob-1", b"edge"]), (13, b"unknown"), (13, b"malformed"),
            (12, [b"blob-1", b"edge"]), (12, []),
        ])
        # The resend is refused on a new connection too.
        self.assertEqual(exchange(r.addr, [dep]), [(13, b"Replay")])
        prefix = token[:4].hex()
        self.assertEqual(r.wait_log(10), [
            f"[relay] deposit under {prefix}… (6 opaque bytes)",
            "[relay] deposit rejected: Replay",
            "[relay] deposit rejected: Stale",
            "[relay] deposit rejected: Stale",
            "[relay] deposit rejected: BadPow",
            f"[relay] deposit under {prefix}… (4 opaque bytes)",
            f"[relay] peek {prefix}… → 2 record(s)",
            f"[relay] pull {prefix}… → 2 message(s), burned",
            f"[relay] pull {prefix}… → 0 message(s), burned",
            "[relay] deposit rejected: Replay",
        ])
        # A frame with a bad wire version closes that connection without a reply.
        self.assertEqual(exchange(r.addr, [frame(10, b"", version=2)]), [None])
        # A client solving for less than the relay asks is refused.
        code, _, err = run(self.dir, "send", r.addr, "pw", "m", QUORLAN_RELAY_POW="0")
        if code != 0:  # counter 0 meets 10 bits about once in a thousand tokens
            self.assertEqual(err, "error: relay rejected the deposit: BadPow\n")

    def test_undecryptable_and_short_blobs(self):
        r = self.start()
        slot = int(time.time()) // 3600
        token = mailbox_token("pw", slot)
        replies = exchange(r.addr, [frame(10, request(1, token, os.urandom(40))),
                                    frame(10, request(1, token, b"tiny"))])
        self.assertEqual(replies, [(14, b""), (14, b"")])
        self.assertEqual(run(self.dir, "send", r.addr, "pw", "real")[0], 0)
        out = run(self.dir, "recv", r.addr, "pw")[1]
        self.assertEqual(out, "[a blob failed to decrypt — wrong passphrase?]\n📬 real\n"
                              "--- 1 message(s) pulled and burned from the relay ---\n")
        # The previous hour's location is pulled too.
        prev = mailbox_token("pw", slot - 1)
        self.assertEqual(exchange(r.addr, [frame(10, request(1, prev, os.urandom(12)))]), [(14, b"")])
        self.assertEqual(run(self.dir, "recv", r.addr, "pw")[1],
                         "[a blob failed to decrypt — wrong passphrase?]\n(no messages waiting for this queue)\n")

    def test_restart_restores_deposits(self):
        r = self.start()
        for i in range(3):
            self.assertEqual(run(self.dir, "send", r.addr, "pw", f"m{i}")[0], 0)
        self.assertEqual(run(self.dir, "send", r.addr, "other", "kept")[0], 0)
        r.kill()
        r2 = self.start()
        self.assertIn(", 4 msg(s) restored", r2.out[0])
        self.assertEqual(run(self.dir, "recv", r2.addr, "pw")[1],
                         "📬 m0\n📬 m1\n📬 m2\n--- 3 message(s) pulled and burned from the relay ---\n")
        r2.kill()
        r3 = self.start()
        self.assertIn(", 1 msg(s) restored", r3.out[0])
        self.assertEqual(run(self.dir, "recv", r3.addr, "other")[1],
                         "📬 kept\n--- 1 message(s) pulled and burned from the relay ---\n")

    def test_damaged_snapshot_is_restored_and_kept_aside(self):
        def record(token, blob):
            return token + struct.pack(">Q", int(time.time())) + struct.pack(">I", len(blob)) + blob
        tok = os.urandom(32)
        data = struct.pack(">I", 3) + record(tok, b"one") + record(tok, b"two") + record(tok, b"three")[:20]
        path = os.path.join(self.dir, "relay-store.bin")
        with open(path, "wb") as f:
            f.write(data)
        r = self.start()
        self.assertIn(", 2 msg(s) restored", r.out[0])
        r.wait_for(lambda: any("relay-store.bin.damaged-" in l for l in r.err))
        kept = [n for n in os.listdir(self.dir) if n.startswith("relay-store.bin.damaged-")]
        self.assertEqual(len(kept), 1)
        with open(os.path.join(self.dir, kept[0]), "rb") as f:
            self.assertEqual(f.read(), data)
        (kind, payload), = exchange(r.addr, [frame(11, request(2, tok))])
        self.assertEqual(blob_list(payload), [b"one", b"two"])

    def test_unreadable_snapshot_refuses_to_start(self):
        os.mkdir(os.path.join(self.dir, "store-dir"))
        p = subprocess.run([BIN, "relay", f"127.0.0.1:{free_port()}"], cwd=self.dir, capture_output=True,
                           env=base_env(QUORLAN_RELAY_DATA="store-dir"), timeout=TIMEOUT)
        self.assertEqual(p.returncode, 1)
        self.assertIn("error: cannot read relay snapshot store-dir", p.stderr.decode())
        self.assertEqual(p.stdout, b"")

    def test_unwritable_data_path_refuses_deposits_until_writable(self):
        data = os.path.join(self.dir, "missing", "store.bin")
        r = self.start(QUORLAN_RELAY_DATA=data)
        self.assertIn("persists to " + data, r.out[1])
        r.wait_for(lambda: any(l.startswith("[relay] WARNING: could not persist state: ") for l in r.err))
        code, _, err = run(self.dir, "send", r.addr, "pw", "not stored")
        self.assertEqual((code, err), (1, "error: relay rejected the deposit: Unavailable\n"))
        self.assertEqual(run(self.dir, "recv", r.addr, "pw")[1], "(no messages waiting for this queue)\n")
        # first sweep, refused deposit
        r.wait_for(lambda: len([l for l in r.err if "could not persist" in l]) >= 2)
        self.assertIn("[relay] deposit rejected: Unavailable", r.log())
        # Service resumes by itself once the directory exists.
        os.mkdir(os.path.join(self.dir, "missing"))
        self.assertEqual(run(self.dir, "send", r.addr, "pw", "stored")[0], 0)
        self.assertEqual(run(self.dir, "recv", r.addr, "pw")[1],
                         "📬 stored\n--- 1 message(s) pulled and burned from the relay ---\n")

    def test_full_file_system(self):
        """On a small file system that fills up, every acknowledged deposit survives a restart and the
        deposits after it filled are refused until space is freed."""
        mnt = tempfile.mkdtemp(prefix="relay-small-fs-")
        self.addCleanup(os.rmdir, mnt)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt], capture_output=True)
        if p.returncode != 0:
            self.skipTest("mounting a 2 MiB tmpfs is not permitted here: " + p.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], capture_output=True)
        filler = os.path.join(mnt, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (256 << 10))
        env = dict(QUORLAN_RELAY_POW="0", QUORLAN_RELAY_DATA=os.path.join(mnt, "relay-store.bin"))
        r = self.start(**env)
        tokens = [bytes([i, 7]) * 16 for i in range(64)]
        acked, refused = [], []
        host, port = r.addr.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
            def deposit(i):
                s.sendall(frame(10, request(1, tokens[i % 64], b"id:%d:" % i + b"." * 1000, difficulty=0)))
                return read_frame(s)
            i = 0
            while len(refused) < 5:
                self.assertLess(i, 10000, "the file system never filled")
                reply = deposit(i)
                if reply == (14, b""):
                    self.assertEqual(refused, [], "a deposit was accepted after the disk filled")
                    acked.append(i)
                else:
                    self.assertEqual(reply, (13, b"Unavailable"))
                    refused.append(i)
                i += 1
            self.assertGreater(len(acked), 100)
            os.remove(filler)
            self.assertEqual(deposit(i), (14, b""))  # resumes by itself once space returns
            acked.append(i)
        # The warning may reach the pipe after the refusal reached the client.
        r.wait_for(lambda: any(l.startswith("[relay] WARNING: could not persist state: ") and "No space left" in l
                               for l in r.err))
        r.kill()

        again = self.start(**env)
        self.assertIn(f", {len(acked)} msg(s) restored", again.out[0])
        found = []
        with socket.create_connection((host, int(again.port)), timeout=TIMEOUT) as s:
            for t in tokens:
                s.sendall(frame(15, request(3, t, difficulty=0)))
                kind, payload = read_frame(s)
                self.assertEqual(kind, 12)
                found += [int(b.split(b":")[1]) for b in blob_list(payload)]
        self.assertEqual(sorted(found), acked)

    def test_connection_and_request_limits(self):
        r = self.start(QUORLAN_RELAY_MAX_CONNECTIONS="2", QUORLAN_RELAY_MAX_REQUESTS="3")
        host, port = r.addr.rsplit(":", 1)
        peek = lambda: frame(15, request(3, os.urandom(32)))
        a = socket.create_connection((host, int(port)), timeout=TIMEOUT)
        b = socket.create_connection((host, int(port)), timeout=TIMEOUT)
        for s in (a, b):
            s.sendall(peek())
            self.assertEqual(read_frame(s), (12, bytes(4)))
        # A third connection is closed before anything is read.
        with socket.create_connection((host, int(port)), timeout=TIMEOUT) as c:
            try:
                c.sendall(peek())
                self.assertIsNone(read_frame(c))
            except ConnectionResetError:
                pass
        # The limit of requests on one connection closes it after its last reply ...
        for _ in range(2):
            a.sendall(peek())
            self.assertEqual(read_frame(a), (12, bytes(4)))
        a.sendall(peek())
        try:
            self.assertIsNone(read_frame(a))
        except ConnectionResetError:
            pass
        a.close()
        # ... which makes room for a new connection.
        deadline = time.time() + TIMEOUT
        while True:
            try:
                self.assertEqual(exchange(r.addr, [peek()]), [(12, bytes(4))])
                break
            except (ConnectionResetError, BrokenPipeError, struct.error, TypeError, AssertionError):
                self.assertLess(time.time(), deadline, "no connection was accepted after one closed")
        b.close()

    def test_pipelined_requests_are_answered_in_order(self):
        r = self.start()
        tok = os.urandom(32)
        # Frames of 1638 bytes sent at once: the relay's receives of 16 KiB end inside a frame's
        # header as well as inside payloads, and what came along must serve the next requests.
        blobs = [bytes([i]) * 1544 for i in range(40)]
        deposits = [frame(10, request(1, tok, b)) for b in blobs]
        self.assertEqual({len(d) for d in deposits}, {1638})
        host, port = r.addr.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
            s.sendall(b"".join(deposits))
            replies = [read_frame(s) for _ in blobs]
            s.sendall(frame(11, request(2, tok)))
            kind, payload = read_frame(s)
        self.assertEqual(replies, [(14, b"")] * len(blobs))
        self.assertEqual(blob_list(payload), blobs)

    def test_replay_is_refused_after_a_restart(self):
        r = self.start()
        tok = os.urandom(32)
        dep = frame(10, request(1, tok, b"once"))
        pull = frame(11, request(2, tok))
        self.assertEqual(exchange(r.addr, [dep]), [(14, b"")])
        self.assertEqual(exchange(r.addr, [frame(10, request(1, tok, b"twice"))]), [(14, b"")])
        (kind, payload), = exchange(r.addr, [pull])
        self.assertEqual(blob_list(payload), [b"once", b"twice"])
        self.assertEqual(exchange(r.addr, [dep]), [(13, b"Replay")])
        r.kill()
        r2 = self.start()
        self.assertEqual(exchange(r2.addr, [dep, pull]), [(13, b"Replay"), (13, b"Replay")])

    def test_one_address_cannot_hold_every_connection(self):
        r = self.start(QUORLAN_RELAY_MAX_CONNECTIONS="24", QUORLAN_RELAY_MAX_ADDRESS_CONNECTIONS="8",
                       QUORLAN_RELAY_FRAME_SECONDS="2")
        host, port = r.addr.rsplit(":", 1)
        half = frame(10, request(1, os.urandom(32), b"x" * 1000))[:500]
        # 127.0.0.1 opens as many connections as it can, each with half a frame sent.
        held = []
        for _ in range(40):
            s = socket.create_connection((host, int(port)), timeout=TIMEOUT)
            try:
                s.sendall(half)
            except OSError:
                pass
            held.append(s)
        # Another address is served all the same.
        with socket.create_connection((host, int(port)), timeout=TIMEOUT, source_address=("127.0.0.2", 0)) as s:
            s.sendall(frame(15, request(3, os.urandom(32))))
            self.assertEqual(read_frame(s), (12, bytes(4)))
        # A frame that does not arrive in full closes its connection, however its bytes trickle in;
        # the idle time-out (a minute) would come far later than this loop's end.
        trickler = held[0]
        closed = False
        deadline = time.time() + 30
        while not closed and time.time() < deadline:
            try:
                trickler.sendall(b"x")
                trickler.settimeout(0.2)
                closed = trickler.recv(1) == b""
            except socket.timeout:
                pass
            except OSError:
                closed = True
        self.assertTrue(closed, "a trickling frame kept its connection")
        for s in held:
            s.settimeout(TIMEOUT)
            try:
                self.assertEqual(s.recv(1), b"")
            except ConnectionResetError:
                pass
            s.close()

    @unittest.skipIf(os.environ.get("QUORLAN_SANITIZER_BUILD"),
                     "the sanitizer runtime needs spare descriptors of its own to check memory")
    def test_running_out_of_descriptors_is_temporary(self):
        r = self.start(command_prefix=("prlimit", "--nofile=16"))
        accept_failed = lambda: [l for l in r.err if l.startswith("[relay] WARNING: accept failed: ")]
        held = [socket.create_connection(("127.0.0.1", r.port), timeout=TIMEOUT) for _ in range(20)]
        r.wait_for(accept_failed)
        for s in held:
            s.close()
        # Waits in the listen queue until the relay has descriptors again.
        self.assertEqual(exchange(r.addr, [frame(15, request(3, os.urandom(32)))]), [(12, bytes(4))])
        self.assertIn("Too many open files", accept_failed()[0])

    def test_ttl_expiry(self):
        r = self.start(QUORLAN_RELAY_TTL="0")
        tok = os.urandom(32)
        self.assertEqual(exchange(r.addr, [frame(10, request(1, tok, b"x"))]), [(14, b"")])
        # Expired once the relay's clock is past the arrival second: wait until its peeks (which
        # leave the queue alone) stop returning the blob, each reply pacing the next question.
        host, port = r.addr.rsplit(":", 1)
        deadline = time.time() + TIMEOUT
        with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
            while True:
                s.sendall(frame(15, request(3, tok)))
                kind, payload = read_frame(s)
                if kind == 12 and blob_list(payload) == []:
                    break
                self.assertLess(time.time(), deadline, "the blob never expired")
        (kind, payload), = exchange(r.addr, [frame(11, request(2, tok))])
        self.assertEqual((kind, blob_list(payload)), (12, []))


if __name__ == "__main__":
    unittest.main()
