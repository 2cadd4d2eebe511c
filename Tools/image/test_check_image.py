#!/usr/bin/env python3
"""The image check must notice a broken image: copies of the built ELF with
one fault each (two handlers swapped, a handler moved to an unused slot, the
stack pointer or the reset vector wrong) are each refused with the reason; so
is a linker script whose memories differ from the chip header's."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402
from elf_image import Image  # noqa: E402


def main():
    elf, root = sys.argv[1], sys.argv[2]
    if not os.path.isfile(elf):
        print(f"test_check_image: {elf} is missing: build the image first (scripts/build-target.sh)",
              file=sys.stderr)
        return 1
    image = Image(elf)
    offset = image.sections[".isr_vector"][2]
    reset = image.symbols["Reset_Handler"]

    def swap(a, b):
        def f(words):
            words[a], words[b] = words[b], words[a]
        return f

    def put(slot, value):
        def f(words):
            words[slot] = value
        return f

    cases = [
        ("TIM2 and TIM3 handlers swapped", swap(16 + 28, 16 + 29), "not TIM2_IRQHandler"),
        ("CAN2 RX0 handler in the slot of IRQ 67", swap(16 + 64, 16 + 67), "not CAN2_RX0_IRQHandler"),
        ("SysTick handler lost to the default", put(15, image.symbols["Default_Handler"] | 1), "not SysTick_Handler"),
        ("stack pointer one word low", put(0, 0x1000FFFC), "initial stack pointer"),
        ("reset vector without the Thumb bit", put(1, reset), "reset vector"),
    ]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        clean = check_image.check(image, root, "arm-none-eabi-readelf")
        if clean:
            print("test_check_image: the built image itself fails: " + "; ".join(clean), file=sys.stderr)
            return 1
        for what, fault, reason in cases:
            path = os.path.join(tmp, "broken.elf")
            shutil.copy(elf, path)
            with open(path, "r+b") as f:
                f.seek(offset)
                raw = f.read(98 * 4)
                words = [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw), 4)]
                fault(words)
                f.seek(offset)
                f.write(b"".join(w.to_bytes(4, "little") for w in words))
            found = check_image.check(Image(path), root, "arm-none-eabi-readelf")
            if not any(reason in msg for msg in found):
                print(f"test_check_image: not caught: {what} (reported: {found})", file=sys.stderr)
                failed += 1
            else:
                print(f"caught: {what}")
    failed += memory_map_cases(root)
    return 1 if failed else 0


def memory_map_cases(root):
    """The linker script's MEMORY against the chip header: a region moved or
    resized on either side is refused."""
    header = open(os.path.join(root, check_image.CHIP_HEADER)).read()
    script = open(os.path.join(root, check_image.LINKER_SCRIPT)).read()
    if check_image.check_memory_map(header, script):
        print("test_check_image: the memory map itself fails: " + "; ".join(
            check_image.check_memory_map(header, script)), file=sys.stderr)
        return 1
    cases = [
        ("RAM shorter in the linker script", header, script.replace("LENGTH = 128K", "LENGTH = 112K"), "region RAM"),
        ("CCM moved in the linker script", header, script.replace("ORIGIN = 0x10000000", "ORIGIN = 0x10008000"),
         "region CCMRAM"),
        ("flash larger in the header", header.replace("(512UL * 1024UL)", "(1024UL * 1024UL)"), script,
         "region FLASH"),
        ("SRAM size gone from the header", header.replace("#define BHAL_SRAM_SIZE", "#define BHAL_SRAM_LEN"), script,
         "BHAL_SRAM_SIZE"),
    ]
    failed = 0
    for what, h, s, reason in cases:
        if h == header and s == script:
            print(f"test_check_image: the case does not apply: {what}", file=sys.stderr)
            failed += 1
            continue
        found = check_image.check_memory_map(h, s)
        if not any(reason in msg for msg in found):
            print(f"test_check_image: not caught: {what} (reported: {found})", file=sys.stderr)
            failed += 1
        else:
            print(f"caught: {what}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
