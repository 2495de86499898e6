#!/usr/bin/env python3
"""Prints a shell script that starts a system unit's service the way systemd would, for a root
without systemd running: usage  unit_start.py ROOT UNIT-PATH-INSIDE-ROOT

What it follows from the [Service] section: User=, Group=, EnvironmentFile=, Environment=,
WorkingDirectory=, StateDirectory= (+ StateDirectoryMode=), UMask=, NoNewPrivileges= and an empty
CapabilityBoundingSet=, and ExecStart= with systemd's variable expansion (${VAR} as one word, $VAR
split at white space). The environment is what systemd gives a service with a user: PATH, HOME,
USER, LOGNAME, SHELL, STATE_DIRECTORY, then the files' and Environment= settings. Any other
directive that changes how the command starts stops the script with an error, so the unit cannot
drift from what is checked; the sandboxing directives (Protect*, Private*, Restrict*, ...) are left
to systemd (the check verifies separately that the service writes only its state directory).
"""
import os
import re
import shlex
import sys

# directives that do not change the command, its user, its files or its environment
SANDBOX = re.compile(r"^(Protect\w+|Private\w+|Restrict\w+|LockPersonality|MemoryDenyWriteExecute|RemoveIPC|"
                     r"SystemCall\w+|ProcSubset|Limit\w+|Restart|RestartSec|Type)$")


def parse_unit(text):
    sections, current = {}, None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


def parse_env_file(text):
    env = {}
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        key, sep, value = line.partition("=")
        if not sep or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key.strip()):
            sys.exit(f"unit_start: cannot read environment line {raw!r}")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[key.strip()] = value
    return env


def expand(command, env):
    words = []
    for word in shlex.split(command):
        if re.fullmatch(r"\$\{\w+\}", word):
            words.append(env.get(word[2:-1], ""))
        elif re.fullmatch(r"\$\w+", word):
            words.extend(env.get(word[1:], "").split())
        else:
            words.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return words


def passwd_entry(root, user):
    with open(os.path.join(root, "etc/passwd")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == user:
                return fields
    sys.exit(f"unit_start: user {user} does not exist in {root}")


def main():
    root, unit_path = sys.argv[1], sys.argv[2]
    with open(os.path.join(root, unit_path.lstrip("/"))) as f:
        service = parse_unit(f.read()).get("Service", [])
    user = group = workdir = umask = None
    exec_start, state_dirs, state_mode = None, [], "0755"
    env_files, env_settings = [], []
    no_new_privs = empty_bounding_set = False
    for key, value in service:
        if key == "User": user = value
        elif key == "Group": group = value
        elif key == "WorkingDirectory": workdir = value
        elif key == "UMask": umask = value
        elif key == "StateDirectory": state_dirs += value.split()
        elif key == "StateDirectoryMode": state_mode = value
        elif key == "EnvironmentFile": env_files.append(value)
        elif key == "Environment": env_settings += shlex.split(value)
        elif key == "NoNewPrivileges": no_new_privs = value in ("yes", "true", "1")
        elif key == "CapabilityBoundingSet": empty_bounding_set = value == ""
        elif key == "ExecStart":
            if exec_start is not None or value[:1] in "-@+!:":
                sys.exit(f"unit_start: ExecStart={value} is more than this check follows")
            exec_start = value
        elif not SANDBOX.match(key):
            sys.exit(f"unit_start: {key}= is not followed by this check")
    if not exec_start or not user:
        sys.exit("unit_start: the unit needs ExecStart= and User=")
    group = group or user
    home = passwd_entry(root, user)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME": home[5], "USER": user,
           "LOGNAME": user, "SHELL": home[6]}
    if state_dirs:
        env["STATE_DIRECTORY"] = ":".join("/var/lib/" + d for d in state_dirs)
    for path in env_files:
        optional = path.startswith("-")
        path = path.lstrip("-")
        full = os.path.join(root, path.lstrip("/"))
        if not os.path.exists(full):
            if optional:
                continue
            sys.exit(f"unit_start: EnvironmentFile {path} is missing")
        with open(full) as f:
            env.update(parse_env_file(f.read()))
    for setting in env_settings:
        key, _, value = setting.partition("=")
        env[key] = value
    argv = expand(exec_start, env)

    q = shlex.quote
    lines = ["set -e"]
    for d in state_dirs:
        # systemd makes the directory and gives it to the service's user at every start
        path = q("/var/lib/" + d)
        lines.append(f"mkdir -p {path}; chown {q(user)}:{q(group)} {path}; chmod {q(state_mode)} {path}")
    if umask:
        lines.append(f"umask {q(umask)}")
    lines.append(f"cd {q(workdir or home[5])}")
    priv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups"]
    if no_new_privs:
        priv.append("--no-new-privs")
    if empty_bounding_set:
        priv += ["--bounding-set=-all", "--inh-caps=-all"]
    envs = [f"{k}={v}" for k, v in env.items()]
    lines.append("exec " + " ".join(q(w) for w in priv + ["env", "-i"] + envs + argv))
    print("\n".join(lines))


main()
