# Shared part of the ASM restore scripts: switching a database to the image copies of a
# staging disk group. The agent sets ORACLE_SID (the instance), ORACLE_HOME and, when
# known, imageLogOffset and image_incarnation; the node list of a RAC database is in
# asm_node_config.conf of this folder ("ASM_NODE<k>:<host>" lines). A RAC database ("no")
# is stopped on every listed node through srvctl, switched from this host's instance
# alone, and started again on every node; each step is checked per member.

. /kdr/kdr_scripts/oracleclone/cloneLib.sh

NODES=/kdr/kdr_scripts/asmrestore/asm_node_config.conf

die() {
    printf '%s\n' "$*"
    exit 1
}

# Statements on standard input through "sqlplus / as sysdba" as the owner; false on an
# Oracle error, the output in OUT.
sql_run() {
    OUT=`(echo 'whenever sqlerror exit failure'; cat; echo exit) | sysdba 2>&1`
    rc=$?
    printf '%s\n' "$OUT" | grep -E '^(ORA|SP2)-[0-9]' >/dev/null && return 1
    return $rc
}

# An RMAN script on standard input, "target /", as the owner; the output in OUT.
rman_run() {
    OUT=`rman_target 2>&1`
    rc=$?
    printf '%s\n' "$OUT" | grep -E '^(RMAN|ORA)-[0-9]' >/dev/null && return 1
    return $rc
}

# srvctl of the database home with the given arguments, as the owner; its output (both
# streams) on standard output and its exit status.
srvctl_run() {
    cmd="env ORACLE_HOME=`q "$OHOME"` `q "$OHOME/bin/srvctl"`"
    for a in "$@"; do
        cmd="$cmd `q "$a"`"
    done
    if [ "`my_uid`" = 0 ] && [ "$OWNER" != root ]; then
        su - "$OWNER" -c "$cmd" < /dev/null 2>&1
    else
        sh -c "$cmd" < /dev/null 2>&1
    fi
}

# The clusterware's and Oracle's error lines of a text, at most four.
srv_errors() {
    printf '%s\n' "$1" | grep -E '^(PR[A-Z][A-Z]|CRS|ORA|LRM)-[0-9]' | sed -n 1,4p
}

# The name srvctl knows the cluster database by, into DBNAME: the instance's own
# db_unique_name while it runs, else its SID without the instance number when srvctl
# names this instance among that database's.
cluster_name() {
    DBNAME=
    if instance_runs "$SID"; then
        sql_run <<EOS
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_NAME=' || value from v\$parameter where name = 'db_unique_name';
EOS
        DBNAME=`printf '%s\n' "$OUT" | sed -n 's/^.*KDR_NAME=\([A-Za-z0-9_$#]*\)[ 	]*$/\1/p' | sed -n 1p`
    fi
    [ -n "$DBNAME" ] || DBNAME=`echo "$SID" | sed 's/[0-9]*$//'`
    return 0
}

# The nodes of the members of the RAC database, into RAC_NODES: the node list the agent
# wrote, else the nodes srvctl reports for the database. The file has no newline after
# its last line, which the old sed would drop, hence the echo.
rac_nodes() {
    RAC_NODES=
    if [ -s "$NODES" ]; then
        bad=`(cat "$NODES"; echo) | grep -v '^$' | grep -v '^ASM_NODE[0-9][0-9]*:[A-Za-z0-9][A-Za-z0-9.-]*$' | sed -n 1p`
        [ -z "$bad" ] || die "Invalid line in the node list $NODES: $bad"
        RAC_NODES=`(cat "$NODES"; echo) | sed -n 's/^ASM_NODE[0-9][0-9]*://p'`
    fi
    STATUS=`srvctl_run status database -d "$DBNAME"`
    if printf '%s\n' "$STATUS" | grep -i "^Instance $SID " >/dev/null; then
        :
    else
        die "$SID is no instance of the cluster database $DBNAME as srvctl reports it:
`srv_errors "$STATUS"`"
    fi
    if [ -z "$RAC_NODES" ]; then
        RAC_NODES=`printf '%s\n' "$STATUS" | sed -n 's/^Instance .* on node \([A-Za-z0-9][A-Za-z0-9.-]*\)$/\1/p'`
    fi
    [ -n "$RAC_NODES" ] || die "No member node of the cluster database $DBNAME in $NODES or from srvctl"
    RAC_NODES=`echo $RAC_NODES`
    # This host's instance does the switch, so this host must be one of the nodes.
    me=`uname -n | sed 's/\..*//' | tr '[A-Z]' '[a-z]'`
    found=
    for n in $RAC_NODES; do
        [ "`echo "$n" | sed 's/\..*//' | tr '[A-Z]' '[a-z]'`" = "$me" ] && found=$n
    done
    [ -n "$found" ] || die "This host (`uname -n`) is not among the nodes of $DBNAME: $RAC_NODES"
}

