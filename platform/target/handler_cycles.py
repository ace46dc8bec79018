#!/usr/bin/env python3
"""Worst-case cycles of periodic interrupt handlers, and the shortest period
at which they leave the main loop its share of the processor.

The handlers are read from the image's disassembly (objdump -d): every path
from the handler's first instruction to its return, through the functions it
calls with bl, is costed with the Cortex-M3's instruction timings (ARM DDI
0337, "Processor instruction timings"), and the longest is taken. To that
comes the exception entry and exit. A handler this cannot bound (a loop, an
indirect call or branch, an instruction the table does not know) stops the
check: a figure it cannot prove is not printed.

Timings, in core clock cycles, taken at their worst:
  - P, a pipeline refill after a taken branch, is 3, and the refill's fetch
    from flash waits LATENCY = 2 cycles more at 72 MHz (RM0008 3.3.3): a
    taken branch, call or return costs 1 + 3 + 2. The prefetch buffer hides
    the wait states of sequential fetches.
  - a load or store is 2 cycles (1 + N for LDM/STM/PUSH/POP, 3 for LDRD/STRD)
    plus the wait of the memory it reaches: 0 for SRAM through sp, 2 for a
    literal in flash (pc-relative), and otherwise that of a peripheral
    behind an APB bridge, taken as 5 (two APB1 clocks at 36 MHz and the
    bridge's synchronisation; RM0008 gives no figure).
  - exception entry 12 cycles plus the flash waits of the vector fetch and of
    the handler's first instruction (16); exit 12 plus the refill's wait (14).
    Tail-chaining would be shorter; it is not counted on.

The handlers of --handler each run once every (period + --period-offset)
counts of the timer clock. The floor is the least period at which all of
them together take at most --share of the processor. With --constant the
firmware's own minimum period is read from a header
('constexpr <type> NAME = <number>;') and the check fails when it is below
the floor.
"""
import argparse
import math
import os
import re
import subprocess
import sys

REFILL = 3
FLASH_WAIT = 2
BRANCH = 1 + REFILL + FLASH_WAIT
WAIT = {"sram": 0, "flash": FLASH_WAIT, "peripheral": 5}
ENTRY = 12 + 2 * FLASH_WAIT
EXIT = 12 + FLASH_WAIT

COND = "eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# One-cycle data processing (register or immediate operands, shifts included).
ALU = set("""adc adcs add adds adr and ands asr asrs bfc bfi bic bics clz cmn cmp eor eors lsl lsls lsr lsrs
mov movs movt movw mvn mvns neg negs orn orns orr orrs rbit rev rev16 revsh ror rors rrx rrxs rsb rsbs
sbc sbcs sbfx sub subs sxtb sxth teq tst ubfx uxtb uxth mul muls nop cpsid cpsie mrs msr sev
ssat usat""".split())
MULTI = {"mla": 2, "mls": 2, "umull": 7, "smull": 7, "umlal": 7, "smlal": 7, "udiv": 12, "sdiv": 12,
         "dmb": 4, "dsb": 4, "isb": 4}
LOADS = set("ldr ldrb ldrh ldrsb ldrsh ldrex ldrexb ldrexh ldrt ldrbt ldrht".split())
STORES = set("str strb strh strex strexb strexh strt strbt strht".split())


class Fail(Exception):
    pass


class Insn:
    def __init__(self, addr, mnemonic, operands):
        self.addr = addr
        self.mnemonic = mnemonic
        self.operands = operands


def parse_listing(text):
    """{function: [Insn, ...]} from objdump -d --no-show-raw-insn."""
    funcs, cur = {}, None
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if m:
            cur = funcs.setdefault(m.group(2), [])
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m and cur is not None:
            ops = m.group(3).split("@")[0].strip()
            cur.append(Insn(int(m.group(1), 16), m.group(2), ops))
    return funcs


def base_mnemonic(m):
    """'beq.n' -> ('b', 'eq'); 'movne' -> ('mov', 'ne'); 'ldr.w' -> ('ldr', '')."""
    m = m.split(".")[0]
    for base in ("bl", "bx", "blx", "cbz", "cbnz"):
        if m == base:
            return base, ""
    mm = re.match(rf"^(b|bx)({COND})$", m)
    if mm:
        return mm.group(1), mm.group(2)
    mm = re.match(rf"^(.+?)({COND})$", m)
    if mm and (mm.group(1) in ALU or mm.group(1) in LOADS or mm.group(1) in STORES or mm.group(1) in MULTI
               or mm.group(1) in ("push", "pop", "ldm", "ldmia", "stm", "stmia", "stmdb", "ldrd", "strd")):
        return mm.group(1), mm.group(2)
    return m, ""


