#!/usr/bin/env python3
"""The Windows executable under Wine against the Linux build, over loopback: whoami, live chats
in both directions, offline messages both ways through a relay of either build, the passphrase
mailbox across builds, and the desktop shell's browser fall-back through the command
interpreter (caught by a stand-in browser).

  QUORLAN_BIN          the Linux quorlan-demo
  QUORLAN_WINDOWS_BIN  quorlan-demo.exe
  QUORLAN_WINE         wine64 (default /usr/lib/wine/wine64); WINEPREFIX is made per run
  QUORLAN_TRAY_POKE    tray_poke.exe (tray_poke.cpp), which clicks the tray icon's menu
  QUORLAN_WEBVIEW2_STANDIN  a stand-in WebView2Loader.dll (webview2_loader_standin.cpp)
  QUORLAN_WINDOWS_QUICK=1  only the cases that CI runs (see scripts/test-windows)
"""
import os
import queue
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

LINUX = [os.environ.get("QUORLAN_BIN", "quorlan-demo")]
WINDOWS = [os.environ.get("QUORLAN_WINE", "/usr/lib/wine/wine64"),
           os.environ.get("QUORLAN_WINDOWS_BIN", "quorlan-demo.exe")]
TRAY_POKE = [WINDOWS[0], os.environ.get("QUORLAN_TRAY_POKE", "tray_poke.exe")]
LOADER_STANDIN = os.environ.get("QUORLAN_WEBVIEW2_STANDIN", "WebView2Loader.dll")
BROWSER_ARGUMENTS = ("--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                     "--autoplay-policy=no-user-gesture-required")
QUICK = os.environ.get("QUORLAN_WINDOWS_QUICK") == "1"
WAIT = 120  # seconds for any one expected line (Wine starts slowly)
FP = r"[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4}"
WAITING = "--- waiting for the next peer (Ctrl-C to stop) ---"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_for(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_")}
    env["QUORLAN_RELAY_POW"] = "8"
    env["WINEDEBUG"] = "-all"
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(build, cwd, *args, env=None):
    p = subprocess.run([*build, *args], cwd=cwd, env=env_for(env), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=WAIT)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Proc:
    """A long-running command whose output lines are collected as they arrive."""

    def __init__(self, build, cwd, *args, env=None):
        self.p = subprocess.Popen([*build, *args], cwd=cwd, env=env_for(env), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self._arrived = queue.Queue()
        self._pumps = [threading.Thread(target=self._pump, args=(name, stream), daemon=True)
                       for name, stream in (("out", self.p.stdout), ("err", self.p.stderr))]
        for t in self._pumps:
            t.start()

    def _pump(self, name, stream):
        for raw in stream:
            (self.out if name == "out" else self.err).append(raw.decode("utf-8", "replace").rstrip("\n"))
            self._arrived.put(None)
        self._arrived.put(None)

    def expect(self, pattern, stream="out"):
        seen = self.out if stream == "out" else self.err
        deadline = time.time() + WAIT
        while True:
            for line in list(seen):
                if re.fullmatch(pattern, line):
                    return line
            if time.time() > deadline:
                raise AssertionError(f"no line matching {pattern!r} on std{stream}; got {seen!r} / {self.err!r}")
            if self.p.poll() is not None and self._arrived.empty():
                for t in self._pumps:  # its last lines are read to the end first
                    t.join(WAIT)
                if not any(re.fullmatch(pattern, l) for l in seen):
                    raise AssertionError(f"exited ({self.p.returncode}) without {pattern!r}; got {seen!r} / {self.err!r}")
            try:
                self._arrived.get(timeout=0.2)
            except queue.Empty:
                pass

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(WAIT)


class WindowsInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One Wine prefix for the run, made once (the first start of Wine takes its time).
        cls._prefix = tempfile.TemporaryDirectory(prefix="quorlan-wine-")
        os.environ["WINEPREFIX"] = os.path.join(cls._prefix.name, "prefix")
        code, _, err = run(WINDOWS, cls._prefix.name, "whoami")
        assert code == 0, err

    @classmethod
    def tearDownClass(cls):
        subprocess.run([os.path.join(os.path.dirname(WINDOWS[0]), "wineserver"), "-k"], env=env_for(),
                       capture_output=True)
        cls._prefix.cleanup()

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dirs = {}
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self._tmp.cleanup()

    def workdir(self, name):
        if name not in self.dirs:
            self.dirs[name] = os.path.join(self._tmp.name, name)
            os.mkdir(self.dirs[name])
        return self.dirs[name]

    def start(self, build, name, *args, ready, env=None):
        p = Proc(build, self.workdir(name), *args, env=env)
        self.procs.append(p)
        p.expect(ready)
        return p

    def relay(self, build):
        addr = f"127.0.0.1:{free_port()}"
        self.start(build, f"relay-{len(self.procs)}", "relay", addr, ready=r"  stores opaque blobs.*")
        return addr

    def fingerprint(self, build, name):
        code, out, err = run(build, self.workdir(name), "whoami")
        self.assertEqual(code, 0, err)
        return re.search(r"your identity:\s+(" + FP + ")", out).group(1)

    def meet(self, listener_build, listener, connector_build, connector):
        """`listener` listens, `connector` connects once: both pin each other. Returns the name
        of the connector at the listener and of the listener at the connector."""
        addr = f"127.0.0.1:{free_port()}"
        lst = self.start(listener_build, listener, "listen", addr, ready=r"listening on .*")
        code, _, err = run(connector_build, self.workdir(connector), "connect", addr, "hello")
        self.assertEqual(code, 0, err)
        lst.expect("peer> hello")
        lst.expect(re.escape(WAITING))
        name = re.match(r"📌 new contact '(.*)' pinned", next(l for l in lst.out if l.startswith("📌"))).group(1)
        lst.stop()
        self.procs.remove(lst)
        return name, addr

    def test_whoami_keeps_one_identity_in_owner_only_files(self):
        first = self.fingerprint(WINDOWS, "w")
        self.assertEqual(self.fingerprint(WINDOWS, "w"), first)
        code, out, err = run(WINDOWS, self.workdir("w"), "contacts")
        self.assertEqual((code, err), (0, ""), out)
        # A key file that other users may read (Wine lists a 0644 file with an entry for
        # Everyone) is refused, as on Linux.
        os.chmod(os.path.join(self.workdir("w"), "quorlan-default-devkey.bin"), 0o644)
        code, out, err = run(WINDOWS, self.workdir("w"), "whoami")
        self.assertEqual((code, err), (1, "error: refusing quorlan-default-devkey.bin: group or others have access "
                                          "to it (mode 0644; only its owner may)\n"), out)

    def test_live_chat_both_directions(self):
        fp_w = self.fingerprint(WINDOWS, "w")
        fp_l = self.fingerprint(LINUX, "l")
        # Linux listens, Windows connects and chats from its standard input.
        addr = f"127.0.0.1:{free_port()}"
        lst = self.start(LINUX, "l", "listen", addr, ready=r"listening on .*")
        con = self.start(WINDOWS, "w", "connect", addr, ready=r"--- chat ready.*")
        con.expect(re.escape(f"verified peer identity: {fp_l}"))
        lst.expect(re.escape(f"verified peer identity: {fp_w}"))
        con.send("from windows ✓")
        lst.expect(re.escape("peer> from windows ✓"))
        lst.send("from linux")
        con.expect(re.escape("peer> from linux"))
        con.p.stdin.close()
        lst.expect(re.escape(WAITING))
        self.assertEqual(con.p.wait(WAIT), 0, con.err)
        # Windows listens, Linux connects.
        if QUICK:
            return
        addr = f"127.0.0.1:{free_port()}"
        lst_w = self.start(WINDOWS, "w", "listen", addr, ready=r"listening on .*")
        code, out, err = run(LINUX, self.workdir("l"), "connect", addr, "to windows")
        self.assertEqual(code, 0, err)
        self.assertIn("verified peer identity: " + fp_w, out)
        lst_w.expect(re.escape("peer> to windows"))
        lst_w.expect(r"✓ known contact '.*' — identity matches the pin \(not yet verified\)")

    def offline_both_ways(self, relay_build):
        relay = self.relay(relay_build)
        name_l_at_w, name_w_at_l = self.meet(WINDOWS, "w", LINUX, "l")
        for sender_build, sender, receiver_build, receiver, to, sender_name in (
                (LINUX, "l", WINDOWS, "w", name_w_at_l, name_l_at_w),
                (WINDOWS, "w", LINUX, "l", name_l_at_w, name_w_at_l)):
            # The receiver's first poll publishes its prekeys; the message then carries one.
            code, _, err = run(receiver_build, self.workdir(receiver), "offline-poll", relay)
            self.assertEqual((code, err), (0, ""))
            code, out, err = run(sender_build, self.workdir(sender), "offline-send", relay, to, f"from {sender}")
            self.assertEqual((code, err), (0, ""), out)
            code, out, err = run(receiver_build, self.workdir(receiver), "offline-poll", relay)
            self.assertEqual((code, out, err), (0, f"[{sender_name}] from {sender}\n✓ 1 new message(s).\n", ""))

    def test_offline_both_ways_through_a_linux_relay(self):
        self.offline_both_ways(LINUX)

    def test_offline_both_ways_through_a_windows_relay(self):
        self.offline_both_ways(WINDOWS)

    def test_mailbox_across_builds_at_the_default_work(self):
        # The proof of work at its default difficulty: found by one build, checked by the other.
        default_work = {"QUORLAN_RELAY_POW": None}
        for relay_build, sender, receiver in ((LINUX, WINDOWS, LINUX), (WINDOWS, LINUX, WINDOWS)):
            if QUICK and relay_build is WINDOWS:
                continue
            relay = self.relay(relay_build)
            code, out, err = run(sender, self.workdir("s"), "send", relay, "open sesame", "across ✓", env=default_work)
            self.assertEqual((code, err), (0, ""), out)
            code, out, err = run(receiver, self.workdir("r"), "recv", relay, "open sesame", env=default_work)
            self.assertEqual(code, 0, err)
            self.assertIn("📬 across ✓", out)


class WindowsShellTest(unittest.TestCase):
    """The desktop shell where no WebView2 view can be made (no loader; a loader that finds no
    runtime; a loader whose answer is a failure): the page goes to the default browser through
    "cmd /C start", the server keeps serving and the tray icon's menu stays. Wine hands the
    address from "start" to the host's xdg-open, which here is a stand-in that writes it down."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="quorlan-wine-shell-")
        cls.env = {"WINEPREFIX": os.path.join(cls._tmp.name, "prefix")}
        cls.x = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.env["DISPLAY"] = ":" + cls.x.stdout.readline().decode().strip()

    @classmethod
    def tearDownClass(cls):
        subprocess.run([os.path.join(os.path.dirname(WINDOWS[0]), "wineserver"), "-k"], env=env_for(cls.env),
                       capture_output=True)
        cls.x.kill()
        cls.x.wait()
        cls._tmp.cleanup()

    def test_browser_fallback_without_a_loader(self):
        self.fallback(loader_mode=None)

    def test_browser_fallback_when_the_loader_finds_no_runtime(self):
        self.fallback(loader_mode="absent")

    def test_browser_fallback_when_the_view_fails_later(self):
        if QUICK:
            self.skipTest("quick run")
        self.fallback(loader_mode="late")

    def fallback(self, loader_mode):
        work = tempfile.mkdtemp(dir=self._tmp.name)
        bin_dir = tempfile.mkdtemp(dir=self._tmp.name)
        # A named pipe: each address the launcher writes reaches the test as it is written.
        opened = os.path.join(bin_dir, "opened")
        os.mkfifo(opened)
        launched = queue.Queue()

        def read_launches():
            while True:  # every launcher run opens the pipe anew
                with open(opened) as f:
                    for line in f:
                        launched.put(line.rstrip("\n"))
        threading.Thread(target=read_launches, daemon=True).start()
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{opened}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        env = dict(self.env, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        exe = WINDOWS
        loader_log = os.path.join(bin_dir, "loader.log")
        if loader_mode is not None:
            # The loader is looked for beside the executable only.
            shutil.copy(WINDOWS[1], os.path.join(bin_dir, "quorlan-demo.exe"))
            shutil.copy(LOADER_STANDIN, os.path.join(bin_dir, "WebView2Loader.dll"))
            exe = [WINDOWS[0], os.path.join(bin_dir, "quorlan-demo.exe")]
            env.update(QUORLAN_TEST_LOADER_LOG=loader_log, QUORLAN_TEST_LOADER_MODE=loader_mode)

        lines = []

        def opened_lines(count):
            while len(lines) < count:
                try:
                    lines.append(launched.get(timeout=WAIT))
                except queue.Empty:
                    self.fail(f"the browser was not started {count} time(s)")
            return lines

        gui = subprocess.Popen([*exe, "gui", "127.0.0.1:0"], cwd=work, env=env_for(env),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = opened_lines(1)[0]
            m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#secret=[0-9a-f]{64}", first)
            self.assertTrue(m, first)
            if loader_mode is not None:
                asked = open(loader_log, encoding="utf-8").read().splitlines()
                self.assertEqual(asked[0], "arguments=" + BROWSER_ARGUMENTS)
                self.assertRegex(asked[1], r"user_data=.*\\AppData\\Local\\quorlan\\webview\\default")
            # The server keeps serving the page.
            with socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=WAIT) as c:
                c.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{m.group(1)}\r\nConnection: close\r\n\r\n".encode())
                self.assertTrue(c.recv(64).startswith(b"HTTP/1.1 200"))
            # The tray menu: "Open quorlan" and a click on the icon hand the page over again.
            for action, count in (("open", 2), ("click", 3)):
                self.assertEqual(subprocess.run([*TRAY_POKE, action], env=env_for(env), capture_output=True).returncode, 0)
                self.assertEqual(opened_lines(count)[count - 1], first)
            self.assertEqual(subprocess.run([*TRAY_POKE, "quit"], env=env_for(env), capture_output=True).returncode, 0)
            out, _ = gui.communicate(timeout=WAIT)
            self.assertEqual(gui.returncode, 0)
            self.assertEqual(out, b"")  # the shell prints nothing
        finally:
            if gui.poll() is None:
                gui.kill()
                gui.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
