#!/usr/bin/env python3
"""Checks of the built image, read back from the ELF: the vector table (the
initial stack pointer, the reset vector, every handler at its interrupt
number's slot, Default_Handler in every other), no heap, no constructors,
and the firmware's callbacks in the place of the board layer's weak defaults.
Exit status 0 when all hold; the failures are listed otherwise."""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elf_image import Image, run  # noqa: E402

# The core's exceptions lead the vector table; the device's interrupts
# (BHAL_DEVICE_IRQ_COUNT of the chip header) follow.
CORE_SLOTS = 16
RESERVED = {7, 8, 9, 10, 13}

# The wiring the firmware relies on: exception slots, then device interrupt
# numbers (slot = 16 + number).
CORE = {2: "NMI_Handler", 3: "HardFault_Handler", 4: "MemManage_Handler", 5: "BusFault_Handler",
        6: "UsageFault_Handler", 11: "SVC_Handler", 12: "DebugMon_Handler", 14: "PendSV_Handler",
        15: "SysTick_Handler"}
DEVICE = {18: "ADC_IRQHandler", 19: "CAN1_TX_IRQHandler", 20: "CAN1_RX0_IRQHandler",
          21: "CAN1_RX1_IRQHandler", 22: "CAN1_SCE_IRQHandler", 28: "TIM2_IRQHandler",
          29: "TIM3_IRQHandler", 30: "TIM4_IRQHandler", 37: "USART1_IRQHandler", 50: "TIM5_IRQHandler",
          58: "DMA2_Stream2_IRQHandler", 59: "DMA2_Stream3_IRQHandler", 63: "CAN2_TX_IRQHandler",
          64: "CAN2_RX0_IRQHandler", 65: "CAN2_RX1_IRQHandler", 66: "CAN2_SCE_IRQHandler",
          70: "DMA2_Stream7_IRQHandler"}
HEAP_SYMBOLS = ("malloc", "_malloc_r", "free", "_free_r", "calloc", "realloc", "_sbrk", "_sbrk_r",
                "_Znwj", "_Znaj")


def firmware_callbacks(root):
    """extern "C" functions the firmware defines itself."""
    names = set()
    for path in glob.glob(os.path.join(root, "Core", "Src", "*.cpp")):
        for m in re.finditer(r'extern "C"\s+(?:[\w:*]+\s+)+\**(\w+)\s*\([^;{]*\)\s*\{', open(path).read()):
            names.add(m.group(1))
    return names


# The linker script's regions and the chip header's memories they must match.
LINKER_SCRIPT = os.path.join("Core", "Startup", "stm32f407vet.ld")
CHIP_HEADER = os.path.join("Drivers", "STM32F407", "stm32f407.h")
REGIONS = {"FLASH": "FLASH", "RAM": "SRAM", "CCMRAM": "CCM"}


def header_memories(text):
    """{name: (base, size)} of the BHAL_<name>_BASE/SIZE definitions."""
    values = {}
    for m in re.finditer(r"^#define BHAL_(FLASH|SRAM|CCM)_(BASE|SIZE)\s+(.+?)\s*$", text, re.M):
        # A number or a product of numbers, as the header writes sizes.
        factors = re.findall(r"(0x[0-9A-Fa-f]+|\d+)U?L?", m.group(3))
        if not factors or re.sub(r"(0x[0-9A-Fa-f]+|\d+)U?L?|[()* ]", "", m.group(3)):
            raise ValueError(f"BHAL_{m.group(1)}_{m.group(2)}: cannot read {m.group(3)!r}")
        value = 1
        for f in factors:
            value *= int(f, 0)
        values.setdefault(m.group(1), {})[m.group(2)] = value
    return {k: (v.get("BASE"), v.get("SIZE")) for k, v in values.items()}


def linker_memories(text):
    """{region: (origin, length)} of the linker script's MEMORY command."""
    block = re.search(r"MEMORY\s*\{(.*?)\}", text, re.S)
    regions = {}
    for m in re.finditer(r"(\w+)\s*\([^)]*\)\s*:\s*ORIGIN\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*,\s*LENGTH\s*=\s*(\d+)([KM]?)",
                         block.group(1) if block else ""):
        length = int(m.group(3)) * {"": 1, "K": 1024, "M": 1024 * 1024}[m.group(4)]
        regions[m.group(1)] = (int(m.group(2), 0), length)
    return regions


