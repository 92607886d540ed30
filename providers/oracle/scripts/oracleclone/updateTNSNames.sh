#!/bin/sh
# Names a cloned database in the TNS file and in oratab, as root.
#   updateTNSNames.sh SID ORACLE_HOME [HOST_ADDRESS]
# Environment: tnsadmindir (default ORACLE_HOME/network/admin), notnsupdate=true (no TNS
# entry), nooratabupdate=true (no oratab entry), port (default 1521). The entries are
# marked so that the rewind and cleanupOratab.sh remove exactly them.
. /kdr/kdr_scripts/oracleclone/cloneLib.sh

[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: updateTNSNames.sh SID ORACLE_HOME [HOST_ADDRESS]"; exit 2; }
sid=$1 home=$2 host=$3
valid_sid "$sid" || { echo "Invalid database name: $sid"; exit 1; }
plain_path "$home" && [ -d "$home" ] || { echo "ORACLE_HOME $home is not a folder"; exit 1; }
[ -n "$host" ] || host=`hostname`
case $host in
    *[!A-Za-z0-9.:_-]*|-*) echo "Invalid host address: $host"; exit 1 ;;
esac
port=${port:-1521}
case $port in
    ''|*[!0-9]*) echo "Invalid port: $port"; exit 1 ;;
esac
# The service of the clone: its name, with the domain its parameter file gives.
service=$sid
domain=`sed -n "s/^[*]*[.]*db_domain[ 	]*=[ 	]*'*\([A-Za-z0-9.-]*\)'*[ 	]*$/\1/p" "$home/dbs/init$sid.ora" 2>/dev/null | sed -n 1p`
[ -n "$domain" ] && service=$sid.$domain
rc=0
if [ "$notnsupdate" != true ]; then
    dir=`tns_dir "$home"`
    file=$dir/tnsnames.ora
    if [ -d "$dir" ] && make_scratch tns; then
        {
            without_tns_block "$file" "$sid"
            echo "# BEGIN clone $sid"
            echo "$sid ="
            echo "  (DESCRIPTION ="
            echo "    (ADDRESS = (PROTOCOL = TCP)(HOST = $host)(PORT = $port))"
            echo "    (CONNECT_DATA = (SERVER = DEDICATED)(SERVICE_NAME = $service))"
            echo "  )"
            echo "# END clone $sid"
        } > "$SCRATCH/tns" && replace_file "$file" < "$SCRATCH/tns"
        if [ $? -eq 0 ]; then
            echo "TNS entry $sid added to $file"
        else
            echo "Cannot write the TNS entry $sid to $file"
            rc=1
        fi
    else
        echo "No TNS folder $dir"
        rc=1
    fi
fi
if [ "$nooratabupdate" != true ]; then
    [ -n "$SCRATCH" ] || make_scratch tns || { echo "Cannot create a scratch folder in /tmp"; exit 1; }
    tab=`oratab_file`
    if read_owned "$tab" 2>/dev/null | grep "^$sid:" >/dev/null 2>&1; then
        echo "oratab $tab already names $sid"
    else
        # Read as the account that may change its folder; unread, it is not rewritten.
        ( if [ -f "$tab" ]; then read_owned "$tab" || exit 1; fi
          printf '# clone %s\n%s:%s:N\n' "$sid" "$sid" "$home" ) > "$SCRATCH/oratab" &&
            replace_file "$tab" < "$SCRATCH/oratab"
        if [ $? -eq 0 ]; then
            echo "oratab entry $sid added to $tab"
        else
            echo "Cannot write the oratab entry $sid to $tab"
            rc=1
        fi
    fi
fi
exit $rc
