# Sourced by the scripts for their command lines: --help, and a wrong argument refused in
# one line on stderr with status 2.
#   cli_help USAGE LINES "$@"    with --help alone: USAGE and the script's header lines
#                                LINES (sed range, e.g. 2,5) on stdout, then exit 0
#   cli_fail NAME TEXT USAGE     "NAME: TEXT (USAGE)" on stderr, exit 2
#   cli_port NAME USAGE VALUE    refuses VALUE unless it is a port, 1 to 65535
#   cli_as_root CMD...           CMD as this user runs it as root: "sudo CMD" for a member of
#                                sudo's groups (sudo, wheel, admin), else "su -c 'CMD'"
# and for the long runs (test.sh, CI), a line per step with the time since the start:
#   cli_step TEXT                "NAME: [4m05s] TEXT" on stdout (NAME: $cli_name, or the script's)
#   cli_phase LABEL              ends the phase before (a line with its time) and starts LABEL
#   cli_phases                   ends the last phase; one line with every phase's time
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
cli_as_root() {
  local line
  line=$(printf '%q ' "$@")
  line=${line% }
  # sudo itself is not asked: a refused try is reported to the administrator.
  if command -v sudo >/dev/null 2>&1 && id -nG 2>/dev/null | tr ' ' '\n' | grep -qxE 'sudo|wheel|admin'; then
    echo "sudo $line"
  else
    echo "su -c '${line//\'/\'\\\'\'}'"
  fi
}
cli_started=$SECONDS cli_phase= cli_phase_at= cli_times=
cli_mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
cli_step() { echo "${cli_name:-${0##*/}}: [$(cli_mmss $((SECONDS - cli_started)))] $*"; }
cli_phase() {
  if [ -n "$cli_phase" ]; then
    local took
    took=$(cli_mmss $((SECONDS - cli_phase_at)))
    cli_step "$cli_phase: $took"
    cli_times="${cli_times:+$cli_times, }$cli_phase $took"
  fi
  cli_phase=$1 cli_phase_at=$SECONDS
}
cli_phases() {
  cli_phase ""
  cli_step "times: $cli_times; in all $(cli_mmss $((SECONDS - cli_started)))"
}