def check_memory_map(header_text, linker_text):
    """The linker script cannot include the header: its MEMORY must agree with it."""
    failures = []
    header = header_memories(header_text)
    regions = linker_memories(linker_text)
    for region, memory in REGIONS.items():
        want = header.get(memory)
        got = regions.get(region)
        if want is None or None in want:
            failures.append(f"the chip header lacks BHAL_{memory}_BASE or BHAL_{memory}_SIZE")
        elif got is None:
            failures.append(f"the linker script has no {region} region")
        elif got != want:
            failures.append(f"linker region {region} is 0x{got[0]:08X} + 0x{got[1]:X}, "
                            f"the chip header's {memory} 0x{want[0]:08X} + 0x{want[1]:X}")
    return failures


def device_irq_count(text):
    m = re.search(r"^#define BHAL_DEVICE_IRQ_COUNT\s+(\d+)\s*$", text, re.M)
    return int(m.group(1)) if m else None


def check(image, root, readelf):
    header = open(os.path.join(root, CHIP_HEADER)).read()
    failures = check_memory_map(header, open(os.path.join(root, LINKER_SCRIPT)).read())
    memories = header_memories(header)
    irqs = device_irq_count(header)
    if "FLASH" not in memories or None in memories.get("CCM", (None,)) or irqs is None:
        failures.append("the chip header lacks the flash base, the CCM or BHAL_DEVICE_IRQ_COUNT")
        return failures
    flash = memories["FLASH"][0]
    ccm_top = memories["CCM"][0] + memories["CCM"][1]
    slots = CORE_SLOTS + irqs
    table, words = image.vector_table()
    if image.sections.get(".isr_vector", (None,))[0] != flash:
        failures.append(f".isr_vector is not at the start of flash (0x{flash:08X})")
    if len(words) != slots:
        failures.append(f"vector table has {len(words)} words, not {slots}")
        return failures

    sp = words[0]
    if sp != image.symbols.get("_estack"):
        failures.append(f"initial stack pointer 0x{sp:08X} is not _estack")
    if sp != ccm_top or sp % 8:
        failures.append(f"initial stack pointer 0x{sp:08X} is not the 8-aligned top of the CCM (0x{ccm_top:08X})")

    entry = int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", run(readelf, "-h", image.elf)).group(1), 16)
    reset = image.symbols.get("Reset_Handler")
    if reset is None or words[1] != (reset | 1):
        failures.append(f"reset vector 0x{words[1]:08X} is not Reset_Handler in Thumb state")
    if reset is None or entry != (reset | 1) and entry != reset:
        failures.append("the ELF entry point is not Reset_Handler")

    default = image.symbols.get("Default_Handler")
    expected = dict(CORE)
    expected.update({16 + n: h for n, h in DEVICE.items()})
    for slot in range(2, slots):
        w = words[slot]
        if slot in RESERVED:
            if w != 0:
                failures.append(f"reserved slot {slot} holds 0x{w:08X}")
            continue
        if w & 1 == 0:
            failures.append(f"slot {slot} (0x{w:08X}) lacks the Thumb bit")
        names = image.names_at.get(w & ~1, [])
        want = expected.get(slot)
        if want is not None:
            if want not in names:
                failures.append(f"slot {slot} holds {names or hex(w)}, not {want}")
        elif (w & ~1) != default:
            failures.append(f"unused slot {slot} (IRQ {slot - 16}) holds {names or hex(w)}, not Default_Handler")

    for name in HEAP_SYMBOLS:
        if name in image.symbols:
            failures.append(f"heap routine {name} is linked in")
    for section in (".heap", ".init_array", ".preinit_array"):
        if image.sections.get(section, (0, 0))[1] != 0:
            failures.append(f"{section} is not empty")

    # A weak default that survived where the firmware has its own callback
    # means the firmware's is not the one called.
    for name in sorted(firmware_callbacks(root)):
        if image.kinds.get(name) in ("W", "w"):
            failures.append(f"the board layer's weak {name} replaced the firmware's")
    disasm = image.disassembly()
    calls = " ".join(ops for _, _, ops in disasm.get("HAL_CAN_IRQHandler", []))
    if "<HAL_CAN_RxFifo0MsgPendingCallback>" not in calls:
        failures.append("HAL_CAN_IRQHandler does not call the firmware's HAL_CAN_RxFifo0MsgPendingCallback")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    args = ap.parse_args()
    if not os.path.isfile(args.elf):
        print(f"check_image: {args.elf} is missing: build the image first (scripts/build-target.sh)",
              file=sys.stderr)
        return 1
    try:
        failures = check(Image(args.elf, args.objdump, args.nm), args.root, args.readelf)
    except FileNotFoundError as e:
        print(f"check_image: {e.filename} is missing: the arm-none-eabi binutils are needed "
              "(scripts/setup.sh installs them)", file=sys.stderr)
        return 1
    for f in failures:
        print("check_image: " + f, file=sys.stderr)
    if not failures:
        print(f"check_image: {args.elf}: vector table, stack pointer, reset vector, heap and callbacks as required")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
