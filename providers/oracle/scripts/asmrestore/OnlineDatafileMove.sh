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

# The first Oracle error of the last session's output.
first_error() {
    printf '%s\n' "$OUT" | grep -E '^(ORA|SP2)-' | sed -n 1p
}

# The open mode of each PDB, "NAME MODE" lines (PDB$SEED among them).
pdb_modes() {
    sql_run <<EOS || return 1
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_PDB=' || name || ' ' || open_mode from v\$pdbs;
EOS
    printf '%s\n' "$OUT" | sed -n 's/^.*KDR_PDB=\([A-Za-z0-9_$#]*\) \([A-Z][A-Z ]*[A-Z]\)[ 	]*$/\1 \2/p'
}

# The mode of the PDB $1 in MODES.
mode_of() {
    printf '%s\n' "$MODES" | awk -v p="$1" '$1 == p { sub(/^[^ ]* /, ""); print; exit }'
}

# Takes the PDB $1 from open mode $2 to $3 (READ WRITE, READ ONLY or MOUNTED). A read-only
# PDB is reopened on every instance, as it is read only on all of them; PDB$SEED only in
# a session that set "_oracle_script", as Oracle Support's procedure for the seed has it.
pdb_set_mode() {
    pre= all=
    [ "$2" = "READ ONLY" ] || [ "$3" = "READ ONLY" ] && all=" instances=all"
    [ "$1" = 'PDB$SEED' ] && pre='alter session set "_oracle_script"=true;'
    close= open=
    [ "$2" = MOUNTED ] || close=`printf 'alter pluggable database "%s" close immediate%s;' "$1" "$all"`
    case $3 in
        MOUNTED) ;;
        "READ ONLY") open=`printf 'alter pluggable database "%s" open read only%s;' "$1" "$all"` ;;
        *) open=`printf 'alter pluggable database "%s" open read write%s;' "$1" "$all"` ;;
    esac
    # Not in a pipe: the caller reads OUT.
    sql_run <<EOS
$pre
$close
$open
EOS
}

# Each file with its container: in a container database a PDB's files move only from a
# session in that PDB (the root sees none of them).
sql_run <<EOS || die "Cannot list the datafiles of $SID: `first_error`"
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_FILE=' || con_id || ' ' || name from v\$datafile;
select 'KDR_CON=' || con_id || ' ' || name from v\$containers;
EOS
FILES=`printf '%s\n' "$OUT" | sed -n 's/^.*KDR_FILE=\([0-9][0-9]*\) \(+.*[^ 	]\)[ 	]*$/\1 \2/p' | grep -i "^[0-9]* +$FROM/"`
CONS=`printf '%s\n' "$OUT" | sed -n 's/^.*KDR_CON=\([0-9][0-9]*\) \([A-Za-z0-9_$#]*\)[ 	]*$/\1 \2/p'`
[ -n "$FILES" ] || { echo "No datafile of $SID lies in +$FROMU"; exit 0; }
set -f

# In a container database a PDB moves its files online only while it is open read write:
# after a switch the PDBs not saved open are MOUNTED, and PDB$SEED is READ ONLY as every
# open of the root leaves it. Those are opened read write for their moves and put back in
# the mode they had after them.
USED=`printf '%s\n' "$FILES" | awk '$1 > 1 { print $1 }' | sort -un`
MODES=
if [ -n "$USED" ]; then
    MODES=`pdb_modes` || die "Cannot read the open modes of the PDBs of $SID: `first_error`"
fi
REOPENED=
SKIP=
for c in $USED; do
    pdb=`printf '%s\n' "$CONS" | awk -v c="$c" '$1 == c { print $2; exit }'`
    [ -n "$pdb" ] || continue
    mode=`mode_of "$pdb"`
    [ "$mode" = "READ WRITE" ] && continue
    if [ -n "$mode" ] && pdb_set_mode "$pdb" "$mode" "READ WRITE"; then
        REOPENED="$REOPENED $pdb:`echo "$mode" | tr ' ' _`"
    else
        echo "Cannot open the PDB $pdb of $SID read write to move its files (${mode:-not listed}): `first_error`"
        SKIP="$SKIP $pdb "
    fi
done

WORK=/kdr/touch/.move_$SID.$$
mkdir "$WORK" || die "Cannot create $WORK"
n=0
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
    case $SKIP in
        *" $pdb "*) echo 1 > "$WORK/$n.rc"; : > "$WORK/$n.out"; continue ;;
    esac
    {
        [ -z "$pdb" ] || printf 'alter session set container = "%s";\n' "$pdb"
        printf "alter database move datafile '%s' to '%s';\n" "$f" "$target"
    } > "$WORK/$n.sql"
    ( sql_run < "$WORK/$n.sql"; echo $? > "$WORK/$n.rc"; printf '%s\n' "$OUT" > "$WORK/$n.out" ) &
    [ `expr $n % $THREADS` -eq 0 ] && wait
done < "$WORK/files"
wait
i=1
while [ $i -le $n ]; do
    if [ "`cat "$WORK/$i.rc" 2>/dev/null`" != 0 ]; then
        grep -E '^(ORA-|No container)' "$WORK/$i.out" 2>/dev/null | sed -n 1,2p
    fi
    i=`expr $i + 1`
done
rm -rf "$WORK"

# Each PDB back in the mode it had, whatever the moves did.
for w in $REOPENED; do
    pdb=`echo "$w" | sed 's/:[^:]*$//'` mode=`echo "$w" | sed 's/^.*://' | tr _ ' '`
    pdb_set_mode "$pdb" "READ WRITE" "$mode" || echo "Cannot put the PDB $pdb of $SID back $mode: `first_error`"
done
BAD=
if [ -n "$REOPENED" ]; then
    MODES=`pdb_modes` || MODES=
    for w in $REOPENED; do
        pdb=`echo "$w" | sed 's/:[^:]*$//'` mode=`echo "$w" | sed 's/^.*://' | tr _ ' '`
        now=`mode_of "$pdb"`
        [ "$now" = "$mode" ] || BAD="$BAD; the PDB $pdb is ${now:-not listed}, it was $mode"
    done
fi

# What the database now names: every file that was in the group must have left it.
sql_run <<EOS || die "Cannot list the datafiles of $SID after the move: `first_error`$BAD"
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_FILE=' || con_id || ' ' || name from v\$datafile;
EOS
LEFT=`printf '%s\n' "$OUT" | sed -n 's/^.*KDR_FILE=\([0-9][0-9]*\) \(+.*[^ 	]\)[ 	]*$/\1 \2/p' | grep -i "^[0-9]* +$FROM/"`
if [ -n "$LEFT" ]; then
    printf '%s\n' "$LEFT" | while read -r con f; do
        pdb=`printf '%s\n' "$CONS" | awk -v c="$con" '$1 == c { print $2; exit }'`
        echo "Not moved: $f${pdb:+ ($pdb)}"
    done
    die "Online move of the datafiles of $SID to $TO failed: `printf '%s\n' "$LEFT" | wc -l | tr -d ' '` of $n datafiles are still in +$FROMU$BAD"
fi
[ -z "$BAD" ] || die "The datafiles of $SID moved to $TO, but not every PDB is back as it was$BAD"
echo "$n datafiles of $SID moved to $TO"
exit 0
