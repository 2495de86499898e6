"""End-to-end tests of relay processes that keep their queues in Redis, run against the real
binary and real redis-server processes (a single server, and a three-primary cluster made by
the test). Two relay processes stand for a deployment behind one address.

QUORLAN_BIN names the executable.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from test_relay import KIND, TIMEOUT, Relay, blob_list, exchange, frame, read_frame, request

REJECTED, BLOBS, ACK = 13, 12, 14


def free_port(limit=None):
    """A free loopback port; with `limit`, one at most that high whose port + 10000 is free too."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if limit is None:
            return port
        if port <= limit:
            try:
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port + 10000))
                return port
            except OSError:
                pass
        port = 20000 + int.from_bytes(os.urandom(2), "big") % 35000
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 10000))
            return port
        except OSError:
            continue


class RedisServer:
    """A redis-server on a loopback port; readiness and events are read from its own log."""

    def __init__(self, workdir, port=None, cluster=False):
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.port = port or free_port(55535 if cluster else None)
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", workdir,
                "--save", "", "--appendonly", "yes", "--appendfsync", "always", "--loglevel", "notice"]
        if cluster:
            args += ["--cluster-enabled", "yes", "--cluster-config-file", os.path.join(workdir, "nodes.conf"),
                     "--cluster-node-timeout", "5000"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        self.wait_log("Ready to accept connections")

    def _pump(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_log(self, marker, after=0):
        deadline = time.time() + TIMEOUT
        with self.cond:
            while not any(marker in l for l in self.lines[after:]):
                left = deadline - time.time()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"redis-server never logged {marker!r}: {''.join(self.lines)}")
                self.cond.wait(left)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True, text=True,
                              timeout=TIMEOUT).stdout.strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()


def make_cluster(workdir, replicas=0):
    """Three primaries, each with `replicas` replicas."""
    nodes = [RedisServer(os.path.join(workdir, f"node{i}"), cluster=True) for i in range(3 * (1 + replicas))]
    subprocess.run(["redis-cli", "--cluster", "create", *(n.address for n in nodes), "--cluster-replicas",
                    str(replicas), "--cluster-yes"], check=True, capture_output=True, timeout=TIMEOUT)
    for n in nodes:
        n.wait_log("Cluster state changed: ok")
    if replicas:
        for n in nodes:
            if n.cli("ROLE").startswith("slave"):
                n.wait_log("MASTER <-> REPLICA sync: Finished with success")
    return nodes


def queue_key(token):
    return "q:{" + token.hex() + "}"


def failover_run(test, replicas):
    """Deposits under load into one token of a cluster with a replica per primary; the primary of
    the token's slot killed (SIGKILL) and its replica promoted meanwhile. Returns the blobs
    acknowledged and those pulled afterwards."""
    nodes = make_cluster(os.path.join(test.tmp, "cluster"), replicas=1)
    test.servers.extend(nodes)
    # Every node is a seed, as in a deployment: the node killed below may be the first one.
    relay = test.relay(",".join(n.address for n in nodes), QUORLAN_RELAY_REDIS_REPLICAS=str(replicas))
    token = os.urandom(32)
    slot = nodes[0].cli("CLUSTER", "KEYSLOT", queue_key(token))
    by_id, primary_id = {}, None
    for line in nodes[0].cli("CLUSTER", "NODES").splitlines():
        f = line.split()
        by_id[f[0]] = f
        for r in f[8:]:
            lo, _, hi = r.partition("-")
            if f[2].find("master") >= 0 and int(lo) <= int(slot) <= int(hi or lo):
                primary_id = f[0]
    port_of = lambda f: int(f[1].split("@")[0].rsplit(":", 1)[1])
    primary = next(n for n in nodes if n.port == port_of(by_id[primary_id]))
    replica = next(n for n in nodes if any(f[3] == primary_id and port_of(f) == n.port for f in by_id.values()))

    acked, answered, stop, more = [], [0], threading.Event(), threading.Condition()

    def writer(w):
        host, port = relay.addr.rsplit(":", 1)
        i = 0
        while not stop.is_set():
            try:
                with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
                    while not stop.is_set():
                        blob = f"f{w}-{i}".encode()
                        i += 1
                        s.sendall(frame(KIND[1], request(1, token, blob, difficulty=0)))
                        reply = read_frame(s)
                        if reply is None:
                            break
                        with more:
                            answered[0] += 1
                            if reply == (ACK, b""):
                                acked.append(blob)
                            more.notify_all()
            except OSError:
                continue

    threads = [threading.Thread(target=writer, args=(w,), daemon=True) for w in range(4)]
    for t in threads:
        t.start()
    try:
        with more:
            test.assertTrue(more.wait_for(lambda: len(acked) >= 200, TIMEOUT), len(acked))
        primary.stop()
        replica.cli("CLUSTER", "FAILOVER", "TAKEOVER")
        deadline = time.time() + TIMEOUT
        while not replica.cli("ROLE").startswith("master"):
            test.assertLess(time.time(), deadline, "the replica was not promoted")
        with more:  # deposits go on against the promoted replica for a while
            n = answered[0]
            test.assertTrue(more.wait_for(lambda: answered[0] >= n + 8, TIMEOUT))
    finally:
        stop.set()
        for t in threads:
            t.join(TIMEOUT)
    got = []
    while True:
        batch = pull(relay.addr, token)
        if not batch:
            break
        got += batch
    return acked, got


