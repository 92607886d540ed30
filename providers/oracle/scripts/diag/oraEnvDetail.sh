#!/bin/sh
# The environment of one database for the agent's log: instance, SID, Oracle home.
set -f
inst=$1
sid=$2
home=$3
echo "instance: $inst sid: $sid home: $home"
[ -d "$home" ] && ls -ld -- "$home" "$home/bin"
echo "instance processes:"
ps -eo user,pid,args | grep -F -- "ora_pmon_$inst" | grep -v grep
exit 0
