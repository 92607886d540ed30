#!/usr/bin/env bash
# Runs scripts/run-demo.sh as the README shows it, asks the agent the README's two client
# commands and stops it as Ctrl-C does (SIGTERM to the demo's process group: a script's
# background job ignores SIGINT): once while it starts, once when it is idle and once
# while it serves a request. Each stop must end the agent with status 0 and its shutdown
# lines. Needs root.
#   scripts/demo-smoke.sh [port]        (default: a free port of this host)
set -euo pipefail
usage="usage: scripts/demo-smoke.sh [PORT]   (as root; default: a free port)"
. "$(dirname "$0")/cli.sh"
cli_help "$usage" 2,6 "$@"
[ $# -le 1 ] || cli_fail demo-smoke.sh "too many arguments" "$usage"
[ $# -eq 0 ] || cli_port demo-smoke.sh "$usage" "$1"
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] ||
  { echo "demo-smoke.sh: needs root (as scripts/run-demo.sh does); run it as root ($(cli_as_root scripts/demo-smoke.sh "$@"))" >&2; exit 1; }
python=${KDR_PYTHON:-/usr/bin/python3}
port=${1:-$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
export KDR_BUILD_DIR=${KDR_DEMO_BUILD_DIR:-build/demo}
keys=$KDR_BUILD_DIR/demo-state/connector.keys
log=$(mktemp)
demo=
client=
fail() { echo "demo-smoke.sh: $*" >&2; sed 's/^/  | /' "$log" >&2; exit 1; }
cleanup() {
  [ -z "$client" ] || kill "$client" 2>/dev/null || true
  [ -z "$demo" ] || kill -KILL -- "-$demo" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

wait_for() {  # text, half-seconds
  for _ in $(seq 1 "$2"); do
    grep -q "$1" "$log" && return 0
    kill -0 "$demo" 2>/dev/null || return 1
    sleep 0.5
  done
  grep -q "$1" "$log"
}

start_demo() {
  : > "$log"
  setsid scripts/run-demo.sh "$port" > "$log" 2>&1 < /dev/null &
  demo=$!
}

# SIGTERM to the demo's process group, as Ctrl-C gives it; then status 0 and the agent's
# last line.
stop_demo() {
  kill -TERM -- "-$demo"
  for _ in $(seq 1 120); do
    grep -q "agent exited with status" "$log" && break
    sleep 0.5
  done
  grep -q "agent exited with status 0" "$log" || fail "stopped $1, the agent did not end with status 0"
  grep -q "stopped, exiting gracefully" "$log" || fail "stopped $1, the agent did not log its shutdown"
  if grep -q "Interrupted system call" "$log"; then fail "stopped $1, an interrupted call was logged"; fi
  wait "$demo" 2>/dev/null || true
  demo=
}

# 1. While the agent starts (the first moment its wrapper knows of it).
start_demo
wait_for "agent started (pid" 1200 || fail "the demo ended before the agent was started"
stop_demo "while starting"

# 2. Idle, after the README's two client commands, each answered within a second.
start_demo
wait_for "is open for business" 1200 || fail "the agent did not come up"
ask() {
  local t0 t1 out
  t0=$(date +%s%N)
  out=$("$python" tools/appliance_client.py --port "$port" --keys "$keys" "$1") || fail "$1 failed"
  t1=$(date +%s%N)
  case "$out" in *"$2"*) ;; *) fail "$1 answered: $out" ;; esac
  [ $(((t1 - t0) / 1000000)) -lt 1000 ] || fail "$1 took $(((t1 - t0) / 1000000)) ms"
}
ask '<hello-connector/>' '<hello-connector'
ask '<connectorconfiguration opcode="get" parameter="HeartbeatInterval"/>' HeartbeatInterval
stop_demo "when idle"

# 3. While a request is served: the stop comes while the agent still holds the
# connection of an answered request, and while a second connection waits for its command.
start_demo
wait_for "is open for business" 1200 || fail "the agent did not come up"
"$python" tools/appliance_client.py --port "$port" --keys "$keys" --replies 0 '<hello-connector/>' >> "$log" 2>&1 &
client=$!
wait_for "<hello-connector" 60 || fail "hello-connector was not answered"
"$python" tools/appliance_client.py --port "$port" --keys "$keys" --no-send --timeout 30 > /dev/null 2>&1 &
waiting=$!
sleep 0.5
stop_demo "during a request"
wait "$client" 2>/dev/null || true
wait "$waiting" 2>/dev/null || true
client=
echo "demo-smoke.sh: the demo served hello-connector and connectorconfiguration on port $port and stopped with status 0 while starting, idle and during a request"
