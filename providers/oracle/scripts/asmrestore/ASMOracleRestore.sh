#!/bin/sh
# Switches a database to the image copies of a staging disk group and opens it, as root.
#   ASMOracleRestore.sh ORACLE_HOME DISKGROUP ORACLE_USER GRID_USER yes|no [ARCH_MOUNT PITR]
# Recovers with the archived logs of ARCH_MOUNT (else of the disk group), to PITR when
# given. Exit 0 once it is open; otherwise the output says why.
. /kdr/kdr_scripts/asmrestore/asmRestoreLib.sh
[ $# -ge 5 ] && [ $# -le 7 ] || die "usage: ASMOracleRestore.sh ORACLE_HOME DISKGROUP ORACLE_USER GRID_USER yes|no [ARCH_MOUNT PITR]"
WITH_LOCAL=0
read_switch_args "$@"
switch_main open
