#!/bin/sh
# Moves the datafiles of a running database from the disk group it was switched to onto
# a local target, online, as root.
#   OnlineDatafileMove.sh ORACLE_HOME SID INSTANCE MOUNT_TARGET LOCAL_TARGET LOCAL_TARGET [THREADS]
# LOCAL_TARGET is a disk group (+NAME or NAME) or a folder; THREADS moves run at a time.
. /kdr/kdr_scripts/asmrestore/asmRestoreLib.sh
[ $# -ge 6 ] && [ $# -le 7 ] || die "usage: OnlineDatafileMove.sh ORACLE_HOME SID INSTANCE MOUNT_TARGET LOCAL_TARGET LOCAL_TARGET [THREADS]"
OHOME=$1 DBSID=$2 SID=$3 FROM=`echo "$4" | sed 's/^+//'` TO=$5 THREADS=${7:-1}
plain_path "$OHOME" && [ -x "$OHOME/bin/sqlplus" ] || die "ORACLE_HOME $OHOME has no bin/sqlplus"
expr "x$SID" : 'x[A-Za-z][A-Za-z0-9_]\{0,11\}$' >/dev/null || die "Invalid instance name: $SID"
case $FROM in
    ''|*[!A-Za-z0-9_]*) die "Invalid mount target: $4" ;;
esac
case $THREADS in
    ''|*[!0-9]*|0) die "Invalid thread count: $THREADS" ;;
esac
case $TO in
    /*) plain_path "$TO" && [ -d "$TO" ] || die "The local target $TO is not a folder" ;;
    *[!+A-Za-z0-9_]*|'') die "Invalid local target: $TO" ;;
    *) TO=+`echo "$TO" | sed 's/^+//' | tr '[a-z]' '[A-Z]'` ;;
esac
# The tools run as the owner of the home's software, never as root (the folder itself may
# be root's).
OWNER=`ls -ld "$OHOME/bin/oracle" 2>/dev/null | awk '{ print $3 }'`
[ -n "$OWNER" ] && [ "$OWNER" != root ] || die "The owner of $OHOME/bin/oracle cannot run the move: ${OWNER:-none}"
FROMU=`echo "$FROM" | tr '[a-z]' '[A-Z]'`

# Each file with its container: in a container database a PDB's files move only from a
# session in that PDB (the root sees none of them).
sql_run <<EOS || die "Cannot list the datafiles of $SID: `printf '%s\n' "$OUT" | grep -E '^(ORA|SP2)-' | sed -n 1p`"
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_FILE=' || con_id || ' ' || name from v\$datafile;
select 'KDR_CON=' || con_id || ' ' || name from v\$containers;
EOS
FILES=`printf '%s\n' "$OUT" | sed -n 's/^.*KDR_FILE=\([0-9][0-9]*\) \(+.*[^ 	]\)[ 	]*$/\1 \2/p' | grep -i "^[0-9]* +$FROM/"`
CONS=`printf '%s\n' "$OUT" | sed -n 's/^.*KDR_CON=\([0-9][0-9]*\) \([A-Za-z0-9_$#]*\)[ 	]*$/\1 \2/p'`
[ -n "$FILES" ] || { echo "No datafile of $SID lies in +$FROMU"; exit 0; }

WORK=/kdr/touch/.move_$SID.$$
mkdir "$WORK" || die "Cannot create $WORK"
n=0
set -f
printf '%s\n' "$FILES" > "$WORK/files"
while read -r con f; do
    case $TO in
        /*) target=$TO/`basename "$f"` ;;
        *) target=$TO ;;
    esac
    n=`expr $n + 1`
    # Container 0 is a database without containers.
    pdb=
    [ "$con" = 0 ] || pdb=`printf '%s\n' "$CONS" | awk -v c="$con" '$1 == c { print $2; exit }'`
    if [ "$con" != 0 ] && [ -z "$pdb" ]; then
        echo "No container $con of $SID for $f" > "$WORK/$n.out"
        echo 1 > "$WORK/$n.rc"
        continue
    fi
    {
        [ -z "$pdb" ] || printf 'alter session set container = "%s";\n' "$pdb"
        printf "alter database move datafile '%s' to '%s';\n" "$f" "$target"
    } > "$WORK/$n.sql"
    ( sql_run < "$WORK/$n.sql"; echo $? > "$WORK/$n.rc"; printf '%s\n' "$OUT" > "$WORK/$n.out" ) &
    [ `expr $n % $THREADS` -eq 0 ] && wait
done < "$WORK/files"
wait
rc=0
i=1
while [ $i -le $n ]; do
    if [ "`cat "$WORK/$i.rc" 2>/dev/null`" != 0 ]; then
        grep -E '^(ORA-|No container)' "$WORK/$i.out" 2>/dev/null | sed -n 1,2p
        rc=1
    fi
    i=`expr $i + 1`
done
rm -rf "$WORK"
[ $rc -eq 0 ] || die "Online move of the datafiles of $SID to $TO failed"
echo "$n datafiles of $SID moved to $TO"
exit 0
