# Clean Debian 12 roots for the checks that run on a fresh machine (scripts/fresh-check,
# scripts/package-check). Sourced, as root; defines:
#   clean_root_new VAR     unpacks a new bare root into a fresh folder under /var/tmp and sets VAR
#                          to its path (the caller removes it)
#   clean_root_exec ROOT [--net] CMD...
#                          runs CMD chrooted into ROOT in mount and process namespaces of its own
#                          (with --net, also in a network namespace that has only loopback), with
#                          /proc, /sys, /dev and fresh /tmp and /dev/shm; its mounts and every
#                          process it started end with it
#   clean_root_shell ROOT [--net] SCRIPT
#                          the same for a bash login shell running SCRIPT as root, with a plain
#                          environment (the host's proxy settings pass through)
# The bare root (debootstrap --variant=minbase, plus git and ca-certificates, which a person who
# cloned the project has) is kept as a tarball between runs under QUORLAN_FRESH_CACHE (default
# /var/cache/quorlan-fresh) and unpacked anew for every root, so nothing a run installs is ever
# reused. The host's resolver settings and local CA certificates are copied in (a TLS-intercepting
# proxy needs them).

CLEAN_ROOT_CACHE=${QUORLAN_FRESH_CACHE:-/var/cache/quorlan-fresh}
CLEAN_ROOT_BARE="$CLEAN_ROOT_CACHE/bookworm-minbase-amd64.tar"
CLEAN_ROOT_MIRROR=${QUORLAN_FRESH_MIRROR:-http://deb.debian.org/debian}

clean_root_bare() {
  [ -s "$CLEAN_ROOT_BARE" ] && return 0
  command -v debootstrap >/dev/null || {
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null
  }
  mkdir -p "$CLEAN_ROOT_CACHE"
  local made
  made=$(mktemp -d -p "$CLEAN_ROOT_CACHE")
  if ! debootstrap --arch=amd64 --variant=minbase --include=git,ca-certificates bookworm "$made/root" \
      "$CLEAN_ROOT_MIRROR" >"$made/debootstrap.log" 2>&1; then
    tail -n 30 "$made/debootstrap.log" >&2
    rm -rf "$made"
    return 1
  fi
  tar -C "$made/root" -cf "$made/root.tar" .
  mv "$made/root.tar" "$CLEAN_ROOT_BARE"
  rm -rf "$made"
}

clean_root_new() {
  local -n _root_var=$1
  clean_root_bare || return 1
  _root_var=$(mktemp -d /var/tmp/quorlan-fresh-root.XXXXXX)
  tar -C "$_root_var" -xf "$CLEAN_ROOT_BARE"
  cp /etc/resolv.conf "$_root_var/etc/resolv.conf" 2>/dev/null || true
  if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
    mkdir -p "$_root_var/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$_root_var/usr/local/share/ca-certificates/"
    chroot "$_root_var" update-ca-certificates >/dev/null 2>&1
  fi
}

clean_root_exec() {
  local root=$1 net=()
  shift
  if [ "${1:-}" = --net ]; then net=(--net); shift; fi
  unshare --mount --pid --fork "${net[@]}" --propagation private /bin/bash -c '
    set -e
    root=$1 own_net=$2; shift 2
    if [ "$own_net" = 1 ]; then ip link set lo up; fi
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    exec chroot "$root" "$@"' in-root "$root" "${#net[@]}" "$@"
}

clean_root_shell() {
  local root=$1 net=() v
  shift
  if [ "${1:-}" = --net ]; then net=(--net); shift; fi
  local envs=(HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    if [ -n "${!v:-}" ]; then envs+=("$v=${!v}"); fi
  done
  clean_root_exec "$root" "${net[@]}" /usr/bin/env -i "${envs[@]}" /bin/bash -lc "$1"
}
