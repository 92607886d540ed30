# Sourced by the scripts for their command lines: --help, and a wrong argument refused in
# one line on stderr with status 2.
#   cli_help USAGE LINES "$@"    with --help alone: USAGE and the script's header lines
#                                LINES (sed range, e.g. 2,5) on stdout, then exit 0
#   cli_fail NAME TEXT USAGE     "NAME: TEXT (USAGE)" on stderr, exit 2
#   cli_port NAME USAGE VALUE    refuses VALUE unless it is a port, 1 to 65535
cli_help() {
  local usage=$1 lines=$2
  shift 2
  if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
    echo "$usage"
    sed -n "${lines}s/^# \{0,1\}//p" "$0"
    exit 0
  fi
}
cli_fail() { echo "$1: $2 ($3)" >&2; exit 2; }
cli_port() {
  case "$3" in ""|*[!0-9]*|0*) cli_fail "$1" "'$3' is not a port" "$2" ;; esac
  [ "${#3}" -le 5 ] && [ "$3" -le 65535 ] || cli_fail "$1" "'$3' is not a port" "$2"
}
