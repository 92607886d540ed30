#!/bin/sh
# Clones the database of a mounted ASM image under a new SID, as root.
#   OracleAppMount.sh SID ORACLE_HOME DISKGROUP [NODE_LIST]
# Environment: username (the database owner), ASM_HOME. The clone's control file, logs
# and temporary files go into the staging disk group (+DISKGROUP/SID); results as the
# file-system clone, in this folder.
. /kdr/kdr_scripts/oracleclone/appMountLib.sh

[ $# -ge 3 ] && [ $# -le 4 ] || { echo "usage: OracleAppMount.sh SID ORACLE_HOME DISKGROUP [NODE_LIST]"; exit 2; }
SID=$1 OHOME=$2 DBMOUNT=$3 LOGMNT= TSTAMP=
asm_clone