# The state of the member on node $1 as srvctl reports it, into STATE (running, stopped
# or unknown) with srvctl's text in STATE_TEXT.
member_state() {
    STATE_TEXT=`srvctl_run status instance -d "$DBNAME" -n "$1"`
    if printf '%s\n' "$STATE_TEXT" | grep ' is running on node ' >/dev/null; then
        STATE=running
    elif printf '%s\n' "$STATE_TEXT" | grep ' is not running on node ' >/dev/null; then
        STATE=stopped
    else
        STATE=unknown
    fi
}

# Stops the member on every node and checks that each is down. When one stays up, the
# members this stopped are started again and the lock goes, so all is as it was.
rac_stop() {
    STOPPED=
    for n in $RAC_NODES; do
        member_state "$n"
        [ "$STATE" = stopped ] && continue
        said=`srvctl_run stop instance -d "$DBNAME" -n "$n" -o immediate`
        member_state "$n"
        if [ "$STATE" != stopped ]; then
            for m in $STOPPED; do
                srvctl_run start instance -d "$DBNAME" -n "$m" >/dev/null
            done
            STOPPED=
            rm -f "$LOCK"
            both="$said
$STATE_TEXT"
            die "Cannot stop the instance of $DBNAME on node $n; nothing was switched and the instances stopped before were started again:
`srv_errors "$both"`"
        fi
        STOPPED="$STOPPED $n"
    done
    AFTER=" (the other instances of $DBNAME are down)"
}

# Starts the member on every node through the clusterware and checks that each runs.
# A member that does not start leaves the others running and fails the switch.
rac_start() {
    STARTED= FAILED= WHY=
    for n in $RAC_NODES; do
        said=`srvctl_run start instance -d "$DBNAME" -n "$n"`
        member_state "$n"
        if [ "$STATE" = running ]; then
            STARTED="$STARTED $n"
        else
            FAILED="$FAILED $n"
            both="$said
$STATE_TEXT"
            WHY="$WHY
`srv_errors "$both"`"
        fi
    done
    [ -z "$FAILED" ] && return 0
    [ -n "$STARTED" ] || STARTED=" none"
    die "$DBNAME was switched to the image copies in +$DG, but its instance did not start on node$FAILED (running on:$STARTED):$WHY"
}

