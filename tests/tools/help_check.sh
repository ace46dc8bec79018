#!/usr/bin/env bash
# --help of board-sim and of every benchmark: the usage on standard output and
# status 0, nothing run; an argument that is no number is refused with status
# 2. board-sim's --help names every option its parser takes, a line each, and
# --version prints the version.
# Usage: help_check.sh BOARD_SIM BENCH_DIR VERSION
set -uo pipefail
sim=$1 bench=$2 version=$3
fail() { echo "FAIL: $*"; failed=1; }
failed=0
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# Benchmarks: name, then an argument that must be refused (none: not checked).
while read -r name bad; do
  timeout 10 "$bench/$name" --help >"$out" 2>"$err"
  rc=$?
  [ $rc -eq 0 ] && grep -q "^usage: $name " "$out" || fail "$name --help: status $rc, $(head -c 200 "$out" "$err")"
  [ "$(wc -l <"$out")" -le 3 ] || fail "$name --help ran the measurement: $(head -c 200 "$out")"
  if [ "$bad" != - ]; then
    timeout 10 "$bench/$name" $bad >"$out" 2>"$err"
    rc=$?
    [ $rc -eq 2 ] && grep -q "usage: $name" "$err" || fail "$name $bad: status $rc, $(head -c 200 "$err")"
  fi
done <<'EOT'
idle-board --seconds
busy-board 10 115200
usb-bench -h1
stepper-pass 1e9
scan-bench 0
terminal-bench -
soak 0
pty-soak /nowhere 0
shutter-storm 10 seed
onewire-bench 5x
vcd-bench nan
link-bench /nowhere storm 10 fast
backend-bench 10 x
EOT

timeout 10 "$sim" --help >"$out" 2>"$err"
rc=$?
[ $rc -eq 0 ] && [ ! -s "$err" ] || fail "board-sim --help: status $rc, $(cat "$err")"
# Each option of the help text, one at the start of a line, is one the parser
# knows: without its value it asks for the value instead of calling it unknown.
options=$(grep -oE '^  --[a-z0-9-]+' "$out" | tr -d ' ')
[ "$(echo "$options" | wc -l)" -ge 13 ] || fail "board-sim --help lists $(echo "$options" | wc -l) options"
for o in $options; do
  case $o in --help | --version) continue ;; esac
  timeout 10 "$sim" "$o" >/dev/null 2>"$err"
  grep -q "missing value for $o" "$err" || fail "board-sim $o: $(head -c 200 "$err")"
done
# And each option the parser knows is in the help text: every --name in the
# usage line that a bad call prints.
timeout 10 "$sim" --no-such-option >/dev/null 2>"$err"
[ $? -eq 2 ] && grep -q "unknown option --no-such-option" "$err" || fail "an unknown option: $(cat "$err")"
for o in $(grep -oE -- '--[a-z0-9-]+' "$err" | grep -v -- --no-such-option | sort -u); do
  echo "$options" | grep -qx -- "$o" || fail "board-sim --help does not list $o"
done
[ "$(timeout 10 "$sim" --version)" = "board-sim $version" ] || fail "board-sim --version: $(timeout 10 "$sim" --version 2>&1)"
[ $failed -eq 0 ] && echo "help: passed"
exit $failed
