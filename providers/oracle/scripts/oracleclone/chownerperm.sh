#!/bin/sh
# Hands mount points of an image to the database owner, as root.
#   chownerperm.sh USER PATH...
# Each PATH (a mount point, or what a pattern of one expanded to) with everything below
# it gets USER and USER's primary group; symbolic links are changed, never followed.
. /kdr/kdr_scripts/oracleclone/cloneLib.sh

[ $# -ge 2 ] || { echo "usage: chownerperm.sh USER PATH..."; exit 2; }
user=$1
shift
user_exists "$user" || { echo "No such user: $user"; exit 1; }
group=`id -gn "$user" 2>/dev/null`
[ -n "$group" ] || { echo "No primary group of user $user"; exit 1; }
rc=0
for path in "$@"; do
    if plain_path "$path" && [ "$path" != / ] && [ -d "$path" ]; then
        chown -R -h "$user:$group" "$path" || rc=1
    else
        echo "Not a folder to hand over: $path"
        rc=1
    fi
done
exit $rc
