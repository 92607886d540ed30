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

# An instance name (SID), as the agent takes it: a letter, then letters, digits or "_",
# at most 30 in all.
valid_sid() {
    case $1 in
        [A-Za-z]|[A-Za-z][A-Za-z0-9_]|[A-Za-z][A-Za-z0-9_][A-Za-z0-9_]) return 0 ;;
    esac
    expr "x$1" : 'x[A-Za-z][A-Za-z0-9_]\{0,29\}$' >/dev/null
}

# Whether the SID can name a clone's database as well: Oracle's DB_NAME holds 8 at most.
db_name_fits() {
    case $1 in
        ?|??|???) return 0 ;;
    esac
    expr "x$1" : 'x.\{1,8\}$' >/dev/null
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

# A folder of this run's own for its scratch files, in SCRATCH: made new under /tmp (a
# name taken by someone else is skipped, never reused), so that nobody else can plant a
# link where the run writes. It goes when the script exits.
make_scratch() {
    n=0
    while :; do
        SCRATCH=/tmp/.kdr_$1.$$.$n
        if (umask 077; mkdir "$SCRATCH") 2>/dev/null; then
            break
        fi
        n=`expr $n + 1`
        [ $n -lt 100 ] || { SCRATCH=; return 1; }
    done
    # The database owner reads the statement files made for it by their names.
    chmod 711 "$SCRATCH"
    trap 'rm -rf "$SCRATCH"' 0
    trap 'exit 1' 1 2 15
    return 0
}

# A file of the scratch folder for the owner: created new, the owner's, mode 600.
owner_file() {
    (umask 077; : > "$1") || return 1
    if [ "`my_uid`" = 0 ] && [ -n "$OWNER" ] && [ "$OWNER" != root ]; then
        chown "$OWNER" "$1" || return 1
    fi
    return 0
}

# Runs the command text $1 (its words quoted with q) as the database owner with the
# standard input given here. Through su the input is a file of the scratch folder and
# the login's own input is /dev/null: a profile that reads (oraenv asking for the SID)
# takes nothing from the statements.
owner_input() {
    if [ "`my_uid`" = 0 ] && [ -n "$OWNER" ] && [ "$OWNER" != root ]; then
        [ -n "$SCRATCH" ] || make_scratch run || { echo "Cannot create a scratch folder in /tmp"; return 1; }
        # A name of its own, also for runs side by side.
        k_in=0
        while :; do
            k_in=`expr $k_in + 1`
            f=$SCRATCH/in.$k_in
            (set -C; umask 077; : > "$f") 2>/dev/null && break
            [ $k_in -lt 10000 ] || { echo "Cannot write in $SCRATCH"; return 1; }
        done
        chown "$OWNER" "$f" && cat > "$f" || { echo "Cannot write $f"; return 1; }
        su - "$OWNER" -c "$1 < `q "$f"`" < /dev/null
        rc=$?
        rm -f "$f"
        return $rc
    else
        sh -c "$1"
    fi
}

# The Oracle environment of the instance: SID, home, PATH, and fixed date and message
# forms whatever the owner's profile sets.
ora_env() {
    echo "env ORACLE_SID=`q "$SID"` ORACLE_HOME=`q "$OHOME"` PATH=`q "$OHOME/bin:$PATH"` NLS_LANG=AMERICAN_AMERICA.AL32UTF8 NLS_DATE_FORMAT=YYYY-MM-DD:HH24:MI:SS"
}

# Runs the standard input through "sqlplus / as sysdba" of the instance, as the
# database owner; the tool's output on standard output.
sysdba() {
    owner_input "`ora_env` `q "$OHOME/bin/sqlplus"` -s / as sysdba"
}

# The same for "rman target /".
rman_target() {
    owner_input "`ora_env` `q "$OHOME/bin/rman"` target /"
}

