# Shared part of sqlplusShell.sh and rmanShell.sh: reading the record line, the checks
# that guard every run, and running a tool as the owner of the Oracle home.
# Nothing here evaluates text of the record: fields are cut with parameter expansion
# and passed as single arguments or written to the tool's standard input.

KDR_SCRIPTS=/kdr/kdr_scripts

refuse() {
    printf '%s\n' "$*"
    exit 2
}

# One line of the record on standard input.
read_record() {
    IFS= read -r record || [ -n "$record" ] || refuse "no record on standard input"
}

# connect: the record up to the first separator; rest: what follows it.
split_connect() {
    sep=$1
    rest=$record
    case $rest in
        *"$sep"*) ;;
        *) refuse "malformed record" ;;
    esac
    connect=${rest%%"$sep"*}
    rest=${rest#*"$sep"}
}

# value: the last field of rest, "''" read as empty; rest keeps what stands before it.
take_last() {
    case $rest in
        *"$sep"*) ;;
        *) refuse "malformed record" ;;
    esac
    value=${rest##*"$sep"}
    rest=${rest%"$sep"*}
    [ "$value" = "''" ] && value=
    return 0
}

# The record on standard input taken apart: connect, then from the right home, listener,
# auth, inst and db; rest is what stands between (the command and, for RMAN, its log).
read_fields() {
    read_record
    split_connect "$1"
    take_last; home=$value
    take_last; listener=$value
    take_last; auth=$value
    take_last; inst=$value
    take_last; db=$value
}

# The escapes of the command resolved once more, as a shell would inside double quotes.
unescape() {
    printf '%s\n' "$1" | sed 's/\\\([\\$`"]\)/\1/g'
}

is_oracle_name() {
    case $1 in
        '' | *[!A-Za-z0-9_\$#+-]*) return 1 ;;
    esac
    [ "${#1}" -le 64 ]
}

# drwxr-xr-x: no write bit for group (6th character) or others (9th).
not_shared_writable() {
    case $1 in
        ?????w* | ????????w*) return 1 ;;
    esac
    return 0
}

# The home: absolute, canonical, owned by an account other than root, and neither it
# nor its bin/ writable by group or others. A grid home is root's once the clusterware's
# root script has run; its owner is then the owner of bin/oracle, who must own bin/ too
# unless root does. Sets owner and group.
check_home() {
    home=$1
    case $home in
        /*) ;;
        *) refuse "Oracle home '$home' is not an absolute path" ;;
    esac
    [ -d "$home" ] && [ ! -L "$home" ] || refuse "Oracle home '$home' is not a folder"
    canonical=$(cd -P -- "$home" 2>/dev/null && pwd -P) || refuse "Oracle home '$home' cannot be entered"
    [ "$canonical" = "$home" ] || refuse "Oracle home '$home' is not canonical"
    set -- $(ls -ldn -- "$home")
    perms=$1
    uid=$3
    not_shared_writable "$perms" || refuse "Oracle home '$home' is writable by others"
    set -- $(ls -ldn -- "$home/bin" 2>/dev/null)
    [ -n "${1:-}" ] || refuse "Oracle home '$home' has no bin folder"
    not_shared_writable "$1" || refuse "Oracle home '$home/bin' is writable by others"
    bin_uid=$3
    if [ "$uid" = 0 ]; then
        set -- $(ls -ldn -- "$home/bin/oracle" 2>/dev/null)
        [ -n "${3:-}" ] && [ "$3" != 0 ] || refuse "Oracle home '$home' belongs to root"
        [ "$bin_uid" = 0 ] || [ "$bin_uid" = "$3" ] || refuse "Oracle home '$home' belongs to root"
        owner=$(ls -ld -- "$home/bin/oracle" | awk '{print $3}')
    else
        owner=$(ls -ld -- "$home" | awk '{print $3}')
    fi
    group=$(id -gn "$owner" 2>/dev/null) || refuse "owner of Oracle home '$home' is not a user"
}

# A script file run by path: one of ours, below the scripts folder and root's.
check_script_file() {
    case $1 in
        "$KDR_SCRIPTS"/*) ;;
        *) refuse "script '$1' is not in $KDR_SCRIPTS" ;;
    esac
    case $1 in
        */../* | */./*) refuse "script '$1' is not in $KDR_SCRIPTS" ;;
    esac
    [ -f "$1" ] && [ ! -L "$1" ] || refuse "script '$1' does not exist"
    set -- $(ls -ldn -- "$1")
    [ "$3" = 0 ] || refuse "script is not root's"
}

check_names() {
    is_oracle_name "$db" || refuse "database name '$db' is not an Oracle name"
    is_oracle_name "$inst" || refuse "instance name '$inst' is not an Oracle name"
    case $auth in
        db | os) ;;
        *) refuse "unknown authentication '$auth'" ;;
    esac
}

# TNS_ADMIN chosen for the database, when its folder is one only root or the home's
# owner can change.
tns_admin() {
    tns_admin=
    file=$KDR_SCRIPTS/TNSADMIN_$db.tns
    [ -f "$file" ] || return 0
    dir=$(cat -- "$file")
    case $dir in
        /*) ;;
        *) return 0 ;;
    esac
    [ -d "$dir" ] || return 0
    set -- $(ls -ldn -- "$dir")
    case $3 in
        0 | "$(id -u "$owner")") ;;
        *) return 0 ;;
    esac
    case $1 in
        ????????w*) return 0 ;;
    esac
    tns_admin=$dir
}

# The password placeholder of the connect text replaced by the stored secret.
with_secret() {
    text=$1
    placeholder=$2
    type=$3
    case $text in
        *"/$placeholder@"*) ;;
        *) printf '%s\n' "$text"; return 0 ;;
    esac
    secret=$("$KDR_AGENT" decode -d "$db" "$type" 2>/dev/null) ||
        refuse "the stored password of $db cannot be read"
    # Between the double quotes of one CONNECT line: a quote would end the password there
    # and a line end would make the rest a command of its own. No Oracle password holds either.
    cr=$(printf '\r')
    case $secret in
        *'"'* | *"$cr"* | *'
'*) refuse "the stored password of $db holds a double quote or a line end" ;;
    esac
    printf '%s\n' "${text%%"/$placeholder@"*}/\"$secret\"@${text#*"/$placeholder@"}"
}

# Runs the tool of the home as its owner with only the Oracle environment; standard
# input comes from the caller.
run_as_owner() {
    tool=$1
    shift
    tz=
    case ${TZ:-} in
        '' | *[!A-Za-z0-9_+:/.,-]*) ;;
        *) tz=TZ=$TZ ;;
    esac
    tns=
    [ -n "$tns_admin" ] && tns=TNS_ADMIN=$tns_admin
    setpriv --reuid="$owner" --regid="$group" --init-groups --reset-env \
        env ORACLE_HOME="$home" ORACLE_SID="$inst" ${tz:+"$tz"} ${tns:+"$tns"} "$home/bin/$tool" "$@"
}
