#!/usr/bin/env bash
# The Oracle rig leaves nothing behind: its users stay inside its /etc and its fake
# processes end with it. Skips (77) without root.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exit 77
repo=$(cd "$(dirname "$0")/../.." && pwd)
name=ora_pmon_KEPTCHECK$$
before=$(md5sum /etc/passwd /etc/group)
"$repo/scripts/in-simhost.sh" --oracle bash -c "
  set -e
  oraclesim ctl proc start --user oracle --cwd / $name > /dev/null
  pgrep -x -f $name > /dev/null
  ps -e | wc -l > /dev/null
"
if pgrep -x -f "$name" > /dev/null; then
  echo "a fake process outlived the rig" >&2
  exit 1
fi
[ "$(md5sum /etc/passwd /etc/group)" = "$before" ] || { echo "the host's /etc changed" >&2; exit 1; }
if getent passwd oracle | grep -q ':54321:'; then
  echo "the rig's oracle user reached the host" >&2
  exit 1
fi
# Inside, ps lists only the rig's processes.
count=$("$repo/scripts/in-simhost.sh" --oracle bash -c 'ps -e --no-headers | wc -l')
[ "$count" -lt 10 ] || { echo "ps inside the rig shows $count processes" >&2; exit 1; }
echo ok
