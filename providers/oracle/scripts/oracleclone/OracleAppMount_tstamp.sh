#!/bin/sh
# Clones the database of a mounted file-system image under a new SID and rolls it
# forward with the archived logs of a log image to a point in time, as its owner.
#   OracleAppMount_tstamp.sh SID ORACLE_HOME IMAGE_MOUNT LOG_MOUNT YYYYMMDDHHMMSS
# Results as OracleAppMount.sh.
. /kdr/kdr_scripts/oracleclone/appMountLib.sh

[ $# -eq 5 ] || { echo "usage: OracleAppMount_tstamp.sh SID ORACLE_HOME IMAGE_MOUNT LOG_MOUNT YYYYMMDDHHMMSS"; exit 2; }
SID=$1 OHOME=$2 DBMOUNT=$3 LOGMNT=$4 TSTAMP=$5
fs_clone
