#!/usr/bin/env python3
"""Wall time of `offline-poll` for a profile with 3 contacts, at the relay's default proof-of-work
difficulty (QUORLAN_RELAY_POW unset: 20 bits), against a real relay on loopback.

Runs: profile A meets three contacts once over listen/connect; A's first poll (publishes 10
prekeys per contact, pulls the current hour); then the poll-epoch file is set back 24 hours and
A polls again (25 hourly pulls per contact, nothing to replenish). Each contact also leaves one
offline message first so that the second poll has something to open.

usage: offline_poll_bench.py <path to quorlan-demo>"""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "quorlan-demo"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env():
    return {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}


def run(cwd, *args):
    t = time.monotonic()
    p = subprocess.run([BIN, *args], cwd=cwd, env=env(), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=3600)
    if p.returncode != 0:
        raise SystemExit(f"{args} failed: {p.stderr.decode()}")
    return time.monotonic() - t, p.stdout.decode()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        dirs = {n: os.path.join(tmp, n) for n in ("a", "b1", "b2", "b3", "relay")}
        for d in dirs.values():
            os.mkdir(d)
        relay_addr = f"127.0.0.1:{free_port()}"
        relay = subprocess.Popen([BIN, "relay", relay_addr], cwd=dirs["relay"], env=env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            names = {}
            for b in ("b1", "b2", "b3"):
                addr = f"127.0.0.1:{free_port()}"
                lst = subprocess.Popen([BIN, "listen", addr], cwd=dirs["a"], env=env(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                lst.stdout.readline()
                lst.stdout.readline()  # "listening on ..."
                subprocess.run([BIN, "connect", addr], cwd=dirs[b], env=env(), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
                while True:
                    line = lst.stdout.readline().decode()
                    m = re.match(r"📌 new contact '(.*)' pinned", line)
                    if m:
                        names[b] = (m.group(1), addr)
                        break
                lst.kill()
                lst.wait()

            first, _ = run(dirs["a"], "offline-poll", relay_addr)
            sends = []
            for b, (_, a_name) in names.items():
                t, _ = run(dirs[b], "offline-send", relay_addr, a_name, f"hello from {b}")
                sends.append(t)
            epoch = os.path.join(dirs["a"], "quorlan-default-offline-pollepoch.bin")
            with open(epoch, "rb") as f:
                (hour,) = struct.unpack(">Q", f.read())
            with open(epoch, "wb") as f:
                f.write(struct.pack(">Q", hour - 24))
            second, out = run(dirs["a"], "offline-poll", relay_addr)
            print(f"first poll (3 contacts: 30 prekey deposits + 3 pulls): {first:.1f} s")
            print(f"offline-send with a prekey (1 pull + 1 deposit), each: "
                  f"{', '.join(f'{t:.1f}' for t in sends)} s")
            print(f"poll after 24 h away (3 contacts x 25 pulls): {second:.1f} s")
            print(out, end="")
        finally:
            relay.kill()
            relay.wait()


if __name__ == "__main__":
    main()