def register_count(operands):
    regs = re.search(r"\{([^}]*)\}", operands)
    if not regs:
        raise Fail(f"no register list in '{operands}'")
    n = 0
    for part in regs.group(1).split(","):
        part = part.strip()
        r = re.match(r"r(\d+)-r(\d+)", part)
        n += int(r.group(2)) - int(r.group(1)) + 1 if r else 1
    return n


def memory_wait(operands):
    """Wait cycles of a load or store's memory: pc-relative literals are in
    flash, sp-relative data in SRAM, anything else may be a peripheral."""
    addr = operands.split(",", 1)[1] if "," in operands else operands
    if re.search(r"\[\s*pc\b", addr):
        return WAIT["flash"]
    if re.search(r"\[\s*sp\b", addr):
        return WAIT["sram"]
    return WAIT["peripheral"]


class Program:
    def __init__(self, funcs):
        self.funcs = funcs
        self.at = {}  # address -> (function, index)
        for name, insns in funcs.items():
            for i, ins in enumerate(insns):
                self.at[ins.addr] = (name, i)
        self.memo = {}
        self.active = []

    def worst(self, name):
        """Worst cycles of one call of `name`, from its entry to its return."""
        if name in self.memo:
            return self.memo[name]
        if name in self.active:
            raise Fail(f"recursion: {' > '.join(self.active + [name])}")
        if name not in self.funcs or not self.funcs[name]:
            raise Fail(f"{name}: not in the image's disassembly")
        self.active.append(name)
        insns = self.funcs[name]
        index = {ins.addr: i for i, ins in enumerate(insns)}
        done, onpath = {}, set()

        def target_of(ins):
            m = re.match(r"^(?:r\d+,\s*)?([0-9a-f]+)\b", ins.operands)
            if not m:
                raise Fail(f"{name}+{ins.addr:#x}: {ins.mnemonic} {ins.operands}: indirect branch")
            return int(m.group(1), 16)

        def from_index(i, it_left):
            key = (i, it_left)
            if key in done:
                return done[key]
            if key in onpath:
                raise Fail(f"{name}: a loop at {insns[i].addr:#x}: cannot bound its cycles")
            if i >= len(insns):
                raise Fail(f"{name}: runs off its end")
            onpath.add(key)
            ins = insns[i]
            base, cond = base_mnemonic(ins.mnemonic)
            conditional = bool(cond and cond != "al") or it_left > 0
            nxt_it = max(it_left - 1, 0)
            cost_here, succ, ret = None, [], False

            def seq():
                return [(i + 1, nxt_it)]

            if base == ".word" or base.startswith("."):
                raise Fail(f"{name}+{ins.addr:#x}: runs into data")
            if re.match(r"^it[te]{0,3}$", base):
                cost_here, succ = 1, [(i + 1, len(base) - 1)]
            elif base in ("b",):
                t = target_of(ins)
                if t in index:
                    taken = (BRANCH, [(index[t], 0)])
                else:  # a tail call: the callee returns for us
                    fn = self.function_at(t, ins, name)
                    taken = (BRANCH + self.worst(fn), [])
                    ret = not conditional
                if conditional:
                    c_t = taken[0] + (max(from_index(*s) for s in taken[1]) if taken[1] else 0)
                    c_n = 1 + from_index(i + 1, nxt_it)
                    result = max(c_t, c_n)
                    onpath.discard(key)
                    done[key] = result
                    return result
                cost_here, succ = taken
            elif base in ("cbz", "cbnz"):
                t = int(re.search(r",\s*([0-9a-f]+)", ins.operands).group(1), 16)
                if t not in index:
                    raise Fail(f"{name}+{ins.addr:#x}: cbz out of the function")
                result = max(BRANCH + from_index(index[t], 0), 1 + from_index(i + 1, nxt_it))
                onpath.discard(key)
                done[key] = result
                return result
            elif base == "bl":
                fn = self.function_at(target_of(ins), ins, name)
                cost_here, succ = BRANCH + self.worst(fn), seq()
            elif base in ("bx", "blx"):
                if base == "bx" and ins.operands.strip() == "lr":
                    cost_here, ret = BRANCH, True
                else:
                    raise Fail(f"{name}+{ins.addr:#x}: {ins.mnemonic} {ins.operands}: indirect call")
            elif base in ("pop", "ldm", "ldmia") or (base in LOADS and re.match(r"^pc\b", ins.operands)):
                n = register_count(ins.operands) if "{" in ins.operands else 1
                wait = 0 if ("sp" in ins.operands.split(",")[0] or base == "pop") else WAIT["peripheral"] * n
                cost_here = 1 + n + wait
                if re.search(r"\bpc\b", ins.operands.split("}")[0] if "{" in ins.operands else ins.operands.split(",")[0]):
                    cost_here += REFILL + FLASH_WAIT
                    ret = True
                else:
                    succ = seq()
            elif base in ("push", "stm", "stmia", "stmdb"):
                n = register_count(ins.operands)
                wait = 0 if (base == "push" or ins.operands.startswith("sp")) else WAIT["peripheral"] * n
                cost_here, succ = 1 + n + wait, seq()
            elif base in ("ldrd", "strd"):
                cost_here, succ = 3 + 2 * memory_wait(ins.operands), seq()
            elif base in LOADS or base in STORES:
                cost_here, succ = 2 + memory_wait(ins.operands), seq()
            elif base in ALU:
                if re.match(r"^pc\b", ins.operands):
                    raise Fail(f"{name}+{ins.addr:#x}: {ins.mnemonic} {ins.operands}: writes pc")
                cost_here, succ = 1, seq()
            elif base in MULTI:
                cost_here, succ = MULTI[base], seq()
            else:
                raise Fail(f"{name}+{ins.addr:#x}: no timing for '{ins.mnemonic} {ins.operands}'")

            if ret and conditional:  # e.g. 'bxne lr' in an IT block: may fall through
                result = max(cost_here, 1 + from_index(i + 1, nxt_it))
            elif ret:
                result = cost_here
            else:
                # A skipped conditional instruction costs 1, never more than executing it.
                result = cost_here + max(from_index(s, it) for s, it in succ)
            onpath.discard(key)
            done[key] = result
            return result

        try:
            result = from_index(0, 0)
        finally:
            self.active.pop()
        self.memo[name] = result
        return result

    def function_at(self, addr, ins, caller):
        where = self.at.get(addr)
        if not where or where[1] != 0:
            raise Fail(f"{caller}+{ins.addr:#x}: call to {addr:#x}, which starts no function")
        return where[0]


