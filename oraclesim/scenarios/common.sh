# Pieces the scenarios share; sourced, never run. Inside scripts/in-simhost.sh --oracle.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/cli.sh"
scenario_usage="usage: oraclesim/scenarios/${0##*/}   (no arguments; inside scripts/in-simhost.sh --oracle)"
cli_help "$scenario_usage" 2,4 "$@"
[ $# -eq 0 ] || cli_fail "${0##*/}" "takes no arguments" "$scenario_usage"
command -v oraclesim > /dev/null ||
  { echo "${0##*/}: needs the stand-in Oracle: run it inside scripts/in-simhost.sh --oracle" >&2; exit 1; }

HOME19=/u01/app/oracle/product/19c/dbhome_1
DBROW="select NAME,',',DB_UNIQUE_NAME,',',log_mode,',',dbid,',',database_role,',',open_mode from v\$database"
CLUSTER="select value from v\$parameter where name='cluster_database'"

home19() { oraclesim ctl home add "$HOME19" --owner oracle --version 19.3.0.0.0 --base /u01/app/oracle; mkdir -p /u01/app/oracle; }

# A UFS on an appliance LUN, mounted at $1; $2 is the LUN's id (32 hex digits), $3 its target.
ufs_lun() {
  hostsim ctl hba add c1 --port-wwn 210000e08b000001 --node-wwn 200000e08b000001 2>/dev/null || true
  hostsim ctl lun add "$2" --size 64M --via fc:c1 --paths "$3" --label vtoc
  devfsadm
  newfs "/dev/rdsk/${3}s0" > /dev/null
  mkdir -p "$1"
  mount -F ufs "/dev/dsk/${3}s0" "$1"
}

# The answers every database of the scenarios gives: name row, log mode, release and sizes.
# db_answers NAME UNIQUE LOGMODE ROLE OPENMODE
db_answers() {
  printf '%s\n' \
    --set "$DBROW=$1,$2,$3,1234567890,$4,$5" \
    --set "checkLogMode.sql=$3" \
    --set "checkDataguard.sql=$4" \
    --set "checkOpenMode.sql=$5" \
    --set "checkBCTStatus.sql=DISABLED" \
    --set "productVersion.sql=Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production" \
    --set "databaseCompatibility.sql=19" \
    --set "incarnation.sql=2" \
    --set "select DBID from v\$database=1234567890" \
    --set "select trim(count(ts#)) from v\$tablespace=6" \
    --set "select trim(count(file#)) from v\$datafile where status != 'OFFLINE'=5" \
    --set "tempTbsSize.sql=33554432" \
    --set "cellCount.sql=0" \
    --set "redoInfo.sql=3 52428800" \
    --set "dbsize.sql=2147483648" \
    --set "dbFreeSize.sql=536870912" \
    --set "maxDbSize.sql=3221225472" \
    --set "spFileDetail.sql=$HOME19/dbs/spfile$1.ora" \
    --set "diskgroupNames.sql=no output" \
    --set "select value from v\$parameter where upper(name)='DB_NAME'=$1" \
    --set "select value from v\$parameter where upper(name)='DB_RECOVERY_FILE_DEST'=no output" \
    --set "select count(value) from v\$parameter where upper(name)='DB_CREATE_FILE_DEST'=0" \
    --set "$CLUSTER=FALSE"
}

# A listener of the home, for the database-user checks.
listener() { oraclesim ctl proc start --user oracle --cwd "$HOME19" tnslsnr LISTENER -inherit > /dev/null; }
