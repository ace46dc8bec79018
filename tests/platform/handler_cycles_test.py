#!/usr/bin/env python3
"""The handlers' cycle count and the step period floor: small listings whose
worst path is known by hand (the longer branch, a call, a tail call, an IT
block), what cannot be bounded refused, and on the real ARM image the floor
holds for the firmware's constant and fails a constant below it.

  handler_cycles_test.py ARM_BUILD_DIR SOURCE_DIR [unittest args]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARM, SRC = sys.argv[1], sys.argv[2]
SCRIPT = os.path.join(SRC, "platform", "target", "handler_cycles.py")
HEADER = os.path.join(SRC, "firmware", "stepper_motors.h")
IMAGE = os.path.join(ARM, "firmware", "firmware.elf")

# Timings the script states: a taken branch, call or return 6; a load or
# store 2 + 0 (sp), + 2 (pc literal), + 5 (anything else); push/pop 1 + N,
# a pop of pc 5 more; entry 16 and exit 14.
LISTINGS = {
    # push 3, ldr literal 4, ldr periph 7, str periph 7, pop pc 8 = 29
    "straight": ("""
08000100 <h>:
 8000100:\tpush\t{r3, lr}
 8000102:\tldr\tr0, [pc, #8]\t@ (800010c <h+0xc>)
 8000104:\tldr\tr1, [r0, #16]
 8000106:\tstr\tr1, [r0, #16]
 8000108:\tpop\t{r3, pc}
 800010a:\tnop
 800010c:\t.word\t0x40000400
""", 29),
    # cbz not taken (1) then the long way (ldr 7 + str 7) + bx 6, against
    # cbz taken (6) + bx 6: 1 + 14 + 6 = 21
    "longer_branch": ("""
08000100 <h>:
 8000100:\tcbz\tr0, 8000108 <h+0x8>
 8000102:\tldr\tr1, [r0, #0]
 8000104:\tstr\tr1, [r0, #4]
 8000106:\tnop
 8000108:\tbx\tlr
""", 1 + 7 + 7 + 1 + 6),
    # bl 6 + callee (ldr 7 + bx 6) + movs 1 + bx 6 = 26
    "call": ("""
08000100 <h>:
 8000100:\tbl\t8000200 <f>
 8000104:\tmovs\tr0, #1
 8000106:\tbx\tlr

08000200 <f>:
 8000200:\tldr\tr0, [r0, #0]
 8000202:\tbx\tlr
""", 6 + 7 + 6 + 1 + 6),
    # A tail call: b 6 + callee (str 7 + bx 6) = 19
    "tail_call": ("""
08000100 <h>:
 8000100:\tb.n\t8000200 <f>

08000200 <f>:
 8000200:\tstr\tr1, [r0, #0]
 8000202:\tbx\tlr
""", 6 + 7 + 6),
    # ite 1, movne 1, moveq 1, bxne in an IT block: the worse of returning
    # (6) and going on (1 + pop 8); tst 1 first = 1 + 1 + 1 + 1 + max(6, 9) = 13
    "it_block": ("""
08000100 <h>:
 8000100:\ttst\tr0, r1
 8000102:\titte\tne
 8000104:\tmovne\tr0, #1
 8000106:\tbxne\tlr
 8000108:\tmoveq\tr0, #0
 800010a:\tpop\t{r3, pc}
""", 1 + 1 + 1 + max(6, 1 + 1 + 8)),
}

# Listings that need the options after them: a loop with its bound, a table
# branch, a call through a pointer with its targets, a wait left out.
WITH_OPTIONS = {
    # movs 1, then the loop, its head at 102: a pass is ldr 7 + adds 1 +
    # cmp 1 + the dearer way on from bne (back, 6), 15; three returns to the
    # head allow 4 passes, 60; then bx 6: 1 + 60 + 6 = 67 (the real worst,
    # four rounds, is 62).
    "bounded_loop": ("""
08000100 <h>:
 8000100:\tmovs\tr2, #0
 8000102:\tldr\tr1, [r0, #0]
 8000104:\tadds\tr2, #1
 8000106:\tcmp\tr2, #4
 8000108:\tbne.n\t8000102 <h+0x2>
 800010a:\tbx\tlr
""", ["--loop-bound", "h=3"], 1 + 4 * (7 + 1 + 1 + 6) + 6),
    # cmp 1, bhi not taken 1, tbb 9, then the dearer of its two targets (the
    # table's bytes 2 and 4: 0x10c and 0x110): ldr 7 + str 7 + bx 6.
    "table_branch": ("""
08000100 <h>:
 8000100:\tcmp\tr0, #1
 8000102:\tbhi.n\t8000114 <h+0x14>
 8000104:\ttbb\t[pc, r0]
 8000108:\t.word\t0x00000402
 800010c:\tldr\tr1, [r0, #0]
 800010e:\tbx\tlr
 8000110:\tldr\tr1, [r0, #0]
 8000112:\tstr\tr1, [r0, #4]
 8000114:\tbx\tlr
""", [], 1 + 1 + 9 + 7 + 7 + 6),
    # blx 6 + the dearer target the table names (g: ldr 7 + str 7 + bx 6) + bx 6.
    "call_through_a_pointer": ("""
08000100 <h>:
 8000100:\tblx\tr3
 8000102:\tbx\tlr

08000200 <f>:
 8000200:\tldr\tr0, [r0, #0]
 8000202:\tbx\tlr

08000300 <g>:
 8000300:\tldr\tr0, [r0, #0]
 8000302:\tstr\tr0, [r0, #4]
 8000304:\tbx\tlr
""", ["--indirect", "h: f g\n"], 6 + 20 + 6),
    # bl 6 to a wait (not costed) + bx 6.
    "wait_left_out": ("""
08000100 <h>:
 8000100:\tbl\t8000200 <w>
 8000104:\tbx\tlr

08000200 <w>:
 8000200:\tldr\tr1, [r0, #0]
 8000202:\tcmp\tr1, #0
 8000204:\tbeq.n\t8000200 <w>
 8000206:\tbx\tlr
""", ["--wait", "w"], 12),
}

REFUSED = {
    "loop": ("""
08000100 <h>:
 8000100:\tldr\tr1, [r0, #0]
 8000102:\tcmp\tr1, #0
 8000104:\tbeq.n\t8000100 <h>
 8000106:\tbx\tlr
""", "loop"),
    "indirect_call": ("""
08000100 <h>:
 8000100:\tblx\tr3
 8000102:\tbx\tlr
""", "indirect call"),
    "unknown_instruction": ("""
08000100 <h>:
 8000100:\twfi
 8000102:\tbx\tlr
""", "no timing"),
    # Entered both at its top and, past it, at 106: no one head to count from.
    "loop_with_two_entries": ("""
08000100 <h>:
 8000100:\tcbz\tr0, 8000106 <h+0x6>
 8000102:\tldr\tr1, [r0, #0]
 8000104:\tadds\tr1, #1
 8000106:\tcmp\tr1, #4
 8000108:\tbne.n\t8000102 <h+0x2>
 800010a:\tbx\tlr
""", "entered at 2 places", ["--loop-bound", "h=3"]),
    "table_branch_without_bound": ("""
08000100 <h>:
 8000100:\ttbb\t[pc, r0]
 8000104:\t.word\t0x00000402
 8000108:\tbx\tlr
""", "no bound of its index"),
    "recursion": ("""
08000100 <h>:
 8000100:\tbl\t8000100 <h>
 8000104:\tbx\tlr
""", "recursion"),
}


class HandlerCycles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="handler-cycles-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def fake_objdump(self, listing):
        """An objdump stand-in that prints `listing` for any image."""
        text = os.path.join(self.tmp, "listing.txt")
        with open(text, "w") as f:
            f.write(listing)
        tool = os.path.join(self.tmp, "objdump")
        with open(tool, "w") as f:
            f.write(f"#!/bin/sh\ncat '{text}'\n")
        os.chmod(tool, 0o755)
        return tool

    def run_script(self, *args):
        r = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def cycles(self, listing, *extra):
        rc, out = self.run_script("--elf", "image.elf", "--objdump", self.fake_objdump(listing), "--handler", "h",
                                  "--timer-hz", "2e6", "--share", "0.25", *extra)
        self.assertEqual(rc, 0, out)
        m = re.search(r"\(h (\d+), entry (\d+) and exit (\d+) each\)", out)
        self.assertIsNotNone(m, out)
        return int(m.group(1)), int(m.group(2)) + int(m.group(3)), out

    def test_worst_paths_of_small_handlers(self):
        for name, (listing, expected) in LISTINGS.items():
            with self.subTest(name):
                got, _, out = self.cycles(listing)
                self.assertEqual(got, expected, out)

    def options(self, extra):
        """--indirect takes the table's text here; it goes to a file."""
        out = list(extra)
        if "--indirect" in out:
            i = out.index("--indirect") + 1
            path = os.path.join(self.tmp, "indirect.txt")
            with open(path, "w") as f:
                f.write(out[i])
            out[i] = path
        return out

    def test_loops_table_branches_pointers_and_waits(self):
        for name, (listing, extra, expected) in WITH_OPTIONS.items():
            with self.subTest(name):
                got, _, out = self.cycles(listing, *self.options(extra))
                self.assertEqual(got, expected, out)
                self.assertEqual("not counting the waits in w" in out, name == "wait_left_out", out)

    def test_each_handler_alone_with_its_entry_and_exit(self):
        rc, out = self.run_script("--elf", "image.elf", "--objdump", self.fake_objdump(LISTINGS["call"][0]),
                                  "--handler", "h", "--handler", "f", "--label", "lengths")
        self.assertEqual(rc, 0, out)
        # call: 26 cycles, f: 13; with entry 16 and exit 14 each, at 72 MHz.
        self.assertIn("lengths: worst cycles with entry 16 and exit 14: h 56 (0.8 us), f 43 (0.6 us)", out)

    def test_what_cannot_be_bounded_is_refused(self):
        for name, (listing, why, *extra) in REFUSED.items():
            with self.subTest(name):
                marker = os.path.join(self.tmp, "image.elf")
                open(marker, "w").close()
                rc, out = self.run_script("--elf", marker, "--objdump", self.fake_objdump(listing), "--handler", "h",
                                          "--timer-hz", "2e6", "--share", "0.25", "--reject", marker,
                                          *(extra[0] if extra else []))
                self.assertNotEqual(rc, 0, out)
                self.assertIn(why, out)
                self.assertNotIn("processor from period", out)
                self.assertFalse(os.path.exists(marker), "a refused image is removed")

    def test_floor_is_the_least_period_within_the_share(self):
        # 29 + 30 cycles per update; a count is 36 cycles. A quarter of the
        # processor: 59 <= 9 * (P + 1), so P >= 6 (with 1 added to the period).
        listing = LISTINGS["straight"][0]
        _, _, out = self.cycles(listing, "--period-offset", "1")
        self.assertIn("from period 6 on", out)
        _, _, out = self.cycles(listing, "--period-offset", "0", "--share", "0.5")
        self.assertIn("from period 4 on", out)  # 59 <= 18 * P

    def test_firmware_constant_holds_on_the_image_and_a_lower_one_fails(self):
        if not os.path.exists(IMAGE):
            self.fail(f"no firmware image at {IMAGE}: build the arm preset first")
        elf = os.path.join(self.tmp, "firmware.elf")
        shutil.copy(IMAGE, elf)
        common = ["--elf", elf, "--handler", "tim3_isr", "--handler", "tim4_isr", "--timer-hz", "2e6",
                  "--period-offset", "1", "--share", "0.25"]
        rc, out = self.run_script(*common, "--constant", f"{HEADER}:MOTOR_PERIOD_MIN")
        self.assertEqual(rc, 0, out)
        floor = int(re.search(r"from period (\d+) on", out).group(1))
        value = int(re.search(r"MOTOR_PERIOD_MIN = (\d+)", out).group(1))
        self.assertGreaterEqual(value, floor)
        self.assertGreater(floor, 1, "a period of 1 must be below the floor")

        low = os.path.join(self.tmp, "stepper_motors.h")
        with open(HEADER) as f:
            text = f.read()
        with open(low, "w") as f:
            f.write(re.sub(r"MOTOR_PERIOD_MIN = \d+;", f"MOTOR_PERIOD_MIN = {floor - 1};", text))
        rc, out = self.run_script(*common, "--constant", f"{low}:MOTOR_PERIOD_MIN", "--reject", elf)
        self.assertNotEqual(rc, 0, out)
        self.assertIn(f"MOTOR_PERIOD_MIN = {floor - 1} in stepper_motors.h is below that floor", out)
        self.assertFalse(os.path.exists(elf))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
