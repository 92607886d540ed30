#!/usr/bin/env bash
# The rig itself, seen from outside: scripts/in-simhost.sh's refusals and exit codes, what
# the command finds inside, and that the host's mounts, /etc and /dev stay as they were.
#   rig_test.sh REPO LINKS      (root; exit 77 otherwise)
set -uo pipefail
repo=$1 links=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
rig=$repo/scripts/in-simhost.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KDR_HOSTSIM_BIN=$links KDR_SIMHOST=$tmp/sim
unset KDR_SIMHOST_TMPFS
failures=0

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
status() { "$@" > "$tmp/out" 2> "$tmp/err" < /dev/null; echo $?; }

host_view() {
  # Mount points of this namespace, and every path, size and time of /etc.
  awk '{print $5, $9}' /proc/self/mountinfo | sort
  find /etc -xdev -printf '%p %s %T@ %m\n' 2>/dev/null | sort
  [ -e /dev/dsk ] && echo "/dev/dsk exists"
  [ -e /dev/rdsk ] && echo "/dev/rdsk exists"
  true
}

# ---- Refusals and exit codes ----
check "not root" 77 "$(status setpriv --reuid=65534 --regid=65534 --clear-groups "$rig" true)"
check "no command" 2 "$(status "$rig")"
check "unknown option" 2 "$(status "$rig" --frob true)"
check "no links" 2 "$(status env KDR_HOSTSIM_BIN="$tmp/none" "$rig" true)"
for bad in /etc /usr/local / /dev/x relative/sim /run "$tmp/../x"; do
  check "KDR_SIMHOST=$bad refused" 2 "$(status env KDR_SIMHOST="$bad" "$rig" true)"
  check "KDR_SIMHOST_TMPFS=$bad refused" 2 "$(status env KDR_SIMHOST_TMPFS="$tmp/ok $bad" "$rig" true)"
done
check "command's own status" 5 "$(status "$rig" sh -c 'exit 5')"

# A name of the links folder that the shell would not take from there.
mkdir -p "$tmp/links"
ln -s "$links/hostsim" "$tmp/links/hostsim"
ln -s hostsim "$tmp/links/who"
check "links of a copy work" 0 "$(status env KDR_HOSTSIM_BIN="$tmp/links" "$rig" who -b)"
ln -s hostsim "$tmp/links/echo"
check "a name resolving elsewhere" 3 "$(status env KDR_HOSTSIM_BIN="$tmp/links" "$rig" true)"
check "the tool is named" 1 "$(grep -c 'echo resolves to echo' "$tmp/err")"

# ---- Inside ----
inside=$(cat <<'SCRIPT'
set -e
echo "host=$(hostname)"
echo "path=${PATH%%:*}"
echo "simhost=$KDR_SIMHOST"
echo "mnttab=$(wc -c < /etc/mnttab) mdtab=$(wc -c < /etc/lvm/md.tab)"
echo "blockdevs=$(find /dev -type b | wc -l)"
echo "release=$(uname -r)"
echo "luns=$(hostsim ctl show | tr -d ' \n' | grep -o '"luns":{}' || true)"
for d in /kdr /opt/kdr /var/kdr /srv "$KDR_SIMHOST" $KDR_SIMHOST_TMPFS; do
  echo "tmpfs $d=$(stat -f -c %T "$d")"
done
echo "usr-sbin=$(readlink /usr/sbin/format)"
# Writes that must not reach the host.
echo "x /mnt ufs rw 0" >> /etc/mnttab
touch /etc/hostsim-was-here /kdr/f /srv/f "$KDR_SIMHOST/f"
for d in $KDR_SIMHOST_TMPFS; do touch "$d/f"; done
hostsim ctl lun add 6D0C4E2000000000000000000000000A --size 1G --via fc:c3 --paths c3t0d1 --label efi
devfsadm
echo "nodes=$(ls /dev/dsk | wc -l)"
SCRIPT
)
before=$(host_view)
mkdir -p "$tmp/a" "$tmp/b"
out=$(KDR_SIMHOST_TMPFS="$tmp/a $tmp/b /srv/rig-test-data" "$rig" bash -c "$inside" 2>&1)
check "inside runs" 0 $?
after=$(host_view)
for want in "host=simhost" "path=$links" "simhost=$tmp/sim" "mnttab=0 mdtab=0" "blockdevs=0" "release=5.10" \
            'luns="luns":{}' "tmpfs /kdr=tmpfs" "tmpfs /srv=tmpfs" "tmpfs $tmp/sim=tmpfs" "tmpfs $tmp/a=tmpfs" \
            "tmpfs $tmp/b=tmpfs" "tmpfs /srv/rig-test-data=tmpfs" "usr-sbin=hostsim" "nodes=8"; do
  check "inside: $want" 1 "$(grep -cxF -- "$want" <<< "$out")"
