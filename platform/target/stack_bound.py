#!/usr/bin/env python3
"""Worst-case stack use of a firmware image, from the compiler's call graph.

Every object is compiled with -fcallgraph-info=su: GCC writes a .ci file (VCG)
with each function's own frame size and the calls it makes, after inlining.
This script joins those graphs and bounds the stack as

    deepest chain from reset_handler (thread level)
  + one exception frame + the deepest interrupt handler chain
    (the interrupts share one priority, so they never nest)
  + one exception frame + the deepest fault handler chain
    (NMI and the faults preempt an interrupt handler)

An exception frame is 8 words plus 4 bytes of alignment padding (PM0056
2.3.7). Handlers are read from the image's vector table, so a handler the
firmware does not define counts as the default one it points to.

Calls through pointers have no callee in the graph; the table given with
--indirect names, for every function that makes one, the functions it can
reach that way. A function with an indirect call that the table does not
cover, recursion, a frame of unbounded dynamic size or a callee known
neither to the graph nor to the image's disassembly stops the analysis: a
bound it cannot prove is not printed.

Library functions (memcpy, memset, ...) are compiled without call graphs;
their frames are read from the image's disassembly (pushes and stack
adjustments, and the functions they call with bl).
"""
import argparse
import glob
import os
import re
import subprocess
import sys

FRAME = 32 + 4  # basic exception frame + alignment padding


class Fail(Exception):
    pass


def simple_name(demangled):
    """'(anonymous namespace)::send_chunk(_usbd_device*) [clone .part.0]' -> 'send_chunk'."""
    name = re.sub(r"\s*\[clone [^\]]*\]", "", demangled).replace("(anonymous namespace)::", "")
    cut = name.find("(")
    if cut > 0:
        name = name[:cut]
    return name.split(" ")[-1]


def symbol_of(title):
    """GCC names a function local to its file 'path/file.cpp:symbol'."""
    title = title.lstrip("*")
    return title.rsplit(":", 1)[1] if "/" in title and ":" in title else title


class Graph:
    def __init__(self):
        self.frame = {}  # key -> own stack bytes
        self.calls = {}  # key -> list of callee titles (unresolved)
        self.indirect = {}  # key -> number of indirect call sites
        self.file_of = {}
        self.titles = {}  # title -> keys defining it
        self.by_name = {}  # simple name -> keys
        self.label = {}

    def add_file(self, path, demangle):
        text = open(path, encoding="utf-8", errors="replace").read()
        local = {}
        nodes = re.findall(r'node: \{ title: "([^"]*)" label: "([^"]*)"', text)
        for title, label in nodes:
            title = symbol_of(title)
            m = re.search(r"\\n(\d+) bytes \(([^)]*)\)", label)
            if not m:
                continue  # declared here, defined elsewhere
            if "dynamic" in m.group(2) and "bounded" not in m.group(2):
                raise Fail(f"{title} ({path}): a frame of unbounded dynamic size")
            key = f"{os.path.basename(path)}:{title}"
            local[title] = key
            self.frame[key] = int(m.group(1))
            self.calls[key] = []
            self.indirect[key] = 0
            self.file_of[key] = path
            self.titles.setdefault(title, []).append(key)
        for src, dst in re.findall(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"', text):
            src, dst = symbol_of(src), symbol_of(dst)
            key = local.get(src)
            if key is None:
                continue
            if dst == "__indirect_call":
                self.indirect[key] += 1
            else:
                self.calls[key].append((dst, local.get(dst)))
        for title, key in local.items():
            self.label[key] = demangle(title)
            self.by_name.setdefault(simple_name(self.label[key]), []).append(key)


def demangler(cxxfilt):
    cache = {}

    def run(names):
        missing = [n for n in names if n not in cache]
        if missing:
            out = subprocess.run([cxxfilt], input="\n".join(missing) + "\n", capture_output=True, text=True,
                                 check=True).stdout.splitlines()
            cache.update(zip(missing, out))

    def one(name):
        run([name])
        return cache[name]

    return one


def read_indirect(path):
    """Lines 'caller: target ...'; '@group: target ...' defines a group used as
    '@group'; 'outer > caller: target ...' narrows the targets of caller's
    indirect calls wherever it runs below outer (a function that passes a
    fixed sender to a printing helper). Returns (table, narrowed)."""
    groups, table, narrowed = {}, {}, {}
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if ":" not in line:
            raise Fail(f"{path}:{n}: expected 'caller: targets'")
        head, tail = line.split(":", 1)
        head, targets = head.strip(), tail.split()
        if head.startswith("@"):
            groups[head] = targets
        elif ">" in head:
            outer, caller = (x.strip() for x in head.split(">", 1))
            narrowed.setdefault(outer, {}).setdefault(caller, []).extend(targets)
        else:
            table.setdefault(head, []).extend(targets)

    def flatten(caller, targets):
        flat = []
        for t in targets:
            if t.startswith("@"):
                if t not in groups:
                    raise Fail(f"{path}: {caller} names the undefined group {t}")
                flat.extend(groups[t])
            else:
                flat.append(t)
        return flat

    table = {c: flatten(c, t) for c, t in table.items()}
    narrowed = {o: {c: flatten(c, t) for c, t in rows.items()} for o, rows in narrowed.items()}
    return table, narrowed


class Disassembly:
    """Frames of functions that have no call graph, from objdump -d."""

    def __init__(self, objdump, elf):
        out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], capture_output=True, text=True,
                             check=True).stdout
        self.body = {}
        name = None
        for line in out.splitlines():
            m = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
            if m:
                name = m.group(1)
                self.body[name] = []
            elif name and line.strip():
                self.body[name].append(line)

    def frame_and_calls(self, name):
        if name not in self.body:
            return None
        frame, calls = 0, []
        for line in self.body[name]:
            ins = line.split("\t")[1:] if "\t" in line else []
            if not ins:
                continue
            op, args = ins[0].strip(), (ins[1] if len(ins) > 1 else "")
            if op in ("push", "push.w") or (op.startswith("stmdb") and args.startswith("sp!")):
                frame += 4 * len(re.findall(r"r\d+|lr|ip|fp", args.split("{", 1)[1]))
            elif re.match(r"sub(\.w|w)?$", op) and args.startswith("sp,"):
                frame += int(re.findall(r"#(\d+)", args)[-1])
            elif op in ("bl", "blx") or op.startswith("bl."):
                m = re.search(r"<([^>+]+)>", args)
                if not m:
                    raise Fail(f"{name}: an indirect call in library code")
                calls.append(m.group(1))
            elif op.startswith("blx"):
                raise Fail(f"{name}: an indirect call in library code")
        return frame, calls


