#!/bin/sh
# Stand-in for a database command-line tool: the first argument picks what it prints,
# so the runners' classification can be checked without the real tool.
mode=$1
shift
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
case $mode in
  ok) printf '  line1\r\nline2\n' ;;
  args) for a in "$@"; do echo "[$a]"; done ;;
  denied) echo "Msg 18456, Level 14, State 1, Line 1 Login failed for user 'x'." ;;
  accessdenied) echo "Error: ACCESS IS DENIED to the object"; exit 1 ;;
  msg15247) echo "Msg 15247, Level 16, State 1: no rights"; exit 1 ;;
  noperm) echo "The login does not have permission to alter"; exit 0 ;;
  fail) echo "something broke"; exit 3 ;;
  silentfail) exit 4 ;;
  sleep) exec sleep 30 ;;
  nap) exec sleep "$1" ;;
  file) echo "written" > "$out"; echo "file=$out"; ls "$out" ;;
  whoami) id -un ;;
esac
