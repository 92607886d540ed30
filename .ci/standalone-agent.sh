#!/usr/bin/env bash
# The agent of a build, copied alone into an empty folder, runs with its build folder out
# of sight: a private mount namespace puts an empty tmpfs over the build folder, then the
# copy answers "version" and, on the simulated host (from a copy of the build's hostsim)
# with the demo's scenario, the demo's hello-connector, and stops with status 0 on SIGTERM.
# Needs root.
#   .ci/standalone-agent.sh BUILD_DIR [PORT]     (default: a free port)
set -euo pipefail
usage="usage: .ci/standalone-agent.sh BUILD_DIR [PORT]   (as root)"
. "$(dirname "$0")/../scripts/cli.sh"
cli_help "$usage" 2,6 "$@"
[ $# -ge 1 ] && [ $# -le 2 ] || cli_fail standalone-agent.sh "a build folder and at most a port" "$usage"
[ $# -lt 2 ] || cli_port standalone-agent.sh "$usage" "$2"
cd "$(dirname "$0")/.."
repo=$(pwd -P)
[ "$(id -u)" -eq 0 ] || { echo "standalone-agent.sh: needs root (private mount namespace)" >&2; exit 1; }
[ -d "$1" ] || { echo "standalone-agent.sh: no build folder $1" >&2; exit 2; }
build=$(cd "$1" && pwd -P)
agent=$build/zerizoze/agent/src/zerizoze
[ -x "$agent" ] && [ -x "$build/hostsim/bin/hostsim" ] ||
  { echo "standalone-agent.sh: $build has no agent or no hostsim (build zerizoze and hostsim)" >&2; exit 2; }
python=${KDR_PYTHON:-/usr/bin/python3}
port=${2:-$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
case "$repo/" in
  "$build"/*) echo "standalone-agent.sh: the build folder $build holds the checkout" >&2; exit 2 ;;
esac

work=$(mktemp -d /tmp/kdr-standalone.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/state"
cp "$agent" "$work/bin/zerizoze"
# The simulated host is the rig, not the agent; its copy must not need the build either.
cp -a "$build/hostsim/bin" "$work/hostsim"
for p in "$work/bin/zerizoze" "$work/hostsim/hostsim"; do
  if ldd "$p" | grep -F -e "$build" -e "not found" >&2; then
    echo "standalone-agent.sh: $p needs its build folder" >&2
    exit 1
  fi
  if readelf -d "$p" | grep -E 'R(UN)?PATH' >&2; then
    echo "standalone-agent.sh: $p has a library search path" >&2
    exit 1
  fi
done
"$python" tools/agent_sandbox.py state "$work/state"

export KDR_HIDDEN_BUILD=$build KDR_STANDALONE=$work KDR_PORT=$port KDR_PYTHON_BIN=$python KDR_REPO=$repo
export KDR_OUTER_MNT_NS=$(readlink /proc/self/ns/mnt)
unshare --mount --propagation private -- bash -c '
  set -euo pipefail
  mount -t tmpfs -o mode=0755 kdr-hidden "$KDR_HIDDEN_BUILD"
  [ -z "$(ls -A "$KDR_HIDDEN_BUILD")" ] || { echo "standalone-agent.sh: the build folder is still visible" >&2; exit 1; }
  out=$("$KDR_STANDALONE/bin/zerizoze" version)
  case "$out" in *[0-9].[0-9]*) ;; *) echo "standalone-agent.sh: version said: $out" >&2; exit 1 ;; esac
  echo "standalone-agent.sh: version: $out"
  cd "$KDR_REPO"
  KDR_HOSTSIM_BIN=$KDR_STANDALONE/hostsim scripts/in-simhost.sh bash -c "
    set -euo pipefail
    hostsim/scenarios/demo.sh
    \"\$KDR_PYTHON_BIN\" tools/agent_sandbox.py install \"\$KDR_STANDALONE/state\" \"\$KDR_PORT\"
    \"\$KDR_STANDALONE/bin/zerizoze\" -f > \"\$KDR_STANDALONE/agent.out\" 2>&1 &
    pid=\$!
    for _ in \$(seq 1 600); do
      grep -q \"is open for business\" /var/kdr/log/ZERIzoze.log 2>/dev/null && break
      kill -0 \$pid 2>/dev/null || break
      sleep 0.1
    done
    rc=0
    reply=\$(\"\$KDR_PYTHON_BIN\" tools/appliance_client.py --port \"\$KDR_PORT\" \
      --keys \"\$KDR_STANDALONE/state/connector.keys\" \"<hello-connector/>\") || rc=\$?
    kill -TERM \$pid 2>/dev/null || true
    if wait \$pid; then stopped=0; else stopped=\$?; fi
    case \"\$reply\" in
      *\"<hello-connector \"*\"value=\\\"OK\\\"\"*) echo \"standalone-agent.sh: hello-connector answered OK\" ;;
      *) echo \"standalone-agent.sh: hello-connector (client status \$rc) answered: \$reply\" >&2
         cat \"\$KDR_STANDALONE/agent.out\" >&2; tail -20 /var/kdr/log/ZERIzoze.log >&2 || true; exit 1 ;;
    esac
    [ \$stopped = 0 ] || { echo \"standalone-agent.sh: the agent ended with status \$stopped on SIGTERM\" >&2; exit 1; }
  "
'
echo "standalone-agent.sh: the agent of $build, alone in $work/bin with the build hidden, answered version and hello-connector"
