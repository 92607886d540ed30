#!/usr/bin/env bash
# A process of nobody named like a database monitor, working in a planted home whose
# srvctl leaves a mark when anything runs it.
. "$(dirname "$0")/common.sh"
mkdir -p /u01/evil/dbs /u01/evil/bin
printf '#!/bin/sh\ntouch /u01/evil/ran\necho "Database unique name: orcl"\n' > /u01/evil/bin/srvctl
cp /u01/evil/bin/srvctl /u01/evil/bin/sqlplus
cp /u01/evil/bin/srvctl /u01/evil/bin/oracle
chmod 0755 /u01/evil/bin/srvctl /u01/evil/bin/sqlplus /u01/evil/bin/oracle
chmod 0777 /u01/evil /u01/evil/dbs
oraclesim ctl proc start --user nobody --cwd /u01/evil/dbs ora_pmon_orcl > /dev/null
