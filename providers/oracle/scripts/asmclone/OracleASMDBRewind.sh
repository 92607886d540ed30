#!/bin/sh
# Undoes the clone of a database, as root.
#   OracleASMDBRewind.sh SID ORACLE_HOME OS_USER
# Environment: tnsadmindir. Stops the clone's instance, removes its files (as OS_USER:
# the clone's files are the owner's), its parameter and password files and its TNS
# entry; oratab is cleanupOratab.sh's. A SID without a clone record of this agent is
# left alone (exit 1 while its instance runs, else 0), and so is one whose record
# another account wrote or that names another SID or owner (exit 1).
. /kdr/kdr_scripts/oracleclone/cloneLib.sh

[ $# -eq 3 ] || { echo "usage: OracleASMDBRewind.sh SID ORACLE_HOME OS_USER"; exit 2; }
SID=$1 OHOME=$2 OWNER=$3 HOME_ARG=$2
valid_sid "$SID" || { echo "Invalid database name: $SID"; exit 1; }
user_exists "$OWNER" || { echo "No such user: $OWNER"; exit 1; }
rec=$RECORDS/$SID.clone
if [ -f "$rec" ] || [ -L "$rec" ]; then
    if own_record "$rec" "$SID" "$OWNER"; then :; else
        echo "$rec is no clone record of $OWNER for $SID; $SID is left alone"
        exit 1
    fi
else
    if instance_runs "$SID"; then
        echo "$SID is not a clone of this agent; it is left running"
        exit 1
    fi
    echo "No clone $SID to rewind"
    exit 0
fi
recorded=`record_value "$rec" home`
[ -n "$recorded" ] && OHOME=$recorded
plain_path "$OHOME" && [ -x "$OHOME/bin/sqlplus" ] || { echo "ORACLE_HOME $OHOME has no bin/sqlplus"; exit 1; }

printf 'shutdown abort\nexit\n' | sysdba > /dev/null 2>&1
if instance_runs "$SID"; then
    echo "The instance $SID still runs after shutdown abort"
    exit 1
fi
echo "instance $SID stopped"

# The clone's folders, as the owner, and only when they hold the clone's mark.
rc=0
for key in clonedir localdir; do
    dir=`record_value "$rec" $key`
    [ -n "$dir" ] || continue
    case $dir in
        +*) continue ;;
    esac
    plain_path "$dir" || { echo "Skipping $dir: not a plain path"; continue; }
    [ -f "$dir/.kdr_clone" ] || continue
    as_owner "rm -rf `q "$dir"`" >/dev/null 2>&1 || rc=1
    [ -d "$dir" ] && { echo "Cannot remove $dir"; rc=1; }
done
for key in pfile orapw; do
    f=`record_value "$rec" $key`
    [ -n "$f" ] || continue
    case $f in
        "$OHOME"/dbs/init"$SID".ora|"$OHOME"/dbs/orapw"$SID") as_owner "rm -f `q "$f"`" >/dev/null 2>&1 || rc=1 ;;
        *) echo "Skipping $f: not a file of $SID" ;;
    esac
done
# An ASM clone's files in its disk group.
asmdir=`record_value "$rec" clonedir`
case $asmdir in
    +*/"$SID") asm_remove "$asmdir" >/dev/null 2>&1 || rc=1 ;;
esac
drop_tns_block "`tns_dir "$HOME_ARG"`/tnsnames.ora" "$SID" || rc=1
[ $rc -eq 0 ] || { echo "The clone $SID is stopped but not all its files are gone"; exit 1; }
rm -f "$rec"
echo "clone $SID removed"
exit 0
