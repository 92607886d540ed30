#!/bin/sh
# Clones the database of a mounted file-system image under a new SID, as its owner.
#   OracleAppMount.sh SID ORACLE_HOME IMAGE_MOUNT
# Recovers to the end of the image's own archived logs. Exit 0 once SID is open; the
# error text also in <SID>_errMsg of this folder; the steps in dbrecover_<SID>.txt,
# openDBlog_<SID>.txt and nid_<SID>.log.
. /kdr/kdr_scripts/oracleclone/appMountLib.sh

[ $# -eq 3 ] || { echo "usage: OracleAppMount.sh SID ORACLE_HOME IMAGE_MOUNT"; exit 2; }
SID=$1 OHOME=$2 DBMOUNT=$3 LOGMNT= TSTAMP=
fs_clone
