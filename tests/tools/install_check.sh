#!/usr/bin/env bash
# make install's script into a staging folder: both programs, both manual
# pages and the udev rule, udev left alone; install-udev into the running
# system's folder (a stand-in udevadm on PATH) reloads udev and applies the
# rule to the ports there. The manual pages format without a warning, and
# board-sim's names every option board-sim --help lists.
# Usage: install_check.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/install-check-XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$dir/bin"
printf '#!/bin/sh\necho "udevadm $*" >>"%s/udevadm.txt"\n' "$dir" >"$dir/bin/udevadm"
chmod +x "$dir/bin/udevadm"
export PATH=$dir/bin:$PATH

"$src/scripts/install" "$build" "$dir/stage" /usr /etc/udev/rules.d >"$dir/out.txt" 2>&1 || { cat "$dir/out.txt"; fail "install"; }
for f in usr/bin/client:755 usr/bin/board-sim:755 usr/share/man/man1/client.1:644 \
         usr/share/man/man1/board-sim.1:644 etc/udev/rules.d/70-instrument.rules:644; do
  [ "$(stat -c %a "$dir/stage/${f%:*}" 2>/dev/null)" = "${f#*:}" ] || fail "${f%:*} not installed with mode ${f#*:}"
done
cmp -s "$dir/stage/usr/bin/board-sim" "$build/sim/board-sim" || fail "board-sim is not the built one"
[ ! -e "$dir/udevadm.txt" ] || fail "udev reloaded for a staged install: $(cat "$dir/udevadm.txt")"
make -s -n -C "$src" install DESTDIR=/x PREFIX=/usr | grep -q '^scripts/install build/host-release "/x" /usr /etc/udev/rules.d$' \
  || fail "make install does not run scripts/install"

"$src/scripts/install-udev" "$dir/rules.d" >"$dir/out.txt" 2>&1 || { cat "$dir/out.txt"; fail "install-udev"; }
cmp -s "$dir/rules.d/70-instrument.rules" "$src/udev/70-instrument.rules" || fail "the rule not in place"
[ "$(cat "$dir/udevadm.txt")" = "udevadm control --reload-rules
udevadm trigger --action=change --subsystem-match=tty" ] || fail "udev not reloaded: $(cat "$dir/udevadm.txt" 2>&1)"
make -s -n -C "$src" install-udev UDEVDIR=/r | grep -q '^scripts/install-udev /r $' || fail "make install-udev"

for page in "$src"/man/*.1; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
for o in $("$build/sim/board-sim" --help | grep -oE '^  --[a-z0-9-]+'); do
  roff=$(printf '%s' "$o" | sed 's/-/\\-/g')   # --usb-link is \-\-usb\-link in roff
  grep -qF -- "$roff" "$src/man/board-sim.1" || fail "board-sim.1 does not describe $o"
done
echo "install: passed"
