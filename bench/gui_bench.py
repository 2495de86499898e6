#!/usr/bin/env python3
"""Requests per second and latency of `GET /api/contacts` on a `quorlan-demo gui` server whose
profile has 100 contacts, with 16 concurrent keep-alive clients: first alone, then while four
`POST /api/offline/poll` run at the relay's default proof-of-work difficulty (QUORLAN_RELAY_POW
unset) against a real relay on loopback.

The 100 contacts are made the way a user makes them: a second gui server listens through its
chat WebSocket and the measured one connects to it, 100 times on 100 ports.

usage: gui_bench.py <path to quorlan-demo> [seconds per phase]"""

import http.client
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "tests", "e2e"))
import test_gui  # noqa: E402  (the gui process and WebSocket client of the end-to-end tests)

CONTACTS = 100
CLIENTS = 16
POLLS = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load(port, seconds):
    """Latencies (seconds) of GET /api/contacts from CLIENTS keep-alive clients for `seconds`."""
    latencies = []
    lock = threading.Lock()
    stop_at = time.monotonic() + seconds

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine = []
        while time.monotonic() < stop_at:
            t = time.perf_counter()
            conn.request("GET", "/api/contacts")
            r = conn.getresponse()
            r.read()
            mine.append(time.perf_counter() - t)
            assert r.status == 200
        conn.close()
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(latencies)


def report(name, latencies, seconds):
    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000

    print(f"{name}: {len(latencies) / seconds:.0f} requests/s, p50 {pct(0.5):.1f} ms, p99 {pct(0.99):.1f} ms, "
          f"max {latencies[-1] * 1000:.1f} ms ({len(latencies)} requests)")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "quorlan-demo"
    # The processes run in directories of their own: a relative path must not depend on them.
    test_gui.BIN = os.path.abspath(binary) if os.sep in binary else binary
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    tmp = tempfile.TemporaryDirectory()
    procs = []
    try:
        relay_addr = f"127.0.0.1:{free_port()}"
        relay_dir = os.path.join(tmp.name, "relay")
        os.mkdir(relay_dir)
        relay = test_gui.Process(relay_dir, ["relay", relay_addr], {"QUORLAN_RELAY_POW": ""})
        procs.append(relay)
        relay.wait_for(r"^  stores opaque blobs")
        guis = []
        for name in ("measured", "peer"):
            d = os.path.join(tmp.name, name)
            os.mkdir(d)
            # An empty QUORLAN_RELAY_POW reads as unset: the default difficulty.
            guis.append(test_gui.Gui(d, {"QUORLAN_RELAY": relay_addr, "QUORLAN_RELAY_POW": ""}))
            procs.append(guis[-1])
        measured, peer = guis

        used = set()
        for _ in range(CONTACTS):
            port = free_port()
            while port in used:  # a contact is named after its address: one port, one contact
                port = free_port()
            used.add(port)
            addr = f"127.0.0.1:{port}"
            listener = peer.ws()
            listener.send(f"listen {addr}")
            listener.text()
            while True:  # the listening line comes before the bind: retry until it has bound
                dialler = measured.ws()
                dialler.send(f"connect {addr}")
                dialler.text()
                if (dialler.text() or "").startswith("sys\n✓"):
                    break
                dialler.close()
            while not (listener.text() or "").startswith("sys\n✓"):
                pass
            dialler.close()
            listener.close()
        count = len(measured.json("GET", "/api/contacts")[1]["contacts"])
        assert count == CONTACTS, count

        report("GET /api/contacts alone", load(measured.port, seconds), seconds)

        started = time.monotonic()
        finished = []

        def poll():
            conn = http.client.HTTPConnection("127.0.0.1", measured.port, timeout=3600)
            try:
                conn.request("POST", "/api/offline/poll", body=b"")
                r = conn.getresponse()
                body = r.read()
                finished.append(f"{r.status} after {time.monotonic() - started:.1f} s: {body[:120]!r}")
            except OSError:
                pass  # the server is stopped while polls still run

        pollers = [threading.Thread(target=poll, daemon=True) for _ in range(POLLS)]
        for t in pollers:
            t.start()
        time.sleep(1)  # let the polls reach their proof of work
        report(f"GET /api/contacts during {POLLS} polls", load(measured.port, seconds), seconds)
        # The figure above means something only if the polls were still working throughout.
        running = sum(t.is_alive() for t in pollers)
        print(f"polls still running at the end of the phase: {running} of {POLLS}")
        for line in finished:
            print(f"  a poll answered {line}")
    finally:
        for p in procs:
            p.stop()
        tmp.cleanup()


if __name__ == "__main__":
    main()
