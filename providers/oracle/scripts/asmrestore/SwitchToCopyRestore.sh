#!/bin/sh
# Switches a database to the image copies of a staging disk group ahead of an online
# move to a local target, as root.
#   SwitchToCopyRestore.sh ASM ORACLE_HOME DISKGROUP ORACLE_USER GRID_USER yes|no LOCAL_TARGET [ARCH_MOUNT PITR]
. /kdr/kdr_scripts/asmrestore/asmRestoreLib.sh
[ "$1" = ASM ] || die "SwitchToCopyRestore.sh: only the ASM switch (first argument ASM) is supported"
shift
[ $# -ge 6 ] && [ $# -le 8 ] || die "usage: SwitchToCopyRestore.sh ASM ORACLE_HOME DISKGROUP ORACLE_USER GRID_USER yes|no LOCAL_TARGET [ARCH_MOUNT PITR]"
WITH_LOCAL=1
read_switch_args "$@"
switch_main open