def deposit(addr, token, blob, difficulty=0):
    [(kind, payload)] = exchange(addr, [frame(KIND[1], request(1, token, blob, difficulty=difficulty))])
    return kind, payload


def pull(addr, token, op=2):
    [(kind, payload)] = exchange(addr, [frame(KIND[op], request(op, token, difficulty=0))])
    assert kind == BLOBS, (kind, payload)
    return blob_list(payload)


class RedisRelayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorlan-relay-redis-")
        self.relays, self.servers = [], []

    def tearDown(self):
        for r in self.relays:
            r.kill()
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def relay(self, seeds, **env):
        workdir = tempfile.mkdtemp(dir=self.tmp)
        r = Relay(workdir, QUORLAN_RELAY_STORE="redis", QUORLAN_RELAY_REDIS=seeds, QUORLAN_RELAY_POW="0", **env)
        r.wait_started()
        self.relays.append(r)
        return r

    def two_relays_share_queues(self, seeds):
        one, two = self.relay(seeds), self.relay(seeds)
        self.assertIn("persists to redis", one.out[1])
        token = os.urandom(32)
        self.assertEqual(deposit(one.addr, token, b"first"), (ACK, b""))
        self.assertEqual(deposit(two.addr, token, b"second"), (ACK, b""))
        self.assertEqual(pull(two.addr, token, op=3), [b"first", b"second"])  # a peek leaves them
        self.assertEqual(pull(one.addr, token), [b"first", b"second"])
        self.assertEqual(pull(two.addr, token), [])

        # A request frame accepted by one process is a replay at the other.
        replayed = frame(KIND[1], request(1, token, b"once", difficulty=0))
        self.assertEqual(exchange(one.addr, [replayed]), [(ACK, b"")])
        self.assertEqual(exchange(two.addr, [replayed]), [(REJECTED, b"Replay")])
        two.wait_for(lambda: "[relay] deposit rejected: Replay" in two.log())
        self.assertEqual(pull(two.addr, token), [b"once"])

        # The mailbox commands work across the two processes.
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}
        env["QUORLAN_RELAY_POW"] = "0"
        box = tempfile.mkdtemp(dir=self.tmp)
        bin_ = os.environ.get("QUORLAN_BIN", "quorlan-demo")
        sent = subprocess.run([bin_, "send", one.addr, "plum tree", "hello over redis"], cwd=box, env=env,
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        got = subprocess.run([bin_, "recv", two.addr, "plum tree"], cwd=box, env=env, capture_output=True,
                             text=True, timeout=TIMEOUT)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("hello over redis", got.stdout)
        return one, two

    def exactly_once_under_load(self, one, two):
        """Eight depositors and eight pullers on both processes: each blob comes out exactly once."""
        tokens = [os.urandom(32) for _ in range(4)]
        sent, received, lock = set(), [], threading.Lock()
        writers_done = threading.Event()
        errors = []

        def writer(w):
            try:
                for i in range(25):
                    blob = f"w{w}-{i}".encode()
                    addr = (one if (w + i) % 2 else two).addr
                    self.assertEqual(deposit(addr, tokens[i % 4], blob), (ACK, b""))
                    with lock:
                        sent.add(blob)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        def puller(p):
            try:
                while True:
                    finished = writers_done.is_set()
                    got = []
                    for t in tokens:
                        got += pull((one if p % 2 else two).addr, t)
                    with lock:
                        received.extend(got)
                    if finished and not got:
                        return
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        writers = [threading.Thread(target=writer, args=(w,)) for w in range(8)]
        pullers = [threading.Thread(target=puller, args=(p,)) for p in range(8)]
        for t in writers + pullers:
            t.start()
        for t in writers:
            t.join()
        writers_done.set()
        for t in pullers:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(received), len(sent))
        self.assertEqual(set(received), sent)

    def test_single_server(self):
        server = RedisServer(os.path.join(self.tmp, "redis"))
        self.servers.append(server)
        one, two = self.two_relays_share_queues(server.address)
        self.exactly_once_under_load(one, two)

    def test_three_primary_cluster(self):
        nodes = make_cluster(os.path.join(self.tmp, "cluster"))
        self.servers.extend(nodes)
        one, two = self.two_relays_share_queues(nodes[0].address)
        self.exactly_once_under_load(one, two)
        # Tokens spread over every primary.
        for i in range(30):
            self.assertEqual(deposit(one.addr, os.urandom(32), b"x"), (ACK, b""))
        for n in nodes:
            self.assertGreater(int(n.cli("DBSIZE")), 0, n.address)

    def test_killed_relay_loses_no_acknowledged_deposit(self):
        server = RedisServer(os.path.join(self.tmp, "redis"))
        self.servers.append(server)
        one, two = self.relay(server.address), self.relay(server.address)
        token = os.urandom(32)
        acked, stop, more = [], threading.Event(), threading.Condition()

        def writer(w):
            host, port = one.addr.rsplit(":", 1)
            try:
                with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
                    i = 0
                    while not stop.is_set():
                        blob = f"k{w}-{i}".encode()
                        s.sendall(frame(KIND[1], request(1, token, blob, difficulty=0)))
                        reply = read_frame(s)
                        if reply is None:
                            return
                        if reply == (ACK, b""):
                            with more:
                                acked.append(blob)
                                more.notify_all()
                        i += 1
            except OSError:
                return

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        with more:  # 40 acknowledgements in hand, then SIGKILL in the middle of the load
            self.assertTrue(more.wait_for(lambda: len(acked) >= 40, TIMEOUT), len(acked))
        one.kill()
        stop.set()
        for t in threads:
            t.join()
        self.assertGreaterEqual(len(acked), 40)
        got = []
        while True:
            batch = pull(two.addr, token)
            if not batch:
                break
            got += batch
        self.assertTrue(set(acked) <= set(got), set(acked) - set(got))
        self.assertEqual(len(got), len(set(got)))

    def test_replay_is_refused_after_a_restart(self):
        server = RedisServer(os.path.join(self.tmp, "redis"))
        self.servers.append(server)
        relay = self.relay(server.address)
        token = os.urandom(32)
        dep = frame(KIND[1], request(1, token, b"once", difficulty=0))
        pull_frame = frame(KIND[2], request(2, token, difficulty=0))
        self.assertEqual(exchange(relay.addr, [dep]), [(ACK, b"")])
        [(kind, payload)] = exchange(relay.addr, [pull_frame])
        self.assertEqual(blob_list(payload), [b"once"])
        relay.kill()
        again = self.relay(server.address)
        self.assertEqual(exchange(again.addr, [dep, pull_frame]), [(REJECTED, b"Replay"), (REJECTED, b"Replay")])

    def test_acknowledged_deposits_survive_a_failover_when_replicas_confirm(self):
        acked, got = failover_run(self, replicas=1)
        self.assertGreaterEqual(len(acked), 200)
        self.assertTrue(set(acked) <= set(got), sorted(set(acked) - set(got)))
        self.assertEqual(len(got), len(set(got)))

    def test_redis_down_gives_unavailable_and_service_resumes(self):
        server = RedisServer(os.path.join(self.tmp, "redis"))
        self.servers.append(server)
        relay = self.relay(server.address)
        token = os.urandom(32)
        self.assertEqual(deposit(relay.addr, token, b"before"), (ACK, b""))

        # Stopped (no answers at all): refused after the relay's bounded wait, not hung.
        server.proc.send_signal(signal.SIGSTOP)
        self.assertEqual(deposit(relay.addr, token, b"stalled"), (REJECTED, b"Unavailable"))
        server.proc.send_signal(signal.SIGCONT)
        self.assertEqual(deposit(relay.addr, token, b"after-stall"), (ACK, b""))

        # Gone: refused at once; the outage is warned about once; back on the same port, served.
        relay.wait_for(lambda: any("redis reachable again" in l for l in relay.err))
        warned = len(relay.err)
        port = server.port
        server.stop()
        for i in range(3):
            self.assertEqual(deposit(relay.addr, token, b"lost %d" % i), (REJECTED, b"Unavailable"))
        self.assertEqual(sum("redis unavailable" in l for l in relay.err[warned:]), 1, relay.err)
        restarted = RedisServer(server.dir, port=port)
        self.servers.append(restarted)
        self.assertEqual(deposit(relay.addr, token, b"resumed"), (ACK, b""))
        relay.wait_for(lambda: any("redis reachable again" in l for l in relay.err[warned:]))
        # Append-only file with a sync per write: what was acknowledged before the outage is back.
        # The deposit refused for want of an answer had reached the stopped server, which carried it
        # out once it ran again: "Unavailable" after a timeout means the outcome is unknown.
        got = pull(relay.addr, token)
        self.assertEqual([b for b in got if b != b"stalled"], [b"before", b"after-stall", b"resumed"])


if __name__ == "__main__":
    unittest.main()
