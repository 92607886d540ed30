#!/usr/bin/env bash
# Installs what is missing, builds the demo's configuration and the tests (with the
# sanitizers), runs every test and a smoke test of scripts/run-demo.sh. Warnings are
# errors here. As root a skipped test is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiled objects do not depend on where the checkout lives, so the compiler cache
# serves every clone.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd -P)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
root=0
[ "$(id -u)" -eq 0 ] && root=1
[ "$root" = 1 ] || echo "test.sh: not root, so the tests labelled 'root' (rig, simulated host, stand-in Oracle, end to end) and the demo smoke test are skipped; run 'sudo scripts/test.sh' to run them too."
scripts/install-deps.sh
jobs=${KDR_JOBS:-$(nproc)}
build=${KDR_BUILD_DIR:-build/test}
demo=${KDR_DEMO_BUILD_DIR:-build/demo}
demo_agent=$(pwd)/$demo/zerizoze/agent/src/zerizoze

# The demo's build (README: scripts/run-demo.sh) is also the agent without the sanitizers
# that the descriptor-shortage test runs against.
cmake -S . -B "$demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_TESTS=OFF -DKDR_WERROR=ON >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKDR_SANITIZE=ON -DKDR_WERROR=ON -DKDR_PLAIN_AGENT="$demo_agent"
cmake --build "$demo" -j"$jobs" --target zerizoze hostsim
cmake --build "$build" -j"$jobs"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600) | tee "$log" || rc=$?
if [ "$root" = 1 ]; then
  scripts/demo-smoke.sh || rc=1
  if grep -q "tests did not run" "$log"; then
    echo "test.sh: as root no test may be skipped (see the list above)" >&2
    rc=1
  fi
fi
exit "$rc"