def read_constant(path, name):
    text = open(path, encoding="utf-8").read()
    m = re.search(rf"constexpr\s+\w+\s+{re.escape(name)}\s*=\s*(\d+)\s*;", text)
    if not m:
        raise Fail(f"{path}: no 'constexpr ... {name} = <number>;'")
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--handler", action="append", required=True, help="a periodic handler (repeat)")
    ap.add_argument("--cpu-hz", type=float, default=72e6)
    ap.add_argument("--timer-hz", type=float, required=True, help="the rate of the period's counts")
    ap.add_argument("--period-offset", type=int, default=0,
                    help="the handlers run every period + this many counts")
    ap.add_argument("--share", type=float, required=True,
                    help="the most of the processor the handlers may take together")
    ap.add_argument("--label", default="periodic handlers")
    ap.add_argument("--constant", help="HEADER:NAME of the firmware's least period")
    ap.add_argument("--reject", nargs="*", default=[], help="files to remove when the check fails")
    ap.add_argument("--report", help="a file the report's line is appended to as well")
    args = ap.parse_args()
    try:
        out = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", args.elf], capture_output=True,
                             text=True)
        if out.returncode != 0:
            raise Fail(f"{args.objdump}: {out.stderr.strip()}")
        prog = Program(parse_listing(out.stdout))
        each = [(h, prog.worst(h)) for h in args.handler]
        total = sum(c + ENTRY + EXIT for _, c in each)
        count_cycles = args.cpu_hz / args.timer_hz
        floor = max(1, math.ceil(total / (args.share * count_cycles)) - args.period_offset)
        parts = ", ".join(f"{h} {c}" for h, c in each)
        line = (f"{args.label}: worst {total} cycles per round ({parts}, entry {ENTRY} and exit {EXIT} each); "
                f"at most {args.share:.0%} of the processor from period {floor} on")
        if args.constant:
            header, name = args.constant.rsplit(":", 1)
            value = read_constant(header, name)
            if value < floor:
                raise Fail(f"{line}\n  {name} = {value} in {os.path.basename(header)} is below that floor")
            line += f"; {name} = {value}"
        print(line)
        if args.report:
            with open(args.report, "a") as f:
                f.write(line + "\n")
    except Fail as e:
        for f in args.reject:  # so that the next build links and checks the image again
            if os.path.exists(f):
                os.remove(f)
        print(f"handler cycles: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
