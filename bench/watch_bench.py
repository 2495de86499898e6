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

usage: watch_bench.py <path to quorlan-demo> [contacts] [idle seconds] [messages]"""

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def run_mode(binary, tmp, name, contacts, idle, messages, watch):
    procs = []
    try:
        relay_addr = f"127.0.0.1:{free_port()}"
        relay_dir = os.path.join(tmp, f"relay-{name}")
        os.mkdir(relay_dir)
        relay = test_gui.Process(relay_dir, ["relay", relay_addr],
                                 {"QUORLAN_RELAY_POW": "", "QUORLAN_RELAY_WATCH": "on" if watch else "off"})
        procs.append(relay)
        relay.wait_for(r"^  stores opaque blobs")
        dirs = {"measured": os.path.join(tmp, f"measured-{name}"), "peer": os.path.join(tmp, f"peer-{name}")}
        for d in dirs.values():
            os.mkdir(d)
        measured = test_gui.Gui(dirs["measured"], {"QUORLAN_RELAY": relay_addr, "QUORLAN_RELAY_POW": ""})
        measured.relay = relay_addr
        procs.append(measured)
        measured.json("GET", "/api/whoami")
        # Each contact is its own profile (QUORLAN_PROFILE) of the peer directory, met once live:
        # it listens, the measured app dials it through its chat WebSocket.
        peer_name = None
        for i in range(contacts):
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

        page = Page(measured)
        # The first full poll (every contact's prekeys published) is over once a poll of the
        # page's finds the relay quiet for a whole poll period.
        def requests():
            return sum(1 for l in relay.lines if l.startswith("[relay] "))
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

        before_cpu, before_req = cpu_seconds(measured.p.pid), requests()
        time.sleep(idle)
        cpu = cpu_seconds(measured.p.pid) - before_cpu
        reqs = requests() - before_req

        latencies = []
        for i in range(messages):
            text = f"m{i}-{name}"
            p = subprocess.run([test_gui.BIN, "offline-send", relay_addr, peer_name, text, "--force-no-pcs"],
                               cwd=dirs["peer"], env=test_gui.env_for({"QUORLAN_RELAY_POW": "", "QUORLAN_PROFILE": last_peer}),
                               capture_output=True, timeout=300)
            sent_at = time.monotonic()
            assert p.returncode == 0, p.stderr
            latencies.append(page.wait_for(text) - sent_at)
        page.stop = True
        latencies.sort()
        p95 = latencies[min(len(latencies) - 1, int(0.95 * len(latencies)))]
        print(f"{name}: {contacts} contacts; first full poll {first_round:.0f} s; idle {idle:.0f} s: "
              f"CPU {100 * cpu / idle:.2f} % of one core, {reqs} relay requests ({60 * reqs / idle:.1f}/min); "
              f"deposit→page over {messages} messages: median {1000 * latencies[len(latencies) // 2]:.0f} ms, "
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
            run_mode(binary, tmp, mode, contacts, idle, messages, mode == "watch")


if __name__ == "__main__":
    main()
