#!/usr/bin/env python3
"""The desktop application end to end: `quorlan-demo gui 127.0.0.1:0` on an X server of its own
(Xvfb) and the session bus this suite is started on (dbus-run-session). The suite plays the tray
host: it owns org.kde.StatusNotifierWatcher, takes the item's registration and drives the item and
its menu over D-Bus as a desktop panel would; and it plays the notification service
(org.freedesktop.Notifications), recording what the application shows and clicking it. Windows are found and measured with xdotool, closed
with a WM_DELETE_WINDOW message as a window manager's close button sends it, and photographed with
ImageMagick's `import`.

QUORLAN_BIN names the executable; QUORLAN_SCREENSHOT_DIR, when set, receives the screenshots."""

import ctypes
import ctypes.util
import http.client
import http.server
import os
import queue
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from gi.repository import Gio, GLib
except ImportError:  # an interpreter of its own (pyenv, venv) beside the system's GLib bindings
    sys.path.append("/usr/lib/python3/dist-packages")
    from gi.repository import Gio, GLib

BIN = os.environ.get("QUORLAN_BIN", "quorlan-demo")
WAIT = 60  # seconds allowed for any one expected event
WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""
NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class Changes:
    """Counts events of some source (X events, tray registrations) and wakes those waiting."""

    def __init__(self):
        self.count = 0
        self.cond = threading.Condition()

    def bump(self):
        with self.cond:
            self.count += 1
            self.cond.notify_all()

    def wait_past(self, seen, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.count != seen, timeout)



def own_lines(stderr):
    """The lines the app itself wrote: the web engine's processes share its standard error and may
    leave their own warnings there ("** (WebKitWebProcess:…): WARNING **: …")."""
    return [line for line in stderr.decode(errors="replace").splitlines()
            if not line.startswith("** (WebKit")]


def wait_until(what, check, changes=None, deadline=WAIT):
    """The first truthy value of check(), checked again each time `changes` reports an event, until
    the deadline. Without `changes` the check is a round trip of its own (a screenshot) and the
    next one follows it."""
    end = time.time() + deadline
    while True:
        seen = changes.count if changes else None
        value = check()
        if value:
            return value
        left = end - time.time()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {what}")
        if changes:
            changes.wait_past(seen, left)


def run_once(context, job):
    """Runs `job` once on the main loop of `context`. (What invoke_full is handed is a source
    function: one that returned a true value, as emit_signal does, would be run again on every
    turn of that loop, for good.)"""
    def once():
        job()
        return GLib.SOURCE_REMOVE
    context.invoke_full(GLib.PRIORITY_DEFAULT, once)


