#!/usr/bin/env bash
# Installs what is missing, builds the demo's configuration (build/demo) and the tests
# with the sanitizers (build/test), runs every test and, as root, a smoke test of
# scripts/run-demo.sh. Warnings are errors here. As root a skipped test is a failure;
# without root exactly the tests labelled "root" skip, and nothing else may.
set -euo pipefail
usage="usage: scripts/test.sh [--help]   (as root: every test; KDR_BUILD_DIR, KDR_DEMO_BUILD_DIR, KDR_JOBS)"
. "$(dirname "$0")/cli.sh"
cli_help "$usage" 2,5 "$@"
[ $# -eq 0 ] || cli_fail test.sh "unknown argument '$1'" "$usage"
cd "$(dirname "$0")/.."
# Compiled objects do not depend on where the checkout lives, so the compiler cache
# serves every clone.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd -P)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
step() { cli_step "$@"; }
root=0
[ "$(id -u)" -eq 0 ] && root=1
if [ "$root" = 0 ]; then
  how=$(cli_as_root scripts/test.sh)
  step "not root: the tests labelled 'root' (namespaces, other users, simulated host, stand-in Oracle, end to end) skip and the demo smoke test does not run; run $how to run them too"
fi
cli_phase packages
scripts/install-deps.sh
jobs=${KDR_JOBS:-$(nproc)}
build=${KDR_BUILD_DIR:-build/test}
demo=${KDR_DEMO_BUILD_DIR:-build/demo}
case "$demo" in /*) demo_agent=$demo ;; *) demo_agent=$(pwd)/$demo ;; esac
demo_agent=$demo_agent/zerizoze/agent/src/zerizoze

# The demo's build (README: scripts/run-demo.sh) is also the agent without the sanitizers
# that the descriptor-shortage test and the benchmarks run against.
# Configured once; later the build itself configures again when it must. Each test
# program names its tests right after its link, so ctest starts at once.
cli_phase configure
step "configuring $demo and $build"
# Ninja compiles every library's sources as soon as the generated headers are there; make
# first waits for each library's own dependencies to be built, with cores idle meanwhile.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then export CMAKE_GENERATOR=Ninja; fi
[ -f "$demo/CMakeCache.txt" ] ||
  cmake -S . -B "$demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_TESTS=OFF -DKDR_WERROR=ON >/dev/null
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKDR_SANITIZE=ON -DKDR_WERROR=ON -DKDR_PLAIN_AGENT="$demo_agent" >/dev/null
cli_phase "build $demo"
step "building $demo (the agent and the simulated host)"
cmake --build "$demo" -j"$jobs" --target zerizoze hostsim
cli_phase "build $build"
step "building $build (the tests, with the sanitizers)"
cmake --build "$build" -j"$jobs"

log=$(mktemp)
smoke_log=$(mktemp)
ticker=
smoke=
trap 'rm -f "$log" "$smoke_log"; [ -z "$ticker" ] || kill "$ticker" 2>/dev/null || true
      [ -z "$smoke" ] || kill "$smoke" 2>/dev/null || true' EXIT
rc=0
# Every agent a test starts asks a loopback port with nothing behind it for its cloud
# instance id: the link-local endpoint may answer on the machine that runs the tests.
export KDR_TEST_METADATA_HOST=${KDR_TEST_METADATA_HOST:-127.0.0.1:9}
# A sanitizer holds back 256 MB of freed memory in each process by default: with a few
# dozen agents and test programs at once, a smaller quarantine keeps the run in memory.
export ASAN_OPTIONS="quarantine_size_mb=32${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
cli_phase tests
# The demo smoke test needs only build/demo: it runs beside the tests, which leave the
# cores part idle while they wait on the daemon and the stand-ins.
if [ "$root" = 1 ]; then
  step "the demo smoke test, beside the tests"
  (start=$SECONDS; rc=0; scripts/demo-smoke.sh || rc=$?
   echo "test.sh: demo smoke test: $(cli_mmss $((SECONDS - start))), status $rc"; exit "$rc") > "$smoke_log" 2>&1 &
  smoke=$!
fi
step "listing the tests (each test program names its own)"
# The end-to-end tests spend much of their time waiting on the daemon and the stand-ins,
# so half as many again as the machine has cores keep it busy.
tjobs=$((jobs + jobs / 2))
step "running the tests ($(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p') of them, $tjobs at a time)"
# Long tests leave ctest quiet for minutes: a line every minute says it is still at work.
(trap 'kill "$s" 2>/dev/null; exit 0' TERM
 while :; do sleep 60 & s=$!; wait "$s"; step "tests still running"; done) &
ticker=$!
(cd "$build" && ctest --output-on-failure -j"$tjobs" --timeout 600) | tee "$log" || rc=$?
kill "$ticker" 2>/dev/null || true
ticker=

# The tests that skipped, and those labelled root.
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | sort -u)
labelled=$(cd "$build" && ctest -N -L '^root$' | sed -n 's/^[[:space:]]*Test *#[0-9]*: //p' | sort -u)
nskipped=$(printf '%s' "$skipped" | grep -c . || true)
if [ "$root" = 1 ]; then
  if [ "$nskipped" -gt 0 ]; then
    echo "test.sh: as root no test may be skipped; these were:" >&2
    printf '  %s\n' $skipped >&2
    rc=1
  fi
  cli_phase "demo smoke test (its end)"
  smoke_rc=0
  wait "$smoke" || smoke_rc=$?
  smoke=
  cat "$smoke_log"
  [ "$smoke_rc" = 0 ] || rc=1
else
  extra=$(comm -23 <(printf '%s\n' "$skipped") <(printf '%s\n' "$labelled") | grep . || true)
  ran=$(comm -13 <(printf '%s\n' "$skipped") <(printf '%s\n' "$labelled") | grep . || true)
  if [ -n "$extra" ]; then
    echo "test.sh: these tests skipped without root but are not labelled 'root' (KDR_ROOT_TESTS):" >&2
    printf '  %s\n' $extra >&2
    rc=1
  fi
  if [ -n "$ran" ]; then
    echo "test.sh: these tests are labelled 'root' but did not skip without root:" >&2
    printf '  %s\n' $ran >&2
    rc=1
  fi
  step "skipped $nskipped tests that need root (ctest -L root lists them); run $how to run them too"
fi
cli_phases
if [ "$rc" = 0 ]; then step "passed"; else step "FAILED"; fi
exit "$rc"
