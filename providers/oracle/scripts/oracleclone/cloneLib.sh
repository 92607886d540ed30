# Shared part of the clone, rewind, TNS and oratab scripts, for the old Bourne shell as
# well (backquotes, no pattern removal in expansions, no function-local variables).
# Values from the arguments and the environment are quoted with q before they enter
# any command text, and never evaluated.

PATH=/usr/xpg4/bin:/usr/bin:/bin:/usr/sbin:/sbin
export PATH
RECORDS=/kdr/kdr_scripts/oracleclone

# One value as one single-quoted shell word (also for a csh login shell).
q() {
    printf "'"
    printf '%s' "$1" | sed "s/'/'\\\\''/g"
    printf "'"
}

my_uid() {
    id | sed 's/^uid=\([0-9]*\).*/\1/'
}

# A database name: a letter, then letters, digits or "_", at most 8 in all.
valid_sid() {
    case $1 in
        [A-Za-z]|[A-Za-z][A-Za-z0-9_]|[A-Za-z][A-Za-z0-9_][A-Za-z0-9_]) return 0 ;;
    esac
    expr "x$1" : 'x[A-Za-z][A-Za-z0-9_]\{0,7\}$' >/dev/null
}

# An absolute path without "." or ".." parts.
plain_path() {
    case $1 in
        /*) ;;
        *) return 1 ;;
    esac
    case /$1/ in
        */./*|*/../*) return 1 ;;
    esac
    return 0
}

# Runs the standard input through "sqlplus / as sysdba" of the instance, as the
# database owner; the tool's output on standard output.
sysdba() {
    if [ "`my_uid`" = 0 ] && [ -n "$OWNER" ] && [ "$OWNER" != root ]; then
        su - "$OWNER" -c "env ORACLE_SID=`q "$SID"` ORACLE_HOME=`q "$OHOME"` PATH=`q "$OHOME/bin:$PATH"` `q "$OHOME/bin/sqlplus"` -s / as sysdba"
    else
        env ORACLE_SID="$SID" ORACLE_HOME="$OHOME" PATH="$OHOME/bin:$PATH" "$OHOME/bin/sqlplus" -s / as sysdba
    fi
}

# The same for nid, its answer "Y" on standard input.
run_nid() {
    if [ "`my_uid`" = 0 ] && [ -n "$OWNER" ] && [ "$OWNER" != root ]; then
        echo Y | su - "$OWNER" -c "env ORACLE_SID=`q "$SID"` ORACLE_HOME=`q "$OHOME"` `q "$OHOME/bin/nid"` target=/ logfile=`q "$1"`"
    else
        echo Y | env ORACLE_SID="$SID" ORACLE_HOME="$OHOME" "$OHOME/bin/nid" target=/ logfile="$1"
    fi
}

# A command run as the database owner (the files of a clone are the owner's: a
# removal as the owner can reach nothing else).
as_owner() {
    if [ "`my_uid`" = 0 ] && [ -n "$OWNER" ] && [ "$OWNER" != root ]; then
        su - "$OWNER" -c "$1"
    else
        sh -c "$1"
    fi
}

# Whether an instance of SID runs on this host.
instance_runs() {
    ps -e -o args 2>/dev/null | grep "^ora_pmon_$1\$" >/dev/null
}

# The value of KEY in a clone record (lines KEY=VALUE), read as text only.
record_value() {
    sed -n "s/^$2=//p" "$1" | sed -n 1p
}

# The TNS folder of a clone: tnsadmindir, else the home's network/admin.
tns_dir() {
    if [ -n "$tnsadmindir" ]; then
        echo "$tnsadmindir"
    else
        echo "$1/network/admin"
    fi
}

# Drops the block of SID that updateTNSNames.sh wrote ("# BEGIN/END clone SID").
drop_tns_block() {
    file=$1
    [ -f "$file" ] || return 0
    grep "^# BEGIN clone $2\$" "$file" >/dev/null || return 0
    tmp=$file.kdr$$
    awk -v b="# BEGIN clone $2" -v e="# END clone $2" \
        '$0 == b { skip = 1; next } skip && $0 == e { skip = 0; next } !skip { print }' "$file" > "$tmp" &&
        cat "$tmp" > "$file"
    rc=$?
    rm -f "$tmp"
    return $rc
}

# The oratab of the host: the platform's, else /etc/oratab.
oratab_file() {
    for f in /var/opt/oracle/oratab /etc/oratab; do
        if [ -f "$f" ]; then
            echo "$f"
            return 0
        fi
    done
    if [ -d /var/opt/oracle ]; then
        echo /var/opt/oracle/oratab
    else
        echo /etc/oratab
    fi
}

# asmcmd with the given arguments, as the owner of the ASM home (ASM_HOME, else the one
# oratab names for the ASM instance).
asm_cmd() {
    grid=${ASM_HOME:-`asm_home`}
    [ -n "$grid" ] && [ -x "$grid/bin/asmcmd" ] || { echo "No ASM home with bin/asmcmd"; return 1; }
    gowner=`ls -ld "$grid" | awk '{ print $3 }'`
    inst=`ps -e -o args 2>/dev/null | sed -n 's/^asm_pmon_\(+ASM[0-9]*\)$/\1/p' | sed -n 1p`
    [ -n "$inst" ] || inst=+ASM
    cmd="env ORACLE_SID=`q "$inst"` ORACLE_HOME=`q "$grid"` `q "$grid/bin/asmcmd"`"
    for a in "$@"; do
        cmd="$cmd `q "$a"`"
    done
    su - "$gowner" -c "$cmd"
}

# Removes a folder of a disk group (+DG/SID).
asm_remove() {
    asm_cmd rm -rf "$1"
}

# The ASM home: the oratab entry of the ASM instance.
asm_home() {
    for f in /var/opt/oracle/oratab /etc/oratab; do
        [ -f "$f" ] || continue
        sed -n 's/^+ASM[0-9]*:\([^:]*\):.*/\1/p' "$f" | sed -n 1p
        return 0
    done
}
