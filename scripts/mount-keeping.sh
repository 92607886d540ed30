#!/usr/bin/env bash
# Mounts a fresh tmpfs on DIR inside a private mount namespace. The folders named in
# $KDR_KEEP_VISIBLE (one a line: the checkout, the build folder) that lie below DIR are
# bound back to their paths, so that they stay reachable wherever they live.
#   scripts/mount-keeping.sh DIR [OPTIONS]        (tmpfs options, default mode=0755)
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 DIR [OPTIONS]" >&2; exit 2; }
dir=$(cd "$1" && pwd -P)
keep=()
fds=()
while IFS= read -r k; do
  [ -n "$k" ] && [ -d "$k" ] || continue
  k=$(cd "$k" && pwd -P)
  case "$k" in
    "${dir%/}"/*) exec {fd}<"$k"; keep+=("$k"); fds+=("$fd") ;;
  esac
done <<< "${KDR_KEEP_VISIBLE:-}"
/usr/bin/mount -t tmpfs -o "${2:-mode=0755}" tmpfs "$dir"
for i in "${!keep[@]}"; do
  mkdir -p "${keep[$i]}"
  /usr/bin/mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${keep[$i]}"
done
