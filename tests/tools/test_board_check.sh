#!/usr/bin/env bash
# scripts/test-board against board-sim's ptys: the checks a user runs on a real
# instrument pass on the simulated one, with and without moves, and leave the
# board as they found it; on a board with a faulty probe they fail and say so.
# Usage: test_board_check.sh BOARD_SIM SOURCE_DIR [IMAGE]
# With IMAGE, board-sim runs that ARM image (--image) instead of the firmware
# built for the host, for the runs with and without moves and the run after.
set -uo pipefail
sim=$1 src=$2 image=${3:-}
dir=$(mktemp -d "${TMPDIR:-/tmp}/test-board-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

start() {  # start [board-sim options...]
  rm -f "$dir/usb" "$dir/uart"
  "$sim" ${image:+--image "$image"} --usb-link "$dir/usb" --uart1-link "$dir/uart" --speed max "$@" >"$dir/sim.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do [ -L "$dir/usb" ] && [ -L "$dir/uart" ] && return; sleep 0.05; done
  cat "$dir/sim.log"; fail "board-sim did not offer its links"
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null; pid=; }

# Without moves, both links: every check passes, none skipped (the simulated
# probe answers).
start --scenario "$src/examples/scenarios/demo.json"
"$src/scripts/test-board" "$dir/usb" --uart "$dir/uart" >"$dir/safe.txt" 2>&1 || { cat "$dir/safe.txt"; fail "test-board without moves"; }
grep -v '^ok ' "$dir/safe.txt" | grep -v '^test-board: all checks passed$' && fail "a check not ok without moves"
grep -q "^ok   M switches the monitoring line on" "$dir/safe.txt" || fail "monitoring not found off at start"

# With moves: the shutter, a stage, the period floor, the scan; afterwards a
# second run finds the monitoring line and the scan off and the shutter as
# before (the first run put them back).
"$src/scripts/test-board" "$dir/usb" --moves >"$dir/moves.txt" 2>&1 || { cat "$dir/moves.txt"; fail "test-board with moves"; }
for c in "c makes the shutter closed" "o makes the shutter opened" "motor 3 moves 50 steps" \
         "motor 3 moves -50 steps back" "x refuses a period below the floor" "i brings the converter up" \
         "s lists the converter's eight values, none 0"; do
  grep -q "^ok   $c" "$dir/moves.txt" || { cat "$dir/moves.txt"; fail "no '$c'"; }
done
"$src/scripts/test-board" "$dir/usb" >"$dir/again.txt" 2>&1 || { cat "$dir/again.txt"; fail "second run"; }
grep -q "^ok   M switches the monitoring line on (every 10 s) and off: .* no AD7794 found" "$dir/again.txt" \
  || { cat "$dir/again.txt"; fail "the moves run left the monitoring line or the scan on"; }
grep -q "^ok   t names the shutter's state: 'opened'" "$dir/again.txt" || fail "the shutter not opened again"
# On the image: the runs above check the firmware; what follows checks the
# script's own handling of what it finds, the same whatever runs the board.
if [ -n "$image" ]; then
  stop
  echo "test-board: passed on board-sim --image"
  exit 0
fi
# The monitoring line left on by someone else: found on, and left on.
stty -F "$dir/usb" raw -echo; exec 3<>"$dir/usb"; printf 'M' >&3; sleep 0.5; exec 3>&-
for run in 1 2; do
  "$src/scripts/test-board" "$dir/usb" >"$dir/on.txt" 2>&1 || { cat "$dir/on.txt"; fail "monitoring on, run $run"; }
  grep -q "^ok   M switches the monitoring line off and on again (it was on)" "$dir/on.txt" \
    || { cat "$dir/on.txt"; fail "monitoring on not found on (run $run)"; }
done
stop

# A probe whose ROM code fails its CRC: that check fails, the run exits 1.
echo '{"board": {"onewire": {"devices": ["28FF4033721604E7"]}}}' >"$dir/badrom.json"
start --scenario "$dir/badrom.json"
"$src/scripts/test-board" "$dir/usb" >"$dir/bad.txt" 2>&1
rc=$?
[ $rc -eq 1 ] || { cat "$dir/bad.txt"; fail "exit status $rc on a bad ROM code"; }
grep -q "^FAIL the probe's ID passes its CRC" "$dir/bad.txt" || { cat "$dir/bad.txt"; fail "bad CRC not reported"; }
stop

# No probe on the bus: skipped, not failed.  A missing port: status 2.
echo '{"board": {"onewire": {"devices": []}}}' >"$dir/noprobe.json"
start --scenario "$dir/noprobe.json"
"$src/scripts/test-board" "$dir/usb" >"$dir/none.txt" 2>&1 || { cat "$dir/none.txt"; fail "no probe failed the run"; }
grep -q "^skip P: no 1-wire device" "$dir/none.txt" || fail "no probe not reported"
stop
# A port that another program has locked (as picocom does) is refused.
start
flock -n "$dir/usb" sleep 5 &
sleep 0.3
"$src/scripts/test-board" "$dir/usb" >"$dir/held.txt" 2>&1
[ $? -eq 2 ] && grep -q "held by another program" "$dir/held.txt" || { cat "$dir/held.txt"; fail "a locked port"; }
kill %flock 2>/dev/null
stop
"$src/scripts/test-board" "$dir/nothing" >"$dir/noport.txt" 2>&1
[ $? -eq 2 ] && grep -q "nothing: No such file" "$dir/noport.txt" || fail "a missing port"
echo "test-board: passed on board-sim"
