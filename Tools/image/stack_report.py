#!/usr/bin/env python3
"""Size and stack report of the brenlo image, printed after every link.

Flash and RAM use come from the ELF's sections. Stack depths come from the
compiler: each function's own frame from -fstack-usage (.su) and the calls
from -fcallgraph-info=su (.ci), both of the code as finally generated. Calls
the compiler emits on its own (the double-precision routines of libgcc) and
tail calls are added from the image's disassembly, with the frames of library
routines read from their prologues. The DMA handler's indirect calls reach
the layer's DMA hooks (BHAL_DmaHook_*); any other indirect call, a recursion
or a frame the compiler calls dynamic fails the report, as does a budget
overrun.

Exception entry pushes the extended frame (the FPU is in use): 26 words and
up to one word of alignment, 108 bytes, for each level of nesting.
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf_image import Image  # noqa: E402

EXCEPTION_FRAME = 108
FLASH_BUDGET = 16 * 1024
RAM_BUDGET = 2 * 1024
NESTING_BUDGET = 1024
INDIRECT_TARGET_PREFIX = "BHAL_DmaHook_"
INDIRECT_CALLERS = {"HAL_DMA_IRQHandler"}


def asm_name(title):
    return title.rsplit(":", 1)[-1]


def base_name(name):
    """Clone suffixes (.constprop.0, .isra.0, .part.0) dropped."""
    return re.sub(r"(\.(constprop|isra|part|cold|lto_priv)(\.\d+)?)+$", "", name)


class Graph:
    def __init__(self):
        self.frame = {}  # name -> bytes
        self.qualifier = {}
        self.edges = {}  # name -> set of names
        self.indirect = set()  # names with an indirect call

    def add_edge(self, a, b):
        self.edges.setdefault(a, set()).add(b)


def read_callgraphs(build_dir, graph):
    for path in glob.glob(os.path.join(build_dir, "**", "*.ci"), recursive=True):
        text = open(path).read()
        for m in re.finditer(r'node: \{ title: "([^"]+)" label: "([^"]*)"', text):
            name = asm_name(m.group(1))
            lines = m.group(2).split("\\n")
            sm = re.match(r"(\d+) bytes \((\w[\w,]*)\)", lines[-1]) if lines else None
            if sm:
                graph.frame[name] = int(sm.group(1))
                graph.qualifier[name] = sm.group(2)
        for m in re.finditer(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', text):
            src = asm_name(m.group(1))
            dst = asm_name(m.group(2))
            if dst == "__indirect_call":
                graph.indirect.add(src)
            else:
                graph.add_edge(src, dst)


def register_list(ops):
    """The text between the braces of a push or vpush operand."""
    return re.search(r"\{([^}]*)\}", ops).group(1)


def register_count(regs):
    """Registers in a list such as "r4-r7, lr" or "d8-d9"."""
    count = 0
    for part in regs.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            count += int(b[1:]) - int(a[1:]) + 1
        elif part:
            count += 1
    return count


def prologue_frame(insns):
    """Bytes a library routine's prologue takes: pushes, vpushes, sub sp."""
    total = 0
    for _, mnem, ops in insns[:8]:
        if mnem.startswith("push") or (mnem.startswith("stmdb") and ops.startswith("sp!")):
            total += 4 * register_count(register_list(ops))
        elif mnem.startswith("vpush"):
            regs = register_list(ops)
            width = 8 if regs.strip().startswith("d") else 4
            total += width * register_count(regs)
        elif mnem.startswith("sub") and ops.startswith("sp, "):
            m = re.search(r"#(\d+)", ops)
            if m:
                total += int(m.group(1))
    return total


def add_machine_calls(image, graph, disasm):
    """Direct calls and tail calls present in the image."""
    for name, insns in disasm.items():
        if name not in image.symbols:
            continue
        start = image.symbols[name]
        size = next((s for a, (n, s) in image.functions.items() if n == name), 0)
        for _, mnem, ops in insns:
            m = re.match(r"([0-9a-f]+) <([^>+]+)>", ops)
            if not m:
                # A call or jump through a register: only returns may go unresolved.
                if mnem.startswith("blx") or (mnem.startswith("bx") and not ops.startswith("lr")):
                    graph.indirect.add(name)
                continue
            target = m.group(2)
            addr = int(m.group(1), 16)
            is_call = mnem.startswith("bl") and not mnem.startswith(("ble", "blt", "bls"))
            # Any branch out of the function, conditional or not, is a tail call.
            is_branch = re.match(r"^(b|cbn?z)(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[nw])?$", mnem)
            is_tail = bool(is_branch) and not (start <= addr < start + size) and target != name
            if (is_call or is_tail) and target in image.symbols:
                graph.add_edge(name, target)
        if name not in graph.frame:
            graph.frame[name] = prologue_frame(insns)
            graph.qualifier[name] = "prologue"


