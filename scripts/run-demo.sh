#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground on a local demo
# set-up: the simulated host (scripts/in-simhost.sh) with the demo scenario
# (hostsim/scenarios/demo.sh), a generated key file and host certificate. Ctrl-C stops it
# cleanly.
#   scripts/run-demo.sh [port]        (default port 5106; needs root)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
port=${1:-5106}
[ "$(id -u)" -eq 0 ] || { echo "run-demo.sh needs root (mount namespace, root-only key file)" >&2; exit 1; }

scripts/install-deps.sh
build=${KDR_BUILD_DIR:-build/demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_TESTS=OFF >/dev/null
cmake --build "$build" -j"${KDR_JOBS:-$(nproc)}" --target zerizoze hostsim
agent="$repo/$build/zerizoze/agent/src/zerizoze"

# Key file and certificate live outside the namespace so the client can use them too.
state="$repo/$build/demo-state"
python3 -c "import sys; sys.path.insert(0, 'tools'); import agent_sandbox; agent_sandbox.prepare_state('$state')"

cat <<MSG

Agent: $agent
Listening on 127.0.0.1:$port once "open for business" shows below. In another terminal:

  python3 tools/appliance_client.py --port $port --keys $state/connector.keys '<hello-connector/>'
  python3 tools/appliance_client.py --port $port --keys $state/connector.keys \\
      '<connectorconfiguration opcode="get" parameter="HeartbeatInterval"/>'

The agent's log (/var/kdr/log/ZERIzoze.log inside the namespace) follows. Ctrl-C stops the agent.

MSG

export KDR_HOSTSIM_BIN="$repo/$build/hostsim/bin"
exec scripts/in-simhost.sh bash -c '
  set -e
  hostsim/scenarios/demo.sh
  python3 tools/agent_sandbox.py install "$1" "$2"
  tail -n +1 -F /var/kdr/log/ZERIzoze.log 2>/dev/null &
  tailer=$!
  # Its own session: Ctrl-C reaches only this script, which asks the agent to stop.
  setsid "$3" -f &
  pid=$!
  trap "kill -TERM $pid 2>/dev/null || true" INT TERM
  rc=0
  while :; do
    if wait $pid; then rc=0; else rc=$?; fi
    kill -0 $pid 2>/dev/null || break
  done
  sleep 0.3
  kill $tailer 2>/dev/null || true
  echo "agent exited with status $rc"
  exit $rc' bash "$state" "$port" "$agent"