# The same for nid, its answer "Y" on standard input.
run_nid() {
    echo Y | owner_input "`ora_env` `q "$OHOME/bin/nid"` target=/ logfile=`q "$1"`"
}

# Whether a user of this name exists, from any name service (files, NIS, LDAP).
user_exists() {
    case $1 in
        ''|-*|*[!A-Za-z0-9_.-]*) return 1 ;;
    esac
    id "$1" >/dev/null 2>&1
}

# A command run as the database owner (the files of a clone are the owner's: a
# removal as the owner can reach nothing else).
as_owner() {
    if [ "`my_uid`" = 0 ] && [ -n "$OWNER" ] && [ "$OWNER" != root ]; then
        su - "$OWNER" -c "$1" < /dev/null
    else
        sh -c "$1" < /dev/null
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

# Whether the clone record $1 is one that a clone of SID $2 for the account $3 wrote: a
# plain file (no link), of root or of that account, that no one else may write, naming
# that SID and that account. The folder is open to every database owner: a record that
# another account left must not make root act on someone's database.
own_record() {
    [ -f "$1" ] && [ ! -L "$1" ] || return 1
    set -- "$1" "$2" "$3" `ls -ln "$1" 2>/dev/null`
    [ $# -ge 6 ] || return 1
    rmode=$4 ruid=$6
    ouid=`id "$3" 2>/dev/null | sed -n 's/^uid=\([0-9]*\).*/\1/p'`
    [ "$ruid" = 0 ] || [ -n "$ouid" -a "$ruid" = "$ouid" ] || return 1
    case `perm_octal "$rmode"` in
        *[2367]?|*[2367]) return 1 ;;
    esac
    [ "`record_value "$1" sid`" = "$2" ] && [ "`record_value "$1" owner`" = "$3" ]
}

# The TNS folder of a clone: tnsadmindir, else the home's network/admin.
tns_dir() {
    if [ -n "$tnsadmindir" ]; then
        echo "$tnsadmindir"
    else
        echo "$1/network/admin"
    fi
}

# The account other than root that may change the folder of the file $1, when root runs
# this; empty when root alone may. Every folder from / down to it is
# judged: a folder of root's that no one else may write (or where the sticky bit keeps
# root's names root's) leaves the way root's; a link in such folders is root's own and
# is followed. Else the way is the last account's that owns a folder (or link) on it:
# root then reads and writes that file only as that account, which could swap what
# stands at a name on the way between any two of root's steps. False when others may
# change the way and no account owns it (nobody to act as).
folder_owner() {
    [ "`my_uid`" = 0 ] || return 0
    fw_rest=`dirname "$1"`
    case $fw_rest in
        /*) ;;
        *) fw_rest=`pwd`/$fw_rest ;;
    esac
    fw_done= fw_owner= fw_open= fw_sticky= fw_turns=0
    while :; do
        fw_rest=`echo "$fw_rest" | sed 's|^//*||'`
        [ -n "$fw_rest" ] || break
        fw_c=`echo "$fw_rest" | sed 's|/.*||'`
        fw_rest=`echo "$fw_rest" | sed -n 's|^[^/]*||p'`
        [ "$fw_c" = . ] && continue
        fw_e=$fw_done/$fw_c
        set -- `ls -ldn "$fw_e" 2>/dev/null`
        if [ $# -lt 3 ]; then
            # Missing: in a folder where anyone may add a name, someone may add it next.
            [ -z "$fw_sticky" ] || [ -n "$fw_owner" ] || return 1
            break
        fi
        fw_mode=$1 fw_uid=$3
        if [ "$fw_uid" != 0 ]; then
            fw_owner=`ls -ld "$fw_e" 2>/dev/null | awk '{ print $3 }'`
            [ -n "$fw_owner" ] || fw_owner=$fw_uid
        fi
        case $fw_mode in
            l*)
                # Only a link that root alone could have put there is followed.
                [ -z "$fw_owner" ] && [ -z "$fw_open" ] || break
                fw_turns=`expr $fw_turns + 1`
                [ $fw_turns -le 20 ] || return 1
                # The old Bourne shell knows no "cd -P"; /bin/pwd names the physical folder.
                fw_to=`cd "$fw_e" 2>/dev/null && /bin/pwd` || break
                fw_rest=$fw_to$fw_rest
                fw_done=
                continue
                ;;
            d????[w]*|d???????[w]*)
                fw_sticky=
                case $fw_mode in d????????[tT]*) fw_sticky=1 ;; *) fw_open=1 ;; esac
                ;;
            d*) fw_sticky= ;;
            *) break ;;
        esac
        fw_done=$fw_e
    done
    if [ -n "$fw_owner" ]; then
        echo "$fw_owner"
    elif [ -n "$fw_open" ]; then
        return 1
    fi
    return 0
}

# The command $2 run by sh as the account $1, without its login profile (which may
# print), whatever its login shell.
as_account() {
    acmd=`q "$2"`
    su "$1" -c "/bin/sh -c $acmd" < /dev/null
}

# The file $1 on standard output, read as the account its folder belongs to.
read_owned() {
    fo=`folder_owner "$1"` || return 1
    if [ -n "$fo" ]; then
        as_account "$fo" "cat `q "$1"`" 2>/dev/null
    else
        cat "$1"
    fi
}

# The text of the TNS file without the block of SID that updateTNSNames.sh wrote
# ("# BEGIN/END clone SID"), on standard output.
without_tns_block() {
    [ -f "$1" ] || return 0
    read_owned "$1" | awk -v b="# BEGIN clone $2" -v e="# END clone $2" \
        '$0 == b { skip = 1; next } skip && $0 == e { skip = 0; next } !skip { print }'
}

# Drops the block of SID from the TNS file.
drop_tns_block() {
    file=$1
    [ -f "$file" ] || return 0
    read_owned "$file" | grep "^# BEGIN clone $2\$" >/dev/null || return 0
    [ -n "$SCRATCH" ] || make_scratch tns || return 1
    without_tns_block "$file" "$2" > "$SCRATCH/tns" && replace_file "$file" < "$SCRATCH/tns"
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

# The running ASM instance's monitor, as "PID UID": the first asm_pmon_+ASMn process whose
# real and effective users are one (the oracle binary is setuid: anyone who runs it under
# that name gets its owner's effective user only). By number: ps cuts long names.
asm_monitor() {
    ps -e -o pid= -o ruid= -o uid= -o args= 2>/dev/null |
        awk 'NF == 4 && $4 ~ /^asm_pmon_\+ASM[0-9]*$/ && $2 == $3 { print $1, $3; exit }'
}

# The owner of the running ASM instance (its monitor), by name.
asm_owner() {
    set -- `asm_monitor`
    [ $# -eq 2 ] || return 0
    getent passwd "$2" 2>/dev/null | awk -F: 'NR == 1 { print $1 }'
}

# asmcmd with the given arguments, as the owner of the ASM instance (GRIDUSER, else the
# owner of its asm_pmon process): the grid home is root's once the clusterware is set
# up, and asmcmd connects as SYSASM only as the instance's owner. ASM_HOME, else the
# home oratab names for the ASM instance.
asm_cmd() {
    # Flex ASM runs ASM on some nodes of the cluster only: without an instance here the
    # cluster's ASM is reached through a database instance of this node, its client.
    if [ -z "`asm_monitor`" ]; then
        asm_client_cmd "$@"
        return
    fi
    grid=${ASM_HOME:-`asm_home`}
    [ -n "$grid" ] && [ -x "$grid/bin/asmcmd" ] || { echo "No ASM home with bin/asmcmd"; return 1; }
    gowner=${GRIDUSER:-`asm_owner`}
    [ -n "$gowner" ] || { echo "No ASM instance runs on this host"; return 1; }
    user_exists "$gowner" && [ "$gowner" != root ] || { echo "Invalid owner of the ASM instance: $gowner"; return 1; }
    inst=`ps -e -o args 2>/dev/null | sed -n 's/^asm_pmon_\(+ASM[0-9]*\)$/\1/p' | sed -n 1p`
    [ -n "$inst" ] || inst=+ASM
    cmd="env ORACLE_SID=`q "$inst"` ORACLE_HOME=`q "$grid"` `q "$grid/bin/asmcmd"`"
    for a in "$@"; do
        cmd="$cmd `q "$a"`"
    done
    su - "$gowner" -c "$cmd" < /dev/null
}

# asmcmd with the given arguments through a database instance of this node, as ASM's
# documentation has it for a node without an ASM instance: the asmcmd of the database's
# home, ORACLE_SID the instance, "--privilege sysdba", as the owner of the home's
# software. The instance is one of the database owner OWNER (its monitor's real and
# effective user), of the home OHOME when one is set: SID first, then the others, each
# home from its oratab line (the SID, else the SID without its instance number).
asm_client_cmd() {
    ac_uid=`id -u "$OWNER" 2>/dev/null`
    # Its own errors on stderr, as asmcmd's: callers take standard output for a listing.
    [ -n "$OWNER" ] && [ "$OWNER" != root ] && [ -n "$ac_uid" ] || { echo "No ASM instance runs on this node" >&2; return 1; }
    ac_sids=`ps -e -o ruid= -o uid= -o args= 2>/dev/null |
        awk -v u="$ac_uid" 'NF == 3 && $1 == u && $2 == u && $3 ~ /^ora_pmon_[A-Za-z][A-Za-z0-9_]*$/ { print substr($3, 10) }'`
    ac_tab=`oratab_file`
    for ac_sid in $SID $ac_sids; do
        case " $ac_sids " in
            *" $ac_sid "*) ;;
            *) continue ;;
        esac
        for ac_n in "$ac_sid" `echo "$ac_sid" | sed 's/[0-9]*$//'`; do
            ac_home=`awk -F: -v s="$ac_n" '$1 == s { print $2; exit }' "$ac_tab" 2>/dev/null`
            [ -n "$ac_home" ] && break
        done
        [ -n "$ac_home" ] && plain_path "$ac_home" && [ -x "$ac_home/bin/asmcmd" ] || continue
        [ -z "$OHOME" ] || [ "$ac_home" = "$OHOME" ] || continue
        [ "`ls -lnd "$ac_home/bin/oracle" 2>/dev/null | awk '{ print $3 }'`" = "$ac_uid" ] || continue
        cmd="env ORACLE_SID=`q "$ac_sid"` ORACLE_HOME=`q "$ac_home"` `q "$ac_home/bin/asmcmd"` --privilege sysdba"
        for a in "$@"; do
            cmd="$cmd `q "$a"`"
        done
        if [ "`my_uid`" = 0 ]; then
            su - "$OWNER" -c "$cmd" < /dev/null
        else
            sh -c "$cmd" < /dev/null
        fi
        return
    done
    echo "No ASM instance runs on this node, and no instance of $OWNER here reaches the cluster's ASM" >&2
    return 1
}

# Removes a folder of a disk group (+DG/SID).
asm_remove() {
    asm_cmd rm -rf "$1"
}

# The ASM home: the oratab entry of the ASM instance, else the home the running ASM
# monitor was started from (ORACLE_HOME of its environment): the clusterware's agent adds
# "+ASMn" lines to oratab and on many hosts takes them out again. A local user can start
# a process of that name with any environment, so that home counts only as the
# clusterware's root script leaves a grid home: root's, written by no one else, its bin
# folder root's or the monitor's user's and its bin/oracle that user's.
asm_home() {
    for f in /var/opt/oracle/oratab /etc/oratab; do
        [ -f "$f" ] || continue
        h=`sed -n 's/^+ASM[0-9]*:\([^:]*\):.*/\1/p' "$f" | sed -n 1p`
        if [ -n "$h" ]; then
            echo "$h"
            return 0
        fi
        break
    done
    set -- `asm_monitor`
    [ $# -eq 2 ] || return 0
    h=`pargs -e "$1" 2>/dev/null | sed -n 's/^envp.[0-9]*.: ORACLE_HOME=//p' | sed -n 1p`
    grid_home_of "$h" "$2" && echo "$h"
    return 0
}

# Whether $1 is a grid home whose software the uid $2 owns, as asm_home says.
grid_home_of() {
    plain_path "$1" && [ -d "$1" ] && [ "`cd "$1" && pwd -P`" = "$1" ] || return 1
    # Mode and uid of an "ls -lnd" line; no link, no write for group or others.
    set -- "$1" "$2" `ls -lnd "$1" 2>/dev/null | awk '{ print $1, $3 }'` \
        `ls -lnd "$1/bin" 2>/dev/null | awk '{ print $1, $3 }'` \
        `ls -lnd "$1/bin/oracle" 2>/dev/null | awk '{ print $1, $3 }'`
    [ $# -eq 8 ] || return 1
    case $3 in d????[!w]??[!w]*) ;; *) return 1 ;; esac
    case $5 in d????[!w]??[!w]*) ;; *) return 1 ;; esac
    case $7 in d*) return 1 ;; esac
    [ "$4" = 0 ] && { [ "$6" = 0 ] || [ "$6" = "$2" ]; } && [ "$8" = "$2" ]
}