def resolve(name, graph, image):
    """The graph's name for a function of the image (the compiler may have
    recorded a clone's base name)."""
    if name in graph.frame:
        return name
    b = base_name(name)
    return b if b in graph.frame else name


class Depth:
    def __init__(self, graph):
        self.graph = graph
        self.memo = {}
        self.path = {}

    def __call__(self, name):
        if name in self.memo:
            return self.memo[name]
        if name in self.path:
            raise SystemExit(f"stack report: recursion through {name}")
        g = self.graph
        if g.qualifier.get(name, "static") not in ("static", "prologue"):
            raise SystemExit(f"stack report: {name} has a {g.qualifier[name]} frame")
        self.path[name] = True
        callees = set(g.edges.get(name, set()))
        if name in g.indirect:
            if base_name(name) in INDIRECT_CALLERS:
                callees |= {n for n in g.frame if n.startswith(INDIRECT_TARGET_PREFIX)}
            elif not name.startswith("Reset_Handler"):
                raise SystemExit(f"stack report: unresolved indirect call in {name}")
        deepest = 0
        for c in callees:
            deepest = max(deepest, self(c))
        del self.path[name]
        self.memo[name] = g.frame.get(name, 0) + deepest
        return self.memo[name]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("build_dir")
    args = ap.parse_args()

    image = Image(args.elf, args.objdump, args.nm)
    sec = image.sections

    def size(name):
        return sec[name][1] if name in sec else 0

    flash = sum(size(s) for s in (".isr_vector", ".text", ".ARM.extab", ".ARM.exidx", ".preinit_array",
                                  ".init_array", ".data"))
    ram = size(".data") + size(".bss")
    stack_region = image.symbols.get("_estack", 0) - image.symbols.get("_sstack", 0)

    graph = Graph()
    read_callgraphs(args.build_dir, graph)
    disasm = image.disassembly()
    # Frames and edges of the compiler's graph apply to the image's names.
    for name in list(disasm):
        r = resolve(name, graph, image)
        if r != name and r in graph.frame and name not in graph.frame:
            graph.frame[name] = graph.frame[r]
            graph.qualifier[name] = graph.qualifier[r]
            for e in graph.edges.get(r, set()):
                graph.add_edge(name, e)
            if r in graph.indirect:
                graph.indirect.add(name)
    add_machine_calls(image, graph, disasm)
    if size(".init_array") or size(".preinit_array"):
        raise SystemExit("stack report: constructors present; the firmware must have constant initialisation")

    depth = Depth(graph)
    table, _ = image.vector_table()
    handlers = []
    for slot, h in enumerate(table[1:], start=1):
        if h and h not in ("Reset_Handler", "Default_Handler") and h not in [x for _, x in handlers]:
            handlers.append((slot, h))

    print("== brenlo image: size")
    print(f"  flash  {flash:6d} B of {FLASH_BUDGET} budget  (vectors, code, constants, .data image)")
    print(f"  RAM    {ram:6d} B of {RAM_BUDGET} budget  (.data {size('.data')} + .bss {size('.bss')})")
    print(f"  stack region {stack_region} B (core-coupled RAM, top 0x{image.symbols.get('_estack', 0):08X})")
    print("== brenlo image: worst-case stack depth (bytes, own frames and calls; exception frames apart)")
    irq_depths = {}
    for slot, h in handlers:
        d = depth(h)
        irq = slot - 16
        irq_depths[h] = (irq, d)
        where = f"IRQ {irq}" if irq >= 0 else f"exception {slot}"
        print(f"  {h:28s} {where:14s} {d:5d}")
    main_depth = depth("Reset_Handler")
    print(f"  {'main (from Reset_Handler)':28s} {'thread':14s} {main_depth:5d}")

    tick = irq_depths.get("SysTick_Handler", (None, 0))[1]
    p0 = [(d, h) for h, (irq, d) in irq_depths.items() if irq >= 0]
    worst_p0, worst_p0_name = max(p0) if p0 else (0, "none")
    nesting = EXCEPTION_FRAME + tick + EXCEPTION_FRAME + worst_p0
    total = main_depth + nesting
    print(f"  deepest nesting: tick {tick} + {worst_p0_name} {worst_p0} + 2 exception frames "
          f"{2 * EXCEPTION_FRAME} = {nesting} (budget {NESTING_BUDGET})")
    print(f"  with main beneath it: {total} of the {stack_region} B stack region")

    over = []
    if flash > FLASH_BUDGET:
        over.append(f"flash {flash} > {FLASH_BUDGET}")
    if ram > RAM_BUDGET:
        over.append(f"RAM {ram} > {RAM_BUDGET}")
    if nesting > NESTING_BUDGET:
        over.append(f"nesting {nesting} > {NESTING_BUDGET}")
    if total > stack_region:
        over.append(f"stack {total} > region {stack_region}")
    if over:
        print("stack report: over budget: " + ", ".join(over), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
