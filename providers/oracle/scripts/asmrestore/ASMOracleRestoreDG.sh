#!/bin/sh
# Switches a physical standby to the image copies of a staging disk group, as root; it
# keeps its role: managed recovery runs again instead of an open.
#   ASMOracleRestoreDG.sh ORACLE_HOME DISKGROUP ORACLE_USER GRID_USER yes|no [ARCH_MOUNT PITR]
. /kdr/kdr_scripts/asmrestore/asmRestoreLib.sh
[ $# -ge 5 ] && [ $# -le 7 ] || die "usage: ASMOracleRestoreDG.sh ORACLE_HOME DISKGROUP ORACLE_USER GRID_USER yes|no [ARCH_MOUNT PITR]"
WITH_LOCAL=0
read_switch_args "$@"
switch_main standby
