#!/usr/bin/env python3
"""The local web interface end to end: real `quorlan-demo gui` servers on loopback ports, a real
relay process, talked to with an HTTP client and a small WebSocket client of this file (standard
library only). Each server works in a temporary directory of its own.

QUORLAN_BIN names the executable."""

import base64
import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("QUORLAN_BIN", "quorlan-demo")
WAIT = 60  # seconds allowed for any one expected event
CSP = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
       "img-src 'self' blob:; media-src blob:; base-uri 'none'; form-action 'none'")
FP = r"[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}"
SECRET_HEADER = "X-Quorlan-Secret"
POST_ROUTES = ["/api/offline/send", "/api/offline/poll", "/api/history", "/api/verify", "/api/code",
               "/api/invite/create", "/api/invite/request", "/api/invite/accept", "/api/rotate", "/api/rotate/check",
               "/api/chat/shown"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_for(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}
    env["QUORLAN_RELAY_POW"] = "8"
    env.update(extra)
    return env


# The Tor commands' answer when there is no Tor to use: this build has none, or (a build with it)
# the tests turn it off.
NO_TOR = re.compile(r"^sys\nTor is not available here" if os.environ.get("QUORLAN_TEST_TOR_BUILD") == "1"
                    else r"^sys\nthis build has no Tor support")


class Process:
    """A long-running quorlan-demo whose output lines are collected on background threads."""

    def __init__(self, cwd, args, env=None):
        self.p = subprocess.Popen([BIN, *args], cwd=cwd, env=env_for(env or {}), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        self.pumps = [threading.Thread(target=self._pump, args=(stream,), daemon=True)
                      for stream in (self.p.stdout, self.p.stderr)]
        for t in self.pumps:
            t.start()

    def _pump(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern):
        deadline = time.time() + WAIT
        with self.cond:
            while True:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.time()
                if left <= 0 or self.p.poll() is not None and not self.lines:
                    raise AssertionError(f"no line matching {pattern!r}: {self.lines}")
                self.cond.wait(min(left, 0.5))

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(WAIT)
        for t in self.pumps:  # the last lines (a report at exit, say) are read to the end
            t.join(WAIT)
        self.p.stdout.close()
        self.p.stderr.close()


class Gui(Process):
    """`quorlan-demo gui 127.0.0.1:0` and its HTTP and WebSocket clients, which present the
    launch's secret from the line the server printed unless told otherwise."""

    def __init__(self, cwd, env=None, bind="127.0.0.1:0"):
        super().__init__(cwd, ["gui", bind], env)
        m = self.wait_for(r"quorlan GUI at http://127\.0\.0\.1:(\d+)/#secret=([0-9a-f]{64}) ")
        self.port = int(m.group(1))
        self.secret = m.group(2)
        self.host = f"127.0.0.1:{self.port}"
        self.dir = cwd

    def request(self, method, path, body=None, headers=None, secret=True):
        """(status, headers, body bytes) of one request on a fresh connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            if isinstance(body, str):
                body = body.encode()
            if secret:
                headers = {SECRET_HEADER: self.secret, **(headers or {})}
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None):
        status, hdrs, raw = self.request(method, path, body, headers)
        self_check = hdrs.get("Content-Type")
        assert self_check == "application/json", (path, status, self_check, raw)
        return status, json.loads(raw.decode())

    def ws(self, **kw):
        return WebSocket(self.port, **{"secret": self.secret, **kw})


class WebSocket:
    """A minimal RFC 6455 client: masked frames out, unfragmented frames in. The secret goes in
    the query, as a browser's page must send it."""

    def __init__(self, port, host=None, origin=None, extra=b"", secret=None):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        target = f"/ws?secret={secret}" if secret else "/ws"
        head = (f"GET {target} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        if origin:
            head += f"Origin: {origin}\r\n"
        self.s.sendall(head.encode() + extra + b"\r\n")
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        response, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(response.split()[1]) if response else 0

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self):
        """(opcode, payload), or None once the server has closed the connection."""
        try:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            return b0 & 0x0F, self._read(n)
        except (EOFError, ConnectionResetError):
            return None

    def text(self):
        """The next text frame, or None once the server closed (a close frame counts as closed)."""
        while True:
            f = self.frame()
            if f is None or f[0] == 8:
                return None
            if f[0] == 1:
                return f[1].decode()

    def close_code(self):
        """The code of the server's close frame, or None when it just dropped the connection."""
        while True:
            f = self.frame()
            if f is None:
                return None
            if f[0] == 8:
                return int.from_bytes(f[1][:2], "big")

    def close(self):
        self.s.close()


class GuiTestBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.tmp.cleanup()
        # Under a sanitizer build a report (a leak at exit included) only shows in the output.
        for p in self.procs:
            reports = [line for line in p.lines if "Sanitizer" in line or "runtime error:" in line]
            self.assertEqual(reports, [], p.p.args)

    def workdir(self, name):
        d = os.path.join(self.tmp.name, name)
        os.makedirs(d, exist_ok=True)
        return d

    def gui(self, name="a", env=None, bind="127.0.0.1:0"):
        g = Gui(self.workdir(name), env, bind)
        self.procs.append(g)
        return g

    def dial_listener(self, g, addr):
        """A WebSocket of `g` connected to the bridge listening at `addr` once it has bound (the
        listening line comes before the bind), past its connecting line. Each try is one round trip
        through the server, so the retries pace themselves."""
        deadline = time.time() + WAIT
        while True:
            ws = g.ws()
            ws.send(f" connect {addr} ")
            self.assertEqual(ws.text(), f"sys\nconnecting to {addr} …")
            line = ws.text()
            if line != "sys\nconnect failed: Connection refused":
                ws.pending = line
                return ws
            ws.close()
            self.assertLess(time.time(), deadline, "the listener never bound")

    def expect_texts(self, ws, expected):
        """The next text frames are exactly `expected` (strings, or compiled patterns)."""
        for want in expected:
            got = ws.text()
            if isinstance(want, re.Pattern):
                self.assertIsNotNone(got, f"closed; wanted {want.pattern!r}")
                self.assertRegex(got, want)
            else:
                self.assertEqual(got, want)


class RoutesTest(GuiTestBase):
    def test_page_icon_and_head(self):
        g = self.gui()
        status, hdrs, body = g.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(hdrs["Content-Security-Policy"], CSP)
        self.assertEqual(len(CSP), 169)
        self.assertIn(b"<title>quorlan</title>", body)
        status, hdrs, head_body = g.request("HEAD", "/")
        self.assertEqual((status, head_body), (200, b""))
        self.assertEqual(int(hdrs["Content-Length"]), len(body))
        self.assertEqual(hdrs["Content-Security-Policy"], CSP)
        status, hdrs, icon = g.request("GET", "/favicon.svg")
        self.assertEqual((status, hdrs["Content-Type"], len(icon)), (200, "image/svg+xml", 757))
        self.assertTrue(icon.startswith(b'<svg xmlns="http://www.w3.org/2000/svg"'))
        self.assertIsNone(hdrs["Content-Security-Policy"])

    def test_unknown_paths_and_methods(self):
        g = self.gui()
        for method, path, want in [("GET", "/nope", 404), ("POST", "/api/nope", 404), ("GET", "/api/history", 405),
                                   ("POST", "/api/contacts", 405), ("DELETE", "/", 405), ("HEAD", "/api/config", 200)]:
            status, _, body = g.request(method, path)
            self.assertEqual(status, want, (method, path))
            if status != 200:
                self.assertEqual(body, b"")

    def test_whoami_profile_contacts_history_and_errors(self):
        profile = 'te"st\\'
        g = self.gui(env={"QUORLAN_PROFILE": profile})
        # Two first requests at once on a fresh profile still give one identity.
        results = []
        threads = [threading.Thread(target=lambda: results.append(g.request("GET", "/api/whoami")))
                   for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bodies = {r[2] for r in results}
        self.assertEqual(len(bodies), 1, bodies)
        raw = bodies.pop()
        self.assertTrue(raw.startswith(b'{"profile":"te\\"st\\\\","identity":"'), raw)
        who = json.loads(raw)
        self.assertEqual(who["profile"], profile)
        self.assertRegex(who["identity"], f"^{FP}$")
        self.assertEqual(g.json("GET", "/api/whoami"), (200, who))

        self.assertEqual(g.request("GET", "/api/config")[2], b'{"relay":""}')
        self.assertEqual(g.request("GET", "/api/contacts")[2], b'{"contacts":[]}')
        cases = [
            ("/api/history", " \n", "need a contact"),
            ("/api/offline/send", "", "no relay configured"),
            ("/api/offline/send", "bob\n1\nhi", "no relay configured"),
            ("/api/offline/poll", "", "no relay configured"),
            ("/api/verify", "  ", "need a contact"),
            ("/api/verify", "nobody", "no pinned contact named 'nobody'"),
            ("/api/code", "\t", "need a contact"),
            ("/api/code", " nobody ", "no pinned contact named 'nobody'"),
        ]
        for path, body, message in cases:
            self.assertEqual(g.json("POST", path, body), (400, {"error": message}), (path, body))
        self.assertEqual(g.request("POST", "/api/history", "nobody")[2], b'{"messages":[]}')

    def test_config_reads_the_relay(self):
        for value, want in [(None, ""), ("", ""), (b"\xff\xfe", ""), ("127.0.0.1:7000", "127.0.0.1:7000")]:
            env = {} if value is None else {"QUORLAN_RELAY": os.fsdecode(value) if isinstance(value, bytes) else value}
            g = self.gui(name=f"c{len(self.procs)}", env=env)
            self.assertEqual(g.json("GET", "/api/config"), (200, {"relay": want}), value)
            g.stop()


class ChatBridgeTest(GuiTestBase):
    def test_command_phase_refusals(self):
        g = self.gui()
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        closed_port = free_port()
        # A TCP peer that answers the handshake with nonsense.
        rude = socket.socket()
        rude.bind(("127.0.0.1", 0))
        rude.listen(1)

        def rude_peer():
            c, _ = rude.accept()
            c.sendall(b"\x02\x00\x00\x00\x00\x00")
            c.close()

        threading.Thread(target=rude_peer, daemon=True).start()
        taken_addr = f"127.0.0.1:{taken.getsockname()[1]}"
        rude_addr = f"127.0.0.1:{rude.getsockname()[1]}"
        cases = [
            (["hello", "tor-listen x", "connect", f"  connect 127.0.0.1:{closed_port}  "],
             [f"sys\nconnecting to 127.0.0.1:{closed_port} …", "sys\nconnect failed: Connection refused"]),
            (["tor-listen"], [NO_TOR]),
            (["tor-connect abc.onion:80"], [NO_TOR]),
            ([f"listen {taken_addr}"], [f"sys\nlistening on {taken_addr} — share this address; waiting for a peer…",
                                        "sys\nlisten failed: Address already in use"]),
            ([f"connect {rude_addr}"], [f"sys\nconnecting to {rude_addr} …", re.compile(r"^sys\nhandshake failed: ")]),
        ]
        for frames, expected in cases:
            ws = g.ws()
            self.assertEqual(ws.status, 101)
            for f in frames:
                ws.send(f)
            self.expect_texts(ws, expected)
            self.assertIsNone(ws.text(), frames)  # and the bridge ends
            ws.close()
        taken.close()
        rude.close()

    def test_bare_listen_uses_the_default_address(self):
        g = self.gui()
        ws = g.ws()
        ws.send("listen")
        self.assertEqual(ws.text(), "sys\nlistening on 0.0.0.0:9000 — share this address; waiting for a peer…")
        ws.close()

    def test_two_servers_chat_live_then_offline(self):
        relay_port = free_port()
        relay_addr = f"127.0.0.1:{relay_port}"
        relay = Process(self.workdir("relay"), ["relay", relay_addr])
        self.procs.append(relay)
        relay.wait_for(r"^  stores opaque blobs")
        a = self.gui("a", env={"QUORLAN_RELAY": relay_addr})
        b = self.gui("b", env={"QUORLAN_RELAY": relay_addr})
        a_fp = a.json("GET", "/api/whoami")[1]["identity"]
        b_fp = b.json("GET", "/api/whoami")[1]["identity"]
        port = free_port()
        addr = f"127.0.0.1:{port}"

        wa = a.ws()
        wa.send(f"listen {addr}")
        self.assertEqual(wa.text(), f"sys\nlistening on {addr} — share this address; waiting for a peer…")
        wb = self.dial_listener(b, addr)
        self.assertEqual(wb.pending, f"sys\n✓ connected; verified peer {a_fp}")
        b_sas, b_code = wb.text(), wb.text()
        self.assertRegex(wa.text(), f"^sys\n✓ peer 127\\.0\\.0\\.1:\\d+ connected; verified {b_fp}$")
        a_sas, a_code = wa.text(), wa.text()
        self.assertRegex(a_sas, r"^sys\nsafety emoji: \S+( \S+){7}$")
        self.assertRegex(a_code, r"^sys\nidentity code: ")
        self.assertEqual((a_sas, a_code), (b_sas, b_code))

        tricky = 'quote " backslash \\ tab \t ctl \x01 \x1f emoji 🔒 line\nfeed'
        wb.send(tricky)
        self.assertEqual(wa.text(), "peer\n" + tricky)
        self.assertEqual(wb.text(), "sent\n")  # each line is answered: handed to the chat or not
        wa.send("")  # sends nothing
        wa.send("hi back")
        self.assertEqual(wb.text(), "peer\nhi back")
        self.assertEqual((wa.text(), wa.text()), ("unsent\n", "sent\n"))
        t0 = int(time.time() * 1000) - 60000  # before any history timestamp checked below

        contacts = b.json("GET", "/api/contacts")[1]["contacts"]
        self.assertEqual(contacts, [{"name": addr, "fp": a_fp, "verified": False, "ready": True,
                                     "waiting": False, "not_accepted": False}])
        code = b.json("POST", "/api/code", addr)[1]
        self.assertEqual(code, {"contact": addr, "code": b_code[len("sys\nidentity code: "):], "hex": code.get("hex")})
        self.assertRegex(code["hex"], f"^{FP}$")  # the same code in hex digits
        self.assertEqual(b.json("POST", "/api/verify", f" {addr}\n"), (200, {"verified": addr}))
        self.assertTrue(b.json("GET", "/api/contacts")[1]["contacts"][0]["verified"])

        # Closing one page ends the chat; the other page hears of it.
        wb.close()
        self.assertEqual(wa.text(), "sys\n[peer disconnected]")
        wa.send("anyone?")
        # The line did not go out; its answer races the socket's close, which says as much.
        line = wa.text()
        if line is not None:
            self.assertEqual(line, "unsent\n")
            line = wa.text()
        self.assertIsNone(line)
        wa.close()

        # The histories hold what was said, with json_quote's escapes and millisecond timestamps.
        # A sent line is recorded once it is on the wire, so the peer may have it before the
        # sender's history does; the bridge takes the page's lines one at a time, so once it has
        # taken "anyone?" above and closed the socket, "hi back" is recorded.
        status, raw_hist = a.request("POST", "/api/history", b_fp + "\n")[::2]
        self.assertEqual(status, 200)
        self.assertIn(b'quote \\" backslash \\\\ tab \\t ctl \\u0001 \\u001f emoji \xf0\x9f\x94\x92 line\\nfeed',
                      raw_hist)
        hist = json.loads(raw_hist)["messages"]
        self.assertEqual([(m["sent"], m["text"]) for m in hist], [(False, tricky), (True, "hi back")])
        for m in hist:
            self.assertTrue(t0 <= m["ts"] <= int(time.time() * 1000), m)

        # Offline: until A's delivery loop has taken B on and published a prekey for it, B's send
        # needs consent; forced, it is deposited.
        self.assertEqual(b.json("POST", "/api/offline/send", f"{addr}\n0\n")[1],
                         {"error": "need a contact and a message"})
        status, sent = b.json("POST", "/api/offline/send", f"  {addr}  \n0\nlater\n")
        self.assertEqual(status, 200, sent)
        if "need_pcs" in sent:
            self.assertEqual(sent, {"need_pcs": True, "contact": addr})
            status, sent = b.json("POST", "/api/offline/send", f"  {addr} \n 1 \nlater\n")
            self.assertEqual(status, 200, sent)
        self.assertEqual(sent["delivered"], 1)
        self.assertRegex(sent["id"], r"^\d+-\d+$")
        # A's delivery loop watches its inboxes and takes the message in as it arrives; the poll
        # route hands out what it took in (or polls itself while the loop does not watch).
        deadline = time.time() + WAIT
        while True:
            status, polled = a.json("POST", "/api/offline/poll", "")
            if status != 200 or polled["messages"] or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual((status, polled), (200, {"messages": [{"contact": b_fp, "id": sent["id"], "text": "later\n"}]}))

        # A third profile takes A's address: B is told that the key has changed.
        c = self.gui("c")
        wc = c.ws()
        wc.send(f"listen {addr}")
        self.assertRegex(wc.text(), "^sys\nlistening on ")
        wb = self.dial_listener(b, addr)
        c_fp = c.json("GET", "/api/whoami")[1]["identity"]
        self.assertEqual(wb.pending, f"sys\n⚠️ identity for '{addr}' has CHANGED since you pinned it — previously "
                                    f"{a_fp}, now {c_fp}. Verify before trusting.")
        self.assertEqual(wb.text(), f"sys\n✓ connected; verified peer {c_fp}")
        wb.close()
        wc.close()


# The files a server's delivery loop keeps by itself (offline channels, invites, their locks).
BACKGROUND = r"-(offline|invites|awaiting)"


def snapshot(directory, skip=None):
    """Every file's bytes, but for the files whose names match `skip`."""
    out = {}
    for root, _, files in os.walk(directory):
        for f in files:
            if skip and re.search(skip, f):
                continue
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[p] = fh.read()
    return out


class CallerChecksTest(GuiTestBase):
    def test_foreign_origins_and_hosts_are_refused_and_change_nothing(self):
        g = self.gui(env={"QUORLAN_RELAY": f"127.0.0.1:{free_port()}"})
        before = snapshot(g.dir)
        evil = {"Origin": "http://evil.example"}
        for path in POST_ROUTES:
            status, hdrs, body = g.request("POST", path, "someone\n1\nhello", evil)
            self.assertEqual((status, hdrs["Content-Type"]), (403, "text/plain; charset=utf-8"), path)
        for path in ["/api/whoami", "/api/contacts", "/"]:
            self.assertEqual(g.request("GET", path, headers={"Host": "evil.example:8088"})[0], 403, path)
        self.assertEqual(g.request("POST", "/api/verify", "x", {"Host": "evil.example:8088"})[0], 403)
        for kw in [{"origin": "http://evil.example"}, {"origin": "null"}, {"host": "evil.example:8088"}]:
            ws = g.ws(**kw)
            self.assertEqual(ws.status, 403, kw)
            ws.close()
        self.assertEqual(snapshot(g.dir), before)
        # The server's own origin, under each of its names, and no origin at all, are served.
        for host in [f"127.0.0.1:{g.port}", f"localhost:{g.port}", f"[::1]:{g.port}"]:
            status, _, _ = g.request("POST", "/api/history", "x", {"Host": host, "Origin": f"http://{host}"})
            self.assertEqual(status, 200, host)
        ws = g.ws(origin=f"http://127.0.0.1:{g.port}")
        self.assertEqual(ws.status, 101)
        ws.close()


# Run as another account of the machine: every request of the page's API, and the WebSocket, with
# no secret and with wrong ones; prints [what, status] pairs. Standard library only.
OTHER_ACCOUNT_CLIENT = r"""
import http.client, json, socket, sys
port, routes = int(sys.argv[1]), json.loads(sys.argv[2])
wrong = {"none": None, "zeros": "0" * 64, "short": "0" * 63}
out = []
def status(method, path, headers):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body="someone\n1\nhello" if method == "POST" else None, headers=headers)
    return c.getresponse().status
for method, path in routes:
    for name, value in wrong.items():
        out.append([f"{method} {path} {name}", status(method, path, {"X-Quorlan-Secret": value} if value else {})])
for name, value in wrong.items():
    for where in ("query", "header"):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        target = f"/ws?secret={value}" if value and where == "query" else "/ws"
        extra = f"X-Quorlan-Secret: {value}\r\n" if value and where == "header" else ""
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{extra}\r\n".encode())
        out.append([f"ws {name} {where}", int(s.recv(4096).split()[1])])
for path in ("/", "/favicon.svg"):
    out.append([f"GET {path}", status("GET", path, {})])
print(json.dumps(out))
"""


class LaunchSecretTest(GuiTestBase):
    def test_another_account_gets_the_page_and_nothing_else(self):
        if os.geteuid() != 0:
            self.skipTest("switching to another account needs root")
        runtime = os.path.join(self.tmp.name, "run")
        os.mkdir(runtime)
        os.chmod(self.tmp.name, 0o755)  # the other account may walk up to the folders that guard themselves
        os.chmod(runtime, 0o755)
        g = self.gui(env={"QUORLAN_RELAY": f"127.0.0.1:{free_port()}", "XDG_RUNTIME_DIR": runtime})
        os.chmod(g.dir, 0o755)
        # The owner's requests are served; the secret shows in no process's command line.
        self.assertEqual(g.request("GET", "/api/contacts")[0], 200)
        self.assertNotIn(g.secret, subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout)
        before = snapshot(g.dir, skip=BACKGROUND)
        routes = [["GET", "/api/whoami"], ["GET", "/api/config"], ["GET", "/api/contacts"], ["GET", "/api/nothing"],
                  *[["POST", path] for path in POST_ROUTES]]
        other = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
                                "-c", OTHER_ACCOUNT_CLIENT, str(g.port), json.dumps(routes)],
                               capture_output=True, text=True, timeout=WAIT, cwd="/")
        self.assertEqual(other.returncode, 0, other.stderr)
        answers = dict(json.loads(other.stdout))
        expected = {what: 200 if what in ("GET /", "GET /favicon.svg") else 403 for what in answers}
        self.assertEqual(answers, expected)
        self.assertEqual(len([w for w in answers if w.startswith("ws ")]), 6)
        self.assertEqual(snapshot(g.dir, skip=BACKGROUND), before)
        # The record that lets a later launch of the owner find this one is the owner's alone.
        records = [os.path.join(runtime, "quorlan", f) for f in os.listdir(os.path.join(runtime, "quorlan"))]
        self.assertEqual(os.stat(os.path.join(runtime, "quorlan")).st_mode & 0o777, 0o700)
        self.assertEqual([os.stat(r).st_mode & 0o777 for r in records], [0o600])
        with open(records[0]) as f:
            self.assertIn(g.secret, f.read())
        peek = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "cat", records[0]],
                              capture_output=True, text=True, timeout=WAIT)
        self.assertNotEqual(peek.returncode, 0)
        self.assertNotIn(g.secret, peek.stdout)

    def test_an_idle_websocket_is_closed(self):
        g = self.gui()
        ws = g.ws()
        self.assertEqual(ws.status, 101)
        self.assertIsNone(ws.text())  # nothing sent: the server closes it after its first-message limit
        ws.close()
        self.assertEqual(g.request("GET", "/api/config")[0], 200)


