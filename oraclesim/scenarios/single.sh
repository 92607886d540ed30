#!/usr/bin/env bash
# ORCL, a file-system database in archive-log mode with its datafiles on a UFS LUN at
# /u01/oradata (the simulated host mounts nothing on a top-level folder).
. "$(dirname "$0")/common.sh"
home19
ufs_lun /u01/oradata 6D0C4E20000000000000000000000021 c1t0d2
mapfile -t answers < <(db_answers ORCL ORCL ARCHIVELOG PRIMARY "READ WRITE")
oraclesim ctl db add ORCL --home "$HOME19" --user sys --password pw "${answers[@]}" \
  --set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata
listener
oraclesim ctl db start ORCL
