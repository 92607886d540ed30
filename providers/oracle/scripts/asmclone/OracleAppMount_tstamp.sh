#!/bin/sh
# Clones the database of a mounted ASM image under a new SID and rolls it forward with
# the archived logs of a log image to a point in time, as root.
#   OracleAppMount_tstamp.sh SID ORACLE_HOME DISKGROUP LOG_MOUNT YYYYMMDDHHMMSS [NODE_LIST]
. /kdr/kdr_scripts/oracleclone/appMountLib.sh

[ $# -ge 5 ] && [ $# -le 6 ] || { echo "usage: OracleAppMount_tstamp.sh SID ORACLE_HOME DISKGROUP LOG_MOUNT YYYYMMDDHHMMSS [NODE_LIST]"; exit 2; }
SID=$1 OHOME=$2 DBMOUNT=$3 LOGMNT=$4 TSTAMP=$5
asm_clone