def vector_handlers(bin_path, nm, elf, known):
    """Handler names by exception number, read from the start of the image.
    Of the names at one address (a default handler and its weak aliases) the
    one known to the call graph or the disassembly is taken."""
    by_addr = {}
    for line in subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            names = by_addr.setdefault(int(parts[0], 16), [])
            if known(parts[2]):
                names.insert(0, parts[2])
            else:
                names.append(parts[2])
    data = open(bin_path, "rb").read()
    handlers = {}
    for exc in range(1, 16 + 68):
        word = int.from_bytes(data[4 * exc:4 * exc + 4], "little")
        if word == 0:
            continue
        names = by_addr.get(word & ~1)
        if not names:
            raise Fail(f"vector {exc}: 0x{word:08x} is no function of the image")
        handlers[exc] = names[0]
    return handlers


def address_taken(bin_path, nm, elf, vectors):
    """Functions whose address the image holds as data (literal pools, tables
    of pointers): each may be called through a pointer. Thumb addresses have
    bit 0 set; the vector table's own entries are left out."""
    starts = {}
    for line in subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            starts.setdefault(int(parts[0], 16), []).append(parts[2])
    data = open(bin_path, "rb").read()
    base = 0x08000000
    taken = {}
    for off in range(4 * vectors, len(data) - 3, 4):
        word = int.from_bytes(data[off:off + 4], "little")
        if word & 1 and (word & ~1) in starts and (word & ~1) != base:
            taken[word & ~1] = starts[word & ~1]
    return list(taken.values())


def symbol_value(nm, elf, symbol):
    for line in subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == symbol:
            return int(parts[0], 16)
    raise Fail(f"the image has no symbol {symbol}")