# Arguments: ORACLE_HOME DISKGROUP ORACLE_USER GRID_USER yes|no [LOCAL_TARGET] [ARCH PITR].
read_switch_args() {
    OHOME=$1 DG=$2 OWNER=$3 GRIDUSER=$4 STANDALONE=$5
    shift 5
    LOCAL=
    if [ "$WITH_LOCAL" = 1 ]; then
        LOCAL=$1
        [ $# -gt 0 ] && shift
    fi
    ARCH=$1 PITR=$2
    SID=${ORACLE_SID}
    valid_sid "$SID" || expr "x$SID" : 'x[A-Za-z][A-Za-z0-9_]\{0,11\}$' >/dev/null || die "Invalid instance name: $SID"
    case $DG in
        ''|*[!A-Za-z0-9_]*) die "Invalid disk group name: $DG" ;;
    esac
    case $STANDALONE in
        yes|no) ;;
        *) die "The stand-alone flag must be yes or no, not $STANDALONE" ;;
    esac
    plain_path "$OHOME" && [ -x "$OHOME/bin/sqlplus" ] || die "ORACLE_HOME $OHOME has no bin/sqlplus"
    user_exists "$OWNER" || die "No such user: $OWNER"
    [ "$OWNER" != root ] || die "The database owner cannot be root"
    case $GRIDUSER in
        ''|root) GRIDUSER= ;;
        *) user_exists "$GRIDUSER" || die "No such user: $GRIDUSER" ;;
    esac
    if [ -n "$ARCH" ]; then
        plain_path "$ARCH" || die "Invalid archive mount: $ARCH"
    fi
    UNTIL=
    if [ -n "$PITR" ]; then
        UNTIL=`echo "$PITR" | sed -n 's/^\([0-9]\{12\}\)$/\100/p; s/^\([0-9]\{14\}\)$/\1/p'`
        [ -n "$UNTIL" ] || die "Invalid point in time \"$PITR\": YYYYMMDDHHMI[SS] expected"
    fi
    DBNAME=$SID
    DGL=`echo "$DG" | tr '[A-Z]' '[a-z]'`
    LOCK=/kdr/touch/.${DGL}_switch.conf
}

# Whether asmcmd lists anything in the folder $1.
asm_listed() {
    [ -n "`asm_cmd ls "$1" 2>/dev/null | grep -v '^ASMCMD-'`" ]
}

# The value of the instance's parameter $1 (db_unique_name, db_name) while it runs; empty
# otherwise.
instance_parameter() {
    instance_runs "$SID" || return 0
    sql_run <<EOS || return 0
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_NAME=' || value from v\$parameter where name = '$1';
EOS
    printf '%s\n' "$OUT" | sed -n 's/^.*KDR_NAME=\([A-Za-z0-9_$#]*\)[ 	]*$/\1/p' | sed -n 1p
}

# Where the backup left the copies and the log sets, into COPYDIR and LOGDIR: the folder
# of the database's name in the disk group (+DG/<name>/datafile and archivelog), where the
# agent's backups write them, else the top of the group. The backup names the folder as
# the agent knows the database: by its db_unique_name when the clusterware lists it
# (a standby, or any database whose two names differ), else by its db_name.
copy_folders() {
    unique=`instance_parameter db_unique_name`
    name=`instance_parameter db_name`
    # Down, the SID tells the name: a RAC member's is the name and its number, a stand-alone
    # database's is the name itself, digits and all.
    if [ -z "$name" ]; then
        name=$SID
        [ "$STANDALONE" = no ] && name=`echo "$SID" | sed 's/[0-9]*$//'`
    fi
    COPYDIR=+$DG/datafile LOGDIR=+$DG/archivelog
    for n in $unique $name; do
        if asm_listed "+$DG/$n/datafile"; then
            COPYDIR=+$DG/$n/datafile LOGDIR=+$DG/$n/archivelog
            return 0
        fi
    done
    return 0
}

# Whether the control file names a file of the staging group: once one does, the
# database no longer runs as production did. Unknown (the instance cannot say) counts as
# switched, so that production is never opened on a control file the switch may have
# changed.
names_staging() {
    sql_run <<EOS || return 0
set heading off feedback off pagesize 0 linesize 32767 trimout on
select name from v\$datafile;
EOS
    printf '%s\n' "$OUT" | grep -i "^+$DG/" >/dev/null
}

