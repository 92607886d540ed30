#!/bin/sh
# Runs one RMAN command text or saved .rcv file for the agent. Standard input holds one
# record: connect,command,log,database,instance,auth,listener,home
# The command may itself hold ",": the six fields after it are taken from the right.
set -f
. /kdr/kdr_scripts/oraHelperLib.sh

read_fields ','
take_last; rlog=$value
command=$(unescape "$rest")

check_names
check_home "$home"
case $rlog in
    /var/kdr/log/*/* | */../* | */.. ) refuse "RMAN log '$rlog' is not in /var/kdr/log" ;;
    # The agent's own records there: the stored passwords and the ASM home.
    /var/kdr/log/.* | /var/kdr/log/kdr_asmhome) refuse "RMAN log '$rlog' is a record of the agent" ;;
    /var/kdr/log/?*) ;;
    *) refuse "RMAN log '$rlog' is not in /var/kdr/log" ;;
esac
case $command in
    /*.rcv)
        check_script_file "$command"
        command="@$command"
        ;;
esac
tns_admin

# The log belongs to the owner, who appends to it from inside RMAN.
[ -L "$rlog" ] && refuse "RMAN log '$rlog' is a link"
if [ ! -e "$rlog" ]; then
    (set -C; umask 027; : > "$rlog") || refuse "cannot create RMAN log '$rlog'"
    chown "$owner:$group" "$rlog" && chmod 0640 "$rlog"
fi

target=$connect
catalog=
case $connect in
    *" CATALOG "*)
        target=${connect%%" CATALOG "*}
        catalog=${connect#*" CATALOG "}
        ;;
    *" NOCATALOG"*)
        target=${connect%%" NOCATALOG"*}
        ;;
esac
# A connect string holding a blank ("... as sysbackup") is one quoted word to RMAN. A
# blank in the password is already inside its double quotes and needs no more.
rman_connect() {
    text=$(with_secret "$1" "$2" "$3") || { printf '%s\n' "$text"; return 2; }
    case $1 in
        *[[:space:]]*) ;;
        *) printf '%s\n' "$text"; return 0 ;;
    esac
    case $text in
        *"'"*) refuse "the connect string cannot be quoted for RMAN" ;;
    esac
    printf "'%s'\n" "$text"
}

if [ "$auth" = os ]; then
    login="connect target /"
else
    word=$(rman_connect "$target" xxx dp) || { printf '%s\n' "$word"; exit 2; }
    login="connect target $word"
fi
if [ -n "$catalog" ]; then
    word=$(rman_connect "$catalog" zzz cp) || { printf '%s\n' "$word"; exit 2; }
    login="$login
connect catalog $word"
fi

output=$(printf '%s\n%s\nexit\n' "$login" "$command" | run_as_owner rman)
status=$?
printf '%s\n' "$output" >> "$rlog"
printf '%s\n' "$output"
exit "$status"
