#!/usr/bin/env bash
# ORCL keeping its files in the ASM disk groups DATA and FRA.
. "$(dirname "$0")/common.sh"
home19
mapfile -t answers < <(db_answers ORCL ORCL ARCHIVELOG PRIMARY "READ WRITE")
oraclesim ctl db add ORCL --home "$HOME19" "${answers[@]}" --set checkASMInstance.sql=1 \
  --set "diskgroupNames.sql=DATA FRA" --set "spFileDetail.sql=+DATA/ORCL/spfileORCL.ora"
oraclesim ctl db start ORCL