# The switch of each datafile to its copy in the staging group, by name, into
# /kdr/touch/.<dg>_switch.rcv: the newest copy there of each file RMAN catalogued. SWITCH
# DATABASE TO COPY would take the newest copy the control file knows of each file, which
# may be one of the DBA's own elsewhere. A datafile without a copy there fails the switch.
image_copies() {
    DGU=`echo "$DG" | tr '[a-z]' '[A-Z]'`
    # "_" of a group's name is LIKE's one-character wildcard: taken as itself.
    DGE=`echo "$DGU" | sed 's/_/!_/g'`
    sql_run <<EOS || fail "Cannot list the datafiles and copies of $SID$AFTER: `printf '%s\n' "$OUT" | grep -E '^(ORA|SP2)-' | sed -n 1,2p`"
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_FILE=' || file# from v\$datafile;
select 'KDR_COPY=' || file# || ' ' || name from v\$datafile_copy where status = 'A' and upper(name) like '+$DGE/%' escape '!' order by file#, completion_time;
EOS
    COPIES=`printf '%s\n' "$OUT" | sed -n 's/^.*KDR_COPY=\([0-9][0-9]*\) \(+[^'\'']*[^ 	'\'']\)[ 	]*$/\1 \2/p'`
    missing=
    {
        echo "run {"
        for f in `printf '%s\n' "$OUT" | sed -n 's/^.*KDR_FILE=\([0-9][0-9]*\)[ 	]*$/\1/p'`; do
            c=`printf '%s\n' "$COPIES" | awk -v f="$f" '$1 == f { sub(/^[0-9]+ /, ""); n = $0 } END { print n }'`
            if [ -z "$c" ]; then
                missing="$missing $f"
                continue
            fi
            echo "switch datafile $f to datafilecopy '$c';"
        done
        echo "}"
        echo "exit"
    } > "/kdr/touch/.${DGL}_switch.rcv"
    chmod 644 "/kdr/touch/.${DGL}_switch.rcv"
    grep '^switch ' "/kdr/touch/.${DGL}_switch.rcv" >/dev/null || missing=" (every one)"
    if [ -n "$missing" ]; then
        rm -f "/kdr/touch/.${DGL}_switch.rcv"
        fail "No image copy in +$DG of datafile$missing of $SID$AFTER"
    fi
}

# The open PDBs of a container database as "NAME:MODE" words (MODE READ_WRITE or
# READ_ONLY; PDB$SEED left out) on standard output, from the running instance's v$pdbs;
# nothing for a database without PDBs. False when the instance cannot say.
open_pdbs_now() {
    sql_run <<EOS || return 1
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_PDB=' || name || ' ' || open_mode from v\$pdbs;
EOS
    printf '%s\n' "$OUT" | sed -n -e 's/^KDR_PDB=\([A-Za-z0-9_#]*\) READ WRITE[ 	]*$/\1:READ_WRITE/p' \
        -e 's/^KDR_PDB=\([A-Za-z0-9_#]*\) READ ONLY[ 	]*$/\1:READ_ONLY/p' | tr '\n' ' '
}

# The PDBs to open after the switch, into PDBS: those open before it while production
# ran, else those whose state was saved open (the open of the root opens those itself).
pdbs_before() {
    PDBS=
    instance_runs "$SID" || return 0
    PDBS=`open_pdbs_now` || PDBS=
}

# Opens the PDBs of PDBS as they were (on every instance of a RAC database) and checks
# v$pdbs: a PDB that stays closed fails the switch. Without PDBS, those saved open must be.
open_pdbs() {
    wanted=$PDBS
    if [ -z "$wanted" ]; then
        sql_run <<EOS || return 0
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_SAVED=' || con_name from dba_pdb_saved_states where state = 'OPEN';
EOS
        for p in `printf '%s\n' "$OUT" | sed -n 's/^KDR_SAVED=\([A-Za-z0-9_#]*\)[ 	]*$/\1/p'`; do
            wanted="$wanted $p:ANY"
        done
    fi
    [ -n "$wanted" ] || return 0
    now=" `open_pdbs_now`"
    all= said=
    [ "$STANDALONE" = no ] && all=" instances=all"
    statements=
    for w in $wanted; do
        name=`echo "$w" | sed 's/:.*//'` mode=`echo "$w" | sed 's/^[^:]*://'`
        case $now in
            *" $name:"*) continue ;;
        esac
        case $mode in
            READ_ONLY) how="open read only" ;;
            *) how=open ;;
        esac
        statements="$statements
