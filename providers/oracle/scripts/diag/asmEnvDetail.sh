#!/bin/sh
# Host and ASM environment for the agent's log.
set -f
. /kdr/kdr_scripts/oracleclone/cloneLib.sh
echo "host: $(uname -a)"
echo "date: $(date)"
echo "ASM processes:"
ps -eo user,pid,args | grep '[a]sm_pmon_'
echo "oratab:"
for f in /etc/oratab /var/opt/oratab /var/opt/oracle/oratab; do
    # Read as the account that may change its folder (the Oracle user's, often): a
    # link there shows nothing of root's.
    [ -f "$f" ] && read_owned "$f" | grep -v '^#'
done
exit 0
