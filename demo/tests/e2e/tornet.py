"""A private Tor network for the onion-service tests: three directory authorities and four relays
on 127.0.0.1, nothing else. Every tor of it, and every tor the program under test starts, runs
inside a network namespace that has only the loopback interface, so no test can reach the public
Tor network or any address outside the machine.

in_loopback_namespace() re-runs the calling test file inside such a namespace (as root, with
`unshare --net --pid`); the namespace's first process is the test runner, so when it exits the
kernel ends every tor left behind. Network() then builds the network and gives the lines a tor
of the program under test needs to join it (QUORLAN_TOR_TORRC)."""
import os
import re
import shutil
import subprocess
import sys
import time

MARK = "QUORLAN_TOR_NETNS"
BOOTSTRAP_WAIT = 180  # seconds; the network usually takes about 20
# Enough relays that a path of three can be found while some of them miss a flag for a round or
# two, as they do on a busy machine.
RELAYS = 4

COMMON = [
    "TestingTorNetwork 1", "UseDefaultFallbackDirs 0", "RunAsDaemon 0", "ShutdownWaitLength 0",
    "SafeLogging 0", "AssumeReachable 1", "PathsNeededToBuildCircuits 0.67",
    "GeoIPFile /dev/null", "GeoIPv6File /dev/null", "NumCPUs 1",
]
DIR_AUTH = [
    "Address 127.0.0.1", "SocksPort 0", "ExitRelay 0", "ExitPolicy reject *:*",
    "TestingDirAuthVoteGuard *", "TestingDirAuthVoteHSDir *", "V3AuthNIntervalsValid 2",
    "AuthDirFastGuarantee 1",  # every relay is Fast, however little traffic it saw
    "AuthoritativeDirectory 1", "V3AuthoritativeDirectory 1",
    "TestingV3AuthInitialVotingInterval 10", "V3AuthVotingInterval 10",
    "TestingV3AuthInitialVoteDelay 2", "V3AuthVoteDelay 2",
    "TestingV3AuthInitialDistDelay 2", "V3AuthDistDelay 2",
]
RELAY = ["Address 127.0.0.1", "SocksPort 0", "ExitRelay 0", "ExitPolicy reject *:*"]


def only_loopback():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    names = [l.split(": ")[1].split("@")[0] for l in links.splitlines() if ": " in l]
    return names == ["lo"]


def in_loopback_namespace():
    """Returns None inside the namespace (loopback up and alone); otherwise re-runs this test file
    there and exits with its status, or returns the reason why no namespace can be made."""
    if os.environ.get(MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        if not only_loopback():
            sys.exit("ABORT: the network namespace has interfaces other than lo")
        return None
    for tool in ("tor", "tor-gencert", "unshare", "ip"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return f"{tool} is not installed (scripts/setup --test installs it)"
    probe = subprocess.run(["unshare", "--net", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "network namespaces are not available here: " + probe.stderr.strip()
    env = dict(os.environ, **{MARK: "1"})
    env["PATH"] = env.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    rc = subprocess.run(["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child",
                         sys.executable, *sys.argv], env=env).returncode
    sys.exit(rc)


def tor_bin(name):
    return shutil.which(name) or "/usr/sbin/" + name


class Network:
    """The relays of the network, started at once; stop() ends them."""

    def __init__(self, root):
        self.root = root
        self.procs = []
        self.authorities = []
        started = time.time()
        for i in range(3):
            self.authorities.append(self._authority_line(i))
        for i in range(3):
            self._start(f"auth{i}", [f"ORPort 127.0.0.1:{5000 + i}", f"DirPort 127.0.0.1:{7000 + i}",
                                     f"ContactInfo auth{i}@test.invalid", *DIR_AUTH])
        for i in range(RELAYS):
            self._start(f"relay{i}", [f"ORPort 127.0.0.1:{5100 + i}", f"ContactInfo relay{i}@test.invalid",
                                      *RELAY])
        self.started = started

    def client_config(self):
        """What a client tor adds to its own configuration to use this network."""
        return "\n".join([*(l for l in COMMON if l != "RunAsDaemon 0"), *self.authorities]) + "\n"

    def _dir(self, nick):
        d = os.path.join(self.root, nick)
        os.makedirs(d, mode=0o700, exist_ok=True)
        os.chmod(d, 0o700)
        return d

    def _authority_line(self, i):
        nick = f"auth{i}"
        d = self._dir(nick)
        keys = os.path.join(d, "keys")
        os.makedirs(keys, mode=0o700, exist_ok=True)
        subprocess.run([tor_bin("tor-gencert"), "--create-identity-key", "-m", "12", "-a", f"127.0.0.1:{7000 + i}",
                        "--passphrase-fd", "0", "-i", f"{keys}/authority_identity_key",
                        "-s", f"{keys}/authority_signing_key", "-c", f"{keys}/authority_certificate"],
                       input="\n", text=True, capture_output=True, check=True)
        with open(f"{keys}/authority_certificate") as f:
            cert = f.read()
        v3 = re.search(r"^fingerprint (\S+)", cert, re.M).group(1)
        keygen = os.path.join(d, "torrc.keygen")
        with open(keygen, "w") as f:
            f.write("\n".join(["TestingTorNetwork 1", "UseDefaultFallbackDirs 0",
                               "DirAuthority dummy 127.0.0.1:1 FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                               f"DataDirectory {d}", f"Nickname {nick}", "ORPort 127.0.0.1:1", "SocksPort 0"]) + "\n")
        subprocess.run([tor_bin("tor"), "--defaults-torrc", "/dev/null", "-f", keygen, "--list-fingerprint", "--quiet"],
                       capture_output=True, check=True)
        with open(os.path.join(d, "fingerprint")) as f:
            fp = f.read().split()[1]
        return f"DirAuthority {nick} orport={5000 + i} v3ident={v3} 127.0.0.1:{7000 + i} {fp}"

    def _start(self, nick, lines):
        d = self._dir(nick)
        torrc = os.path.join(d, "torrc")
        with open(torrc, "w") as f:
            f.write("\n".join([*COMMON, *self.authorities, f"DataDirectory {d}", f"Nickname {nick}",
                               f"Log notice file {d}/notice.log", *lines]) + "\n")
        self.procs.append(subprocess.Popen([tor_bin("tor"), "--defaults-torrc", "/dev/null", "-f", torrc],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
