#!/usr/bin/env bash
# Mounts a fresh tmpfs on DIR inside a private mount namespace. The folders named in
# $KDR_KEEP_VISIBLE (one a line: the checkout, the build folder) that lie below DIR are
# bound back to their paths, so that they stay reachable wherever they live.
#   scripts/mount-keeping.sh DIR [OPTIONS]        (tmpfs options, default mode=0755)
# Only inside a private mount namespace: one whose mounts are not those of the namespace
# it came from ($KDR_OUTER_MNT_NS, which scripts/in-namespace.sh and in-simhost.sh set) or of
# the first process this /proc shows. Outside, it mounts nothing and ends with status 3.
set -euo pipefail
usage="usage: scripts/mount-keeping.sh DIR [OPTIONS]   (as root, in a private mount namespace)"
. "$(dirname "$0")/cli.sh"
cli_help "$usage" 2,5 "$@"
[ $# -ge 1 ] && [ $# -le 2 ] || cli_fail mount-keeping.sh "DIR and at most its options" "$usage"
[ "$(id -u)" -eq 0 ] ||
  { echo "mount-keeping.sh: needs root, inside a private mount namespace (as root: $(cli_as_root scripts/in-namespace.sh ...))" >&2; exit 1; }
own=$(readlink /proc/self/ns/mnt)
first=$(readlink /proc/1/ns/mnt 2>/dev/null || true)
if [ -z "$own" ] || { [ "${KDR_OUTER_MNT_NS:-$own}" = "$own" ] && [ "${first:-$own}" = "$own" ]; }; then
  echo "mount-keeping.sh: refusing to mount on $1 outside a private mount namespace (run it inside scripts/in-namespace.sh)" >&2
  exit 3
fi
[ -d "$1" ] || { echo "mount-keeping.sh: no folder $1" >&2; exit 2; }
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
