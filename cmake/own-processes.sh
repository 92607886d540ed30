#!/bin/sh
# Runs a test in a PID namespace of its own (with its own /proc) when root, so that the
# host's processes, such as the stand-in Oracle of tests running meanwhile, stay out of
# its process probes. Without root the test runs as it is.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --pid --fork --mount --mount-proc --propagation private -- "$@"
fi
exec "$@"
