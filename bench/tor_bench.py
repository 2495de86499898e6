#!/usr/bin/env python3
"""Time to a usable onion service and to a first chat line over Tor, on the private Tor network of
the end-to-end tests (three directory authorities and two relays on loopback, inside a network
namespace with only the loopback interface; needs root).

Per round, with a fresh profile pair: `tor-listen` from start to its "listening on <onion>" line
(its own tor bootstraps from nothing, then the onion service is published and its first descriptor
upload confirmed), then `tor-connect <onion> <line>` from start until the listener prints the line
(the connector's own tor bootstraps from nothing). A second listener start on the same profile
shows the warm case (cached directory information, same key). The first round also waits for the
network itself, which is reported apart.

usage: tor_bench.py <path to quorlan-demo> [rounds]"""

import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "demo", "tests", "e2e"))
import tornet  # noqa: E402

if len(sys.argv) < 2:
    sys.exit(__doc__)
os.environ["QUORLAN_BIN"] = os.path.abspath(sys.argv[1])
why = tornet.in_loopback_namespace()
if why:
    sys.exit("tor_bench: " + why)

from test_direct import Proc  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
ONION = r"[a-z2-7]{56}\.onion"


def listening(p):
    line = p.expect(r"listening on " + ONION + r" .*", timeout=300)
    return line.split(" ")[2]


def main():
    tmp = tempfile.TemporaryDirectory()
    net = tornet.Network(os.path.join(tmp.name, "net"))
    torrc = os.path.join(tmp.name, "client.torrc")
    with open(torrc, "w") as f:
        f.write(net.client_config())
    env = {"QUORLAN_TOR_TORRC": torrc}
    rows = []
    try:
        for r in range(ROUNDS):
            a, b = os.path.join(tmp.name, f"a{r}"), os.path.join(tmp.name, f"b{r}")
            os.makedirs(a)
            os.makedirs(b)
            t0 = time.monotonic()
            lst = Proc(a, "tor-listen", env=env)
            onion = listening(lst)
            t_service = time.monotonic() - t0
            if r == 0:
                print(f"network start to the first usable onion service: {time.time() - net.started:.1f} s")
            t1 = time.monotonic()
            con = Proc(b, "tor-connect", onion, "first line", stdin=subprocess.DEVNULL, env=env)
            lst.expect("peer> first line", timeout=300)
            t_line = time.monotonic() - t1
            con.finish(300)
            lst.kill()
            t2 = time.monotonic()
            again = Proc(a, "tor-listen", env=env)
            same = listening(again) == onion
            t_warm = time.monotonic() - t2
            again.kill()
            rows.append((t_service, t_line, t_warm, same))
            print(f"round {r + 1}: onion service usable {t_service:.1f} s; first chat line {t_line:.1f} s; "
                  f"listener restart {t_warm:.1f} s (same address: {same})")
    finally:
        net.stop()
        tmp.cleanup()
    for name, i in (("onion service usable (cold tor)", 0), ("first chat line (cold tor)", 1),
                    ("listener restart (warm tor)", 2)):
        vals = sorted(x[i] for x in rows)
        print(f"{name}: min {vals[0]:.1f} s, median {vals[len(vals) // 2]:.1f} s, max {vals[-1]:.1f} s")


main()
