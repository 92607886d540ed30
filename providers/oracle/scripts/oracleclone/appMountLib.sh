# The clone of one database of a mounted image under a new SID, shared by the clone
# scripts. The caller sets SID, OHOME, DBMOUNT, LOGMNT, TSTAMP, FOLDER (where the logs
# and the error text go), OWNER (the database owner; empty when it runs the script) and
# the image hooks IMAGE_FILES, COPIES_OF, CLONE_DIR, LOCAL_DIR and RECOVER_FROM; then
# clone_main.

. /kdr/kdr_scripts/oracleclone/cloneLib.sh

STARTED=0
LOG=/dev/null

say() {
    echo "`date '+%Y-%m-%d %H:%M:%S'` $*" >> "$LOG"
}

# The error text of the clone: on standard output and in <SID>_errMsg; an instance
# this run started is stopped again, and the rewind removes the rest.
fail() {
    say "ERROR: $*"
    printf '%s\n' "$*" > "$ERRF"
    printf '%s\n' "$*"
    if [ "$STARTED" = 1 ]; then
        printf 'shutdown abort\nexit\n' | sysdba >> "$LOG" 2>&1
    fi
    exit 1
}

# Statements on standard input through sysdba, the output into the step's log; the
# first Oracle error (other than the ones listed in $1) in ORAERR; false on one.
sql_step() {
    ignore=$1
    out=`(echo 'whenever sqlerror continue'; cat; echo exit) | sysdba 2>&1`
    rc=$?
    printf '%s\n' "$out" >> "$LOG"
    ORAERR=`printf '%s\n' "$out" | grep -E '^(ORA|LRM|SP2|NID)-[0-9]' | grep -E -v "$ignore" | sed -n 1,3p`
    [ $rc -eq 0 ] && [ -z "$ORAERR" ]
}

write_record() {
    {
        echo "sid=$SID"
        echo "home=$OHOME"
        echo "owner=$OWNER_NAME"
        echo "mount=$DBMOUNT"
        echo "clonedir=$CDIR"
        echo "localdir=$LDIR"
        echo "pfile=$PFILE"
        echo "orapw=$ORAPW"
        [ -n "$SRC" ] && echo "source=$SRC"
        [ -n "$TRACE" ] && echo "trace=$TRACE"
    } | replace_file "$RECORDS/$SID.clone" || fail "Cannot write the clone record $RECORDS/$SID.clone"
}

# An RMAN script on standard input through "rman target /" of the instance; the output
# into the step's log, its error lines (other than the ones matching $1) in ORAERR;
# false on one. With $1 given, an exit status other than 0 counts only through its lines.
rman_step() {
    ignore=$1
    out=`rman_target 2>&1`
    rc=$?
    printf '%s\n' "$out" >> "$LOG"
    ORAERR=`printf '%s\n' "$out" | grep -E '^(RMAN|ORA)-[0-9]' | grep -E -v 'RMAN-00571|RMAN-00569' |
        grep -E -v "${ignore:-NOTHING}" | sed -n 1,3p`
    [ -z "$ORAERR" ] || return 1
    [ $rc -eq 0 ] && return 0
    [ -n "$ignore" ] && printf '%s\n' "$out" | grep -E "$ignore" >/dev/null && return 0
    ORAERR="rman exited with status $rc"
    return 1
}

# The number of DATAFILE entries of the control-file statement on standard input.
trace_datafiles() {
    awk -v sq="'" '
        /^--/ { next }
        toupper($0) ~ /^CREATE CONTROLFILE/ { on = 1; n = 0; data = 0; next }
        !on { next }
        toupper($0) ~ /^DATAFILE/ { data = 1; next }
        toupper($0) ~ /^CHARACTER SET/ || $0 ~ /^[ \t]*;[ \t]*$/ { if (data) { print n; exit } }
        data && index($0, sq) > 0 { n++ }'
}

# The files of read-only tablespaces, which the trace leaves out of its control-file
# statement and names after the open from their placeholders: "<number> MISSINGnnnnn" a line.
trace_readonly() {
    awk '
        /^--/ { next }
        toupper($0) ~ /^ALTER DATABASE RENAME FILE/ && match($0, /MISSING[0-9]+/) {
            name = substr($0, RSTART, RLENGTH)
            print substr(name, 8) + 0, name
        }'
}

