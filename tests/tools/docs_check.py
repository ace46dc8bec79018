#!/usr/bin/env python3
"""Every command the documents show is run, or named with the test that runs
it, so that the documents cannot drift from the programs.

The commands are taken from README.md, docs/*.md and the manual pages: each
```sh block, each $ line of a plain block (with the output the block shows),
each `inline` span that starts with one of the project's commands or a tool
the documents use, and the manual pages' EXAMPLES. Every one must have an
entry in the table below, and every entry must still be in some document. An
entry runs the command as shown (in a folder of its own that looks like the
source tree, with build/host-release standing for the host tree built here,
and board-sim started first where the text says it runs), or runs it with
the one change the table gives (a simulated port for a real one, a short
argument for a benchmark of hours), or names the ctest test that runs it
against a stand-in, or says why it is not run at all (a command of the
machine's own, such as dmesg, for a device that is not there).

Usage: docs_check.py SOURCE_DIR HOST_BUILD_DIR ARM_BUILD_DIR
"""
import concurrent.futures
import glob
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SRC, HOST, ARM = (os.path.abspath(a) for a in sys.argv[1:4])
PROGRAMS = ("make", "build/", "scripts/", "board-sim", "picocom", "socat", "sigrok-cli", "ctest", "tshark", "sudo",
            "stty", "printf", "echo", "dmesg", "lsusb", "udevadm", "man", "ASAN_OPTIONS=", "mkdir", "client")


# ---- what the documents show -------------------------------------------------

def is_command(c):
    if not any(c == p or c.startswith(p if p.endswith(("/", "=")) else p + " ") for p in PROGRAMS):
        return False
    return " " in c or c.startswith("build/host-release/bench/")


def from_markdown(path):
    text = open(path).read()
    found = []
    for m in re.finditer(r"^```(\w*)\n(.*?)^```", text, re.S | re.M):
        lang, body = m.group(1), m.group(2).rstrip("\n")
        if lang == "sh":
            found.append(("block", body))
        elif lang == "" and re.search(r"^\$ ", body, re.M):
            found.append(("session", body))
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M).replace("\n", " ")
    for m in re.finditer(r"`([^`]+)`", prose):
        c = re.sub(r"\s+", " ", m.group(1).strip())
        if is_command(c):
            found.append(("inline", c))
    return found


def from_man(path):
    """The EXAMPLES section's items, and quoted commands in any section."""
    found = []
    text = open(path).read()
    unescape = lambda s: s.replace("\\-", "-").replace("\\e", "\\")
    examples = text.split(".SH EXAMPLES", 1)[1].split(".SH ", 1)[0] if ".SH EXAMPLES" in text else ""
    for m in re.finditer(r"^\.TP\n\.B (.+)$", examples, re.M):
        found.append(("inline", unescape(m.group(1))))
    for m in re.finditer(r'^\.BR? "([^"]+)"', text, re.M):
        c = unescape(m.group(1))
        if is_command(c):
            found.append(("inline", c))
    return found


def documents():
    items = []
    for f in [os.path.join(SRC, "README.md")] + sorted(glob.glob(os.path.join(SRC, "docs", "*.md"))):
        items += [(os.path.relpath(f, SRC), k, c) for k, c in from_markdown(f)]
    for f in sorted(glob.glob(os.path.join(SRC, "man", "*.1"))):
        items += [(os.path.relpath(f, SRC), k, c) for k, c in from_man(f)]
    return items


def key(kind, text):
    """Blocks and sessions are known by their first command."""
    if kind == "inline":
        return text
    first = text.split("\n")[0]
    return first[2:] if first.startswith("$ ") else first


# ---- how they run ------------------------------------------------------------

class Fail(Exception):
    pass


SANDBOXES = []


def sandbox():
    d = tempfile.mkdtemp(prefix="docs-check-")
    SANDBOXES.append(d)
    os.makedirs(os.path.join(d, "build"))
    os.symlink(HOST, os.path.join(d, "build", "host-release"))
    os.symlink(ARM, os.path.join(d, "build", "arm"))
    for name in ("scripts", "examples", "udev", "man", "docs", "Makefile", "tests"):
        os.symlink(os.path.join(SRC, name), os.path.join(d, name))
    return d


