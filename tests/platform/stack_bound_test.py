#!/usr/bin/env python3
"""The image's stack bound, on the call graphs of the real ARM build: the
bound holds as built, grows by exactly the frames of a deeper chain, fails
the image past the stack the linker script leaves, and refuses what it
cannot bound (an unlisted indirect call, recursion, a stale table row).

  stack_bound_test.py ARM_BUILD_DIR SOURCE_DIR [unittest args]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARM, SRC = sys.argv[1], sys.argv[2]
SCRIPT = os.path.join(SRC, "platform", "target", "stack_bound.py")
TABLE = os.path.join(SRC, "firmware", "indirect_calls.txt")
IMAGE = os.path.join(ARM, "firmware", "firmware")


class StackBound(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(IMAGE + ".elf"):
            self.fail(f"no firmware image at {IMAGE}.elf: build the arm preset first")
        self.tmp = tempfile.mkdtemp(prefix="stack-bound-")
        self.ci = os.path.join(self.tmp, "ci")
        for root, _, files in os.walk(ARM):
            for f in files:
                if f.endswith(".ci"):
                    dst = os.path.join(self.ci, os.path.relpath(root, ARM))
                    os.makedirs(dst, exist_ok=True)
                    shutil.copy(os.path.join(root, f), dst)
        for ext in (".elf", ".bin"):
            shutil.copy(IMAGE + ext, os.path.join(self.tmp, "image" + ext))
        self.table = os.path.join(self.tmp, "indirect_calls.txt")
        shutil.copy(TABLE, self.table)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_bound(self):
        r = subprocess.run([sys.executable, SCRIPT, "--elf", os.path.join(self.tmp, "image.elf"),
                            "--bin", os.path.join(self.tmp, "image.bin"), "--ci-dir", self.ci,
                            "--indirect", self.table, "--reject", os.path.join(self.tmp, "image.bin")],
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def bound(self):
        rc, out = self.run_bound()
        self.assertEqual(rc, 0, out)
        m = re.search(r"stack: worst case (\d+) bytes of (\d+)", out)
        self.assertIsNotNone(m, out)
        return int(m.group(1)), int(m.group(2)), out

    def ci_defining(self, name):
        """(path, title) of the .ci node of the function `name`."""
        for root, _, files in os.walk(self.ci):
            for f in files:
                text = open(os.path.join(root, f)).read()
                for title, label in re.findall(r'node: \{ title: "([^"]*)" label: "([^"]*)"', text):
                    if re.search(r"\b" + name + r"\(", label.split("\\n")[0]) and " bytes (" in label:
                        return os.path.join(root, f), title
        self.fail(f"no call graph node for {name}")

    def add_callee(self, caller, callee, frame):
        path, title = self.ci_defining(caller)
        text = open(path).read().rstrip()
        assert text.endswith("}")
        text = (text[:-1] + f'node: {{ title: "{callee}" label: "void {callee}()\\nx.cpp:1:1\\n{frame} bytes (static)'
                f'\\n0 dynamic objects" }}\nedge: {{ sourcename: "{title}" targetname: "{callee}" label: "x.cpp:1:1" }}\n}}\n')
        open(path, "w").write(text)

    def test_the_image_as_built_has_a_bound_within_its_stack(self):
        total, room, out = self.bound()
        self.assertLess(total, room)
        self.assertIn("thread:    reset_handler > main", out)
        self.assertIn("interrupt: ", out)

    def test_a_deeper_chain_raises_the_bound_by_its_frames(self):
        before, _, out = self.bound()
        # The deepest thread chain ends where the deepest handler chain ends,
        # so a frame below its last function counts in both.
        last = re.search(r"thread: .* > (\w+)\n", out).group(1)
        both = re.search(r"interrupt: .* > (\w+)\n", out).group(1) == last
        self.add_callee(last, "deeper_leaf", 200)
        after, _, _ = self.bound()
        self.assertEqual(after, before + (400 if both else 200))

    def test_a_chain_deeper_than_the_stack_fails_the_image(self):
        _, room, _ = self.bound()
        self.add_callee("main", "huge_frame", room)
        rc, out = self.run_bound()
        self.assertEqual(rc, 1)
        self.assertIn("exceeds the", out)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "image.bin")), "a failing image is removed")

    def test_what_cannot_be_bounded_is_refused(self):
        cases = [
            ("an indirect call with no row", lambda: self.drop_row("prnt"), "prnt"),
            ("a row naming a missing target", lambda: self.append_row("print_time: no_such_sender"), "no_such_sender"),
            ("a function whose address is taken, named by no row", lambda: self.drop_target("@sendfun", "uart2_send"),
             "no row of the indirect-call table names as a target: uart2_send"),
            ("a row for a function without indirect calls", lambda: self.append_row("usb_connected_now: usb_send"),
             "make no indirect call"),
            ("recursion", lambda: self.add_edge("st_poll", "main"), "recursion"),
        ]
        for what, change, message in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                change()
                rc, out = self.run_bound()
                self.assertEqual(rc, 1, out)
                self.assertIn(message, out)

    def drop_row(self, caller):
        lines = open(self.table).read().splitlines()
        kept = [l for l in lines if not l.startswith(caller + ":")]
        self.assertLess(len(kept), len(lines))
        open(self.table, "w").write("\n".join(kept) + "\n")

    def drop_target(self, row, target):
        text = open(self.table).read()
        line = next(l for l in text.splitlines() if l.startswith(row + ":"))
        self.assertIn(" " + target, line)
        open(self.table, "w").write(text.replace(line, line.replace(" " + target, "")))

    def append_row(self, row):
        with open(self.table, "a") as f:
            f.write(row + "\n")

    def add_edge(self, caller, callee):
        path, title = self.ci_defining(caller)
        _, callee_title = self.ci_defining(callee)
        text = open(path).read().rstrip()
        open(path, "w").write(text[:-1] + f'edge: {{ sourcename: "{title}" targetname: "{callee_title}" label: "x" }}\n}}\n')


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
