#!/usr/bin/env bash
# Runs a command on the simulated Solaris host: a private mount (and host-name) namespace
# in which the Solaris commands, the disk nodes, the mount table and the disk APIs all come
# from hostsim, so nothing the command does reaches this machine's storage. Needs root.
#
#   scripts/in-simhost.sh [--oracle] CMD [ARG...]
#
# Inside: a PID namespace with its own /proc (ps shows only the rig's processes, and
# whatever CMD leaves running ends with it); tmpfs on /kdr, /opt/kdr, /var/kdr, /srv, $KDR_SIMHOST (default /run/hostsim) and
# each folder of $KDR_SIMHOST_TMPFS (blank-separated); /etc overlaid (empty /etc/mnttab and
# /etc/lvm/md.tab); the links of $KDR_HOSTSIM_BIN (default
# ${KDR_BUILD_DIR:-build/test}/hostsim/bin) on top of /usr/sbin and first in PATH; a /dev
# of its own without any disk; host name "simhost"; KDR_HOSTSIM_LIB names the folder of
# hostsim's libadm.so. Exit: 77 without root, 2 for a usage
# error or missing links, 3 when a simulated name resolves to another tool, else CMD's.
#
# --oracle adds the stand-in Oracle (oraclesim, from $KDR_ORACLESIM_BIN, default
# ${KDR_BUILD_DIR:-build/test}/oraclesim): tmpfs on /u01,
# /var/opt, /var/lib/oraclesim and /usr/xpg4 (with /usr/xpg4/bin/grep linked to /bin/grep); users oracle (54321) and grid (54322) of
# group oinstall and an su that lets root through; the agent's helper scripts installed
# in /kdr/kdr_scripts (and laid out alike in $KDR_ORACLE_SCRIPTS, for a test that installs
# them again) and "oraclesim" in PATH.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/in-simhost.sh [--oracle] CMD [ARG...]   (as root)"
. "$repo/scripts/cli.sh"
fail_usage() { cli_fail in-simhost.sh "$1" "$usage"; }
cli_help "$usage" 2,4 "$@"
given=("$@")

# Options of the rig come first; later features add theirs here.
oracle=0
while [ $# -gt 0 ]; do
  case "$1" in
    --oracle) oracle=1; shift ;;
    --) shift; break ;;
    --*) fail_usage "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || fail_usage "no command"
[ "$(id -u)" -eq 0 ] ||
  { echo "in-simhost.sh: needs root (private mount namespace); run it as root ($(cli_as_root "$0" ${given[@]+"${given[@]}"}))" >&2; exit 77; }

