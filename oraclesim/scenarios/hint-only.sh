#!/usr/bin/env bash
# HINTDB, known only from the agent's hint file: its instance hintdb1 runs here.
. "$(dirname "$0")/common.sh"
home19
mkdir -p /kdr/config
echo "hintdb:hintdb1:$HOME19" > /kdr/config/kdroratabhint
echo "OratabHintFile=/kdr/config/kdroratabhint" >> /kdr/config/connector.conf
mapfile -t answers < <(db_answers HINTDB HINTDB ARCHIVELOG PRIMARY "READ WRITE")
oraclesim ctl db add HINTDB --home "$HOME19" --inst hintdb1 "${answers[@]}" --set checkASMInstance.sql=0 \
  --set datafileDeviceFS.sql=/u01/oradata/HINTDB
oraclesim ctl db start HINTDB
