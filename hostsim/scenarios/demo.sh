#!/usr/bin/env bash
# The demo host: two FC ports, one appliance LUN with an EFI label on two paths, an
# unlabelled one, an iSCSI portal and an NFS server. Runs inside scripts/in-simhost.sh.
set -euo pipefail
. "$(dirname "$0")/../../scripts/cli.sh"
usage="usage: hostsim/scenarios/demo.sh   (no arguments; inside scripts/in-simhost.sh)"
cli_help "$usage" 2,3 "$@"
[ $# -eq 0 ] || cli_fail demo.sh "takes no arguments" "$usage"
command -v hostsim > /dev/null ||
  { echo "demo.sh: needs the simulated host: run it inside scripts/in-simhost.sh" >&2; exit 1; }
ctl() { hostsim ctl "$@"; }
ctl hba add c3 --port-wwn 210000e08b000003 --node-wwn 200000e08b000003
ctl hba add c4 --port-wwn 210000e08b000004 --node-wwn 200000e08b000004
ctl lun add 6D0C4E20000000000000000000000001 --size 10G --via fc:c3 --paths c3t0d1,c4t0d1 --label efi
ctl lun add 6D0C4E20000000000000000000000002 --size 4G --via fc:c3 --paths c3t0d2
ctl portal add 192.0.2.50:3260 --target iqn.2026-01.com.keldora:demo
ctl nfs export 192.0.2.60 /export/demo
devfsadm
