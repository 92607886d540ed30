#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on a local demo
# set-up: the simulated host (scripts/in-simhost.sh) with the demo scenario
# (hostsim/scenarios/demo.sh), a generated key file and host certificate. Ctrl-C stops it
# cleanly.
#   scripts/run-demo.sh [port]        (default port 5106; needs root)
set -euo pipefail
usage="usage: scripts/run-demo.sh [PORT]   (as root; PORT 1-65535, default 5106)"
. "$(dirname "$0")/cli.sh"
cli_help "$usage" 2,5 "$@"
[ $# -le 1 ] || cli_fail run-demo.sh "too many arguments" "$usage"
[ $# -eq 0 ] || cli_port run-demo.sh "$usage" "$1"
cd "$(dirname "$0")/.."
repo=$(pwd)
port=${1:-5106}
[ "$(id -u)" -eq 0 ] ||
  { echo "run-demo.sh: needs root (mount namespace, root-only key file); run it as root ($(cli_as_root scripts/run-demo.sh "$@"))" >&2; exit 1; }

scripts/install-deps.sh
build=${KDR_BUILD_DIR:-build/demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_TESTS=OFF >/dev/null
cmake --build "$build" -j"${KDR_JOBS:-$(nproc)}" --target zerizoze hostsim
case "$build" in /*) built=$build ;; *) built=$repo/$build ;; esac
agent="$built/zerizoze/agent/src/zerizoze"

# Key file and certificate live outside the namespace so the client can use them too.
state="$built/demo-state"
python=${KDR_PYTHON:-/usr/bin/python3}
"$python" tools/agent_sandbox.py state "$state"

cat <<MSG

Agent: $agent
Listening on 127.0.0.1:$port once "open for business" shows below. In another terminal:

  python3 tools/appliance_client.py --port $port --keys $state/connector.keys '<hello-connector/>'
  python3 tools/appliance_client.py --port $port --keys $state/connector.keys \\
      '<connectorconfiguration opcode="get" parameter="HeartbeatInterval"/>'

The agent's log (/var/kdr/log/ZERIzoze.log inside the namespace) follows. Ctrl-C stops the agent.

MSG

export KDR_HOSTSIM_BIN="$built/hostsim/bin"
exec scripts/in-simhost.sh bash -c '
  set -e
  hostsim/scenarios/demo.sh
  "$4" tools/agent_sandbox.py install "$1" "$2"
  # Its own session: Ctrl-C reaches only this script, which asks the agent to stop. A
  # SIGTERM before the agent has its handler would end it without its shutdown, so it
  # starts with SIGTERM ignored and is asked again every second until it ends.
  stop=0
  trap "" INT TERM
  setsid "$3" -f &
  pid=$!
  # The log to its last line: the tail ends once the agent has.
  tail -n +1 -F --pid=$pid /var/kdr/log/ZERIzoze.log 2>/dev/null &
  tailer=$!
  trap "stop=1" INT TERM
  echo "agent started (pid $pid)"
  ticks=0
  while kill -0 $pid 2>/dev/null; do
    if [ $stop = 1 ] && [ $((ticks % 5)) = 0 ]; then kill -TERM $pid 2>/dev/null || true; fi
    [ $stop = 0 ] || ticks=$((ticks + 1))
    # (Its own SIGTERM of the group must not end the pause, nor this script under set -e.)
    (trap "" TERM; exec sleep 0.2) || true
  done
  if wait $pid; then rc=0; else rc=$?; fi
  wait $tailer 2>/dev/null || true
  echo "agent exited with status $rc"
  exit $rc' bash "$state" "$port" "$agent" "$python"
