#!/usr/bin/env bash
# Runs a command in a private mount namespace in which /kdr, /opt/kdr and /var/kdr are
# empty tmpfs folders, so the agent's fixed paths never touch the host, and in a PID
# namespace with its own /proc, so the agent's process probes see only what runs here.
# Needs root.
# Extra binds: KDR_NS_BINDS="src:dst src2:dst2" bind-mounts each src over dst inside.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }
for d in /kdr /opt/kdr /var/kdr; do
  [ -d "$d" ] || mkdir -p "$d"
done
exec unshare --mount --pid --fork --mount-proc --propagation private -- bash -c '
  set -e
  for d in /kdr /opt/kdr /var/kdr; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
  for b in ${KDR_NS_BINDS:-}; do
    src=${b%%:*}; dst=${b#*:}
    [ -e "$dst" ] || { mkdir -p "$(dirname "$dst")"; if [ -d "$src" ]; then mkdir -p "$dst"; else : > "$dst"; fi; }
    mount --bind "$src" "$dst"
  done
  exec "$@"' bash "$@"