def start_board(d, args):
    """board-sim in the folder, until its links and socket are there."""
    argv = [os.path.join(HOST, "sim", "board-sim")] + args
    p = subprocess.Popen(argv, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    paths = []
    usb = "./ttyACM0"
    for i, a in enumerate(args):
        if a in ("--uart1-link", "--control", "--usb-link") and i + 1 < len(args):
            if a == "--usb-link":
                usb = args[i + 1]
            else:
                paths.append(args[i + 1])
    if usb != "none":
        paths.append(usb)
    for _ in range(200):
        if all(os.path.exists(os.path.join(d, x)) for x in paths):
            return p
        time.sleep(0.05)
    p.kill()
    raise Fail(f"board-sim {' '.join(args)} offered no {paths}")


def stop(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def run_sh(script, expect=(), board=None, timeout=60, d=None):
    d = d or sandbox()
    b = start_board(d, board) if board else None
    try:
        r = subprocess.run(["bash", "-c", script], cwd=d, capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise Fail(f"still running after {timeout} s")
    finally:
        stop(b)
    out = r.stdout + r.stderr
    if r.returncode != 0:
        raise Fail(f"status {r.returncode}: {out[-600:]}")
    for e in expect:
        if not re.search(e, out, re.M):
            raise Fail(f"no /{e}/ in: {out[-600:]}")
    return d


def run_pty(argv, steps, board=None, quit_keys=None, d=None, timeout=10):
    """A program on a terminal: steps of (keys to type, pattern to wait for)."""
    d = d or sandbox()
    b = start_board(d, board) if board else None
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execvp(argv[0], argv)
    screen = b""

    def wait(pattern):
        nonlocal screen
        end = time.monotonic() + timeout
        while not re.search(pattern.encode(), screen):
            left = end - time.monotonic()
            if left <= 0:
                raise Fail(f"{argv[0]}: no /{pattern}/ on the screen: {screen[-400:]!r}")
            r, _, _ = select.select([fd], [], [], left)
            if r:
                try:
                    screen += os.read(fd, 4096)
                except OSError:
                    raise Fail(f"{argv[0]} ended: {screen[-400:]!r}")

    try:
        time.sleep(0.5)  # keys typed before the program has set its terminal up are lost
        for keys, pattern in steps:
            for k in keys:
                os.write(fd, k.encode())
                time.sleep(0.15)
            wait(pattern)
        if quit_keys:
            os.write(fd, quit_keys.encode())
            end = time.monotonic() + timeout
            while time.monotonic() < end and os.waitpid(pid, os.WNOHANG) == (0, 0):
                time.sleep(0.05)
    finally:
        try:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(fd)
        stop(b)
    return d, screen


def covered(*tests):
    """Names of ctest tests that must exist: add_test(NAME ...) or a gtest TEST."""
    def check():
        text = ""
        for f in glob.glob(os.path.join(SRC, "tests", "**", "*"), recursive=True):
            if f.endswith(("CMakeLists.txt", ".cpp", ".cmake")):
                text += open(f).read()
        for t in tests:
            if f"NAME {t}" not in text and not re.search(rf"TEST(_F|_P)?\(\w+, {t}\)", text) and t not in text:
                raise Fail(f"no test {t}")
    return check


def make_target(*args, shows=None):
    """`make -n` knows the target, and (given) its recipe runs `shows`."""
    def check():
        r = subprocess.run(["make", "-s", "-n", "-C", SRC] + list(args), capture_output=True, text=True)
        if r.returncode != 0:
            raise Fail(f"make -n {' '.join(args)}: {r.stderr.strip()}")
        if shows and shows not in r.stdout:
            raise Fail(f"make -n {' '.join(args)} does not run {shows!r}")
    return check


def both(*checks):
    def check():
        for c in checks:
            c()
    return check


def not_run(why):
    def check():
        pass
    check.why = why
    return check


# Picocom's own keys: Ctrl-A Ctrl-X leaves it.
PICOCOM_QUIT = "\x01\x18"
T_REPLY = r"\d+ \d+\r\nT"
USB_BOARD = ["--usb-link", "./ttyACM0", "--speed", "max"]
UART_BOARD = ["--usb-link", "none", "--uart1-link", "./ttyUSART1"]


def picocom_on(path, board, keys="T", reply=T_REPLY):
    return lambda: run_pty(["picocom", "-q", "-b", "115200", "--imap", "lfcrlf", path], [(keys, reply)], board,
                           PICOCOM_QUIT)


def client_and_plot():
    # client through with-ttyACM0 on board-sim's port: the monitoring line on,
    # then the log's CSV and plot.
    d, _ = run_pty(["scripts/with-ttyACM0", "./ttyACM0", "build/host-release/client/client", "log.txt"],
                   [("", r"OK"), ("M", r"no AD7794 found[\s\S]*no AD7794 found")], USB_BOARD, "q")
    run_sh("scripts/plot-monitoring log.txt && test -s log.svg && test $(wc -l <log.csv) -ge 3",
           [r"plot-monitoring: \d+ lines"], d=d)


def bad_scenario_session():
    d = sandbox()
    with open(os.path.join(d, "bad.json"), "w") as f:
        f.write('{\n  "board": {\n    "stages": {\n      "3": {"position": "middle"}\n    }\n  }\n}\n')
    return d


def session(text, board_wait=True, compare=True, d=None, timeout=60):
    """A $ session: each command in turn in one shell; what it prints must be
    the lines shown under it (unless only the statuses count)."""
    d = d or sandbox()
    steps, cur = [], None
    for line in text.split("\n"):
        if line.startswith("$ "):
            cur = [line[2:], []]
            steps.append(cur)
        elif cur is not None:
            cur[1].append(line)
    bg = []
    try:
        for cmd, shown in steps:
            cmd = re.sub(r"\s+#.*$", "", cmd)
            if cmd.endswith("&"):
                args = cmd[:-1].split()[1:]
                bg.append(start_board(d, args))
                continue
            r = subprocess.run(["bash", "-c", cmd if cmd != "echo $?" else f"exit {last}"], cwd=d,
                               capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
            out = (r.stdout + r.stderr).rstrip("\n")
            if cmd == "echo $?":
                out = str(last)
            last = r.returncode
            if compare:
                want = "\n".join(shown).rstrip("\n")
                if out != want:
                    raise Fail(f"$ {cmd}\n  shows {want!r}\n  gives {out!r}")
            elif r.returncode != 0:
                raise Fail(f"$ {cmd}: status {r.returncode}: {out[-400:]}")
    finally:
        for p in bg:
            stop(p)


def firmware_report():
    """The report docs/firmware.md quotes is the one the build prints now."""
    report = open(os.path.join(ARM, "firmware", "firmware.report")).read()
    doc = open(os.path.join(SRC, "docs", "firmware.md")).read()
    for prefix in ("flash: ", "stack: ", "step clocks: "):
        now = next(l for l in report.splitlines() if l.startswith(prefix))
        quoted = [l for l in doc.splitlines() if l.startswith(prefix)]
        if now not in quoted:
            raise Fail(f"docs/firmware.md quotes {quoted} where the build prints {now!r}")


def bench(args, expect=r"."):
    return lambda: run_sh(f"build/host-release/bench/{args}", [expect], timeout=120)


SHOWN = {
    # README: set-up and the demo
    "make demo    # builds everything, starts the simulated instrument and attaches client to it":
        both(covered("demo_script"), make_target("demo", shows="scripts/demo build/host-release")),
    "make demo SCENARIO=examples/scenarios/shutter.json FLASH=calibration.bin":
        both(covered("demo_script"), make_target("demo", "SCENARIO=examples/scenarios/shutter.json",
                                                 "FLASH=calibration.bin",
                                                 shows="--scenario examples/scenarios/shutter.json --flash calibration.bin")),
    "make demo": both(covered("demo_script"), make_target("demo")),
    "make test": not_run("what CI runs: every other entry here runs inside it"),
    "make sim": make_target("sim"),
    "make client": make_target("client"),
    "make firmware": both(make_target("firmware"), firmware_report),
    "make install": both(covered("install_script"), make_target("install", shows="scripts/install")),
    "make install-udev": both(covered("install_script"), make_target("install-udev")),
    "sudo make install-udev": both(covered("install_script"), make_target("install-udev", shows="scripts/install-udev")),
    "make flash": both(covered("flash_script"), make_target("flash", shows="scripts/flash st-flash")),
    "make flash                   # st-flash: writes, reads back and compares, resets":
        both(covered("flash_script"), make_target("flash", "FLASHER=openocd", shows="scripts/flash openocd")),
    "make fuzz": make_target("fuzz"),
    "make test-board": make_target("test-board", "PORT=x", shows="scripts/test-board x"),
    "make test-board PORT=...": make_target("test-board", "PORT=x", "UART=y", "MOVES=1",
                                            shows="scripts/test-board x --uart y --moves"),
    "make test-board PORT=/dev/ttyACM0":
        both(covered("test_board_on_board_sim"),
             make_target("test-board", "PORT=/dev/ttyACM0", "UART=/dev/ttyUSB0", "MOVES=1",
                         shows="scripts/test-board /dev/ttyACM0 --uart /dev/ttyUSB0 --moves")),
    "build/host-release/sim/board-sim --uart1-link ./ttyUSART1 --speed max &":
        lambda: run_sh(SHOWN_TEXT["build/host-release/sim/board-sim --uart1-link ./ttyUSART1 --speed max &"],
                       [r"^test-board: all checks passed$"], timeout=90),
    "scripts/test-board --list": lambda: run_sh("scripts/test-board --list", [r"^x300 then -", r"^P "]),
    "picocom -q -b 115200 --imap lfcrlf ./ttyUSART1": picocom_on("./ttyUSART1", UART_BOARD),
    "picocom -q -b 115200 --imap lfcrlf /dev/instrument": picocom_on("./ttyACM0", USB_BOARD, "u", r"USB connected\r\nu"),
    "picocom -q -b 115200 --imap lfcrlf /dev/ttyACM0": picocom_on("./ttyACM0", USB_BOARD, "u", r"USB connected\r\nu"),
    "picocom -q -b 115200 --imap lfcrlf ./ttyACM0": picocom_on("./ttyACM0", USB_BOARD, "u", r"USB connected\r\nu"),
    "board-sim --usb-link none --uart1-link ./ttyUSART1": picocom_on("./ttyUSART1", UART_BOARD),
    "make sim && build/host-release/sim/board-sim --uart1-link ./ttyUSART1":
        both(make_target("sim"), picocom_on("./ttyACM0", ["--uart1-link", "./ttyUSART1"])),
    "build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --scenario examples/scenarios/mechanics.json":
        lambda: run_pty(["picocom", "-q", "-b", "115200", "--imap", "lfcrlf", "./ttyUSART1"],
                        [("3", r"3"), ("10\r", r"310\r"), ("+", r"\+"), ("\r", r"move 3 to 10\r\nError! End-switch \+")],
                        UART_BOARD + ["--scenario", "examples/scenarios/mechanics.json"], PICOCOM_QUIT),
    "echo '{\"motors\": {\"4\": {\"fault\": true}}}' | socat - UNIX-CONNECT:./board-control":
        lambda: run_sh("echo '{\"motors\": {\"4\": {\"fault\": true}}}' | socat - UNIX-CONNECT:./board-control",
                       [r"^ok$"], UART_BOARD + ["--control", "./board-control"]),
    "scripts/with-ttyACM0 ./ttyACM0 build/host-release/client/client log.txt": client_and_plot,
    "scripts/plot-monitoring log.txt": client_and_plot,
    "scripts/with-ttyACM0 PTY COMMAND...": not_run("its usage line; run as the entry above"),
    "client log.txt": not_run("client on the real /dev/ttyACM0; on board-sim's port as the with-ttyACM0 entry"),
    "man -l man/client.1": lambda: run_sh("MANPAGER=cat man -l man/client.1", [r"console terminal"]),
    # the real instrument's host: the machine's own tools, for a device that is not here
    "dmesg | tail": not_run("the kernel's log of a plugged-in instrument"),
    "lsusb -d 0483:5740": not_run("lists a plugged-in instrument"),
    "udevadm info /dev/ttyACM0 | grep ID_MM_DEVICE_IGNORE": not_run("reads the rule's effect on a plugged-in instrument"),
    "sudo usermod -aG dialout $USER": not_run("changes the machine's groups"),
    # scenarios, live control, traces
    "build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --scenario examples/scenarios/shutter.json --control ./board-control &":
        lambda: run_sh(SHOWN_TEXT["build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --scenario examples/scenarios/shutter.json --control ./board-control &"], [r"^ok$"]),
    "build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --vcd trace.vcd --duration 3 &":
        lambda: run_sh(SHOWN_TEXT["build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --vcd trace.vcd --duration 3 &"],
                       [r"uart-1: 0\nuart-1:  \n(uart-1: \d\n)+uart-1: \[0A\]\nuart-1: T"], timeout=120),
    "build/host-release/sim/board-sim --image build/arm/firmware/firmware.elf --usb-link none --speed max --duration 2":
        lambda: run_sh(SHOWN_TEXT["build/host-release/sim/board-sim --image build/arm/firmware/firmware.elf --usb-link none --speed max --duration 2"],
                       [r"^board-sim: image: stack: deepest \d+ bytes of \d+ above the RAM sections \(static bound \d+ bytes\)$",
                        r"^board-sim: image: handler sys_tick_handler: \d+ runs"]),
    "build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --duration 3 &":
        lambda: run_sh(SHOWN_TEXT["build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --duration 3 &"],
                       [r"move 3 to 100\n", r"stop motor 3\n"]),
    "printf '3100+\\n'": lambda: run_sh("stty -F ./ttyACM0 raw -echo 115200; exec 3<>./ttyACM0; sleep 0.3\n"
                                        "printf '3100+\\n' >&3; timeout 1 cat <&3; true", [r"^3\?$"],
                                        ["--usb-link", "./ttyACM0"]),
    "build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --scenario examples/scenarios/mechanics.json --duration 4 &":
        lambda: run_sh(SHOWN_TEXT["build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --scenario examples/scenarios/mechanics.json --duration 4 &"],
                       [r"move 4 to -2000\n\nError! overcurrent\nstop motor 4\n"]),
    "build/host-release/sim/board-sim --scenario bad.json":
        lambda: session(SHOWN_TEXT["build/host-release/sim/board-sim --scenario bad.json"], d=bad_scenario_session()),
    "build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --control ./board-control &":
        lambda: session(SHOWN_TEXT["build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --control ./board-control &"]),
    "build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --vcd trace.vcd --duration 5":
        lambda: session(SHOWN_TEXT["build/host-release/sim/board-sim --usb-link none --uart1-link ./ttyUSART1 --vcd trace.vcd --duration 5"],
                        compare=False, timeout=120),
    "tshark -r FILE -V": lambda: run_sh("build/host-release/sim/board-sim --usb-pcap usb.pcap --speed max --duration 1 >/dev/null\n"
                                        "tshark -r usb.pcap -V 2>/dev/null | grep -m1 'SET LINE CODING\\|bRequest: SET_LINE_CODING\\|GET DESCRIPTOR'",
                                        [r"DESCRIPTOR|LINE"]),
    # benchmarks: a short run of each (the documented runs take minutes to hours)
    "build/host-release/bench/usb-bench": bench("usb-bench 5"),
    "build/host-release/bench/link-bench build/host-release/sim/board-sim idle":
        bench("link-bench build/host-release/sim/board-sim latency 5"),
    "build/host-release/bench/shutter-storm 3000": bench("shutter-storm 2"),
    "build/host-release/bench/stepper-pass": bench("stepper-pass 0.5"),
    "build/host-release/bench/scan-bench": bench("scan-bench 1"),
    "build/host-release/bench/onewire-bench": bench("onewire-bench 1"),
    "build/host-release/bench/vcd-bench": bench("vcd-bench 0.5"),
    "build/host-release/bench/pty-soak build/host-release/sim/board-sim 24":
        bench("pty-soak build/host-release/sim/board-sim 0.0005 0.01"),
    "build/host-release/bench/soak 24 1": bench("soak 0.0003 1"),
    "build/host-release/bench/busy-board": bench("busy-board 0.5"),
    "build/host-release/bench/backend-bench": bench("backend-bench 0.5 0.5", r"image busy-board .* virtual s per wall s"),
    # the tests' own commands: make test runs every label and the fuzz tier
    "ctest --test-dir build/host -L firmware": not_run("make test runs every label"),
    "ctest --test-dir build/host -L race -V": not_run("make test runs every label"),
    "ctest --test-dir build/host -L e2e-image": not_run("make test runs every label"),
    "board-sim --image build/arm/firmware/firmware.elf": not_run("names the option in prose; the image tier runs it"),
    "board-sim --image": not_run("names the option in prose"),
    "build/host-release/sim/board-sim --image build/arm/firmware/firmware.elf --usb-link none --uart1-link ./ttyUSART1":
        picocom_on("./ttyUSART1", ["--image", "build/arm/firmware/firmware.elf"] + UART_BOARD),
    "mkdir -p fuzz-corpus": both(covered("run_fuzzer.cmake"),
                                 not_run("a ten-minute fuzzing run; the fuzz tier runs each fuzzer from its seeds")),
    "build/fuzz/interpreter_fuzzer crash-...": not_run("a crash file's replay; the fuzz tier replays tests/fuzz/regressions"),
    "board-sim --scenario": not_run("names the option in prose"),
    "board-sim --help": lambda: run_sh("build/host-release/sim/board-sim --help", [r"^  --vcd-pins LIST", r"^  --version"]),
    "board-sim --version": lambda: run_sh("build/host-release/sim/board-sim --version", [r"^board-sim \d+\.\d+\.\d+$"]),
    "build/host-release/bench/soak --help": lambda: run_sh("build/host-release/bench/soak --help", [r"^usage: soak "]),
    # board-sim(1)
    "board-sim --scenario examples/scenarios/demo.json --control ./board-control":
        lambda: run_sh("echo '{\"shutter\": {\"wire_broken\": true}}' | socat - UNIX-CONNECT:./board-control", [r"^ok$"],
                       ["--scenario", "examples/scenarios/demo.json", "--control", "./board-control"]),
    "socat - UNIX-CONNECT:./board-control":
        lambda: run_sh("echo '{\"shutter\": {\"source\": false}}' | socat - UNIX-CONNECT:./board-control", [r"^ok$"],
                       UART_BOARD + ["--control", "./board-control"]),
}
SHOWN_TEXT = {}


def main():
    found = documents()
    for _, kind, text in found:
        SHOWN_TEXT.setdefault(key(kind, text), text)
    failed = []
    keys = {key(k, t) for _, k, t in found}
    for where, kind, text in found:
        if key(kind, text) not in SHOWN:
            failed.append(f"{where}: {kind} {key(kind, text)!r} is not in the table of docs_check.py: run it there")
    for k in SHOWN:
        if k not in keys:
            failed.append(f"docs_check.py: {k!r} is in no document any more")
    run = [k for k in sorted(keys) if k in SHOWN]
    # Each entry in a folder of its own, a few at a time.
    done = set()
    unique = []
    for k in run:
        if SHOWN[k] not in done:
            done.add(SHOWN[k])
            unique.append(k)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = {pool.submit(SHOWN[k]): k for k in unique}
        for f in concurrent.futures.as_completed(futures):
            try:
                f.result()
            except Fail as e:
                failed.append(f"{futures[f]!r}: {e}")
            except Exception as e:  # a fault of the check itself
                failed.append(f"{futures[f]!r}: {type(e).__name__}: {e}")
    not_run_here = sorted(k for k in run if getattr(SHOWN[k], "why", None))
    for line in failed:
        print("FAIL", line)
    print(f"docs: {len(keys)} commands shown, {len(unique) - len(not_run_here)} checks run, "
          f"{len(not_run_here)} not run here ({'; '.join(f'{k}: {SHOWN[k].why}' for k in not_run_here)})")
    for d in SANDBOXES:
        shutil.rmtree(d, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