class XEvents(Changes):
    """Structure events of the display's top-level windows (created, mapped, unmapped, renamed),
    read from xev watching the root window."""

    def __init__(self, display):
        super().__init__()
        self.p = subprocess.Popen(["xev", "-display", display, "-root", "-event", "substructure"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for _ in self.p.stdout:
            self.bump()
        self.bump()

    def stop(self):
        self.p.terminate()
        self.p.wait(WAIT)
        self.p.stdout.close()


class Xvfb:
    """An X server on a display number it picks itself."""

    def __init__(self):
        r, w = os.pipe()
        self.p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                  pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        self.display = f":{number}"

    def stop(self):
        self.p.terminate()
        self.p.wait(WAIT)


class TrayHost:
    """The StatusNotifierWatcher of the session bus, with its main loop on a thread."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        self.cond = threading.Condition()
        self.changes = Changes()
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait(WAIT)

    def _run(self, ready):
        self.context.push_thread_default()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        # An item's changes (its status among them) wake those waiting on the host's changes.
        self.bus.signal_subscribe(None, "org.kde.StatusNotifierItem", None, None, None, Gio.DBusSignalFlags.NONE,
                                  lambda *a: self.changes.bump())
        self.own(ready)
        self.loop.run()

    def own(self, ready=None):
        self.owner = Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                                    Gio.BusNameOwnerFlags.NONE, lambda *a: ready and ready.set(), None)

    def owned(self):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)))[0]

    def away(self):
        """A context in which no tray host runs: the watcher's name is released, then taken back."""
        host = self

        class Away:
            def __enter__(self):
                run_once(host.context, lambda: Gio.bus_unown_name(host.owner))
                wait_until("the tray host to go", lambda: not host.owned())

            def __exit__(self, *exc):
                run_once(host.context, host.own)
                wait_until("the tray host to return", host.owned)
        return Away()

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item names its object path; its bus name is the caller.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()
            self.changes.bump()
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        with self.cond:
            if prop == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [f"{n}{p}" for n, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def item_of(self, pid):
        """(bus name, object path) of the item registered by process `pid`."""
        def find():
            with self.cond:
                items = list(self.items)
            for name, path in items:
                try:
                    owner_pid = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]
                except GLib.Error:  # an item of a process that has ended
                    continue
                if owner_pid == pid:
                    return name, path
            return None
        return wait_until("the tray item", find, self.changes)

    def call(self, name, path, iface, method, args=None):
        return self.bus.call_sync(name, path, iface, method, args, None, Gio.DBusCallFlags.NONE, 30000, None).unpack()

    def prop(self, name, path, prop):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)))[0]

    def menu_entries(self, name, menu_path):
        """{label: id} of the item's menu, as the panel reads it."""
        _, layout = self.call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])))
        return {child[1].get("label"): child[0] for child in layout[2]}

    def click(self, name, menu_path, entry_id):
        self.call(name, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)))

    def stop(self):
        run_once(self.context, self.loop.quit)