class SingleInstanceTest(GuiTestBase):
    def run_gui(self, cwd, args, env):
        return subprocess.run([BIN, "gui", *args], cwd=cwd, env=env_for(env), capture_output=True, text=True,
                              timeout=WAIT, stdin=subprocess.DEVNULL)

    def test_a_second_launch_finds_the_first_and_a_taken_address_is_an_error(self):
        runtime = os.path.join(self.tmp.name, "run")
        os.mkdir(runtime, 0o700)
        env = {"XDG_RUNTIME_DIR": runtime}
        g = self.gui("a", env=env)
        # The same profile again, on any address: the running one is shown (here: its line again).
        again = self.run_gui(g.dir, ["127.0.0.1:0"], env)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertTrue(again.stderr.startswith(f"quorlan GUI at http://127.0.0.1:{g.port}/#secret={g.secret} "),
                        again.stderr)
        # Anything else on the address: another profile of this user, or some other program.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            held = listener.getsockname()[1]
            for what, port, profile in [("another profile", g.port, "b"), ("another program", held, "a")]:
                with self.subTest(what):
                    r = self.run_gui(self.workdir("other" if what == "another profile" else "third"),
                                     [f"127.0.0.1:{port}"], {**env, "QUORLAN_PROFILE": profile})
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(f"127.0.0.1:{port}", r.stderr)
                    self.assertIn("gui 127.0.0.1:0", r.stderr)
        # Once the first has ended, its record no longer counts: a new launch serves again.
        g.stop()
        self.assertEqual(os.listdir(os.path.join(runtime, "quorlan")), [])
        self.gui("a", env=env)


