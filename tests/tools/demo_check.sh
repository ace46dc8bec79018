#!/usr/bin/env bash
# scripts/demo: a second demo in a folder whose board-sim still runs says so
# on the terminal and stops, leaving the first one's log alone; a scenario
# board-sim refuses is shown on the terminal; the scenario and the flash file
# given reach board-sim (through make demo's SCENARIO and FLASH too), and the
# demo board is the default.
# Usage: demo_check.sh BOARD_SIM SOURCE_DIR
set -uo pipefail
sim=$1 src=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/demo-check-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A build folder whose board-sim is the real one.
mkdir -p "$dir/build/sim" "$dir/build/client" "$dir/busy"
ln -s "$sim" "$dir/build/sim/board-sim"
cd "$dir/busy"
"$sim" --usb-link ./ttyACM0 --uart1-link none --speed realtime >/dev/null 2>&1 &
pid=$!
for _ in $(seq 200); do [ -L ./ttyACM0 ] && break; sleep 0.05; done
echo "the first demo's messages" >board-sim.log
"$src/scripts/demo" "$dir/build" >out.txt 2>err.txt
rc=$?
[ $rc -eq 1 ] || fail "second demo: status $rc"
grep -q "demo: a board-sim (pid $pid) already runs in this folder with ./ttyACM0" err.txt || { cat err.txt; fail "no message on the terminal"; }
[ "$(cat board-sim.log)" = "the first demo's messages" ] || fail "the first demo's log overwritten"
kill "$pid"; wait "$pid" 2>/dev/null; pid=

# A scenario board-sim refuses: its message on the terminal.
mkdir "$dir/bad" && cd "$dir/bad"
echo '{"board": {"motors": {"9": {"fault": true}}}}' >bad.json
"$src/scripts/demo" "$dir/build" --scenario bad.json >out.txt 2>err.txt
rc=$?
[ $rc -eq 1 ] || fail "bad scenario: status $rc"
grep -q "demo: board-sim did not start" err.txt && grep -q "board-sim: bad.json:1: board.motors.9" err.txt \
  || { cat err.txt; fail "the refusal not shown"; }

# The options reach board-sim: a stand-in that records them and offers a link.
mkdir -p "$dir/stand-in/sim" "$dir/stand-in/client" "$dir/args" && cd "$dir/args"
cat >"$dir/stand-in/sim/board-sim" <<'EOT'
#!/usr/bin/env bash
echo "$@" >>args.txt
ln -sf /dev/null ./ttyACM0
echo $$ >./ttyACM0.lock
exec sleep 30
EOT
printf '#!/bin/sh\nexit 0\n' >"$dir/stand-in/client/client"
chmod +x "$dir/stand-in/sim/board-sim" "$dir/stand-in/client/client"
"$src/scripts/demo" "$dir/stand-in" >/dev/null 2>&1
"$src/scripts/demo" "$dir/stand-in" --scenario my.json --flash cal.bin >/dev/null 2>&1
grep -q -- "--scenario $src/scripts/../examples/scenarios/demo.json\$" args.txt || { cat args.txt; fail "the demo board is not the default"; }
grep -q -- "--scenario my.json --flash cal.bin\$" args.txt || { cat args.txt; fail "scenario and flash file not passed on"; }
make -s -n -C "$src" demo SCENARIO=my.json FLASH=cal.bin | grep -q -- "^scripts/demo build/host-release --scenario my.json --flash cal.bin" \
  || fail "make demo does not pass SCENARIO and FLASH on"
echo "demo: passed"
