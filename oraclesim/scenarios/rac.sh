#!/usr/bin/env bash
# ORCL of two instances, orcl1 here and orcl2 on node2.
. "$(dirname "$0")/common.sh"
home19
echo "192.0.2.12 node2" >> /etc/hosts
mapfile -t answers < <(db_answers ORCL ORCL ARCHIVELOG PRIMARY "READ WRITE")
oraclesim ctl db add ORCL --home "$HOME19" --inst "orcl1@$(hostname),orcl2@node2" "${answers[@]}" \
  --set checkASMInstance.sql=1 --set "diskgroupNames.sql=DATA" --set "$CLUSTER=TRUE" \
  --set "racinfo.sql=orcl1 1 $(hostname) orcl2 2 node2" --set "diskgroups=DATA"
oraclesim ctl db start ORCL