class Notifier:
    """The session's notification service: records every notification shown and closed, and
    clicks them as a user would. Its main loop runs on a thread of its own."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.shown = []  # dicts with the Notify arguments and the id given
        self.closed = []
        self.changes = Changes()
        self.lock = threading.Lock()
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait(WAIT)

    def _run(self, ready):
        self.context.push_thread_default()
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        self.bus.register_object("/org/freedesktop/Notifications", info, self._call, None, None)
        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: ready.set(), None)
        self.loop.run()

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            with self.lock:
                nid = replaces or len(self.shown) + 1
                self.shown.append({"id": nid, "app": app, "replaces": replaces, "icon": icon, "summary": summary,
                                   "body": body, "actions": actions, "hints": hints})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            nid = params.unpack()[0]
            with self.lock:
                self.closed.append(nid)
            invocation.return_value(None)
            self.bus.emit_signal(None, path, iface, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("test", "quorlan tests", "1", "1.2")))
        self.changes.bump()

    def notification(self, index):
        """The `index`th notification shown (from 0), once it has been."""
        def find():
            with self.lock:
                return self.shown[index] if len(self.shown) > index else None
        return wait_until(f"notification {index + 1}", find, self.changes)

    def was_closed(self, nid):
        with self.lock:
            return nid in self.closed

    def click(self, nid):
        run_once(self.context, lambda: self.bus.emit_signal(
            None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
            GLib.Variant("(us)", (nid, "default"))))

    def stop(self):
        run_once(self.context, self.loop.quit)


class X11:
    """Just enough of Xlib to ask a window to close the way a window manager does, and to drop a
    link on it the way a file manager or a browser does (the XDND protocol, version 5)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class SelectionRequest(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                    ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                    ("time", ctypes.c_ulong)]

    class SelectionNotify(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                    ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 4 + [
            ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        self.x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        self.x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                           ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.d = self.x.XOpenDisplay(display.encode())
        assert self.d, "cannot open the X display"

    def close_window(self, window):
        ev = (ctypes.c_long * 24)()
        msg = X11.ClientMessage.from_buffer(ev)
        msg.type = 33  # ClientMessage
        msg.display = self.d
        msg.window = window
        msg.message_type = self.x.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        msg.format = 32
        msg.data[0] = self.x.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        msg.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.addressof(ev))
        self.x.XFlush(self.d)

    def atom(self, name):
        return self.x.XInternAtom(self.d, name.encode(), 0)

    def send_client_message(self, window, message_type, data):
        ev = (ctypes.c_long * 24)()
        msg = X11.ClientMessage.from_buffer(ev)
        msg.type = 33  # ClientMessage
        msg.display = self.d
        msg.window = window
        msg.message_type = self.atom(message_type)
        msg.format = 32
        for i, value in enumerate(data):
            msg.data[i] = value
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.addressof(ev))
        self.x.XFlush(self.d)

    def next_event(self, deadline):
        """The next event for this connection's windows, waiting at most until `deadline`."""
        ev = (ctypes.c_long * 24)()
        while not self.x.XPending(self.d):
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("timed out waiting for the drop target")
            select.select([self.x.XConnectionNumber(self.d)], [], [], left)
        self.x.XNextEvent(self.d, ctypes.addressof(ev))
        return ev

    def drop_link(self, window, x, y, uri):
        """Drags `uri` (as text/uri-list) over the window to the root position (x, y) and drops it
        there. Returns whether the window accepted the drop."""
        src = self.x.XCreateSimpleWindow(self.d, self.x.XDefaultRootWindow(self.d), 0, 0, 1, 1, 0, 0, 0)
        uri_list = self.atom("text/uri-list")
        self.x.XSetSelectionOwner(self.d, self.atom("XdndSelection"), src, 0)
        self.send_client_message(window, "XdndEnter", [src, 5 << 24, uri_list, 0, 0])
        self.send_client_message(window, "XdndPosition", [src, 0, (x << 16) | y, 0, self.atom("XdndActionCopy")])
        deadline = time.time() + WAIT
        accepted, dropped = None, False
        try:
            while True:
                ev = self.next_event(deadline)
                kind = ctypes.c_int.from_buffer(ev).value
                if kind == 30:  # SelectionRequest: the target reads what is dropped
                    req = X11.SelectionRequest.from_buffer(ev)
                    data = (uri + "\r\n").encode()
                    self.x.XChangeProperty(self.d, req.requestor, req.property, req.target, 8, 0, data, len(data))
                    reply = (ctypes.c_long * 24)()
                    note = X11.SelectionNotify.from_buffer(reply)
                    note.type, note.display, note.requestor = 31, self.d, req.requestor
                    note.selection, note.target, note.property, note.time = (req.selection, req.target, req.property,
                                                                             req.time)
                    self.x.XSendEvent(self.d, req.requestor, 0, 0, ctypes.addressof(reply))
                    self.x.XFlush(self.d)
                elif kind == 33:
                    msg = X11.ClientMessage.from_buffer(ev)
                    if msg.message_type == self.atom("XdndStatus") and accepted is None:
                        accepted = bool(msg.data[1] & 1)
                        if not accepted:
                            self.send_client_message(window, "XdndLeave", [src, 0, 0, 0, 0])
                            return False
                        self.send_client_message(window, "XdndDrop", [src, 0, 0, 0, 0])
                        dropped = True
                    elif msg.message_type == self.atom("XdndFinished") and dropped:
                        return True
        finally:
            self.x.XDestroyWindow(self.d, src)
            self.x.XFlush(self.d)

    def stop(self):
        self.x.XCloseDisplay(self.d)