class Bound:
    def __init__(self, graph, tables, disasm):
        self.g, self.disasm = graph, disasm
        self.table, self.narrowed = tables
        self.memo, self.active = {}, []
        self.context = {}  # caller -> targets, from the 'outer > caller' rows of the functions on the path
        self.missing = {}  # callers through a pointer that the table does not cover

    def resolve(self, title, local):
        if local:
            return [local]
        keys = self.g.titles.get(title)
        if keys:
            if len(keys) > 1:
                raise Fail(f"{title} is defined in several files ({', '.join(keys)})")
            return keys
        return [f"lib:{title}"]

    def targets_of(self, key):
        name = simple_name(self.g.label[key])
        if name not in self.table and name not in self.context:
            self.missing.setdefault(name, self.g.label[key])  # all of them are reported at the end
            return []
        keys = []
        for t in self.context.get(name, self.table[name]):
            found = self.g.by_name.get(t) or self.g.titles.get(t)
            if not found:
                if self.disasm.frame_and_calls(t) is None:
                    raise Fail(f"indirect-call table: {name} names {t}, which the image does not have")
                found = [f"lib:{t}"]
            keys.extend(found)
        return keys

    def depth(self, key):
        """(bytes, chain) of the deepest path from key."""
        saved = self.context
        rows = self.narrowed.get(self.name(key))
        if rows:
            self.context = {**self.context, **rows}
        memo_key = (key, tuple(sorted((c, tuple(t)) for c, t in self.context.items())))
        if memo_key in self.memo:
            self.context = saved
            return self.memo[memo_key]
        if memo_key in self.active:
            cycle = self.active[self.active.index(memo_key):] + [memo_key]
            raise Fail("recursion: " + " > ".join(self.name(k[0]) for k in cycle))
        self.active.append(memo_key)
        if key.startswith("lib:"):
            fc = self.disasm.frame_and_calls(key[4:])
            if fc is None:
                raise Fail(f"{key[4:]} is called but is neither compiled with a call graph nor in the image")
            own, callees = fc[0], [f"lib:{c}" if not self.g.titles.get(c) else self.g.titles[c][0] for c in fc[1]]
        else:
            own = self.g.frame[key]
            callees = [k for title, local in self.g.calls[key] for k in self.resolve(title, local)]
            if self.g.indirect[key]:
                callees += self.targets_of(key)
        best = (0, [])
        for c in callees:
            d = self.depth(c)
            if d[0] > best[0]:
                best = d
        self.active.pop()
        self.memo[memo_key] = (own + best[0], [key] + best[1])
        self.context = saved
        return self.memo[memo_key]

    def name(self, key):
        return key[4:] if key.startswith("lib:") else simple_name(self.g.label[key])

    def of_symbol(self, symbol):
        keys = self.g.titles.get(symbol)
        return self.depth(keys[0] if keys else f"lib:{symbol}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--bin", required=True, help="the raw image, vector table first")
    ap.add_argument("--ci-dir", required=True, action="append", help="folder searched for .ci files")
    ap.add_argument("--indirect", required=True, help="the indirect-call table")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--cxxfilt", default="arm-none-eabi-c++filt")
    ap.add_argument("--stack-top", default="_stack", help="symbol where the stack starts")
    ap.add_argument("--stack-limit", default="_ebss", help="symbol the stack must not grow below")
    ap.add_argument("--reject", nargs="*", default=[], help="files to remove when the check fails")
    ap.add_argument("--report", help="a file the report's lines are appended to as well")
    args = ap.parse_args()
    try:
        graph = Graph()
        demangle = demangler(args.cxxfilt)
        files = sorted(f for d in args.ci_dir for f in glob.glob(os.path.join(d, "**", "*.ci"), recursive=True))
        if not files:
            raise Fail("no .ci files: compile with -fcallgraph-info=su")
        for f in files:
            graph.add_file(f, demangle)
        bound = Bound(graph, read_indirect(args.indirect), Disassembly(args.objdump, args.elf))
        disasm = bound.disasm
        handlers = vector_handlers(args.bin, args.nm, args.elf,
                                   lambda n: n in graph.titles or n in disasm.body)
        thread = bound.of_symbol(handlers.pop(1))
        irq = max((bound.of_symbol(h) for e, h in handlers.items() if e >= 11), key=lambda d: d[0])
        fault = max((bound.of_symbol(h) for e, h in handlers.items() if e < 11), key=lambda d: d[0])
        if bound.missing:
            raise Fail("calls through a pointer that the indirect-call table does not cover; name their possible "
                       "targets there as 'caller: target ...':\n" +
                       "\n".join(f"  {n}: ({label})" for n, label in sorted(bound.missing.items())))
        # A function whose address is taken but that no row names as a target
        # would be missing from the chains that reach it through a pointer.
        targets = {t for ts in bound.table.values() for t in ts}
        targets |= {t for rows in bound.narrowed.values() for ts in rows.values() for t in ts}
        handler_names = set(handlers.values())
        unlisted = []
        for names in address_taken(args.bin, args.nm, args.elf, 16 + 68):
            simple = {simple_name(demangle(n)) for n in names}
            if not (simple | set(names)) & targets and not set(names) & handler_names:
                unlisted.append(sorted(simple)[0])
        if unlisted:
            raise Fail("functions whose address the image holds, which no row of the indirect-call table names "
                       "as a target: " + ", ".join(sorted(unlisted)))
        indirect = {simple_name(graph.label[k]) for k, n in graph.indirect.items() if n}
        callers = set(bound.table) | {c for cs in bound.narrowed.values() for c in cs}
        stale = sorted(callers - indirect) + sorted(o for o in bound.narrowed if o not in graph.by_name)
        if stale:
            raise Fail("the indirect-call table names functions that make no indirect call here: " + ", ".join(stale))
        total = thread[0] + FRAME + irq[0] + FRAME + fault[0]
        room = symbol_value(args.nm, args.elf, args.stack_top) - symbol_value(args.nm, args.elf, args.stack_limit)
        chain = lambda d: " > ".join(bound.name(k) for k in d[1])
        report = (f"stack: worst case {total} bytes of {room} left above .bss "
                  f"(thread {thread[0]}, interrupt {irq[0]}, fault {fault[0]}, two exception frames {2 * FRAME})\n"
                  f"  thread:    {chain(thread)}\n"
                  f"  interrupt: {chain(irq)}\n"
                  f"  fault:     {chain(fault)}\n")
        print(report, end="")
        if args.report:
            with open(args.report, "a") as f:
                f.write(report)
        if total > room:
            raise Fail(f"the worst case of {total} bytes exceeds the {room} bytes of stack the linker script leaves")
    except Fail as e:
        print(f"stack_bound: {e}", file=sys.stderr)
        for f in args.reject:  # so that the next build links and checks the image again
            if os.path.exists(f):
                os.remove(f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