# The build folder: absolute, or below the checkout.
build=${KDR_BUILD_DIR:-build/test}
case "$build" in /*) ;; *) build=$repo/$build ;; esac
bin=${KDR_HOSTSIM_BIN:-$build/hostsim/bin}
[ -x "$bin/hostsim" ] || { echo "in-simhost.sh: no hostsim links in $bin (build the hostsim target)" >&2; exit 2; }
bin=$(cd "$bin" && pwd -P)

simhost=${KDR_SIMHOST:-/run/hostsim}
tmpfs_dirs=${KDR_SIMHOST_TMPFS:-}
# Folders that get a tmpfs must be absolute and must not be (or hold) a system folder.
check_dir() {
  case "$1" in
    /*) ;;
    *) echo "in-simhost.sh: $1 is not an absolute path" >&2; exit 2 ;;
  esac
  case "$1" in
    */../*|*/..|*/./*|*/.) echo "in-simhost.sh: $1 is not a plain path" >&2; exit 2 ;;
  esac
  local d=${1%/}
  case "$d" in
    ""|/bin|/boot|/dev|/etc|/home|/lib|/lib32|/lib64|/libx32|/media|/mnt|/opt|/proc|/root|/run|/sbin|/sys|/tmp|/usr|/usr/*|/var|/var/lib|/var/log|/var/tmp|/etc/*|/dev/*|/proc/*|/sys/*|/boot/*)
      echo "in-simhost.sh: refusing to put a tmpfs on $1" >&2; exit 2 ;;
  esac
}
if [ "$oracle" = 1 ]; then
  osim=${KDR_ORACLESIM_BIN:-$build/oraclesim}
  [ -x "$osim/oraclesim" ] && [ -x "$osim/oraclesim-proc" ] ||
    { echo "in-simhost.sh: no oraclesim in $osim (build the oraclesim targets)" >&2; exit 2; }
  export KDR_ORACLESIM_BIN=$(cd "$osim" && pwd -P) KDR_ORACLE_SCRIPTS=$repo/providers/oracle/scripts
fi
check_dir "$simhost"
for d in $tmpfs_dirs; do check_dir "$d"; done

# Empty mount points; the namespace hides whatever they hold. Every one a rig may use is
# made by every rig, with --oracle or not, so that the host's folders change only before the
# first rig's command: a test that watches them (hostile_requests_e2e) never sees another
# test's rig make its mount points meanwhile.
for d in /kdr /opt/kdr /var/kdr /srv /u01 /var/opt /var/lib/oraclesim /usr/xpg4; do
  [ -d "$d" ] || mkdir -p "$d"
done

export KDR_SIMHOST=$simhost KDR_HOSTSIM_BIN=$bin KDR_SIMHOST_TMPFS=$tmpfs_dirs KDR_SIMHOST_ORACLE=$oracle
# The checkout, the build and the folders of CMD's path arguments stay visible through
# the tmpfs mounts below, wherever they live.
keep=$repo$'\n'${bin%/hostsim/bin}$'\n'${KDR_ORACLESIM_BIN:-}
for a in "$@"; do
  case "$a" in /*) [ -e "$a" ] && keep+=$'\n'$(dirname "$a") ;; esac
done
export KDR_KEEP_VISIBLE=$keep KDR_MOUNT_KEEPING=$repo/scripts/mount-keeping.sh
# hostsim's libadm.so (read_extvtoc), for callers that put it on LD_LIBRARY_PATH.
export KDR_HOSTSIM_LIB=${bin%/*}/lib
export KDR_SIMHOST_OUTER_NS=$(readlink /proc/self/ns/mnt)
# For mount-keeping.sh, which mounts only in another namespace than this one.
export KDR_OUTER_MNT_NS=$KDR_SIMHOST_OUTER_NS
exec unshare --mount --uts --pid --fork --mount-proc --propagation private -- /bin/bash -c '
  set -euo pipefail
  m=/usr/bin/mount
  # The rig and test folders are made after the four roots, so one below them (such as
  # /srv/data) lands on their tmpfs, not on the host.
  for d in /kdr /opt/kdr /var/kdr /srv "$KDR_SIMHOST" $KDR_SIMHOST_TMPFS; do
    mkdir -p "$d"
    "$KDR_MOUNT_KEEPING" "$d"
  done
  rig=$KDR_SIMHOST/rig
  mkdir -p "$rig/etc-upper" "$rig/etc-work" "$rig/hostdev"
  # hostsim makes nodes and mounts only where it finds this note (see inPrivateNamespace).
  echo "$KDR_SIMHOST_OUTER_NS" > "$rig/host-namespace"
  unset KDR_SIMHOST_OUTER_NS
  hostname simhost

  # /etc: writes land in the rig; the host sees none of them.
  $m -t overlay overlay -o "lowerdir=/etc,upperdir=$rig/etc-upper,workdir=$rig/etc-work" /etc
  : > /etc/mnttab
  mkdir -p /etc/lvm
  : > /etc/lvm/md.tab

  # /dev: the few character devices programs need, no disk.
  $m --rbind /dev "$rig/hostdev"
  $m -t tmpfs -o mode=0755 hostsim-dev /dev
  for n in null zero full random urandom tty; do
    : > "/dev/$n"
    $m --bind "$rig/hostdev/$n" "/dev/$n"
  done
  mkdir -p /dev/pts /dev/shm /dev/dsk /dev/rdsk
  $m --rbind "$rig/hostdev/pts" /dev/pts
  $m -t tmpfs -o mode=1777 shm /dev/shm
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  ln -s pts/ptmx /dev/ptmx
  /usr/bin/umount -l "$rig/hostdev"

  # The simulated commands on top of /usr/sbin (and so /sbin) and first in PATH.
  $m -t overlay overlay -o "lowerdir=$KDR_HOSTSIM_BIN:/usr/sbin" /usr/sbin
  export PATH=$KDR_HOSTSIM_BIN:/usr/bin:/bin
  hash -r

  "$KDR_HOSTSIM_BIN/hostsim" ctl show > /dev/null

  for link in "$KDR_HOSTSIM_BIN"/*; do
    name=${link##*/}
    [ "$name" = hostsim ] && continue
    found=$(command -v "$name" || true)
    if [ "$found" != "$KDR_HOSTSIM_BIN/$name" ] || [ "$(readlink "/usr/sbin/$name")" != hostsim ]; then
      echo "in-simhost.sh: $name resolves to ${found:-nothing}, not the simulated host" >&2
      exit 3
    fi
  done
  cmp -s /usr/sbin/hostsim "$KDR_HOSTSIM_BIN/hostsim" || {
    echo "in-simhost.sh: /usr/sbin/hostsim is not the simulated host" >&2; exit 3; }
  [ "$KDR_SIMHOST_ORACLE" = 1 ] || exec "$@"

  for d in /u01 /var/opt /var/lib/oraclesim /usr/xpg4; do
    "$KDR_MOUNT_KEEPING" "$d"
  done
  # The Oracle layer greps with the XPG4 grep of the platform; here it is the system one.
  mkdir -p /usr/xpg4/bin
  ln -s /bin/grep /usr/xpg4/bin/grep
  # Written straight into the overlay: no tool that also keeps logs under /var runs.
  echo "oinstall:x:54321:oracle,grid" >> /etc/group
  echo "oracle:x:54321:54321:Oracle:/u01/home/oracle:/bin/sh" >> /etc/passwd
  echo "grid:x:54322:54321:Grid:/u01/home/grid:/bin/sh" >> /etc/passwd
  if [ -f /etc/shadow ]; then
    echo "oracle:*:19000:0:99999:7:::" >> /etc/shadow
    echo "grid:*:19000:0:99999:7:::" >> /etc/shadow
  fi
  mkdir -p /u01/home/oracle /u01/home/grid
  chown 54321:54321 /u01/home/oracle
  chown 54322:54321 /u01/home/grid
  for f in su su-l; do
    printf "%s\n" "auth sufficient pam_rootok.so" "auth required pam_permit.so" \
      "account required pam_permit.so" "session required pam_permit.so" > /etc/pam.d/$f
  done
  mkdir -p /var/lib/oraclesim/bin /kdr/kdr_scripts
  install -o root -g root -m 0755 "$KDR_ORACLESIM_BIN/oraclesim" "$KDR_ORACLESIM_BIN/oraclesim-proc" /var/lib/oraclesim/bin/
  # Laid out once as the package installs them; the tests that wipe /kdr copy this tree.
  installed=/var/lib/oraclesim/kdr_scripts
  # The .sql files, kept in sql/, go beside the scripts.
  (cd "$KDR_ORACLE_SCRIPTS" && find . -type d ! -path ./sql) | while read -r d; do
    install -d -o root -g root -m 0755 "$installed/$d"
  done
  (cd "$KDR_ORACLE_SCRIPTS" && find . -type f) | while read -r f; do
    mode=$(stat -c %a "$KDR_ORACLE_SCRIPTS/$f")
    install -o root -g root -m "$mode" "$KDR_ORACLE_SCRIPTS/$f" "$installed/${f#./sql/}"
  done
  cp -a "$installed/." /kdr/kdr_scripts/
  export KDR_ORACLE_SCRIPTS=$installed
  export PATH=$PATH:/var/lib/oraclesim/bin
  # Pid 1 of the namespace: it reaps the fake processes and ends them all when CMD ends.
  set +e
  "$@"
  exit $?' in-simhost "$@"
