#!/usr/bin/env bash
# scripts/flash against stand-ins for st-flash, openocd and the installer on a
# PATH of their own: the command lines it builds, the read-back that must
# match, the tool installed when missing, and make flash's FLASHER.
# Usage: flash_check.sh SOURCE_DIR
set -uo pipefail
src=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/flash-check-XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The system's tools the script and the stand-ins use, and nothing else.
mkdir "$dir/bin" "$dir/tools"
for t in bash env stat mktemp cmp rm dirname cat ln head dd; do ln -s "$(command -v $t)" "$dir/bin/$t"; done
# st-flash: keeps the "chip" in a file; CORRUPT=1 makes it read back one byte off.
cat >"$dir/tools/st-flash" <<'EOT'
#!/bin/bash
echo "st-flash $*" >>"$CALLS"
case $1 in
write) cat "$2" >"$CHIP" ;;
read) head -c "$4" "$CHIP" >"$2"; [ "${CORRUPT:-}" = 1 ] && printf 'X' | dd of="$2" bs=1 seek=100 conv=notrunc 2>/dev/null ;;
esac
exit 0
EOT
printf '#!/bin/bash\nprintf "openocd" >>"$CALLS"; printf " [%%s]" "$@" >>"$CALLS"; echo >>"$CALLS"\n' >"$dir/tools/openocd"
# The installer: records what it was asked for and puts the stand-in in place.
cat >"$dir/bootstrap" <<'EOT'
#!/bin/bash
echo "bootstrap $*" >>"$CALLS"
case $1 in stlink-tools) ln -s "$TOOLS/st-flash" "$BIN/st-flash" ;; openocd) ln -s "$TOOLS/openocd" "$BIN/openocd" ;; esac
EOT
chmod +x "$dir/tools/"* "$dir/bootstrap"
head -c 5000 /dev/urandom >"$dir/fw.bin"
: >"$dir/fw.elf"
export CALLS=$dir/calls.txt CHIP=$dir/chip.bin TOOLS=$dir/tools BIN=$dir/bin BOOTSTRAP=$dir/bootstrap
run() { : >"$CALLS"; PATH=$dir/bin "$src/scripts/flash" "$@" >"$dir/out.txt" 2>&1; }

# st-flash missing: installed, then write, read back, reset.
run st-flash "$dir/fw.elf" "$dir/fw.bin" || { cat "$dir/out.txt"; fail "st-flash run"; }
readarray -t calls <"$CALLS"
[ "${calls[0]}" = "bootstrap stlink-tools" ] || fail "not installed first: ${calls[*]}"
[ "${calls[1]}" = "st-flash write $dir/fw.bin 0x08000000" ] || fail "write: ${calls[1]}"
[[ "${calls[2]}" =~ ^st-flash\ read\ [^\ ]+\ 0x08000000\ 5000$ ]] || fail "read-back: ${calls[2]}"
[ "${calls[3]}" = "st-flash reset" ] && [ ${#calls[@]} -eq 4 ] || fail "reset: ${calls[*]}"
cmp -s "$CHIP" "$dir/fw.bin" || fail "the image not written"
grep -q "read back the same (5000 bytes)" "$dir/out.txt" || fail "no report"

# Installed now: not again. A read-back that differs fails and does not reset.
run st-flash "$dir/fw.elf" "$dir/fw.bin" && ! grep -q bootstrap "$CALLS" || fail "installed twice"
CORRUPT=1 run st-flash "$dir/fw.elf" "$dir/fw.bin"
[ $? -eq 1 ] || fail "a bad read-back passed"
grep -q "does not read back as" "$dir/out.txt" && ! grep -q "st-flash reset" "$CALLS" || fail "bad read-back: $(cat "$dir/out.txt")"

# OpenOCD when asked: installed, one program-verify-reset command.
run openocd "$dir/fw.elf" "$dir/fw.bin" || { cat "$dir/out.txt"; fail "openocd run"; }
[ "$(cat "$CALLS")" = "bootstrap openocd
openocd [-f] [interface/stlink.cfg] [-f] [target/stm32f1x.cfg] [-c] [program $dir/fw.elf verify reset exit]" ] \
  || fail "openocd: $(cat "$CALLS")"

# Another tool, or no image: refused before anything runs.
run jlink "$dir/fw.elf" "$dir/fw.bin"; [ $? -eq 2 ] && [ ! -s "$CALLS" ] || fail "an unknown tool"
run st-flash "$dir/none.elf" "$dir/none.bin"; [ $? -eq 1 ] && [ ! -s "$CALLS" ] && grep -q "make firmware" "$dir/out.txt" || fail "no image"

make -s -n -C "$src" flash FLASHER=openocd | grep -q "^scripts/flash openocd build/arm/firmware/firmware.elf build/arm/firmware/firmware.bin$" \
  || fail "make flash FLASHER=openocd"
make -s -n -C "$src" flash | grep -q "^scripts/flash st-flash " || fail "make flash does not default to st-flash"
echo "flash: passed"