class HostileInputTest(GuiTestBase):
    def raw(self, g, data, read_all=True):
        s = socket.create_connection(("127.0.0.1", g.port), timeout=WAIT)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
            if not read_all and b"\r\n\r\n" in got:
                break
        s.close()
        return got

    def assert_alive(self, g):
        self.assertEqual(g.json("GET", "/api/config")[0], 200)

    def test_refusals_and_the_server_keeps_answering(self):
        g = self.gui()
        host = f"Host: 127.0.0.1:{g.port}\r\n{SECRET_HEADER}: {g.secret}\r\n".encode()
        big = b"x" * (200 * 1024)
        # An offline message of the longest size fits under the body limit.
        status, _, _ = g.request("POST", "/api/history", "c" * 64072 + "\n1\n")
        self.assertEqual(status, 200)
        status, hdrs, body = g.request("POST", "/api/history", big)
        self.assertEqual((status, hdrs["Content-Type"], body), (413, "text/plain; charset=utf-8",
                                                                 b"request body too large\n"))
        self.assert_alive(g)
        status, _, body = g.request("POST", "/api/history", b"bob\xff\xfe")
        self.assertEqual((status, body), (400, b"request body is not valid UTF-8\n"))
        self.assert_alive(g)
        # A header that never ends.
        s = socket.create_connection(("127.0.0.1", g.port), timeout=WAIT)
        s.sendall(b"GET / HTTP/1.1\r\n" + host + b"X-Endless: ")
        reply = b""
        try:
            for _ in range(100):
                s.sendall(b"a" * 1024)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except ConnectionResetError:
            pass
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:100])
        self.assert_alive(g)
        # Garbage instead of a request line, and a malformed upgrade (no key).
        self.assertTrue(self.raw(g, b"\x00\x01 nonsense\r\n\r\n").startswith(b"HTTP/1.1 400 "))
        upgrade = (b"GET /ws HTTP/1.1\r\n" + host + b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")
        self.assertTrue(self.raw(g, upgrade, read_all=False).startswith(b"HTTP/1.1 400 "))
        self.assertTrue(self.raw(g, b"GET /ws HTTP/1.1\r\n" + host + b"\r\n").startswith(b"HTTP/1.1 400 "))
        self.assert_alive(g)
        # WebSocket: a text frame that is not UTF-8, and a message over the limit, close the socket.
        ws = g.ws()
        ws.send(b"connect \xff\xfe")
        self.assertEqual(ws.close_code(), 1007)
        ws.close()
        ws = g.ws()
        ws.send(b"y" * (200 * 1024))
        self.assertEqual(ws.close_code(), 1009)
        ws.close()
        self.assert_alive(g)

    def test_idle_connections_are_dropped(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 1200 <= hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        g = self.gui()
        conns = [socket.create_connection(("127.0.0.1", g.port), timeout=WAIT) for _ in range(1000)]
        deadline = time.time() + WAIT
        for c in conns:  # each is closed by the server: at once beyond the cap, after the timeout below it
            c.settimeout(max(1, deadline - time.time()))
            try:
                while c.recv(4096):
                    pass
            except ConnectionResetError:
                pass
            c.close()
        started = time.time()
        self.assert_alive(g)
        self.assertLess(time.time() - started, 2)


if __name__ == "__main__":
    unittest.main()
