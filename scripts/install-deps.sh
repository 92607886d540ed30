#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent:
# when everything is present it touches nothing.
set -euo pipefail
usage="usage: scripts/install-deps.sh [--help]   (as root, or with sudo)"
. "$(dirname "$0")/cli.sh"
cli_help "$usage" 2,3 "$@"
[ $# -eq 0 ] || cli_fail install-deps.sh "unknown argument '$1'" "$usage"

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git lld
  libace-dev libssl-dev openssl libxml2-dev zlib1g-dev
  libboost1.74-dev libboost-filesystem1.74-dev libboost-system1.74-dev
  libboost-program-options1.74-dev libboost-thread1.74-dev
  libboost-locale1.74-dev libboost-date-time1.74-dev
  libpam0g-dev libgtest-dev libgmock-dev
  python3 util-linux procps rsync
  time e2fsprogs tcsh libsqlite3-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  how=$(cli_as_root "$0")
  case "$how" in
    "sudo "*) SUDO="sudo" ;;
    *) echo "install-deps.sh: missing packages: ${missing[*]}; install them as root: $how" >&2; exit 1 ;;
  esac
fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
