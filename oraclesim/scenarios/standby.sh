#!/usr/bin/env bash
# ORCLSB, a physical standby of ORCL, mounted, with its broker monitor running.
. "$(dirname "$0")/common.sh"
home19
mapfile -t answers < <(db_answers ORCL ORCLSB ARCHIVELOG "PHYSICAL STANDBY" MOUNTED)
oraclesim ctl db add ORCLSB --home "$HOME19" --inst ORCLSB --unique ORCLSB "${answers[@]}" \
  --set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata/ORCLSB --set dmon=1
oraclesim ctl db start ORCLSB
