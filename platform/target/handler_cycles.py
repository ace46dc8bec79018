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

Timings, in core clock cycles, taken at their worst (the figures are read from
cycle_table.txt, which the simulator's image backend charges too):
  - P, a pipeline refill after a taken branch, is 3, and the refill's fetch
    from flash waits LATENCY = 2 cycles more at 72 MHz (RM0008 3.3.3): a
    taken branch, call or return costs 1 + 3 + 2. The prefetch buffer hides
    the wait states of sequential fetches.
  - a load or store is 2 cycles (1 + N for LDM/STM/PUSH/POP, 3 for LDRD/STRD)
    plus the wait of the memory it reaches: 0 for SRAM through sp, 2 for a
    literal in flash (pc-relative), and otherwise that of a peripheral
    behind an APB bridge, taken as 5 (two APB1 clocks at 36 MHz and the
    bridge's synchronisation; RM0008 gives no figure).
  - a table branch (tbb, tbh) 2, plus the table's flash wait and a taken
    branch's refill and wait: 9. Its targets come from the table after it,
    as many as the compare before it bounds the index.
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

# The stack bound's reading of the same listings: symbol names, the
# indirect-call table.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack_bound  # noqa: E402
from stack_bound import simple_name  # noqa: E402

def read_cycle_table(path):
    """{name: cycles} from the cycle table shared with the simulator's image
    backend ('name value' lines, '#' comments)."""
    table = {}
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) != 2 or not line[1].isdigit():
            raise SystemExit(f"{path}:{number}: expected 'name cycles'")
        table[line[0]] = int(line[1])
    return table


CYCLES = read_cycle_table(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cycle_table.txt"))
REFILL = CYCLES["refill"]
FLASH_WAIT = CYCLES["flash_wait"]
BRANCH = CYCLES["alu"] + REFILL + FLASH_WAIT
WAIT = {"sram": 0, "flash": FLASH_WAIT, "peripheral": CYCLES["peripheral_wait"]}
# TBB/TBH: 2 plus the table's read from flash and the refill after the jump.
TABLE_BRANCH = CYCLES["table_branch"] + FLASH_WAIT + REFILL + FLASH_WAIT
ENTRY = CYCLES["exception_entry"] + 2 * FLASH_WAIT
EXIT = CYCLES["exception_exit"] + FLASH_WAIT

COND = "eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# One-cycle data processing (register or immediate operands, shifts included).
ALU = set("""adc adcs add adds adr and ands asr asrs bfc bfi bic bics clz cmn cmp eor eors lsl lsls lsr lsrs
mov movs movt movw mvn mvns neg negs orn orns orr orrs rbit rev rev16 revsh ror rors rrx rrxs rsb rsbs
sbc sbcs sbfx sub subs sxtb sxth teq tst ubfx uxtb uxth mul muls nop cpsid cpsie mrs msr sev
ssat usat""".split())
MULTI = {m: CYCLES[m] for m in ("mla", "mls", "umull", "smull", "umlal", "smlal", "udiv", "sdiv", "dmb", "dsb", "isb")}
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
        m = re.match(r"^([0-9a-f]+) <(.+)>:$", line)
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
    """Worst-case cycles of functions. `indirect` resolves calls through
    pointers: ({caller: [targets]}, {outer: {caller: [targets]}}), the second
    narrowing a caller's targets wherever it runs below outer (the firmware's
    indirect-call table). `loops` bounds the loops of a function: {name: N},
    every loop in it iterating at most N times. `waits` names functions that
    wait on the hardware for a time (not a number of cycles): a call of one
    is not costed, and `waited` collects those met."""

    def __init__(self, funcs, indirect=None, loops=None, waits=()):
        self.funcs = funcs
        self.at = {}  # address -> (function, index)
        for name, insns in funcs.items():
            for i, ins in enumerate(insns):
                self.at[ins.addr] = (name, i)
        self.named = {}  # simple name -> the functions of that name (overloads, clones)
        for name in funcs:
            self.named.setdefault(simple_name(name), []).append(name)
        self.table, self.narrowed = indirect or ({}, {})
        self.loops = loops or {}
        self.waits = set(waits)
        self.waited = set()
        self.memo = {}
        self.active = []

    def worst(self, name, narrow=()):
        """Worst cycles of one call of `name`, from its entry to its return.
        narrow: the (caller, targets) rows in force for indirect calls."""
        if name not in self.funcs and name in self.named:  # a simple name: the dearest of its functions
            return max(self.worst(f, narrow) for f in self.named[name])
        simple = simple_name(name)
        if simple in self.waits:
            self.waited.add(simple)
            return 0
        rows = dict(narrow)
        for caller, targets in self.narrowed.get(simple, {}).items():
            rows[caller] = tuple(targets)
        narrow = tuple(sorted(rows.items()))
        key = (name, narrow)
        if key in self.memo:
            return self.memo[key]
        if name in self.active:
            raise Fail(f"recursion: {' > '.join(self.active + [name])}")
        if name not in self.funcs or not self.funcs[name]:
            raise Fail(f"{name}: not in the image's disassembly")
        self.active.append(name)
        try:
            result = self._worst(name, rows, narrow)
        finally:
            self.active.pop()
        self.memo[key] = result
        return result

    def _worst(self, name, rows, narrow):
        insns = self.funcs[name]
        index = {ins.addr: i for i, ins in enumerate(insns)}

        def target_of(ins):
            m = re.match(r"^(?:r\d+,\s*)?([0-9a-f]+)\b", ins.operands)
            if not m:
                raise Fail(f"{name}+{ins.addr:#x}: {ins.mnemonic} {ins.operands}: indirect branch")
            return int(m.group(1), 16)

        def through_pointer(ins):
            targets = rows.get(simple_name(name)) or self.table.get(simple_name(name))
            if not targets:
                raise Fail(f"{name}+{ins.addr:#x}: {ins.mnemonic} {ins.operands}: indirect call")
            return max(self.worst(t, narrow) for t in targets)

        def table_targets(i):
            """The targets of the table branch at i: its table follows it
            (bytes for tbb, half-words for tbh, each half the distance from
            the instruction's end), as many entries as the 'cmp rN, #max'
            before it allows."""
            ins = insns[i]
            m = re.match(r"^\[pc,\s*(r\d+)", ins.operands)
            count = None
            for back in insns[max(0, i - 3):i]:
                c = re.match(rf"^{m.group(1)},\s*#(\d+)$", back.operands) if m else None
                if c and base_mnemonic(back.mnemonic)[0] == "cmp":
                    count = int(c.group(1)) + 1
            if count is None:
                raise Fail(f"{name}+{ins.addr:#x}: {ins.mnemonic} {ins.operands}: no bound of its index")
            data = bytearray()
            for d in insns[i + 1:]:
                size = {".byte": 1, ".short": 2, ".word": 4}.get(d.mnemonic)
                if not size:
                    break
                data += int(d.operands.split()[0], 16).to_bytes(size, "little")
            width = 1 if ins.mnemonic.startswith("tbb") else 2
            if len(data) < count * width:
                raise Fail(f"{name}+{ins.addr:#x}: its table is shorter than {count} entries")
            targets = []
            for k in range(count):
                entry = int.from_bytes(data[k * width:(k + 1) * width], "little")
                t = ins.addr + 4 + 2 * entry
                if t not in index:
                    raise Fail(f"{name}+{ins.addr:#x}: table entry {k} leads to {t:#x}, no instruction")
                targets.append(index[t])
            return targets

        def edges(i, it_left):
            """[(cycles, next state or None for a return)] of the instruction
            at i with it_left instructions of an IT block still to come."""
            if i >= len(insns):
                raise Fail(f"{name}: runs off its end")
            ins = insns[i]
            base, cond = base_mnemonic(ins.mnemonic)
            conditional = bool(cond and cond != "al") or it_left > 0
            nxt = (i + 1, max(it_left - 1, 0))
            if base.startswith("."):
                raise Fail(f"{name}+{ins.addr:#x}: runs into data")
            if re.match(r"^it[te]{0,3}$", base):
                return [(1, (i + 1, len(base) - 1))]
            if base == "b":
                t = target_of(ins)
                if t in index:
                    taken = (BRANCH, (index[t], 0))
                else:  # a tail call: the callee returns for us
                    taken = (BRANCH + self.worst(self.function_at(t, ins, name), narrow), None)
                return [taken, (1, nxt)] if conditional else [taken]
            if base in ("tbb", "tbh"):
                return [(TABLE_BRANCH, (t, 0)) for t in table_targets(i)]
            if base in ("cbz", "cbnz"):
                t = int(re.search(r",\s*([0-9a-f]+)", ins.operands).group(1), 16)
                if t not in index:
                    raise Fail(f"{name}+{ins.addr:#x}: cbz out of the function")
                return [(BRANCH, (index[t], 0)), (1, nxt)]
            cost, ret = None, False
            if base == "bl":
                cost = BRANCH + self.worst(self.function_at(target_of(ins), ins, name), narrow)
            elif base in ("bx", "blx"):
                if base == "bx" and ins.operands.strip() == "lr":
                    cost, ret = BRANCH, True
                elif base == "blx":  # a call through a pointer
                    cost = BRANCH + through_pointer(ins)
                else:  # bx to a pointer: a tail call
                    cost, ret = BRANCH + through_pointer(ins), True
            elif base in ("pop", "ldm", "ldmia") or (base in LOADS and re.match(r"^pc\b", ins.operands)):
                n = register_count(ins.operands) if "{" in ins.operands else 1
                wait = 0 if ("sp" in ins.operands.split(",")[0] or base == "pop") else WAIT["peripheral"] * n
                cost = CYCLES["multiple"] + n + wait
                if re.search(r"\bpc\b", ins.operands.split("}")[0] if "{" in ins.operands else ins.operands.split(",")[0]):
                    cost += REFILL + FLASH_WAIT
                    ret = True
            elif base in ("push", "stm", "stmia", "stmdb"):
                n = register_count(ins.operands)
                wait = 0 if (base == "push" or ins.operands.startswith("sp")) else WAIT["peripheral"] * n
                cost = CYCLES["multiple"] + n + wait
            elif base in ("ldrd", "strd"):
                cost = CYCLES["dual"] + 2 * memory_wait(ins.operands)
            elif base in LOADS or base in STORES:
                cost = CYCLES["load" if base in LOADS else "store"] + memory_wait(ins.operands)
            elif base in ALU:
                if re.match(r"^pc\b", ins.operands):
                    raise Fail(f"{name}+{ins.addr:#x}: {ins.mnemonic} {ins.operands}: writes pc")
                cost = CYCLES["alu"]
            elif base in MULTI:
                cost = MULTI[base]
            else:
                raise Fail(f"{name}+{ins.addr:#x}: no timing for '{ins.mnemonic} {ins.operands}'")
            if ret:  # e.g. 'bxne lr' in an IT block may fall through
                return [(cost, None), (1, nxt)] if conditional else [(cost, None)]
            # A skipped conditional instruction costs 1, never more than executing it.
            return [(cost, nxt)]

        if simple_name(name) in self.loops:
            return self._bounded(name, insns, edges, self.loops[simple_name(name)])

        done, onpath = {}, set()

        def from_state(state):
            if state in done:
                return done[state]
            if state in onpath:
                raise Fail(f"{name}: a loop at {insns[state[0]].addr:#x}: cannot bound its cycles")
            onpath.add(state)
            result = max(c + (from_state(n) if n else 0) for c, n in edges(*state))
            onpath.discard(state)
            done[state] = result
            return result

        return from_state((0, 0))

    def _bounded(self, name, insns, edges, bound):
        """The worst path of a function whose loops go back to their start at
        most `bound` times in all per call (nested ones counted each time).
        A loop is a strongly connected part of the flow graph, entered at one
        head; it costs at most bound + 1 of its dearest pass (see _pass)."""
        succ, order, stack = {}, [(0, 0)], [(0, 0)]
        while stack:
            st = stack.pop()
            succ[st] = edges(*st)
            for _, n in succ[st]:
                if n and n not in succ and n not in stack:
                    stack.append(n)
                    order.append(n)
        # Strongly connected parts (Tarjan, iterative).
        num, low, comp, onstk, stk, parts = {}, {}, {}, set(), [], []
        for root in order:
            if root in num:
                continue
            work = [(root, iter([n for _, n in succ[root] if n]))]
            num[root] = low[root] = len(num)
            stk.append(root)
            onstk.add(root)
            while work:
                v, it = work[-1]
                w = next(it, None)
                if w is not None:
                    if w not in num:
                        num[w] = low[w] = len(num)
                        stk.append(w)
                        onstk.add(w)
                        work.append((w, iter([n for _, n in succ[w] if n])))
                    elif w in onstk:
                        low[v] = min(low[v], num[w])
                    continue
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == num[v]:
                    part = []
                    while True:
                        w = stk.pop()
                        onstk.discard(w)
                        comp[w] = len(parts)
                        part.append(w)
                        if w == v:
                            break
                    parts.append(part)
        memo = {}

        def from_part(p):
            if p in memo:
                return memo[p]
            nodes = parts[p]
            looped = len(nodes) > 1 or any(n == nodes[0] for _, n in succ[nodes[0]])
            if not looped:
                result = max(c + (from_part(comp[n]) if n else 0) for c, n in succ[nodes[0]])
            else:
                inside = set(nodes)
                heads = {n for v in succ for _, n in succ[v] if n in inside and v not in inside}
                if (0, 0) in inside:
                    heads.add((0, 0))
                if len(heads) != 1:
                    raise Fail(f"{name}: a loop at {insns[min(nodes)[0]].addr:#x} entered at {len(heads)} places")
                head = heads.pop()
                body = self._pass(inside, head, succ)
                out = [from_part(comp[n]) if n else 0 for v in nodes for _, n in succ[v] if n not in inside]
                if not out:
                    raise Fail(f"{name}: the loop at {insns[head[0]].addr:#x} never ends")
                result = (bound + 1) * body + max(out)
            memo[p] = result
            return result

        return from_part(comp[(0, 0)])

    @staticmethod
    def _pass(inside, head, succ):
        """The dearest pass through a loop: from its head until control goes
        back to the head or leaves. Without the edges back to its head a
        loop with no loop inside is acyclic, and that is its longest path;
        otherwise every one of its instructions, each at its dearest."""
        memo, path = {}, set()

        def longest(v):
            if v in memo:
                return memo[v]
            if v in path:
                raise ValueError
            path.add(v)
            best = 0
            for c, n in succ[v]:
                best = max(best, c + (longest(n) if n in inside and n != head else 0))
            path.discard(v)
            memo[v] = best
            return best

        try:
            return longest(head)
        except ValueError:
            return sum(max(c for c, _ in succ[v]) for v in inside)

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
    sys.setrecursionlimit(100000)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--handler", action="append", required=True, help="a handler (repeat)")
    ap.add_argument("--cpu-hz", type=float, default=72e6)
    ap.add_argument("--timer-hz", type=float,
                    help="the rate of the period's counts; without it each handler's length is printed")
    ap.add_argument("--period-offset", type=int, default=0,
                    help="the handlers run every period + this many counts")
    ap.add_argument("--share", type=float, help="the most of the processor the handlers may take together")
    ap.add_argument("--label", default="periodic handlers")
    ap.add_argument("--constant", help="HEADER:NAME of the firmware's least period")
    ap.add_argument("--indirect", help="the firmware's indirect-call table, for calls through pointers")
    ap.add_argument("--loop-bound", action="append", default=[], metavar="FUNCTION=N",
                    help="the loops of FUNCTION go back to their start at most N times in all per call (repeat)")
    ap.add_argument("--wait", action="append", default=[], metavar="FUNCTION",
                    help="a wait bounded in time, not cycles: its calls are not costed (repeat)")
    ap.add_argument("--reject", nargs="*", default=[], help="files to remove when the check fails")
    ap.add_argument("--report", help="a file the report's line is appended to as well")
    args = ap.parse_args()
    try:
        if args.timer_hz is not None and args.share is None:
            raise Fail("--timer-hz needs --share")
        indirect = None
        if args.indirect:
            try:
                indirect = stack_bound.read_indirect(args.indirect)
            except stack_bound.Fail as e:
                raise Fail(str(e))
        loops = {}
        for item in args.loop_bound:
            fn, _, n = item.partition("=")
            if not n.isdigit():
                raise Fail(f"--loop-bound {item}: expected FUNCTION=N")
            loops[fn] = int(n)
        out = subprocess.run([args.objdump, "-d", "-C", "--no-show-raw-insn", args.elf], capture_output=True,
                             text=True)
        if out.returncode != 0:
            raise Fail(f"{args.objdump}: {out.stderr.strip()}")
        prog = Program(parse_listing(out.stdout), indirect, loops, args.wait)
        missing = sorted(f for f in list(loops) + args.wait if f not in prog.named)
        if missing:
            raise Fail("not in the image: " + ", ".join(missing))
        each = [(h, prog.worst(h)) for h in args.handler]
        waits = f"; not counting the waits in {', '.join(sorted(prog.waited))}" if prog.waited else ""
        if args.timer_hz is None:
            parts = ", ".join(f"{h} {c + ENTRY + EXIT} ({(c + ENTRY + EXIT) / args.cpu_hz * 1e6:.1f} us)"
                              for h, c in each)
            print(f"{args.label}: worst cycles with entry {ENTRY} and exit {EXIT}: {parts}{waits}")
            return 0
        total = sum(c + ENTRY + EXIT for _, c in each)
        count_cycles = args.cpu_hz / args.timer_hz
        floor = max(1, math.ceil(total / (args.share * count_cycles)) - args.period_offset)
        parts = ", ".join(f"{h} {c}" for h, c in each)
        line = (f"{args.label}: worst {total} cycles per round ({parts}, entry {ENTRY} and exit {EXIT} each); "
                f"at most {args.share:.0%} of the processor from period {floor} on{waits}")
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
