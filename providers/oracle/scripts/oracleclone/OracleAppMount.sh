#!/bin/sh
# Clones the database of a mounted file-system image under a new SID, as its owner.
#   OracleAppMount.sh SID ORACLE_HOME IMAGE_MOUNT
# Recovers to the end of the image's own archived logs. Exit 0 once SID is open; the
# error text also in <SID>_errMsg of this folder; the steps in dbrecover_<SID>.txt,
# openDBlog_<SID>.txt and nid_<SID>.log.
. /kdr/kdr_scripts/oracleclone/appMountLib.sh

[ $# -eq 3 ] || { echo "usage: OracleAppMount.sh SID ORACLE_HOME IMAGE_MOUNT"; exit 2; }
SID=$1 OHOME=$2 DBMOUNT=$3 LOGMNT= TSTAMP=
FOLDER=/kdr/kdr_scripts/oracleclone OWNER= OWNER_NAME=`id | sed 's/^[^(]*(\([^)]*\)).*/\1/'`
IMAGE_FILES() { fs_image_files; }
COPIES_OF() { fs_copies_of; }
CLONE_DIR() { fs_clone_dir; }
LOCAL_DIR() { fs_clone_dir; }
RECOVER_FROM() { fs_recover_from; }
clone_main
