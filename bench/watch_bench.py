#!/usr/bin/env python3
"""An open app that waits for messages, side by side: against a relay with the watch (the app's
delivery loop holds one watch) and against the same relay with the watch switched off (the page
polls every 8 s). For each: the measured gui process's CPU over an idle window (after its first
full poll, prekey upkeep included), the relay requests it made in that window, and the latency
from a deposit (an `offline-send` that returned) to the message reaching the page (its event
stream with the watch; its 8-second poll without). The page is played by a client that does
what index.html does: an event stream, and the poll routes every 8 s.

The contacts are made as gui_bench.py makes them (direct connections through the chat
WebSocket). The relay runs at the default proof-of-work difficulty.

Modes (the fifth argument, a comma-separated list; default "watch,polling"):
- watch, polling: the idle window starts wherever the first full poll ends.
- watch-hour: the window is placed on the clock. Once the contacts are made, the relay and the
  measured app are started again with their clocks moved (QUORLAN_TEST_CLOCK_OFFSET, the senders
  too) to 150 s and half a window before an hour boundary; two windows of the idle length follow, the first
  with the boundary in its middle, the second right after it, within the next hour (an idle
  length of at most 1200 s keeps it there), both holding the spread prekey upkeep of that hour.

QUORLAN_BENCH_DIR names a directory that keeps the profiles between runs: contacts made there
once are used again (a fresh relay each run).

usage: watch_bench.py <path to quorlan-demo> [contacts] [idle seconds] [messages] [modes]"""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "tests", "e2e"))
import test_gui  # noqa: E402

POLL_S = 8


USED_PORTS = set()


