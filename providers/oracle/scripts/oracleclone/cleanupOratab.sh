#!/bin/sh
# Removes the oratab entry of a cloned database that updateTNSNames.sh added, as root.
#   cleanupOratab.sh SID
# Only an entry under its "# clone SID" line goes: a database's own entry stays.
. /kdr/kdr_scripts/oracleclone/cloneLib.sh

[ $# -eq 1 ] || { echo "usage: cleanupOratab.sh SID"; exit 2; }
sid=$1
valid_sid "$sid" || { echo "Invalid database name: $sid"; exit 1; }
tab=`oratab_file`
[ -f "$tab" ] || exit 0
make_scratch oratab || { echo "Cannot create a scratch folder in /tmp"; exit 1; }
# Read as the account that may change its folder.
read_owned "$tab" > "$SCRATCH/old" || { echo "Cannot read oratab $tab"; exit 1; }
grep "^# clone $sid\$" "$SCRATCH/old" >/dev/null || { echo "oratab $tab holds no clone $sid"; exit 0; }
awk -v m="# clone $sid" -v p="$sid:" '
    $0 == m { drop = 1; next }
    drop && index($0, p) == 1 { drop = 0; next }
    { drop = 0; print }' "$SCRATCH/old" > "$SCRATCH/oratab" && replace_file "$tab" < "$SCRATCH/oratab"
rc=$?
[ $rc -eq 0 ] && echo "oratab entry $sid removed from $tab"
exit $rc