alter pluggable database \"$name\" $how$all;"
    done
    if [ -n "$statements" ]; then
        sql_run <<EOS
$statements
EOS
        said=`printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`
    fi
    now=" `open_pdbs_now`"
    closed=
    for w in $wanted; do
        name=`echo "$w" | sed 's/:.*//'`
        case $now in
            *" $name:"*) ;;
            *) closed="$closed $name" ;;
        esac
    done
    [ -z "$closed" ] || die "$SID runs from the image copies in +$DG, but its PDB$closed stayed closed$AFTER: $said"
}

# Redo Apply of a standby, started in the background; true when it runs. A standby whose
# Data Guard broker manages it has apply started by the broker once it is mounted:
# ORA-01153 (an incompatible media recovery is active) says apply runs already.
start_apply() {
    sql_run <<EOS && return 0
alter database recover managed standby database disconnect from session;
EOS
    printf '%s\n' "$OUT" | grep '^ORA-01153' >/dev/null
}

# A failure of the switch, $1 the reason. Before the control file names a copy, what this
# run stopped runs again as it ran, and the lock goes: nothing was switched, so the agent
# keeps the database registered. After it, the database stays as the failure left it,
# the lock with it.
fail() {
    if [ -z "$SWITCHED" ] && [ -n "$LOCKED" ] && { [ -z "$RMAN_RAN" ] || ! names_staging; }; then
        why=
        if [ "$STANDALONE" = no ]; then
            printf 'shutdown immediate\n' | sysdba >/dev/null 2>&1
            for m in $STOPPED; do
                said=`srvctl_run start instance -d "$DBNAME" -n "$m"`
                member_state "$m"
                [ "$STATE" = running ] || why="$why
`srv_errors "$said
$STATE_TEXT"`"
            done
        else
            printf 'shutdown immediate\n' | sysdba >/dev/null 2>&1
            if [ -n "$PROD_UP" ]; then
                if [ "$ROLE" = open ]; then
                    sql_run <<EOS || why=`printf '%s\n' "$OUT" | grep -E '^(ORA|LRM|SP2)-' | sed -n 1,2p`
startup
EOS
                else
                    # An Active Data Guard standby opens read-only again, any other mounts.
                    start=mount
                    [ -n "$STANDBY_OPEN" ] && start=
                    sql_run <<EOS && start_apply || why=`printf '%s\n' "$OUT" | grep -E '^(ORA|LRM|SP2)-' | sed -n 1,2p`
startup $start
EOS
                fi
            fi
        fi
        rm -f "$LOCK"
        who=$SID
        [ "$STANDALONE" = no ] && who="$DBNAME on$STOPPED"
        [ -n "$STOPPED$PROD_UP" ] || who="$SID (down before the switch)"
        [ -z "$why" ] || die "$1; nothing was switched, but $who did not start again:$why"
        die "$1; nothing was switched and $who runs again as before"
    fi
    die "$1"
}

