#!/usr/bin/env bash
# ORCL running from a parameter file that includes another by a quoted IFILE line.
. "$(dirname "$0")/common.sh"
home19
mkdir -p /u01/app/oracle/admin/ORCL/pfile
printf 'db_block_size=8192\n' > /u01/app/oracle/admin/ORCL/pfile/common.ora
printf "db_name=ORCL\nIFILE='/u01/app/oracle/admin/ORCL/pfile/common.ora'\n" > "$HOME19/dbs/initORCL.ora"
chown -R oracle:oinstall /u01/app/oracle/admin "$HOME19/dbs/initORCL.ora"
mapfile -t answers < <(db_answers ORCL ORCL ARCHIVELOG PRIMARY "READ WRITE")
oraclesim ctl db add ORCL --home "$HOME19" "${answers[@]}" --set checkASMInstance.sql=0 \
  --set "spFileDetail.sql=no output" --set datafileDeviceFS.sql=/u01/oradata/ORCL
oraclesim ctl db start ORCL