def free_port():
    """A free loopback port not handed out before in this run: the app pins a contact met live
    under its address, so a port used again by another contact would look like a changed key."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in USED_PORTS:
            USED_PORTS.add(port)
            return port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Page:
    """What the page does: an event stream, and POST /api/offline/poll every 8 s (and
    /api/invite/accept while the app does not watch)."""

    def __init__(self, gui):
        self.gui = gui
        self.arrivals = []  # (monotonic time, text)
        self.watching = False
        self.cond = threading.Condition()
        self.stop = False
        threading.Thread(target=self._events, daemon=True).start()
        threading.Thread(target=self._polls, daemon=True).start()

    def _got(self, text):
        with self.cond:
            self.arrivals.append((time.monotonic(), text))
            self.cond.notify_all()

    def _events(self):
        s = socket.create_connection(("127.0.0.1", self.gui.port))
        s.sendall(f"GET /api/events?secret={self.gui.secret} HTTP/1.1\r\nHost: 127.0.0.1:{self.gui.port}\r\n\r\n"
                  .encode())
        buf = b""
        while not self.stop:
            chunk = s.recv(65536)
            if not chunk:
                return
            buf += chunk
            while b"\n\n" in buf:
                block, buf = buf.split(b"\n\n", 1)
                fields = dict(l.split(": ", 1) for l in block.decode().split("\n") if ": " in l and
                              not l.startswith(":"))
                if fields.get("event") == "mode":
                    self.watching = json.loads(fields["data"])["watching"]
                elif fields.get("event") == "message":
                    self._got(json.loads(fields["data"])["text"])

    def _polls(self):
        while not self.stop:
            t = time.monotonic()
            if not self.watching:
                self.gui.request("POST", "/api/invite/accept", self.gui.relay)
            status, polled = self.gui.json("POST", "/api/offline/poll", "")
            for m in (polled or {}).get("messages", []):
                self._got(m["text"])
            time.sleep(max(0, POLL_S - (time.monotonic() - t)))

    def wait_for(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, t in self.arrivals:
                    if t == text:
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{text!r} never arrived")
                self.cond.wait(left)


def kinds(lines):
    """The relay requests among log lines, counted by kind."""
    out = {}
    for l in lines:
        for kind in ("watch", "deposit", "pull", "peek"):
            if l.startswith(f"[relay] {kind} ") and not l.endswith("waiting"):
                out[kind] = out.get(kind, 0) + 1
    return out


def run_mode(binary, tmp, name, contacts, idle, messages, watch, placed=False):
    procs = []
    try:
        relay_addr = f"127.0.0.1:{free_port()}"
        relay_dir = os.path.join(tmp, f"relay-{name}")
        os.mkdir(relay_dir)
        relay_env = {"QUORLAN_RELAY_POW": "", "QUORLAN_RELAY_WATCH": "on" if watch else "off"}
        relay = test_gui.Process(relay_dir, ["relay", relay_addr], relay_env)
        procs.append(relay)
        relay.wait_for(r"^  stores opaque blobs")
        keep = os.environ.get("QUORLAN_BENCH_DIR")
        base = os.path.join(keep, f"{contacts}-{'watch' if watch else 'polling'}") if keep else tmp
        dirs = {"measured": os.path.join(base, f"measured-{name}" if not keep else "measured"),
                "peer": os.path.join(base, f"peer-{name}" if not keep else "peer")}
        made_before = keep and os.path.exists(os.path.join(base, "made"))
        for d in dirs.values():
            os.makedirs(d, exist_ok=True)
        measured = test_gui.Gui(dirs["measured"], {"QUORLAN_RELAY": relay_addr, "QUORLAN_RELAY_POW": ""})
        measured.relay = relay_addr
        procs.append(measured)
        measured.json("GET", "/api/whoami")
        # Each contact is its own profile (QUORLAN_PROFILE) of the peer directory, met once live:
        # it listens, the measured app dials it through its chat WebSocket.
        peer_name = None
        for i in range(0 if made_before else contacts):
            addr = f"127.0.0.1:{free_port()}"
            listener = test_gui.Process(dirs["peer"], ["listen", addr], {"QUORLAN_PROFILE": f"p{i}"})
            listener.wait_for(r"^listening on")
            while True:
                dialler = measured.ws()
                dialler.send(f"connect {addr}")
                dialler.text()
                if (dialler.text() or "").startswith("sys\n✓"):
                    break
                dialler.close()
            dialler.close()
            listener.wait_for(r"^--- waiting for the next peer")
            peer_name = listener.wait_for(r"📌 new contact '(.*)' pinned").group(1)
            listener.stop()
        made = measured.json("GET", "/api/contacts")[1]["contacts"]
        assert len(made) == contacts and all(c["ready"] for c in made), made
        last_peer = f"p{contacts - 1}"
        if keep:
            if made_before:
                with open(os.path.join(base, "made")) as f:
                    peer_name = f.read()
            else:
                with open(os.path.join(base, "made"), "w") as f:
                    f.write(peer_name)

        clock = {}
        if placed:
            # Started again half a window and 150 s (for the first full poll) before an hour
            # boundary of the moved clock, the offset kept within half an hour either way.
            lead = int(idle / 2) + 150
            now = int(time.time())
            offset = (3600 - lead - now % 3600) % 3600
            if offset > 1800:
                offset -= 3600
            clock = {"QUORLAN_TEST_CLOCK_OFFSET": str(offset)}
            for p in (measured, relay):
                p.stop()
                procs.remove(p)
            relay = test_gui.Process(relay_dir, ["relay", relay_addr], {**relay_env, **clock})
            procs.append(relay)
            relay.wait_for(r"^  stores opaque blobs")
            measured = test_gui.Gui(dirs["measured"], {"QUORLAN_RELAY": relay_addr, "QUORLAN_RELAY_POW": "", **clock})
            measured.relay = relay_addr
            procs.append(measured)
            boundary = now + lead  # on the real clock

        page = Page(measured)
        # The first full poll (every contact's prekeys published) is over once a poll of the
        # page's finds the relay quiet for a whole poll period.
        def request_lines():  # a watch logs two lines, its start and its answer: one request
            return [l for l in relay.lines if l.startswith("[relay] ") and not l.endswith(" waiting")]

        def requests():
            return len(request_lines())
        t0 = time.monotonic()
        last, quiet_since = requests(), time.monotonic()
        while True:
            time.sleep(1)
            n = requests()
            if n != last:
                last, quiet_since = n, time.monotonic()
            if watch and time.monotonic() - quiet_since > 2 * POLL_S:
                break
            if not watch and time.monotonic() - t0 > 3 * POLL_S and \
                    time.monotonic() - quiet_since < POLL_S and n > contacts * 3:
                break
            if time.monotonic() - t0 > 1800:
                break
        first_round = time.monotonic() - t0

        windows = []
        if placed:
            starts = [("across the hour boundary", boundary - idle / 2), ("within the next hour", boundary + idle / 2)]
        else:
            starts = [("idle", time.time())]
        for label, start in starts:
            if time.time() > start + 1:
                print(f"{name}: the first full poll ended after the window {label} began; that window is shorter")
            time.sleep(max(0, start - time.time()))
            before_cpu, before_req = cpu_seconds(measured.p.pid), requests()
            began = time.time()
            time.sleep(max(0, start + idle - time.time()))
            span = time.time() - began
            cpu = cpu_seconds(measured.p.pid) - before_cpu
            lines = request_lines()
            reqs = len(lines) - before_req
            windows.append((label, span, cpu, reqs, kinds(lines[before_req:before_req + reqs])))

        latencies = []
        for i in range(messages):
            text = f"m{i}-{name}"
            p = subprocess.run([test_gui.BIN, "offline-send", relay_addr, peer_name, text, "--force-no-pcs"],
                               cwd=dirs["peer"],
                               env=test_gui.env_for({"QUORLAN_RELAY_POW": "", "QUORLAN_PROFILE": last_peer, **clock}),
                               capture_output=True, timeout=300)
            sent_at = time.monotonic()
            assert p.returncode == 0, p.stderr
            latencies.append(page.wait_for(text) - sent_at)
        page.stop = True
        latencies.sort()
        p95 = latencies[min(len(latencies) - 1, int(0.95 * len(latencies)))]
        print(f"{name}: {contacts} contacts; first full poll {first_round:.0f} s")
        for label, span, cpu, reqs, by_kind in windows:
            print(f"  {label}, {span:.0f} s: CPU {100 * cpu / span:.2f} % of one core, {reqs} relay requests "
                  f"({60 * reqs / span:.1f}/min; {', '.join(f'{k} {v}' for k, v in sorted(by_kind.items()))})")
        print(f"  deposit→page over {messages} messages: median {1000 * latencies[len(latencies) // 2]:.0f} ms, "
              f"p95 {1000 * p95:.0f} ms, max {1000 * latencies[-1]:.0f} ms")
        sys.stdout.flush()
    finally:
        for p in procs:
            p.stop()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "quorlan-demo"
    test_gui.BIN = os.path.abspath(binary) if os.sep in binary else binary
    contacts = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 600
    messages = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    modes = sys.argv[5].split(",") if len(sys.argv) > 5 else ["watch", "polling"]
    with tempfile.TemporaryDirectory() as tmp:
        for mode in modes:
            run_mode(binary, tmp, mode, contacts, idle, messages, mode != "polling", mode == "watch-hour")


if __name__ == "__main__":
    main()
