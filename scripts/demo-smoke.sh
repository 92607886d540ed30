#!/usr/bin/env bash
# Runs scripts/run-demo.sh as the README shows it, asks the agent the README's two client
# commands and stops it as Ctrl-C does (SIGTERM to the demo's process group: a script's
# background job ignores SIGINT). Needs root.
#   scripts/demo-smoke.sh [port]        (default: a free port of this host)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
export KDR_BUILD_DIR=${KDR_DEMO_BUILD_DIR:-build/demo}
keys=$KDR_BUILD_DIR/demo-state/connector.keys
log=$(mktemp)
fail() { echo "demo-smoke.sh: $*" >&2; sed 's/^/  | /' "$log" >&2; exit 1; }

setsid scripts/run-demo.sh "$port" > "$log" 2>&1 < /dev/null &
demo=$!
cleanup() { kill -KILL -- "-$demo" 2>/dev/null || true; rm -f "$log"; }
trap cleanup EXIT

for _ in $(seq 1 1200); do
  grep -q "is open for business" "$log" && break
  kill -0 "$demo" 2>/dev/null || fail "the demo ended before the agent was ready"
  sleep 0.5
done
grep -q "is open for business" "$log" || fail "the agent did not come up"

hello=$(python3 tools/appliance_client.py --port "$port" --keys "$keys" '<hello-connector/>') ||
  fail "hello-connector failed"
case "$hello" in *"<hello-connector"*) ;; *) fail "hello-connector answered: $hello" ;; esac
hb=$(python3 tools/appliance_client.py --port "$port" --keys "$keys" \
  '<connectorconfiguration opcode="get" parameter="HeartbeatInterval"/>') ||
  fail "connectorconfiguration failed"
case "$hb" in *HeartbeatInterval*) ;; *) fail "connectorconfiguration answered: $hb" ;; esac

kill -TERM -- "-$demo"
for _ in $(seq 1 120); do
  grep -q "agent exited with status" "$log" && break
  sleep 0.5
done
grep -q "agent exited with status 0" "$log" || fail "the agent did not stop cleanly"
echo "demo-smoke.sh: the demo served hello-connector and connectorconfiguration on port $port and stopped"
