#!/usr/bin/env bash
# ORCL as in single.sh, with its datafiles and its redo logs in folders whose names hold
# blanks, on the UFS LUN at /u01/oradata.
. "$(dirname "$0")/common.sh"
home19
ufs_lun /u01/oradata 6D0C4E20000000000000000000000021 c1t0d2
mkdir -p "/u01/oradata/my data" "/u01/oradata/redo  logs"
mapfile -t answers < <(db_answers ORCL ORCL ARCHIVELOG PRIMARY "READ WRITE")
oraclesim ctl db add ORCL --home "$HOME19" --user sys --password pw "${answers[@]}" \
  --set checkASMInstance.sql=0 --set $'datafileDeviceFS.sql=/u01/oradata/my data\n/u01/oradata/redo  logs'
listener
oraclesim ctl db start ORCL