# The octal mode of an "ls -l" permission text such as -rw-r--r--.
perm_octal() {
    echo "$1" | awk '{
        m = 0
        for (i = 2; i <= 10; i++) { c = substr($0, i, 1); m = m * 2 + (c != "-" && c != "S" && c != "T") }
        printf "%o\n", m
    }'
}

# Standard input as the new content of the file $1, put in place by renaming a file
# made new beside it: a link planted at the name is replaced, never followed. The file
# keeps its owner and mode; a new one is root's (or the caller's), mode 644. In a folder
# of another account the whole replacement is that account's (mode 644).
replace_file() {
    fo=`folder_owner "$1"` || return 1
    if [ -n "$fo" ]; then
        [ -n "$SCRATCH" ] || make_scratch replace || return 1
        src=$SCRATCH/replace.$$
        rm -f "$src"
        (umask 077; cat > "$src") && chown "$fo" "$src" || { rm -f "$src"; return 1; }
        t=`dirname "$1"`/.`basename "$1"`.kdr$$
        as_account "$fo" "umask 022; rm -f `q "$t"`; (set -C; cat `q "$src"` > `q "$t"`) && mv -f `q "$t"` `q "$1"`" \
            > /dev/null 2>&1
        frc=$?
        rm -f "$src"
        return $frc
    fi
    dir=`dirname "$1"`
    n=0
    while :; do
        tmp=$dir/.`basename "$1"`.kdr$$.$n
        if (set -C; umask 077; : > "$tmp") 2>/dev/null && [ -f "$tmp" ] && [ ! -L "$tmp" ]; then
            break
        fi
        n=`expr $n + 1`
        [ $n -lt 100 ] || return 1
    done
    cat > "$tmp" || { rm -f "$tmp"; return 1; }
    if [ -f "$1" ] && [ ! -L "$1" ]; then
        set -- "$1" `ls -ln "$1" | awk '{ print $3, $4, $1 }'`
        chown "$2:$3" "$tmp" 2>/dev/null
        chmod "`perm_octal "$4"`" "$tmp"
    else
        chmod 644 "$tmp"
    fi
    mv -f "$tmp" "$1" || { rm -f "$tmp"; return 1; }
}
