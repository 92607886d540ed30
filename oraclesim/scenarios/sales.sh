#!/usr/bin/env bash
# SALES, served by the instance prod1 whose name differs from the database's.
. "$(dirname "$0")/common.sh"
home19
mapfile -t answers < <(db_answers SALES SALES ARCHIVELOG PRIMARY "READ WRITE")
oraclesim ctl db add SALES --home "$HOME19" --inst prod1 "${answers[@]}" --set checkASMInstance.sql=0 \
  --set datafileDeviceFS.sql=/u01/oradata/SALES --set "select NAME from v\$database=SALES" \
  --set "select NAME,',',DB_UNIQUE_NAME from v\$database=SALES,SALES"
oraclesim ctl db start SALES
