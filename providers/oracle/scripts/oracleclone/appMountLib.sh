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
    } > "$RECORDS/$SID.clone" || fail "Cannot write the clone record $RECORDS/$SID.clone"
}

clone_main() {
    # The SID names files here: nothing else is written before it is known to be plain.
    if valid_sid "$SID"; then :; else
        echo "Invalid database name \"$SID\": 1 to 8 letters, digits or _, starting with a letter"
        exit 1
    fi
    ERRF=$FOLDER/${SID}_errMsg
    rm -f "$ERRF" "$FOLDER/nid_$SID.log"
    LOG=$FOLDER/dbrecover_$SID.txt
    : > "$LOG" || { echo "Cannot write the log $LOG"; exit 1; }
    : > "$FOLDER/openDBlog_$SID.txt"
    say "clone of $SID: home $OHOME, image $DBMOUNT${LOGMNT:+, logs $LOGMNT}${TSTAMP:+, until $TSTAMP}"

    if [ -n "$LOGMNT" ] && { plain_path "$LOGMNT" && [ -d "$LOGMNT" ]; } ; then :; elif [ -n "$LOGMNT" ]; then
        fail "The log image mount point $LOGMNT is not a folder"
    fi
    [ -x "$OHOME/bin/sqlplus" ] || fail "ORACLE_HOME $OHOME has no bin/sqlplus"
    if instance_runs "$SID"; then
        fail "An instance $SID already runs on this host; choose another database name"
    fi
    if [ -f "$RECORDS/$SID.clone" ]; then
        fail "A clone $SID of an earlier mount is still registered; unmount it first"
    fi
    PFILE=$OHOME/dbs/init$SID.ora
    if [ -f "$PFILE" ]; then
        fail "A parameter file $PFILE already exists: the SID $SID is in use on this host"
    fi

    # The image's saved parameter file and control-file trace.
    IMAGE_FILES || exit 1
    say "source database $SRC: parameter file $SRCPFILE, trace $TRACE"
    UNTIL=
    if [ -n "$TSTAMP" ]; then
        UNTIL=`echo "$TSTAMP" | sed -n 's/^\([0-9]\{4\}\)\([0-9][0-9]\)\([0-9][0-9]\)\([0-9][0-9]\)\([0-9][0-9]\)\([0-9][0-9]\)$/\1-\2-\3:\4:\5:\6/p'`
        [ -n "$UNTIL" ] || fail "Invalid recovery time \"$TSTAMP\": 14 digits YYYYMMDDHHMMSS expected"
    fi

    CDIR=`CLONE_DIR`
    LDIR=`LOCAL_DIR`
    ORAPW=
    write_record
    for d in "$LDIR" "$LDIR/adump" "$LDIR/arch" "$LDIR/recover"; do
        mkdir -p "$d" || fail "Cannot create the folder $d for the clone's files"
    done
    : > "$LDIR/.kdr_clone"
    [ -n "$diagnostic_dest" ] || diagnostic_dest=$LDIR/diag
    mkdir -p "$diagnostic_dest" || fail "Cannot create the diagnostic destination $diagnostic_dest"
    if [ "`my_uid`" = 0 ] && [ -n "$OWNER" ]; then
        chown -R -h "$OWNER" "$LDIR" "$diagnostic_dest" || fail "Cannot hand $LDIR to $OWNER"
    fi

    # The parameter file: the source's, without anything that names the source's
    # files, instances or peers.
    say "writing $PFILE"
    {
        echo "# clone $SID of $SRC"
        grep -v '^[ 	]*#' "$SRCPFILE" | awk -v src="$SRC" '
            {
                line = $0
                n = index(line, "=")
                if (n == 0) next
                name = substr(line, 1, n - 1)
                gsub(/[ \t]/, "", name)
                scope = "*"
                if (index(name, ".") > 0) { scope = substr(name, 1, index(name, ".") - 1); name = substr(name, index(name, ".") + 1) }
                lname = tolower(name)
                if (lname ~ /^(db_name|db_unique_name|instance_name|instance_number|thread|service_names|control_files|spfile|audit_file_dest|diagnostic_dest|background_dump_dest|user_dump_dest|core_dump_dest|log_archive_dest.*|log_archive_config|log_archive_format|db_recovery_file_dest.*|db_create_file_dest|db_create_online_log_dest.*|fal_server|fal_client|dg_broker.*|standby_file_management|local_listener|remote_listener|listener_networks|cluster_database.*|dispatchers|db_file_name_convert|log_file_name_convert)$/) next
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
        echo "*.log_archive_dest_1='LOCATION=$LDIR/arch'"
        echo "*.log_archive_format='%t_%s_%r.arc'"
        echo "*.cluster_database=false"
    } > "$PFILE" || fail "Cannot write the parameter file $PFILE"
    [ "`my_uid`" != 0 ] || [ -z "$OWNER" ] || chown "$OWNER" "$PFILE"
    cat "$PFILE" >> "$LOG"

    if [ "$useexistingorapw" = true ] && [ -f "$OHOME/dbs/orapw$SRC" ] && [ ! -f "$OHOME/dbs/orapw$SID" ]; then
        ORAPW=$OHOME/dbs/orapw$SID
        cp "$OHOME/dbs/orapw$SRC" "$ORAPW" || fail "Cannot copy the password file of $SRC to $ORAPW"
        write_record
    fi

    # The control-file statement of the trace (its RESETLOGS set when it has one), with
    # the new name, the clone's logs and the image copies in place of the source's files.
    COPIES=$LDIR/copies.lst
    COPIES_OF > "$COPIES" || fail "Cannot list the image copies of $SRC under $DBMOUNT"
    CTLSQL=$LDIR/createcontrolfile.sql
    awk -v sid="$SID" -v cdir="$CDIR" -v copies="$COPIES" '
        BEGIN { while ((getline l < copies) > 0) { split(l, f, " "); copy[f[1]] = f[2] } }
        /^--/ { if ($0 ~ /RESETLOGS case/) { resetset = 1; start = 0; n = 0 } ; next }
        !start && toupper($0) ~ /^CREATE CONTROLFILE/ {
            if (taken && !resetset) next
            start = 1; taken = 1; section = ""
            mode = (toupper($0) ~ /NOARCHIVELOG/) ? "NOARCHIVELOG" : "ARCHIVELOG"
            out[++n] = "CREATE CONTROLFILE REUSE SET DATABASE \"" sid "\" RESETLOGS " mode
            next
        }
        !start { next }
        {
            u = toupper($0)
            if (u ~ /^[ \t]*;[ \t]*$/) { out[++n] = ";"; start = 0; if (resetset) exit; next }
            if (u ~ /^LOGFILE/) { section = "log"; out[++n] = "LOGFILE"; next }
            if (u ~ /^DATAFILE/) { section = "data"; out[++n] = "DATAFILE"; k = 0; next }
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
                out[++n] = "  GROUP " g " '\''" cdir "/redo" g ".log'\'' SIZE " size comma
                next
            }
            if (section == "data" && $0 ~ /'\''/) {
                k++
                if (!(k in copy)) { print "MISSING " k " " $0; bad = 1; next }
                comma = ($0 ~ /,[ \t]*$/) ? "," : ""
                out[++n] = "  '\''" copy[k] "'\''" comma
                next
            }
            if (section == "") out[++n] = $0
        }
        END { if (bad) exit 1; for (i = 1; i <= n; i++) print out[i] }
    ' "$TRACE" > "$CTLSQL"
    if [ $? -ne 0 ]; then
        missing=`sed -n 's/^MISSING \([0-9]*\) *\(.*\)$/datafile \1 (\2)/p' "$CTLSQL" | sed -n 1p`
        fail "The image holds no copy of $missing under $DBMOUNT; the backup is incomplete"
    fi
    grep '^CREATE CONTROLFILE' "$CTLSQL" >/dev/null || fail "No CREATE CONTROLFILE statement in $TRACE"
    grep "^  '" "$CTLSQL" >/dev/null || fail "The control-file trace $TRACE names no datafile"
    cat "$CTLSQL" >> "$LOG"

    say "starting $SID nomount"
    STARTED=1
    sql_step 'NOTHING' <<EOF || fail "Startup nomount of $SID with $PFILE failed: $ORAERR"
startup nomount pfile='$PFILE'
EOF
    say "creating the control file"
    sql_step 'NOTHING' < "$CTLSQL" || fail "Create controlfile of $SID failed: $ORAERR"

    # Every archived log of the image (and of the log image) in one folder.
    LOGS=`RECOVER_FROM`
    if [ -n "$UNTIL" ]; then
        say "recovering until $UNTIL"
        sql_step 'ORA-0027[9]|ORA-00280|ORA-00289' <<EOF || fail "Recovery of $SID until $UNTIL failed: $ORAERR"
recover automatic from '$LOGS' database until time '$UNTIL' using backup controlfile
EOF
    else
        say "recovering to the end of the image's logs"
        sql_step 'ORA-0027[9]|ORA-00280|ORA-00289|ORA-00308|ORA-27037' <<EOF || fail "Recovery of $SID failed: $ORAERR"
recover automatic from '$LOGS' database until cancel using backup controlfile
EOF
    fi

    LOG=$FOLDER/openDBlog_$SID.txt
    say "opening $SID with resetlogs"
    sql_step 'NOTHING' <<EOF || fail "Open resetlogs of $SID failed: $ORAERR"
alter database open resetlogs;
EOF
    # The source's temporary files, at the clone's place.
    awk -v cdir="$CDIR" '
        toupper($0) ~ /ADD TEMPFILE/ { stmt = $0; on = 1 }
        on && stmt != $0 { stmt = stmt " " $0 }
        on && $0 ~ /;[ \t]*$/ {
            on = 0; ts = stmt; sub(/^.*ALTER TABLESPACE[ \t]*/, "", ts); sub(/[ \t].*$/, "", ts)
            size = stmt; sub(/^.*[ \t]SIZE[ \t]+/, "", size); sub(/[ \t;].*$/, "", size)
            k++; print "alter tablespace " ts " add tempfile '\''" cdir "/temp" k ".dbf'\'' size " size " reuse;"
        }' "$TRACE" > "$LDIR/tempfiles.sql"
    if [ -s "$LDIR/tempfiles.sql" ]; then
        say "adding the temporary files"
        sql_step 'NOTHING' < "$LDIR/tempfiles.sql" || fail "Adding the temporary files of $SID failed: $ORAERR"
    fi

    # A DBID of its own, so that the clone is never taken for its source.
    LOG=$FOLDER/nid_$SID.log
    : > "$LOG"
    sql_step 'NOTHING' <<EOF || fail "Restart of $SID before DBNEWID failed: $ORAERR"
shutdown immediate
startup mount pfile='$PFILE'
EOF
    NIDOUT=$LDIR/nid.out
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
    state=`printf 'set heading off feedback off\nselect open_mode from v$database;\nexit\n' | sysdba 2>&1 | grep 'READ WRITE'`
    [ -n "$state" ] || fail "$SID is not open after the clone"
    say "$SID is open"
    echo "$SID: cloned from $SRC and open"
    return 0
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

# The number of an image copy ("..._FNO-<n>_...").
copy_number() {
    echo "$1" | sed -n 's/.*_FNO-\([0-9][0-9]*\)_.*/\1/p'
}

# "FILE-NUMBER PATH" of every image copy ("..._FNO-<n>_...").
fs_copies_of() {
    for f in "$DBMOUNT"/datafile/* "$DBMOUNT"/*_FNO-*; do
        [ -f "$f" ] || continue
        b=`basename "$f"`
        n=`copy_number "$b"`
        [ -n "$n" ] && echo "$n $f"
    done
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
    RECOVER_FROM() { fs_recover_from; }
    clone_main
}

# Links to the archived logs of the given folders in LDIR/recover; that folder.
link_logs() {
    for dir in "$@"; do
        [ -n "$dir" ] && [ -d "$dir" ] || continue
        for f in "$dir"/*_*_*.arc "$dir"/*_*_*.log "$dir"/*_*_*.dbf; do
            [ -f "$f" ] || continue
            ln -s "$f" "$LDIR/recover/" 2>/dev/null
        done
    done
    echo "$LDIR/recover"
}

fs_recover_from() {
    if [ -n "$LOGMNT" ]; then
        link_logs "$DBMOUNT/archivelog" "$LOGMNT/archivelog" "$LOGMNT"
    else
        link_logs "$DBMOUNT/archivelog"
    fi
}

# Image hooks of an ASM image: DBMOUNT is the staging disk group, the saved files lie
# in its folder under /kdr/touch, the copies in the group; run as root, the Oracle work
# as the owner ($username) and the disk-group work (asm_cmd) as the owner of the ASM home.
asm_image_files() {
    saved_files /kdr/touch/`echo "$DBMOUNT" | tr '[a-z]' '[A-Z]'`
}

asm_copies_of() {
    asm_cmd ls "+$DBMOUNT/datafile" | while read name; do
        n=`copy_number "$name"`
        [ -n "$n" ] && echo "$n +$DBMOUNT/datafile/$name"
    done
    return 0
}

asm_clone_dir() { echo "+$DBMOUNT/$SID"; }

asm_recover_from() {
    if [ -n "$LOGMNT" ]; then
        link_logs "$LOGMNT/archivelog" "$LOGMNT"
    else
        echo "+$DBMOUNT/archivelog"
    fi
}
asm_local_dir() { echo "$OHOME/dbs/clone_$SID"; }

# The ASM clone: arguments SID ORACLE_HOME DISKGROUP [LOG_MOUNT TIME] [NODE_LIST].
asm_clone() {
    OWNER=$username
    OWNER_NAME=$username
    [ -n "$OWNER" ] || { echo "No database owner: the provisioning option username is missing"; exit 1; }
    grep "^$OWNER:" /etc/passwd >/dev/null 2>&1 || { echo "No such user: $OWNER"; exit 1; }
    FOLDER=/kdr/kdr_scripts/asmclone
    IMAGE_FILES() { asm_image_files; }
    COPIES_OF() { asm_copies_of; }
    CLONE_DIR() { asm_clone_dir; }
    LOCAL_DIR() { asm_local_dir; }
    RECOVER_FROM() { asm_recover_from; }
    case $DBMOUNT in
        ''|*[!A-Za-z0-9_]*) echo "Invalid disk group name: $DBMOUNT"; exit 1 ;;
    esac
    # The folders of the clone: the owner's, as if the owner made them.
    mkdir -p "`asm_local_dir`" && chown "$OWNER" "`asm_local_dir`" ||
        { echo "Cannot create `asm_local_dir`"; exit 1; }
    asm_cmd mkdir "`asm_clone_dir`" >/dev/null 2>&1
    clone_main
}
