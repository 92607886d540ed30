#!/bin/sh
# Host and ASM environment for the agent's log.
set -f
echo "host: $(uname -a)"
echo "date: $(date)"
echo "ASM processes:"
ps -eo user,pid,args | grep '[a]sm_pmon_'
echo "oratab:"
for f in /etc/oratab /var/opt/oratab /var/opt/oracle/oratab; do
    [ -f "$f" ] && grep -v '^#' "$f"
done
exit 0