# The statements that name the read-only files after the open (from their placeholders to
# the copies listed in the file $1 as "<number> <path>") and bring their tablespaces
# online, each in the container the trace gives it: a PDB's tablespace is known only inside
# that PDB, and the root's of the same name is another one.
trace_readonly_sql() {
    awk -v sq="'" -v rocopies="$1" '
        BEGIN {
            at = "CDB$ROOT"
            while ((getline l < rocopies) > 0) { n = l; sub(/ .*$/, "", n); copy[n + 0] = substr(l, length(n) + 2) }
        }
        /^--/ { next }
        toupper($0) ~ /^ALTER SESSION SET CONTAINER/ {
            c = $0; sub(/^[^=]*=[ \t]*/, "", c); sub(/[ \t]*;.*$/, "", c); gsub(/"/, "", c)
            cur = (c ~ /^[A-Za-z][A-Za-z0-9_$#]*$/) ? toupper(c) : "-"
            next
        }
        toupper($0) ~ /^ALTER DATABASE RENAME FILE/ && match($0, /MISSING[0-9]+/) {
            name = substr($0, RSTART, RLENGTH)
            if (cur == "-" || !((substr(name, 8) + 0) in copy)) exit 1
            want = (cur == "") ? "CDB$ROOT" : cur
            if (want != at) { print "alter session set container = " want ";"; at = want }
            print "alter database rename file " sq name sq " to " sq copy[substr(name, 8) + 0] sq ";"
            next
        }
        toupper($0) ~ /^ALTER TABLESPACE .*[ \t]ONLINE[ \t]*;[ \t]*$/ {
            t = $0
            sub(/^[A-Za-z]+[ \t]+[A-Za-z]+[ \t]+/, "", t)
            sub(/[ \t]+[A-Za-z]+[ \t]*;[ \t]*$/, "", t)
            gsub(/"/, "", t)
            if (t !~ /^[A-Za-z][A-Za-z0-9_$#]*$/ || cur == "-") exit 1
            want = (cur == "") ? "CDB$ROOT" : cur
            if (want != at) { print "alter session set container = " want ";"; at = want }
            print "alter tablespace \"" t "\" online;"
        }
        END { if (at != "CDB$ROOT") print "alter session set container = CDB$ROOT;" }'
}

# The control-file statement of the trace's RESETLOGS set with the new name, the clone's
# logs and the copies listed in the file $1 in place of the source's files.
controlfile_sql() {
    resetlogs_set | awk -v sid="$SID" -v cdir="$CDIR" -v copies="$1" -v sq="'" '
        BEGIN { while ((getline l < copies) > 0) copy[++c] = l }
        /^--/ { next }
        !start && toupper($0) ~ /^CREATE CONTROLFILE/ {
            if (taken) next
            start = 1; taken = 1; section = ""
            mode = (toupper($0) ~ /NOARCHIVELOG/) ? "NOARCHIVELOG" : "ARCHIVELOG"
            out[++n] = "CREATE CONTROLFILE REUSE SET DATABASE \"" sid "\" RESETLOGS " mode
            next
        }
        !start { next }
        {
            u = toupper($0)
            if (u ~ /^[ \t]*;[ \t]*$/) { out[++n] = ";"; start = 0; next }
            if (u ~ /^LOGFILE/) { section = "log"; out[++n] = "LOGFILE"; next }
            if (u ~ /^DATAFILE/) {
                section = "data"; out[++n] = "DATAFILE"
                for (i = 1; i <= c; i++) out[++n] = "  " sq copy[i] sq (i < c ? "," : "")
                next
            }
            if (u ~ /^CHARACTER SET/) { section = ""; out[++n] = $0; next }
            if (section == "log" && u ~ /GROUP/ && u !~ /SIZE/) {
                pg = $0; sub(/^[^0-9]*/, "", pg); sub(/[^0-9].*$/, "", pg)
                next
            }
            if (section == "log" && (u ~ /GROUP/ || (pg != "" && u ~ /SIZE/))) {
                g = $0; sub(/^[^0-9]*/, "", g); sub(/[^0-9].*$/, "", g)
                if (u !~ /GROUP/) g = pg
                pg = ""
                size = $0; sub(/^.*[ \t]SIZE[ \t]+/, "", size); sub(/[ \t,].*$/, "", size)
                comma = ($0 ~ /,[ \t]*$/) ? "," : ""
                out[++n] = "  GROUP " g " " sq cdir "/redo" g ".log" sq " SIZE " size comma
                next
            }
            if (section == "") out[++n] = $0
        }
        END { for (i = 1; i <= n; i++) print out[i] }
    '
}

# The statement set of the trace that opens with RESETLOGS ("-- Set #2. RESETLOGS
# case"), else all of it.
resetlogs_set() {
    read_owned "$TRACE" | awk -v sq="'" '
        /^-- *Set #[0-9]+\. *RESETLOGS case/ { want = 1; seen = 1; out = ""; next }
        /^-- *Set #[0-9]+\./ { want = 0; next }
        { all = all $0 "\n"; if (want) out = out $0 "\n" }
        END { printf "%s", seen ? out : all }'
}

# The clone's PDBs open (a container database); nothing for any other.
open_pdbs() {
    [ "$CDB" = 1 ] || return 0
    sql_step 'NOTHING' <<EOF
alter pluggable database all open;
EOF
}

# A reboot's re-mount of a clone this agent made: the record names the same home and
# image and its parameter file is there; the instance starts again from its own files.
remount_clone() {
    rec=$RECORDS/$SID.clone
    [ "`record_value "$rec" home`" = "$OHOME" ] && [ "`record_value "$rec" mount`" = "$DBMOUNT" ] ||
        fail "A clone $SID of another image is still registered; unmount it first"
    PFILE=`record_value "$rec" pfile`
    [ "$PFILE" = "$OHOME/dbs/init$SID.ora" ] && [ -f "$PFILE" ] && [ ! -L "$PFILE" ] ||
        fail "The parameter file of the clone $SID is missing; unmount it first"
    SRC=`record_value "$rec" source`
    CDB=0
    trace=`record_value "$rec" trace`
    [ -n "$trace" ] && grep -i 'SET CONTAINER\|PLUGGABLE DATABASE' "$trace" >/dev/null 2>&1 && CDB=1
    LOG=$FOLDER/openDBlog_$SID.txt
    if instance_runs "$SID"; then :; else
        say "re-mount: starting $SID"
        STARTED=1
        sql_step 'NOTHING' <<EOF || fail "Startup of the clone $SID failed: $ORAERR"
startup pfile='$PFILE'
EOF
    fi
    open_and_check "its re-mount"
    say "$SID is open again"
    echo "$SID: cloned from ${SRC:-its source} and open"
    exit 0
}

# The PDBs opened and the database READ WRITE, or the run fails naming the step it followed;
# then its names settled and the instance registered with the host's listener.
open_and_check() {
    open_pdbs || fail "Opening the PDBs of $SID failed: $ORAERR"
    state=`printf 'set heading off feedback off\nselect open_mode from v$database;\nexit\n' | sysdba 2>&1 | grep 'READ WRITE'`
    [ -n "$state" ] || fail "$SID is not open after $1"
    settle_pdb_names
    register_listener
}

# The services other instances offer on the listener of the default local address (the
# one the clone registers with and its TNS entry names), one a line in lower case.
taken_services() {
    owner_input "`ora_env` `q "$OHOME/bin/lsnrctl"` services" < /dev/null 2>&1 | awk -v me="$SID" '
        /^Service "/ { s = $0; sub(/^Service "/, "", s); sub(/".*$/, "", s); next }
        /^ *Instance "/ { i = $0; sub(/^ *Instance "/, "", i); sub(/".*$/, "", i)
            if (toupper(i) != toupper(me) && s != "") print tolower(s) }' | sort -u
}

# Whether service $1 (lower case, without domain) is among the lines of $TAKEN, bare or
# with a domain.
service_taken() {
    printf '%s\n' "$TAKEN" | awk -v s="$1" '$0 == s || index($0, s ".") == 1 { f = 1 } END { exit !f }'
}

# The clone's PDBs come with production's names, and a PDB's default service is its name:
# on a listener that production's PDBs reach too, both would answer for it and production's
# sessions would land on the clone. A PDB whose service another instance offers there is
# renamed <SID>_<PDB> before the clone registers; a clone that cannot have names of its own
# is refused.
settle_pdb_names() {
    [ "$CDB" = 1 ] || return 0
    TAKEN=`taken_services`
    [ -n "$TAKEN" ] || return 0
    domain=`sed -n "s/^[*]*[.]*db_domain[ 	]*=[ 	]*'*\([A-Za-z0-9.-]*\)'*[ 	]*$/\1/p" "$PFILE" 2>/dev/null | sed -n 1p`
    # A line of a name alone: the login's chatter never passes for a PDB.
    names=`printf 'set heading off feedback off pagesize 0\nselect name from v$pdbs;\nexit\n' | sysdba 2>&1 |
        grep -E '^[A-Z][A-Z0-9_$#]*$' | grep -v '^PDB\$SEED$'`
    for p in $names; do
        lp=`echo "$p" | tr '[A-Z]' '[a-z]'`
        service_taken "$lp" || continue
        case $p in
            *[!A-Z0-9_]*) fail "The PDB $p of $SID has the name of a service the host's listener already offers and cannot be renamed safely" ;;
        esac
        new=`echo "${SID}_$p" | tr '[a-z]' '[A-Z]' | cut -c1-30`
        if service_taken "`echo "$new" | tr '[A-Z]' '[a-z]'`" || printf '%s\n' $names | grep -x "$new" >/dev/null; then
            fail "The PDB $p of $SID has the name of a service the host's listener already offers, and so would $new; unmount the clone of that name first"
        fi
        say "renaming the PDB $p to $new: the listener already offers its service $lp"
        sql_step 'NOTHING' <<EOF || fail "Renaming the PDB $p of $SID to $new failed: $ORAERR"
alter pluggable database $p close immediate;
alter pluggable database $p open restricted;
alter session set container = $p;
alter pluggable database rename global_name to $new${domain:+.$domain};
alter pluggable database close immediate;
alter pluggable database open;
EOF
    done
}

# The instance registers with the listener of the default local address only now: until
# its PDBs' names are its own it registers with none (its parameter file's LOCAL_LISTENER).
register_listener() {
    sql_step 'NOTHING' <<EOF || fail "Registering $SID with the listener failed: $ORAERR"
alter system set local_listener='' scope=memory;
alter system register;
EOF
}

clone_main() {
    # The SID names files here: nothing else is written before it is known to be plain.
    if valid_sid "$SID"; then :; else
        echo "Invalid database name \"$SID\": 1 to 30 letters, digits or _, starting with a letter"
        exit 1
    fi
    ERRF=$FOLDER/${SID}_errMsg
    rm -f "$ERRF" "$FOLDER/nid_$SID.log"
    LOG=$FOLDER/dbrecover_$SID.txt
    : > "$LOG" || { echo "Cannot write the log $LOG"; exit 1; }
    : > "$FOLDER/openDBlog_$SID.txt"
    say "clone of $SID: home $OHOME, image $DBMOUNT${LOGMNT:+, logs $LOGMNT}${TSTAMP:+, until $TSTAMP}${DB_TZ:+ UTC (zone $DB_TZ)}"
    # The clone's database takes the SID as its name.
    db_name_fits "$SID" ||
        fail "The SID $SID cannot name the clone's database: a database name has at most 8 characters; choose a SID of at most 8"
    make_scratch "clone_$SID" || fail "Cannot create a scratch folder in /tmp"

    if [ -n "$LOGMNT" ] && { ! plain_path "$LOGMNT" || [ -z "`log_mounts`" ]; }; then
        fail "The log image mount point $LOGMNT is not a folder"
    fi
    [ -x "$OHOME/bin/sqlplus" ] || fail "ORACLE_HOME $OHOME has no bin/sqlplus"
    if [ -f "$RECORDS/$SID.clone" ] && [ "$isremount" = true ]; then
        remount_clone
    fi
    if instance_runs "$SID"; then
        fail "An instance $SID already runs on this host; choose another database name"
    fi
    if [ -f "$RECORDS/$SID.clone" ]; then
        fail "A clone $SID of an earlier mount is still registered; unmount it first"
    fi
    PFILE=$OHOME/dbs/init$SID.ora
    if [ -f "$PFILE" ] || [ -L "$PFILE" ]; then
        fail "A parameter file $PFILE already exists: the SID $SID is in use on this host"
    fi

    # The image's saved parameter file and control-file trace.
    SRC= TRACE=
    IMAGE_FILES || exit 1
    say "source database $SRC: parameter file $SRCPFILE, trace $TRACE"
    CDB=0
    read_owned "$TRACE" | grep -i 'SET CONTAINER\|PLUGGABLE DATABASE' >/dev/null && CDB=1
    UNTIL=
    if [ -n "$TSTAMP" ]; then
        UNTIL=`echo "$TSTAMP" | sed -n 's/^\([0-9]\{14\}\)$/\1/p'`
        [ -n "$UNTIL" ] || fail "Invalid recovery time \"$TSTAMP\": 14 digits YYYYMMDDHHMMSS expected"
        SHOWN=`echo "$UNTIL" | sed 's/^\(....\)\(..\)\(..\)\(..\)\(..\)\(..\)$/\1-\2-\3:\4:\5:\6/'`
    fi
    # The agent gives the time in UTC when it knows the instance's zone: the roll
    # forward stops at that instant on the database's own clock.
    UNTIL_EXPR="to_date('$UNTIL', 'yyyymmddhh24miss')"
    if [ -n "$UNTIL" ] && [ -n "$DB_TZ" ]; then
        case $DB_TZ in
            *[!A-Za-z0-9_+:/-]*|-*) fail "Invalid database time zone \"$DB_TZ\"" ;;
        esac
        UNTIL_EXPR="cast(from_tz(to_timestamp('$UNTIL', 'yyyymmddhh24miss'), 'UTC') at time zone '$DB_TZ' as date)"
    fi
    if [ -n "$diagnostic_dest" ]; then
        case $diagnostic_dest in
            *"'"*|*'"'*|*'
'*) fail "Invalid diagnostic destination $diagnostic_dest" ;;
        esac
        plain_path "$diagnostic_dest" && [ "$diagnostic_dest" != / ] ||
            fail "The diagnostic destination $diagnostic_dest is not a plain absolute path"
    fi

    CDIR=`CLONE_DIR`
    LDIR=`LOCAL_DIR`
    ORAPW=
    write_record
    # The clone's folders are made by the owner: they are the owner's, and nothing of
    # anyone else's is handed over.
    [ -n "$diagnostic_dest" ] || diagnostic_dest=$LDIR/diag
    for d in "$LDIR" "$LDIR/adump" "$LDIR/arch" "$diagnostic_dest"; do
        as_owner "mkdir -p `q "$d"`" < /dev/null > /dev/null 2>&1
        [ -d "$d" ] || fail "Cannot create the folder $d for the clone's files"
    done
    as_owner ": > `q "$LDIR/.kdr_clone"`" < /dev/null > /dev/null 2>&1

    # The parameter file: the source's, without anything that names the source's
    # files, instances or peers, nor its memory: a clone beside production cannot have
    # production's SGA again (nor its fixed buffer cache, shared pool and column store),
    # nor start when its large pages are all taken (USE_LARGE_PAGES=ONLY).
    say "writing $PFILE"
    owner_file "$SCRATCH/pfile" || fail "Cannot write in $SCRATCH"
    {
        echo "# clone $SID of $SRC"
        read_owned "$SRCPFILE" | grep -v '^[ 	]*#' | awk -v src="$SRC" '
            {
                line = $0
                n = index(line, "=")
                if (n == 0) next
                name = substr(line, 1, n - 1)
                gsub(/[ \t]/, "", name)
                scope = "*"
                if (index(name, ".") > 0) { scope = substr(name, 1, index(name, ".") - 1); name = substr(name, index(name, ".") + 1) }
                lname = tolower(name)
                if (lname ~ /^(db_name|db_unique_name|instance_name|instance_number|thread|service_names|control_files|spfile|audit_file_dest|diagnostic_dest|background_dump_dest|user_dump_dest|core_dump_dest|log_archive_dest.*|log_archive_config|log_archive_format|db_recovery_file_dest.*|db_create_file_dest|db_create_online_log_dest.*|fal_server|fal_client|dg_broker.*|standby_file_management|local_listener|remote_listener|listener_networks|cluster_database.*|dispatchers|db_file_name_convert|log_file_name_convert|use_large_pages|sga_target|sga_max_size|memory_target|memory_max_target|db_cache_size|shared_pool_size|inmemory_size)$/) next
                if (scope != "*") {
                    if (lname != "undo_tablespace" || seen[lname]++) next
                }
                if (done[lname]++) next
                print "*." name substr(line, n)
            }'
        echo "*.db_name='$SID'"
        echo "*.db_unique_name='$SID'"
        echo "*.instance_name='$SID'"
        echo "*.control_files='$CDIR/control01.ctl'"
        echo "*.audit_file_dest='$LDIR/adump'"
        echo "*.diagnostic_dest='$diagnostic_dest'"
        echo "*.log_archive_dest_1='LOCATION=`ARCH_DEST`'"
        echo "*.log_archive_format='%t_%s_%r.arc'"
        echo "*.cluster_database=false"
        # An address no listener serves: the instance registers nowhere until it is
        # open under names of its own (open_and_check).
        echo "*.local_listener='(ADDRESS=(PROTOCOL=IPC)(KEY=KDRCLONE_$SID))'"
    } > "$SCRATCH/pfile" || fail "Cannot write the parameter file $PFILE"
    # Put in place by the owner, whose folder dbs/ is: a link there leads to nothing of root's.
    as_owner "cp `q "$SCRATCH/pfile"` `q "$PFILE"`" < /dev/null > /dev/null 2>&1
    cmp -s "$SCRATCH/pfile" "$PFILE" || fail "Cannot write the parameter file $PFILE"
    cat "$SCRATCH/pfile" >> "$LOG"

    if [ "$useexistingorapw" = true ] && [ -f "$OHOME/dbs/orapw$SRC" ] && [ ! -f "$OHOME/dbs/orapw$SID" ]; then
        ORAPW=$OHOME/dbs/orapw$SID
        write_record
        as_owner "cp `q "$OHOME/dbs/orapw$SRC"` `q "$ORAPW"`" < /dev/null > /dev/null 2>&1 ||
            fail "Cannot copy the password file of $SRC to $ORAPW"
    fi

    # The control-file statement of the trace (its RESETLOGS set when it has one), with
    # the new name, the clone's logs and the image's copies in place of the source's
    # files. The database takes each copy's file number from its header, so the copies
    # stand in any order; there must be one for each datafile of the trace, those of its
    # read-only tablespaces too, which the statement leaves out.
    COPIES=$SCRATCH/copies.lst
    COPIES_OF > "$COPIES" || fail "Cannot list the image copies of $SRC under $DBMOUNT"
    if grep "'" "$COPIES" >/dev/null; then
        fail "An image copy under $DBMOUNT has a quote in its name: `grep "'" "$COPIES" | sed -n 1p`"
    fi
    READONLY=$SCRATCH/readonly.lst
    resetlogs_set | trace_readonly > "$READONLY"
    ro=`grep -c . "$READONLY"`
    want=`resetlogs_set | trace_datafiles`
    have=`grep -c . "$COPIES"`
    [ -n "$want" ] && [ "$want" -gt 0 ] || fail "The control-file trace $TRACE names no datafile"
    total=`expr $want + $ro`
    [ "$have" -eq "$total" ] ||
        fail "The image holds $have datafile copies under $DBMOUNT for the $total datafiles of $SRC; the backup is incomplete"
    CTLSQL=$SCRATCH/createcontrolfile.sql
    owner_file "$CTLSQL" || fail "Cannot write in $SCRATCH"
    controlfile_sql "$COPIES" > "$CTLSQL"
    grep '^CREATE CONTROLFILE' "$CTLSQL" >/dev/null || fail "No CREATE CONTROLFILE statement in $TRACE"

    say "starting $SID nomount"
    STARTED=1
    sql_step 'NOTHING' <<EOF || fail "Startup nomount of $SID with $PFILE failed: $ORAERR"
startup nomount pfile='$PFILE'
EOF
    LISTED=$COPIES
    ROCOPIES=$SCRATCH/readonly_copies.lst
    : > "$ROCOPIES"
    if [ "$ro" -gt 0 ]; then
        # Which copy is which read-only file: only the copies' headers say, so a first
        # control file over all of them shows their numbers; the one the clone keeps
        # lists the others.
        cat "$CTLSQL" >> "$LOG"
        say "reading the file numbers of the copies"
        sql_step 'NOTHING' < "$CTLSQL" || fail "Create controlfile of $SID failed: $ORAERR"
        NUMBERED=$SCRATCH/numbered.lst
        printf '%s\n' 'set heading off feedback off pagesize 0 linesize 32767 trimout on' \
            "select file# || ' ' || name from v\$datafile;" exit | sysdba 2>&1 | grep '^[0-9][0-9]* ' > "$NUMBERED"
        cat "$NUMBERED" >> "$LOG"
        LISTED=$SCRATCH/listed.lst
        : > "$LISTED"
        awk -v listed="$LISTED" -v rocopies="$ROCOPIES" '
            NR == FNR { ro[$1] = 1; next }
            { path = substr($0, length($1) + 2); if ($1 in ro) print $1, path > rocopies; else print path > listed }
        ' "$READONLY" "$NUMBERED"
        for n in `awk '{ print $1 }' "$READONLY"`; do
            [ "`awk -v n="$n" '$1 == n' "$ROCOPIES" | grep -c .`" -eq 1 ] ||
                fail "The image holds no single copy of the read-only datafile $n of $SRC under $DBMOUNT"
        done
        [ "`grep -c . "$LISTED"`" -eq "$want" ] ||
            fail "The image's copies under $DBMOUNT are not the $total datafiles of $SRC; the backup is incomplete"
        sql_step 'NOTHING' <<EOF || fail "Restart of $SID nomount failed: $ORAERR"
shutdown abort
startup nomount pfile='$PFILE'
EOF
        controlfile_sql "$LISTED" > "$CTLSQL"
    fi
    cat "$CTLSQL" >> "$LOG"
    say "creating the control file"
    sql_step 'NOTHING' < "$CTLSQL" || fail "Create controlfile of $SID failed: $ORAERR"

    # The roll forward by RMAN: once catalogued, it reads the backup sets of the
    # agent's log backups as well as any archived logs of the image's log folders.
    RCV=$SCRATCH/recover.rcv
    {
        RECOVER_FROM | while IFS= read -r dir; do
            case $dir in
                ''|*"'"*) ;;
                *) echo "catalog start with '$dir/' noprompt;" ;;
            esac
        done
        # The logs RMAN restores from the sets go once applied: they land in the
        # clone's archive folder, which for an ASM clone is in the Oracle home's file system.
        if [ -n "$UNTIL" ]; then
            echo "run { set until time \"$UNTIL_EXPR\"; recover database delete archivelog; }"
        else
            echo "recover database delete archivelog;"
        fi
        echo "exit"
    } > "$RCV"
    cat "$RCV" >> "$LOG"
    if [ -n "$UNTIL" ]; then
        say "recovering until $SHOWN${DB_TZ:+ UTC}"
        rman_step '' < "$RCV" || fail "Recovery of $SID until $SHOWN${DB_TZ:+ UTC} failed: $ORAERR"
    else
        # Without a time RMAN applies every log it has, then asks for the next one
        # (RMAN-06054): the expected end of a roll forward on a new control file.
        say "recovering to the end of the image's logs"
        rman_step 'RMAN-06054|RMAN-03002|RMAN-00571|RMAN-00569' < "$RCV" || fail "Recovery of $SID failed: $ORAERR"
    fi

    LOG=$FOLDER/openDBlog_$SID.txt
    say "opening $SID with resetlogs"
    sql_step 'NOTHING' <<EOF || fail "Open resetlogs of $SID failed: $ORAERR"
alter database open resetlogs;
EOF
    open_pdbs || fail "Opening the PDBs of $SID failed: $ORAERR"
    # The read-only files, out of the control file until now, named from their placeholders
    # to their copies, and their tablespaces online (still read only).
    if [ "$ro" -gt 0 ]; then
        ROSQL=$SCRATCH/readonly.sql
        owner_file "$ROSQL" || fail "Cannot write in $SCRATCH"
        resetlogs_set | trace_readonly_sql "$ROCOPIES" > "$ROSQL" ||
            fail "The read-only section of the control-file trace $TRACE names no container or copy the clone knows"
        cat "$ROSQL" >> "$LOG"
        say "naming the files of the read-only tablespaces"
        sql_step 'NOTHING' < "$ROSQL" || fail "Naming the read-only datafiles of $SID failed: $ORAERR"
    fi
    # The source's temporary files, at the clone's place, each in its container (of the
    # trace's RESETLOGS set only: the other set holds the same commands again).
    TEMPSQL=$SCRATCH/tempfiles.sql
    owner_file "$TEMPSQL" || fail "Cannot write in $SCRATCH"
    resetlogs_set | awk -v cdir="$CDIR" -v sq="'" '
        toupper($0) ~ /^ALTER SESSION SET CONTAINER/ {
            c = $0; sub(/^[^=]*=[ \t]*/, "", c); sub(/[ \t;].*$/, "", c)
            if (c ~ /^[A-Za-z0-9_$#]+$/) { print "alter session set container = " c ";"; cur = toupper(c) }
            next
        }
        toupper($0) ~ /ADD TEMPFILE/ { stmt = $0; on = 1 }
        on && stmt != $0 { stmt = stmt " " $0 }
        on && $0 ~ /;[ \t]*$/ {
            on = 0; ts = stmt; sub(/^.*ALTER TABLESPACE[ \t]*/, "", ts); sub(/[ \t].*$/, "", ts)
            size = stmt; sub(/^.*[ \t]SIZE[ \t]+/, "", size); sub(/[ \t;].*$/, "", size)
            k++; print "alter tablespace " ts " add tempfile " sq cdir "/temp" k ".dbf" sq " size " size " reuse;"
        }
        END { if (cur != "" && cur != "CDB$ROOT") print "alter session set container = CDB$ROOT;" }' > "$TEMPSQL"
    if grep -i 'add tempfile' "$TEMPSQL" >/dev/null; then
        say "adding the temporary files"
        sql_step 'NOTHING' < "$TEMPSQL" || fail "Adding the temporary files of $SID failed: $ORAERR"
    fi

    # A DBID of its own, so that the clone is never taken for its source.
    LOG=$FOLDER/nid_$SID.log
    : > "$LOG"
    sql_step 'NOTHING' <<EOF || fail "Restart of $SID before DBNEWID failed: $ORAERR"
shutdown immediate
startup mount pfile='$PFILE'
EOF
    NIDOUT=$SCRATCH/nid.out
    owner_file "$NIDOUT" || fail "Cannot write in $SCRATCH"
    run_nid "$NIDOUT" > /dev/null 2>&1
    nidrc=$?
    cat "$NIDOUT" >> "$LOG" 2>/dev/null
    if [ $nidrc -ne 0 ]; then
        fail "DBNEWID of $SID failed: `grep '^NID-' "$NIDOUT" 2>/dev/null | sed -n 1p`"
    fi
    sql_step 'NOTHING' <<EOF || fail "Open of $SID after DBNEWID failed: $ORAERR"
startup mount pfile='$PFILE'
alter database open resetlogs;
EOF
    open_and_check "the clone"
    say "$SID is open"
    leave_config_files
    echo "$SID: cloned from $SRC and open"
    return 0
}

# One file for the appliance: $1 as $2, with the job's name before it, in the job's
# folder of the touch folder, where the agent collects the mount's files for its reply.
leave_config_file() {
    [ -n "$1" ] && [ -f "$1" ] || return 0
    read_owned "$1" | replace_file "$JOBDIR/${jobname}_$2" || say "cannot leave $2 in $JOBDIR"
}

# The clone's parameter file, the image's control-file trace and the statement that made
# the clone's control file; nothing without a job (jobname) or its folder.
leave_config_files() {
    [ -n "$jobname" ] || return 0
    case $jobname in
        *[!A-Za-z0-9_.-]*|.|..|-*) say "job name $jobname names no folder: no configuration files"; return 0 ;;
    esac
    JOBDIR=/kdr/touch/`echo "$jobname" | tr '[a-z]' '[A-Z]'`
    if [ ! -d "$JOBDIR" ] || [ -L "$JOBDIR" ]; then
        say "no folder $JOBDIR: no configuration files"
        return 0
    fi
    leave_config_file "$PFILE" "init$SID.ora"
    leave_config_file "$TRACE" "${SID}_controlfile.trace"
    leave_config_file "$CTLSQL" "${SID}_createcontrolfile.sql"
}

# Image hooks of a file-system image: its files lie under the mount.
# SRC, SRCPFILE and TRACE from the one saved parameter file of a folder.
saved_files() {
    n=0
    for f in "$1"/*__backup.ora; do
        [ -f "$f" ] || continue
        n=`expr $n + 1`
        SRCPFILE=$f
    done
    [ $n -eq 1 ] || fail "Expected one saved parameter file *__backup.ora in $1, found $n"
    SRC=`basename "$SRCPFILE" __backup.ora`
    TRACE=$1/${SRC}_controlfile.trace
    [ -f "$TRACE" ] || TRACE=$1/controlfile.trace
    [ -f "$TRACE" ] || fail "No control-file trace ${SRC}_controlfile.trace in $1"
    return 0
}

fs_image_files() {
    if plain_path "$DBMOUNT" && [ -d "$DBMOUNT" ]; then :; else
        fail "The image mount point $DBMOUNT is not a folder"
    fi
    saved_files "$DBMOUNT"
}

# The number of an image copy named by RMAN's %U ("data_D-<db>_I-<dbid>_TS-<ts>_FNO-<n>_<u>").
copy_number() {
    echo "$1" | sed -n 's/^data_D-.*_FNO-\([0-9][0-9]*\)_[^_]*$/\1/p'
}

# Every image copy of the image, one path a line, by file number: %U names the copies
# of a file-system backup; the level 1 backup sets beside them are not copies.
fs_copies_of() {
    for f in "$DBMOUNT"/datafile/* "$DBMOUNT"/data_D-*; do
        [ -f "$f" ] || continue
        n=`copy_number "\`basename "$f"\`"`
        [ -n "$n" ] && echo "$n $f"
    done | sort -n | sed 's/^[0-9]* //'
    return 0
}

fs_clone_dir() { echo "$DBMOUNT/$SID"; }

# The clone of a file-system image, as the database owner.
fs_clone() {
    FOLDER=/kdr/kdr_scripts/oracleclone OWNER= OWNER_NAME=`id | sed 's/^[^(]*(\([^)]*\)).*/\1/'`
    IMAGE_FILES() { fs_image_files; }
    COPIES_OF() { fs_copies_of; }
    CLONE_DIR() { fs_clone_dir; }
    LOCAL_DIR() { fs_clone_dir; }
    ARCH_DEST() { echo "`fs_clone_dir`/arch"; }
    RECOVER_FROM() { fs_recover_from; }
    clone_main
}

# The folders RMAN catalogues for the roll forward, one a line: the log folder of the
# image, and the log image's (its archivelog folder, else its top).
fs_recover_from() {
    [ -d "$DBMOUNT/archivelog" ] && echo "$DBMOUNT/archivelog"
    log_recover_from
}

# The log image's mount points: the one given, or those of its volumes, which the agent
# names after it with "_" and a number (a multi-volume log image is passed by that stem).
log_mounts() {
    [ -n "$LOGMNT" ] || return 0
    for m in "$LOGMNT" "$LOGMNT"_*; do
        case $m in
            "$LOGMNT") ;;
            "$LOGMNT"_|"$LOGMNT"_*[!0-9]*) continue ;;
        esac
        [ -d "$m" ] && [ ! -L "$m" ] && echo "$m"
    done
    return 0
}