done
check "host mounts, /etc and /dev unchanged" "$before" "$after"
check "nothing left in the tmpfs folders" "" "$(ls -A "$tmp/a" "$tmp/b" "$tmp/sim" 2>/dev/null | grep -v ':$' | grep -v '^$' || true)"
check "no mark on /etc" 1 "$(status test -e /etc/hostsim-was-here)"
check "a folder below /srv is made on its tmpfs" 1 "$(status test -e /srv/rig-test-data)"

# ---- A checkout and build below the folders that get a tmpfs stay visible ----
# Seen below /srv (inside a namespace of this test's own), the rig still finds its links
# and scripts, and so does the command it runs.
build=${links%/hostsim/bin}
out=$(unshare --mount --propagation private bash -c '
  set -e
  mount -t tmpfs tmpfs /srv
  mkdir -p /srv/co/src /srv/co/build
  mount --bind "$1" /srv/co/src
  mount --bind "$2" /srv/co/build
  KDR_HOSTSIM_BIN=/srv/co/build/hostsim/bin /srv/co/src/scripts/in-simhost.sh \
    bash -c "test -x /srv/co/build/hostsim/bin/hostsim && test -f /srv/co/src/README.md && echo visible"
' bash "$repo" "$build" 2>&1)
check "a checkout and build below /srv stay visible" "visible" "$out"
# A private /tmp keeps the folders named in KDR_KEEP_VISIBLE, and only those.
mkdir -p "$tmp/keep/in" "$tmp/gone"
touch "$tmp/keep/in/f" "$tmp/gone/f"
out=$(KDR_OUTER_MNT_NS=$(readlink /proc/self/ns/mnt) KDR_KEEP_VISIBLE="$tmp/keep/in" unshare --mount --propagation private bash -c '
  "$1/scripts/mount-keeping.sh" /tmp mode=1777
  ls "$2/keep/in"; ls "$2/gone" 2>/dev/null; stat -f -c %T /tmp' bash "$repo" "$tmp" 2>&1)
check "a private /tmp keeps what it is told to" "f tmpfs" "$(echo $out)"
# Every rig makes the mount points of every other (the Oracle rig's too) before its command,
# so no rig changes the host's folders while another rig's test watches them.
out=$("$rig" true 2>&1; for d in /kdr /opt/kdr /var/kdr /srv /u01 /var/opt /var/lib/oraclesim /usr/xpg4; do
  [ -d "$d" ] || echo "no $d"; done)
check "a rig without --oracle makes the Oracle rig's mount points too" "" "$out"

# ---- hostsim outside the rig makes no node and mounts nothing ----
before=$(host_view)
check "devfsadm outside refuses" 1 "$(status "$links/devfsadm")"
check "the refusal says why" 1 "$(grep -c "not the simulated host's private /dev" "$tmp/err")"
check "ctl outside still works" 0 "$(status "$links/hostsim" ctl lun add 6D0C4E2000000000000000000000000A \
  --size 1G --via fc:c3 --paths c3t0d1 --label efi)"
check "its slice folder is made" 0 "$(status test -d "$tmp/sim/data/6D0C4E2000000000000000000000000A/s0")"
check "as a plain folder" 32 "$(status mountpoint -q "$tmp/sim/data/6D0C4E2000000000000000000000000A/s0")"
check "host unchanged by hostsim outside" "$before" "$(host_view)"
check "without KDR_SIMHOST it refuses" 1 "$(status env -u KDR_SIMHOST "$links/who" -b)"
check "and says why" 1 "$(grep -c "not on the simulated host" "$tmp/err")"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
