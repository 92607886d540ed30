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
if [ "$auth" = os ]; then
    login="connect target /"
else
    login="connect target $(with_secret "$target" xxx dp)"
fi
if [ -n "$catalog" ]; then
    login="$login
connect catalog $(with_secret "$catalog" zzz cp)"
fi

output=$(printf '%s\n%s\nexit\n' "$login" "$command" | run_as_owner rman)
status=$?
printf '%s\n' "$output" >> "$rlog"
printf '%s\n' "$output"
exit "$status"
