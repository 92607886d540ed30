# Shared part of the ASM restore scripts: switching a database to the image copies of a
# staging disk group. The agent sets ORACLE_SID (the instance), ORACLE_HOME and, when
# known, imageLogOffset and image_incarnation; the node list of a RAC database is in
# asm_node_config.conf of this folder ("ASM_NODE<k>:<host>" lines).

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
    if [ "`my_uid`" = 0 ] && [ "$OWNER" != root ]; then
        cmd="env ORACLE_SID=`q "$SID"` ORACLE_HOME=`q "$OHOME"` NLS_DATE_FORMAT=yyyymmddhh24miss `q "$OHOME/bin/rman"` target /"
        OUT=`su - "$OWNER" -c "$cmd" 2>&1`
    else
        OUT=`env ORACLE_SID="$SID" ORACLE_HOME="$OHOME" NLS_DATE_FORMAT=yyyymmddhh24miss "$OHOME/bin/rman" target / 2>&1`
    fi
    rc=$?
    printf '%s\n' "$OUT" | grep -E '^(RMAN|ORA)-[0-9]' >/dev/null && return 1
    return $rc
}

srvctl_run() {
    su - "$OWNER" -c "env ORACLE_HOME=`q "$OHOME"` `q "$OHOME/bin/srvctl"` $*" 2>&1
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
    grep "^$OWNER:" /etc/passwd >/dev/null 2>&1 || die "No such user: $OWNER"
    if [ -n "$ARCH" ]; then
        plain_path "$ARCH" || die "Invalid archive mount: $ARCH"
    fi
    UNTIL=
    if [ -n "$PITR" ]; then
        UNTIL=`echo "$PITR" | sed -n 's/^\([0-9]\{12\}\)$/\100/p; s/^\([0-9]\{14\}\)$/\1/p'`
        [ -n "$UNTIL" ] || die "Invalid point in time \"$PITR\": YYYYMMDDHHMI[SS] expected"
    fi
    DBNAME=`echo "$SID" | sed 's/[0-9]*$//'`
    [ "$STANDALONE" = yes ] && DBNAME=$SID
    DGL=`echo "$DG" | tr '[A-Z]' '[a-z]'`
    LOCK=/kdr/touch/.${DGL}_switch.conf
}

# The switch itself. $1 is "open" for a primary, "standby" to keep a standby's role.
switch_main() {
    [ -n "`asm_cmd ls "+$DG/datafile" 2>/dev/null`" ] || die "No image copies in +$DG/datafile: is the staging disk group mounted?"
    if [ -n "$LOCAL" ]; then
        case $LOCAL in
            /*) [ -d "$LOCAL" ] || die "The local target $LOCAL is not a folder" ;;
            *) asm_cmd ls "+`echo "$LOCAL" | sed 's/^+//'`" >/dev/null 2>&1 || die "The local target disk group $LOCAL is not mounted" ;;
        esac
    fi
    if [ -f "$NODES" ] && [ -s "$NODES" ]; then
        echo "nodes: `tr '\n' ' ' < "$NODES"`"
    fi
    # The lock of the switch: the unmount undoes it (DB_REBALANCE=NO).
    echo "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=YES" > "$LOCK" || die "Cannot write $LOCK"

    if [ "$STANDALONE" = no ]; then
        srvctl_run stop database -d "`q "$DBNAME"`" >/dev/null
    fi
    printf 'shutdown immediate\n' | sysdba >/dev/null 2>&1
    sql_run <<EOS || die "Startup mount of $SID failed: `printf '%s\n' "$OUT" | grep -E '^(ORA|LRM|SP2)-' | sed -n 1,2p`"
startup mount
EOS
    {
        echo "catalog start with '+$DG/datafile' noprompt;"
        echo "switch database to copy;"
        if [ -n "$ARCH" ]; then
            echo "catalog start with '$ARCH' noprompt;"
        else
            echo "catalog start with '+$DG/archivelog' noprompt;"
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
    [ $rc -eq 0 ] || die "Switch of $SID to the copies in +$DG failed: `printf '%s\n' "$OUT" | grep -E '^(RMAN|ORA)-' | grep -v 'RMAN-0057' | sed -n 1,3p`"
    if [ "$1" = open ]; then
        if [ -n "$UNTIL" ]; then
            sql_run <<EOS || die "Open resetlogs of $SID failed: `printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`"
alter database open resetlogs;
EOS
        else
            sql_run <<EOS || die "Open of $SID failed: `printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`"
alter database open;
EOS
        fi
    else
        sql_run <<EOS || die "Managed recovery of $SID failed: `printf '%s\n' "$OUT" | grep -E '^ORA-' | sed -n 1,2p`"
alter database recover managed standby database disconnect from session;
EOS
    fi
    if [ "$STANDALONE" = no ]; then
        srvctl_run start database -d "`q "$DBNAME"`" >/dev/null || die "srvctl start database -d $DBNAME failed"
    fi
    echo "$SID runs from the image copies in +$DG"
    exit 0
}