# Of each log mount point, its archivelog folder, else its top.
log_recover_from() {
    log_mounts | while IFS= read -r m; do
        if [ -d "$m/archivelog" ]; then
            echo "$m/archivelog"
        else
            echo "$m"
        fi
    done
    return 0
}

# Image hooks of an ASM image: DBMOUNT is the staging disk group, the saved files lie
# in its folder under /kdr/touch, the copies in the group; run as root, the Oracle work
# as the owner ($username) and the disk-group work (asm_cmd) as the ASM instance's owner.
asm_image_files() {
    saved_files /kdr/touch/`echo "$DBMOUNT" | tr '[a-z]' '[A-Z]'`
}

# The folder of the image's copies and log sets in the group: the source database's own
# (+DG/<source>/datafile and archivelog), where the agent's backups write them, else the
# top of the group.
asm_image_dir() {
    if [ -n "`asm_cmd ls "+$DBMOUNT/$SRC/datafile/" 2>/dev/null | grep -v '^ASMCMD-'`" ]; then
        echo "+$DBMOUNT/$SRC"
    else
        echo "+$DBMOUNT"
    fi
}

# The image copies in the datafile folder: RMAN names them %u_%p there, like the level 1
# backup pieces beside them, so the kind of file tells them apart: a datafile copy
# (type DATAFILE, or an alias of a file in a DATAFILE folder), never a backup set. A copy
# written under an alias is also its system-named file, in the database's DATAFILE
# folder: ASM folder names know no case, so when that folder is this one, both are
# listed. Each file counts once: by its alias, or by its system name when no alias
# here stands for it.
asm_copies_of() {
    dir=`asm_image_dir`/datafile/
    # asmcmd's errors with the listing, for the log; the grid login's chatter on stderr
    # then never reaches the clone's own output.
    listing=`asm_cmd ls -l "$dir" 2>&1` || { printf '%s\n' "$listing" >> "$LOG"; return 1; }
    printf '%s\n' "$listing" | awk -v dg="$dir" '
        $1 == "Type" { next }
        / => / {
            name = $0; sub(/ => .*$/, "", name); sub(/^.*[ \t]/, "", name)
            target = toupper($0); sub(/^.* => /, "", target)
            if (target ~ /\/DATAFILE\/[^\/]*$/) {
                aliases[++na] = dg name
                sub(/^.*\//, "", target)
                named[target] = 1
            }
            next
        }
        $1 == "DATAFILE" { sysname[++ns] = $NF }
        END {
            for (i = 1; i <= na; i++) print aliases[i]
            for (i = 1; i <= ns; i++) if (!(toupper(sysname[i]) in named)) print dg sysname[i]
        }'
    return 0
}

asm_clone_dir() { echo "+$DBMOUNT/$SID"; }

asm_recover_from() {
    echo "`asm_image_dir`/archivelog"
    log_recover_from
}
asm_local_dir() { echo "$OHOME/dbs/clone_$SID"; }

# The ASM clone: arguments SID ORACLE_HOME DISKGROUP [LOG_MOUNT TIME] [NODE_LIST].
asm_clone() {
    OWNER=$username
    OWNER_NAME=$username
    [ -n "$OWNER" ] || { echo "No database owner: the provisioning option username is missing"; exit 1; }
    user_exists "$OWNER" || { echo "No such user: $OWNER"; exit 1; }
    [ "$OWNER" != root ] || { echo "The database owner cannot be root"; exit 1; }
    FOLDER=/kdr/kdr_scripts/asmclone
    IMAGE_FILES() { asm_image_files; }
    COPIES_OF() { asm_copies_of; }
    CLONE_DIR() { asm_clone_dir; }
    LOCAL_DIR() { asm_local_dir; }
    # The clone's own redo goes to its disk group, never to the file system of the home
    # that production's home and audit files share.
    ARCH_DEST() { echo "+$DBMOUNT"; }
    RECOVER_FROM() { asm_recover_from; }
    case $DBMOUNT in
        ''|*[!A-Za-z0-9_]*) echo "Invalid disk group name: $DBMOUNT"; exit 1 ;;
    esac
    asm_cmd mkdir "`asm_clone_dir`" >/dev/null 2>&1
    clone_main
}
