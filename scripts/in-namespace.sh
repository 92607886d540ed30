#!/usr/bin/env bash
# Runs a command in a private mount namespace in which /kdr, /opt/kdr and /var/kdr are
# empty tmpfs folders, so the agent's fixed paths never touch the host, and in a PID
# namespace with its own /proc, so the agent's process probes see only what runs here.
# Needs root; without it, it says so and ends with 77 (as scripts/in-simhost.sh does).
# Extra binds: KDR_NS_BINDS="src:dst src2:dst2" bind-mounts each src over dst inside.
set -euo pipefail
usage="usage: scripts/in-namespace.sh COMMAND [ARG...]   (as root)"
. "$(dirname "$0")/cli.sh"
cli_help "$usage" 2,6 "$@"
[ $# -gt 0 ] || cli_fail in-namespace.sh "no command" "$usage"
if [ "$(id -u)" -ne 0 ]; then
  echo "in-namespace.sh: needs root for a private mount and PID namespace; run it as root ($(cli_as_root "$0" "$@"))" >&2
  exit 77
fi
for d in /kdr /opt/kdr /var/kdr; do
  [ -d "$d" ] || mkdir -p "$d"
done
# The checkout and the folders of the command's path arguments stay visible inside.
repo=$(cd "$(dirname "$0")/.." && pwd)
keep=$repo
for a in "$@"; do
  case "$a" in /*) [ -e "$a" ] && keep+=$'\n'$(dirname "$a") ;; esac
done
export KDR_KEEP_VISIBLE=$keep KDR_MOUNT_KEEPING=$repo/scripts/mount-keeping.sh
# The namespace this came from: mount-keeping.sh mounts only in another one.
export KDR_OUTER_MNT_NS=$(readlink /proc/self/ns/mnt)
exec unshare --mount --pid --fork --mount-proc --propagation private -- bash -c '
  set -e
  for d in /kdr /opt/kdr /var/kdr; do "$KDR_MOUNT_KEEPING" "$d"; done
  for b in ${KDR_NS_BINDS:-}; do
    src=${b%%:*}; dst=${b#*:}
    [ -e "$dst" ] || { mkdir -p "$(dirname "$dst")"; if [ -d "$src" ]; then mkdir -p "$dst"; else : > "$dst"; fi; }
    mount --bind "$src" "$dst"
  done
  exec "$@"' bash "$@"