def become_subreaper():
    """Orphans of the processes started here (WebKit's helpers, still writing their caches after the
    application is gone) become this process's children, so a test can reap them before it removes
    the folders they write to."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children():
    me, found = os.getpid(), set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:  # gone meanwhile
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == me:
            found.add(int(entry))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path="/", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class DesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        become_subreaper()
        cls.xvfb = Xvfb()
        cls.host = TrayHost()
        cls.notifier = Notifier()
        cls.x11 = X11(cls.xvfb.display)
        cls.x_events = XEvents(cls.xvfb.display)
        cls.own_children = children()

    @classmethod
    def tearDownClass(cls):
        cls.x_events.stop()
        cls.x11.stop()
        cls.notifier.stop()
        cls.host.stop()
        cls.xvfb.stop()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.runtime = os.path.join(self.tmp.name, "run")
        os.mkdir(self.runtime, 0o700)
        self.procs = []

    def launch_secret(self):
        """The secret of the one running instance, from its record in the runtime folder."""
        folder = os.path.join(self.runtime, "quorlan")
        records = wait_until("the instance record", lambda: os.path.isdir(folder) and [
            f for f in os.listdir(folder) if f.startswith("gui-")])
        with open(os.path.join(folder, records[0])) as f:
            return f.read().split("\n")[2]

    def focused(self):
        return self.xdotool("getwindowfocus")

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(WAIT)
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()
        self.reap_strays()
        self.tmp.cleanup()

    def reap_strays(self):
        """Ends and reaps what the applications left behind; reparented ones come back here as
        their parents go, so this repeats until none is left."""
        while strays := children() - self.own_children:
            for pid in strays:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass

    def env(self, display=True, **extra):
        env = {k: v for k, v in os.environ.items()
               if (not k.startswith("QUORLAN_") or k == "QUORLAN_TOR") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_DATA_HOME"] = os.path.join(self.tmp.name, "data")
        env["XDG_CACHE_HOME"] = os.path.join(self.tmp.name, "cache")
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["GDK_BACKEND"] = "x11"
        env["NO_AT_BRIDGE"] = "1"  # no accessibility bus to start
        if display:
            env["DISPLAY"] = self.xvfb.display
        env.update(extra)
        return env

    def start(self, args, env, cwd=None):
        cwd = cwd or self.tmp.name
        p = subprocess.Popen([BIN, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.xvfb.display},
                           capture_output=True, text=True, timeout=WAIT)
        return r.stdout.split() if r.returncode == 0 else []

    def visible_windows(self, pid):
        return self.xdotool("search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "^quorlan$")

    def listening_port(self, pid):
        """The loopback port process `pid` listens on, from /proc."""
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            m = re.match(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}")) if os.path.exists(
                f"/proc/{pid}/fd/{fd}") else None
            if m:
                inodes.add(m.group(1))
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    return int(cols[1].split(":")[1], 16)
        return None

    def screenshot(self, window, name, crop=None):
        """The picture's path and number of colours, with the number of golden pixels (strong red
        and green, little blue) in the `crop` area when one is given."""
        path = os.path.join(os.environ.get("QUORLAN_SCREENSHOT_DIR", self.tmp.name), name)
        subprocess.run(["import", "-display", self.xvfb.display, "-window", window, path], check=True,
                       capture_output=True, timeout=WAIT)
        colours = int(subprocess.run(["convert", path, "-format", "%k", "info:"], check=True, capture_output=True,
                                     text=True, timeout=WAIT).stdout)
        if not crop:
            return path, colours
        ppm = subprocess.run(["convert", path, "-crop", crop, "+repage", "-depth", "8", "ppm:-"], check=True,
                             capture_output=True, timeout=WAIT).stdout
        pixels = ppm.split(b"\n", 3)[3]  # after "P6", the size and the maximum value
        golden = sum(1 for i in range(0, len(pixels) - 2, 3)
                     if pixels[i] > 150 and pixels[i + 1] > 100 and pixels[i + 2] < 90)
        return path, colours, golden

    def test_window_hides_on_close_comes_back_from_the_tray_and_quits(self):
        app = self.start(["gui", "127.0.0.1:0"], self.env(QUORLAN_PROFILE="alice"))
        windows = wait_until("the window", lambda: self.visible_windows(app.pid), self.x_events)
        self.assertEqual(len(windows), 1)
        win = windows[0]
        geometry = "\n".join(self.xdotool("getwindowgeometry", win))
        self.assertIn("440x780", geometry)

        port = self.listening_port(app.pid)  # bound before the window was made
        self.assertIsNotNone(port)
        self.assertEqual(get(port)[0], 200)
        # The page has had its first replies, which only come with the secret the window was
        # handed: the header's avatar has turned from a dot on green into a golden lock.
        path, colours, _ = wait_until("the page's first replies", lambda: (lambda s: s if s[2] > 20 else None)(
            self.screenshot(win, "desktop-window.png", crop="44x44+16+14")))
        self.assertGreater(colours, 16, path)
        # The view keeps its storage in the profile's own folder, closed to others.
        data = os.path.join(self.tmp.name, "data", "quorlan", "alice")
        self.assertTrue(os.path.isdir(data))
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)

        name, path = self.host.item_of(app.pid)
        self.assertEqual(self.host.prop(name, path, "Title"), "quorlan")
        icon_dir = self.host.prop(name, path, "IconThemePath")
        icon = self.host.prop(name, path, "IconName")
        for size in (16, 24, 32, 48, 64, 128, 256):
            with open(os.path.join(icon_dir, "hicolor", f"{size}x{size}", "apps", icon + ".png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        menu = self.host.prop(name, path, "Menu")
        entries = self.host.menu_entries(name, menu)
        self.assertEqual(list(entries), ["Open quorlan", "Quit quorlan"])

        # Each way back from the tray: the window closes to hidden while the server answers on,
        # then comes back as the same window.
        ways_back = [
            ("Open quorlan", lambda: self.host.click(name, menu, entries["Open quorlan"])),
            ("middle click", lambda: self.host.call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                                    GLib.Variant("(ii)", (0, 0)))),
            ("scroll", lambda: self.host.call(name, path, "org.kde.StatusNotifierItem", "Scroll",
                                              GLib.Variant("(is)", (1, "vertical")))),
        ]
        for way, show in ways_back:
            with self.subTest(way=way):
                self.x11.close_window(int(win))
                wait_until("the window to hide", lambda: not self.visible_windows(app.pid), self.x_events)
                self.assertIsNone(app.poll())
                self.assertEqual(get(port)[0], 200)
                show()
                self.assertEqual(wait_until("the window again", lambda: self.visible_windows(app.pid), self.x_events), [win])

        # Quit works while the window is hidden too.
        self.x11.close_window(int(win))
        wait_until("the window to hide", lambda: not self.visible_windows(app.pid), self.x_events)
        try:
            self.host.click(name, menu, entries["Quit quorlan"])
        except GLib.Error as e:  # the process may end before the menu's reply leaves it
            self.assertIn("NoReply", str(e))
        self.assertEqual(app.wait(WAIT), 0)
        self.assertEqual(own_lines(app.stderr.read()), [])

    def cli(self, workdir, *args):
        """A command of the binary in `workdir`: its standard output; it must succeed."""
        p = subprocess.run([BIN, *args], cwd=workdir, env=self.env(display=False, QUORLAN_RELAY_POW="8"),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(p.returncode, 0, f"{args}: {p.stdout}{p.stderr}")
        return p.stdout

    def start_relay(self):
        address = f"127.0.0.1:{free_port()}"
        relay_dir = os.path.join(self.tmp.name, "relay")
        os.mkdir(relay_dir)
        relay = self.start(["relay", address], self.env(display=False, QUORLAN_RELAY_POW="8"), cwd=relay_dir)
        for line in relay.stdout:
            if line.startswith(b"  stores opaque blobs"):
                return address
        raise AssertionError("the relay did not start")

    def tray_status(self, name, path, want):
        return wait_until(f"the tray status {want}", lambda: self.host.prop(name, path, "Status") == want,
                          self.host.changes)

    def test_a_message_to_the_hidden_window_is_notified_and_counted_until_its_chat_is_seen(self):
        relay = self.start_relay()
        alice, bob = (os.path.join(self.tmp.name, n) for n in ("alice", "bob"))
        for d in (alice, bob):
            os.mkdir(d)
        # Bob invites Alice, who names him "Bob"; he accepts her friend request.
        invite = re.search(r"^[0-9a-f]{2688}$", self.cli(bob, "invite-create"), re.M).group(0)
        self.cli(alice, "invite-request", relay, invite, "Bob")
        alice_at_bob = re.search(r"✓ accepted '(.*)'", self.cli(bob, "invite-accept", relay)).group(1)

        app = self.start(["gui", "127.0.0.1:0"], self.env(QUORLAN_RELAY=relay, QUORLAN_RELAY_POW="8"), cwd=alice)
        win = wait_until("the window", lambda: self.visible_windows(app.pid), self.x_events)[0]
        name, path = self.host.item_of(app.pid)
        self.assertEqual(self.host.prop(name, path, "Status"), "Active")
        icon_dir = self.host.prop(name, path, "IconThemePath")
        attention = self.host.prop(name, path, "AttentionIconName")
        for size in (16, 48, 256):
            with open(os.path.join(icon_dir, "hicolor", f"{size}x{size}", "apps", attention + ".png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # Hidden, then a message arrives by the relay: a notification with Bob's name and the
        # message's first line; the tray asks for attention.
        self.x11.close_window(int(win))
        wait_until("the window to hide", lambda: not self.visible_windows(app.pid), self.x_events)
        self.cli(bob, "offline-send", relay, alice_at_bob, "Are you there?\nsecond line", "--force-no-pcs")
        first = self.notifier.notification(0)
        self.assertEqual((first["app"], first["summary"], first["body"]), ("quorlan", "Bob", "Are you there?"))
        self.assertIn("default", first["actions"])
        self.tray_status(name, path, "NeedsAttention")

        # Clicking it shows the window on Bob's chat: seen, so the tray calms down and the
        # notification goes. (The tray turns Active only once the page, focused on screen, has
        # reported Bob's chat as the one it shows.)
        self.notifier.click(first["id"])
        self.assertEqual(wait_until("the window again", lambda: self.visible_windows(app.pid), self.x_events), [win])
        self.tray_status(name, path, "Active")
        wait_until("the notification to close", lambda: self.notifier.was_closed(first["id"]), self.notifier.changes)

        # Seen means seen: the next message to the hidden window is notified anew. (That a message
        # to the chat on screen in the focused window raises nothing is the board's unit test: here
        # nothing would tell when the page's poll had reported it.)
        self.x11.close_window(int(win))
        wait_until("the window to hide", lambda: not self.visible_windows(app.pid), self.x_events)
        self.cli(bob, "offline-send", relay, alice_at_bob, "and now?", "--force-no-pcs")
        self.assertEqual(self.notifier.notification(1)["body"], "and now?")
        self.tray_status(name, path, "NeedsAttention")

    def test_a_link_dropped_on_the_window_goes_to_the_browser_and_the_page_stays(self):
        # The browser launcher is a stand-in that writes down the addresses it is given; the other
        # site is a server of the test's own that counts its requests.
        stand_in = os.path.join(self.tmp.name, "bin")
        os.mkdir(stand_in)
        # A named pipe: what the launcher writes reaches the test the moment it is written.
        opened = os.path.join(self.tmp.name, "opened")
        os.mkfifo(opened)
        launched = queue.Queue()

        def read_launches():
            while True:  # every launcher run opens the pipe anew
                with open(opened) as f:
                    for line in f:
                        launched.put(line)
        threading.Thread(target=read_launches, daemon=True).start()
        with open(os.path.join(stand_in, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{opened}'\n")
        os.chmod(os.path.join(stand_in, "xdg-open"), 0o755)
        requests = []

        class OtherSite(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherSite)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        self.addCleanup(other.server_close)
        self.addCleanup(other.shutdown)
        elsewhere = f"http://127.0.0.1:{other.server_address[1]}/elsewhere"

        app = self.start(["gui", "127.0.0.1:0"], self.env(PATH=stand_in + ":" + os.environ["PATH"]))
        win = wait_until("the window", lambda: self.visible_windows(app.pid), self.x_events)[0]
        loaded = lambda: (lambda s: s if s[2] > 20 else None)(self.screenshot(win, "dropped.png", crop="44x44+16+14"))
        wait_until("the page's first replies", loaded)
        geometry = "\n".join(self.xdotool("getwindowgeometry", win))
        x, y = (int(v) for v in re.search(r"Position:\s+(\d+),(\d+)", geometry).groups())
        # Over the contact list, where nothing of the page takes a drop.
        self.assertTrue(self.x11.drop_link(int(win), x + 220, y + 500, elsewhere))
        self.assertEqual(launched.get(timeout=WAIT), elsewhere + "\n")
        # The view never went there: the other site was not asked, the page still shows.
        self.assertEqual(requests, [])
        self.assertTrue(loaded())
        self.assertIsNone(app.poll())

    def test_a_second_launch_brings_the_hidden_window_back(self):
        port = free_port()
        first = self.start(["gui", f"127.0.0.1:{port}"], self.env())
        win = wait_until("the first window", lambda: self.visible_windows(first.pid), self.x_events)[0]
        # The view was handed the secret inside the process: it shows in no command line, and the
        # API wants it.
        secret = self.launch_secret()
        self.assertNotIn(secret, subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout)
        self.assertEqual(get(port, "/api/whoami")[0], 403)
        self.assertEqual(get(port, "/api/whoami", {"X-Quorlan-Secret": secret})[0], 200)
        # Any address: the profile's running instance is what a second launch shows.
        for args in ([], ["gui", "127.0.0.1:0"]):
            with self.subTest(args=args):
                self.x11.close_window(int(win))
                wait_until("the window to hide", lambda: not self.visible_windows(first.pid), self.x_events)
                second = self.start(args, self.env())
                self.assertEqual(second.wait(WAIT), 0)
                self.assertEqual(second.stdout.read() + second.stderr.read(), b"")
                self.assertEqual(wait_until("the window again", lambda: self.visible_windows(first.pid),
                                            self.x_events), [win])
                wait_until("the window's focus", lambda: self.focused() == [win], self.x_events)
                self.assertEqual(self.xdotool("search", "--all", "--name", "^quorlan$", "--pid", str(second.pid)), [])
        self.assertIsNone(first.poll())

    def test_without_a_tray_host_closing_the_window_quits(self):
        with self.host.away():
            app = self.start(["gui", "127.0.0.1:0"], self.env())
            win = wait_until("the window", lambda: self.visible_windows(app.pid), self.x_events)[0]
            self.x11.close_window(int(win))
            self.assertEqual(app.wait(WAIT), 0)
            self.assertEqual(own_lines(app.stderr.read()), [])
            self.assertEqual(os.listdir(os.path.join(self.runtime, "quorlan")), [])

    def test_without_a_display_the_address_is_printed_and_served(self):
        app = self.start(["gui", "127.0.0.1:0"], self.env(display=False))
        line = app.stderr.readline().decode()
        m = re.match(r"quorlan GUI at http://127\.0\.0\.1:(\d+)/#secret=[0-9a-f]{64} .*ssh -L (\d+):127\.0\.0\.1:(\d+) ",
                     line)
        self.assertIsNotNone(m, line)
        port = int(m.group(1))
        self.assertEqual({int(m.group(2)), int(m.group(3))}, {port})
        status, body = get(port)
        self.assertEqual(status, 200)
        self.assertIn(b"<title>quorlan</title>", body)
        self.assertIsNone(app.poll())
        app.terminate()
        self.assertEqual(app.wait(WAIT), 0)

    def test_without_a_command_it_is_the_desktop_application_on_the_default_address(self):
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 8088))
        except OSError:
            self.skipTest("127.0.0.1:8088 is taken on this machine")
        app = self.start([], self.env(display=False))
        line = app.stderr.readline().decode()
        self.assertTrue(line.startswith("quorlan GUI at http://127.0.0.1:8088/#secret="), line)
        self.assertEqual(get(8088)[0], 200)
        app.terminate()
        self.assertEqual(app.wait(WAIT), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