# The switch itself. $1 is "open" for a primary, "standby" to keep a standby's role.
switch_main() {
    ROLE=$1 LOCKED= SWITCHED= RMAN_RAN= PROD_UP= STOPPED= STANDBY_OPEN=
    copy_folders
    asm_listed "$COPYDIR" || die "No image copies in $COPYDIR: is the staging disk group mounted?"
    if [ -n "$LOCAL" ]; then
        case $LOCAL in
            /*) [ -d "$LOCAL" ] || die "The local target $LOCAL is not a folder" ;;
            *) asm_cmd ls "+`echo "$LOCAL" | sed 's/^+//'`" >/dev/null 2>&1 || die "The local target disk group $LOCAL is not mounted" ;;
        esac
    fi
    AFTER=
    [ "$STANDALONE" = no ] && cluster_name && rac_nodes
    # The lock of the switch: the unmount undoes it (DB_REBALANCE=NO). Its disks stay
    # until the rebalance has moved the database off them: no word says YES to removal.
    echo "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=NO" > "$LOCK" || die "Cannot write $LOCK"
    LOCKED=1

    # RAC: every member down, the switch from this node's instance alone.
    PDBS=
    [ "$ROLE" = open ] && pdbs_before
    if [ "$STANDALONE" = no ]; then
        rac_stop
    else
        instance_runs "$SID" && PROD_UP=1
        STANDBY_OPEN=
        if [ -n "$PROD_UP" ] && [ "$ROLE" != open ] && sql_run <<EOS
set heading off feedback off pagesize 0 linesize 32767 trimout on
select 'KDR_MODE=' || open_mode from v\$database;
EOS
        then
            printf '%s\n' "$OUT" | grep 'KDR_MODE=READ ONLY' >/dev/null && STANDBY_OPEN=1
        fi
        printf 'shutdown immediate\n' | sysdba >/dev/null 2>&1
    fi
    sql_run <<EOS || fail "Startup mount of $SID failed$AFTER: `printf '%s\n' "$OUT" | grep -E '^(ORA|LRM|SP2)-' | sed -n 1,2p`"
startup mount
EOS
    rman_run <<EOS || fail "Catalog of the copies in $COPYDIR for $SID failed$AFTER: `printf '%s\n' "$OUT" | grep -E '^(RMAN|ORA)-' | grep -v 'RMAN-0057' | sed -n 1,3p`"
catalog start with '$COPYDIR' noprompt;
exit
EOS
    image_copies
    RMAN_RAN=1
    rman_run < "/kdr/touch/.${DGL}_switch.rcv"
    rc=$?
    rm -f "/kdr/touch/.${DGL}_switch.rcv"
    printf '%s\n' "$OUT" | grep 'switched to datafile copy' >/dev/null && SWITCHED=1
    [ $rc -eq 0 ] || fail "Switch of $SID to the copies in +$DG failed$AFTER: `printf '%s\n' "$OUT" | grep -E '^(RMAN|ORA)-' | grep -v 'RMAN-0057' | sed -n 1,3p`"
    SWITCHED=1
    {
        if [ -n "$ARCH" ]; then
            echo "catalog start with '$ARCH' noprompt;"
        else
            echo "catalog start with '$LOGDIR' noprompt;"
        fi
        if [ -n "$UNTIL" ]; then
            echo "run { set until time \"to_date('$UNTIL', 'yyyymmddhh24miss')\"; recover database; }"
        elif [ "$1" = open ]; then
            echo "recover database;"
        fi
        echo "exit"
    } > "/kdr/touch/.${DGL}_switch.rcv"
    chmod 644 "/kdr/touch/.${DGL}_switch.rcv"
    rman_run < "/kdr/touch/.${DGL}_switch.rcv"
    rc=$?
    rm -f "/kdr/touch/.${DGL}_switch.rcv"
    [ $rc -eq 0 ] || die "Recovery of $SID from the copies in +$DG failed$AFTER: `printf '%s\n' "$OUT" | grep -E '^(RMAN|ORA)-' | grep -v 'RMAN-0057' | sed -n 1,3p`"
    if [ "$1" = open ]; then
        if [ -n "$UNTIL" ]; then
            sql_run <<EOS || die "Open resetlogs of $SID failed$AFTER: `printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`"
alter database open resetlogs;
EOS
        else
            sql_run <<EOS || die "Open of $SID failed$AFTER: `printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`"
alter database open;
EOS
        fi
    fi
    if [ "$STANDALONE" = no ]; then
        # Opened once here; every member then starts under the clusterware.
        sql_run <<EOS || die "Shutdown of $SID after the switch failed$AFTER: `printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`"
shutdown immediate
EOS
        rac_start
    fi
    [ "$1" = open ] && open_pdbs
    if [ "$1" != open ]; then
        start_apply || die "Managed recovery of $SID failed: `printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`"
    fi
    if [ "$STANDALONE" = no ]; then
        echo "$SID runs from the image copies in +$DG; $DBNAME runs on$STARTED"
    else
        echo "$SID runs from the image copies in +$DG"
    fi
    exit 0
}
