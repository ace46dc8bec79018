#!/usr/bin/env python3
"""The shipped udev rule passes scripts/check-udev-rule, and each fault in the
table, made in a copy of it, is refused with its message."""
import os
import subprocess
import sys
import tempfile

src = sys.argv[1]
rule = os.path.join(src, "udev", "70-instrument.rules")
checker = os.path.join(src, "scripts", "check-udev-rule")
text = open(rule).read()
PORT = 'SUBSYSTEM=="tty", ATTRS{idVendor}=="0483", ATTRS{idProduct}=="5740", ENV{ID_MM_DEVICE_IGNORE}="1", TAG+="uaccess", SYMLINK+="instrument"'
assert PORT in text, "the port's rule line changed: update this table"

# (what is wrong, replaced text, replacement, file name, expected message)
CASES = [
    ("a closing quote missing", 'SYMLINK+="instrument"', 'SYMLINK+="instrument', None, "cannot read"),
    ("a comma missing", '"1", TAG', '"1" TAG', None, "comma is missing"),
    ("a match written as an assignment", 'SUBSYSTEM=="tty"', 'SUBSYSTEM="tty"', None, "can only be matched"),
    ("a misspelt key", 'ATTRS{idVendor}', 'ATRS{idVendor}', None, "unknown key ATRS"),
    ("ENV without its name", 'ENV{ID_MM_DEVICE_IGNORE}="1"', 'ENV="1"', None, "needs an {attribute}"),
    ("another vendor", '"0483", ATTRS{idProduct}', '"0484", ATTRS{idProduct}', None, "no rule for the tty"),
    ("ModemManager not kept off", ', ENV{ID_MM_DEVICE_IGNORE}="1", TAG', ', TAG', None, "ID_MM_DEVICE_IGNORE"),
    ("no uaccess", 'TAG+="uaccess", ', '', None, "uaccess"),
    ("no link", ', SYMLINK+="instrument"', '', None, "SYMLINK"),
    ("a GOTO without its LABEL", 'LABEL="instrument_end"', 'LABEL="instrument_done"', None, "has no LABEL"),
    ("sorted after uaccess is applied", None, None, "80-instrument.rules", "73-seat-late"),
]

failed = 0
with tempfile.TemporaryDirectory() as d:
    r = subprocess.run([checker, rule], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"FAIL: the shipped rule is refused:\n{r.stdout}")
        failed += 1
    for what, old, new, name, message in CASES:
        t = text if old is None else text.replace(old, new, 1)
        assert t != text or old is None, what
        path = os.path.join(d, name or "70-instrument.rules")
        with open(path, "w") as f:
            f.write(t)
        r = subprocess.run([checker, path], capture_output=True, text=True)
        if r.returncode != 1 or message not in r.stdout:
            print(f"FAIL: {what}: status {r.returncode}, said {r.stdout.strip()!r}, wanted {message!r}")
            failed += 1
        os.unlink(path)
print(f"{len(CASES) + 1 - failed} of {len(CASES) + 1} cases as expected")
sys.exit(1 if failed else 0)
