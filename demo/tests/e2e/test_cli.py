#!/usr/bin/env python3
"""End-to-end checks of the command line: dispatch, usage errors, the Tor stubs and the profile
commands, run against the real quorlan-demo binary in a fresh working directory per test.

The binary is taken from the environment variable QUORLAN_BIN."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("QUORLAN_BIN", "")

USAGE = """usage (set QUORLAN_PROFILE to pick an identity):
  quorlan-demo listen  <bind-addr>            (direct TCP, fast)
  quorlan-demo connect <peer-addr> [message]   (direct TCP, fast)
  quorlan-demo tor-listen                      (anonymous, via Tor)
  quorlan-demo tor-connect <xxxx.onion> [message]
  quorlan-demo whoami                          (show your identity)
  quorlan-demo contacts                        (list pinned contacts)
  quorlan-demo history <contact>               (show a stored conversation)
  quorlan-demo verify  <contact>               (mark a contact verified)
  quorlan-demo remove  <contact>               (forget a contact + its history)
  quorlan-demo relay <bind-addr>               (run an oblivious store-and-forward relay)
  quorlan-demo send <relay> <passphrase> <msg> (deposit a message for an offline peer)
  quorlan-demo recv <relay> <passphrase>       (pull waiting messages)
  quorlan-demo dir-publish <relay> <onion> [ip:port]  (publish your address to contacts)
  quorlan-demo dir-lookup <relay> <contact>    (resolve a contact's address by identity)
  quorlan-demo dial <relay> <contact>          (resolve by identity AND connect)
  quorlan-demo invite-create                   (create a single-use invite to share)
  quorlan-demo invite-request <relay> <invite> <name>  (use an invite; add the creator)
  quorlan-demo invite-accept <relay>           (accept pending friend requests)
  quorlan-demo rotate <relay>                  (rotate your identity; notify contacts)
  quorlan-demo rotate-check <relay>            (apply contacts' identity rotations)
  quorlan-demo offline-send <relay> <contact> <msg>  (store-and-forward to an offline contact)
  quorlan-demo offline-poll <relay>            (deliver waiting messages; replenish prekeys)
  quorlan-demo gui [bind-addr]                  (browser chat UI; default 127.0.0.1:8088)
"""

WHOAMI = re.compile(
    r"profile:         (?P<profile>.*)\n"
    r"your identity:   (?P<fp>[0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4})\n"
    r"full public key: (?P<full>[0-9a-f]{64})\n\Z"
)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorlan-cli-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def run_cli(self, *args, profile=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}
        if profile is not None:
            env["QUORLAN_PROFILE"] = profile
        p = subprocess.run([BIN, *args], cwd=self.dir, env=env, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")

    def files(self):
        return sorted(os.listdir(self.dir))

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def whoami(self, profile=None):
        rc, out, err = self.run_cli("whoami", profile=profile)
        self.assertEqual(rc, 0, err)
        m = WHOAMI.match(out)
        self.assertIsNotNone(m, out)
        return m, err

    # --- dispatch -------------------------------------------------------------------------

    def test_usage_errors_print_usage_and_touch_nothing(self):
        self.assertEqual(USAGE.count("\n"), 24)
        cases = [
            ("bogus",),
            ("WHOAMI",),
            ("whoami2",),
            ("history",),
            ("verify",),
            ("remove",),
            ("tor-connect",),
        ]
        for args in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_cli(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, USAGE)
                self.assertEqual(self.files(), [])

    @unittest.skipIf(os.environ.get("QUORLAN_TEST_TOR_BUILD") == "1", "this build has the Tor transport")
    def test_tor_commands_report_no_tor_support(self):
        for args in [("tor-listen",), ("tor-listen", "extra"), ("tor-connect", "x"),
                     ("tor-connect", "abc.onion", "hello")]:
            with self.subTest(args=args):
                rc, out, err = self.run_cli(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")
                lines = err.split("\n")
                self.assertEqual(lines[0], "This build has no Tor support.")
                self.assertEqual(len(lines), 3, err)  # two lines, each ending in a line feed
                self.assertEqual(lines[2], "")
                self.assertEqual(self.files(), [])

    @unittest.skipIf(os.environ.get("QUORLAN_TEST_TOR_BUILD") != "1", "this build has no Tor transport")
    def test_tor_commands_with_tor_turned_off(self):
        # Turned off (as for every test but the one with a private Tor network): no tor starts.
        for args, message in [
                (("tor-listen",), "error: Tor is not available: turned off with QUORLAN_TOR=0"),
                (("tor-connect", "x"), "error: not an onion address: x: tor-connect takes a v3 onion address "
                                       "(56 characters, then .onion)"),
                (("tor-connect", "a" * 56 + ".onion", "hello"),
                 "error: Tor is not available: turned off with QUORLAN_TOR=0")]:
            with self.subTest(args=args):
                rc, out, err = self.run_cli(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(err, message + "\n")
                self.assertFalse(any(f.endswith("-tor") for f in self.files()), self.files())

    # --- whoami ---------------------------------------------------------------------------

    def test_whoami_creates_the_profile_and_is_stable(self):
        m, err = self.whoami()
        self.assertEqual(err, "")
        self.assertEqual(m["profile"], "default")
        full = m["full"]
        self.assertEqual(m["fp"], " ".join(full[i:i + 4] for i in range(0, 16, 4)))
        self.assertEqual(self.files(), ["quorlan-default-devkey.bin", "quorlan-default-identity.bin"])
        self.assertEqual(len(self.read("quorlan-default-devkey.bin")), 32)
        self.assertEqual(len(self.read("quorlan-default-identity.bin")), 64)
        for name in self.files():
            self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600, name)

        identity = self.read("quorlan-default-identity.bin")
        again, err = self.whoami()
        self.assertEqual(err, "")
        self.assertEqual(again.group(0), m.group(0))
        self.assertEqual(self.read("quorlan-default-identity.bin"), identity)  # not rewritten

    def test_new_profiles_started_at_once_share_one_device_key(self):
        # Processes that create a profile at the same time must not each publish their own device
        # key: files sealed under a losing key would no longer open.
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORLAN_") or k == "QUORLAN_TOR"}
        for round_ in range(5):
            work = os.path.join(self.dir, f"round-{round_}")
            os.mkdir(work)
            procs = [subprocess.Popen([BIN, "whoami"], cwd=work, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for _ in range(6)]
            for p in procs:
                p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0)
            p = subprocess.run([BIN, "whoami"], cwd=work, env=env, capture_output=True, timeout=60)
            self.assertEqual(p.stderr, b"")  # the identity opens under the one device key
            self.assertEqual([f for f in os.listdir(work) if "unreadable" in f], [])

    def test_profiles_live_side_by_side(self):
        default, _ = self.whoami()
        alice, _ = self.whoami(profile="alice")
        empty, _ = self.whoami(profile="")
        self.assertEqual(alice["profile"], "alice")
        self.assertEqual(empty["profile"], "")
        self.assertEqual(len({default["full"], alice["full"], empty["full"]}), 3)
        self.assertEqual(self.files(), [
            "quorlan--devkey.bin", "quorlan--identity.bin",
            "quorlan-alice-devkey.bin", "quorlan-alice-identity.bin",
            "quorlan-default-devkey.bin", "quorlan-default-identity.bin",
        ])
        self.assertEqual(self.whoami(profile="")[0].group(0), empty.group(0))

    def test_damaged_identity_is_kept_aside_and_replaced(self):
        first, _ = self.whoami()
        damaged = bytearray(self.read("quorlan-default-identity.bin"))
        damaged[40] ^= 1
        self.write("quorlan-default-identity.bin", bytes(damaged))

        second, err = self.whoami()
        self.assertNotEqual(second["full"], first["full"])
        aside = [n for n in self.files() if n.startswith("quorlan-default-identity.bin.unreadable-")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(self.read(aside[0]), bytes(damaged))
        self.assertEqual(err, "warning: the identity file quorlan-default-identity.bin does not open with "
                              "this device key; kept it as %s and created a new identity\n" % aside[0])
        self.assertEqual(self.whoami()[0].group(0), second.group(0))

    def test_device_key_of_wrong_length_is_replaced_and_kept(self):
        for size in (31, 33):
            with self.subTest(size=size):
                for name in self.files():
                    os.remove(self.path(name))
                self.write("quorlan-default-devkey.bin", b"\x07" * size)
                m, err = self.whoami()
                self.assertEqual(err, "")
                key = self.read("quorlan-default-devkey.bin")
                self.assertEqual(len(key), 32)
                aside = [n for n in self.files() if n.startswith("quorlan-default-devkey.bin.unreadable-")]
                self.assertEqual(len(aside), 1)
                self.assertEqual(self.read(aside[0]), b"\x07" * size)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("quorlan-default-devkey.bin")).st_mode), 0o600)
                self.assertEqual(self.whoami()[0].group(0), m.group(0))

    # --- contacts, history, verify, remove --------------------------------------------------

    def test_profile_commands_on_an_empty_profile(self):
        cases = [
            (("contacts",), None, "(no pinned contacts for profile 'default')\n"),
            (("contacts",), "bob", "(no pinned contacts for profile 'bob')\n"),
            (("history", "carol"), None, "(no message history with 'carol' for profile 'default')\n"),
            (("history", "Zo\u00eb", "extra"), "p", "(no message history with 'Zo\u00eb' for profile 'p')\n"),
            (("verify", "carol"), None, "no pinned contact named 'carol' (run 'contacts' to list them).\n"),
            (("remove", "carol"), None, "no pinned contact named 'carol'.\n"),
        ]
        for args, profile, expected in cases:
            with self.subTest(args=args, profile=profile):
                rc, out, err = self.run_cli(*args, profile=profile)
                self.assertEqual((rc, out, err), (0, expected, ""))

    def test_unreadable_contacts_file_reads_empty_and_is_kept(self):
        self.whoami()
        self.write("quorlan-default-contacts.bin", b"\x00" * 80)
        rc, out, err = self.run_cli("contacts")
        self.assertEqual((rc, out, err), (0, "(no pinned contacts for profile 'default')\n", ""))
        aside = [n for n in self.files() if n.startswith("quorlan-default-contacts.bin.unreadable-")]
        self.assertEqual(len(aside), 1)
        self.assertFalse(os.path.exists(self.path("quorlan-default-contacts.bin")))


    def test_profile_file_that_cannot_be_read_is_an_error(self):
        self.whoami()
        os.mkdir(self.path("quorlan-default-contacts.bin"))
        expected = "error: cannot read quorlan-default-contacts.bin: Is a directory\n"
        for args in (("contacts",), ("verify", "bob"), ("remove", "bob")):
            with self.subTest(args=args):
                self.assertEqual(self.run_cli(*args), (1, "", expected))
        self.assertTrue(os.path.isdir(self.path("quorlan-default-contacts.bin")))
        self.assertEqual([n for n in self.files() if "unreadable" in n], [])

    def test_linked_foreign_or_exposed_profile_files_are_refused(self):
        first, _ = self.whoami()
        identity = "quorlan-default-identity.bin"
        os.rename(self.path(identity), self.path("elsewhere.bin"))
        os.symlink("elsewhere.bin", self.path(identity))
        self.assertEqual(self.run_cli("whoami"), (1, "", f"error: refusing {identity}: it is a symbolic link\n"))
        os.remove(self.path(identity))
        os.rename(self.path("elsewhere.bin"), self.path(identity))

        for name in (identity, "quorlan-default-devkey.bin"):
            with self.subTest(name=name):
                os.chmod(self.path(name), 0o640)
                self.assertEqual(self.run_cli("whoami"), (1, "", f"error: refusing {name}: group or others have "
                                                                 "access to it (mode 0640; only its owner may)\n"))
                os.chmod(self.path(name), 0o600)
        self.assertEqual(self.whoami()[0].group(0), first.group(0))

        if os.geteuid() == 0:
            # A device key and identity planted by another user: never the user's identity.
            for name in ("quorlan-default-devkey.bin", identity):
                os.chown(self.path(name), 4242, 4242)
            rc, out, err = self.run_cli("whoami")
            self.assertEqual((rc, out), (1, ""))
            self.assertEqual(err, "error: refusing quorlan-default-devkey.bin: it belongs to another user (uid 4242)\n")
        self.assertEqual([n for n in self.files() if "unreadable" in n], [])

if __name__ == "__main__":
    if not BIN or not os.path.exists(BIN):
        sys.exit("QUORLAN_BIN must name the quorlan-demo binary")
    unittest.main(verbosity=2)
