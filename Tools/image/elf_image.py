"""Reading back the brenlo image with the cross binutils: sections, symbols,
the vector table and the disassembly. Shared by the build's stack report and
the image check of the host tests."""

import re
import subprocess


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


class Image:
    def __init__(self, elf, objdump="arm-none-eabi-objdump", nm="arm-none-eabi-nm"):
        self.elf = elf
        self.objdump = objdump
        self.nm = nm
        self.sections = self._sections()
        self.functions, self.symbols = self._symbols()

    def _sections(self):
        """name -> (address, size, file offset, flags line)"""
        out = run(self.objdump, "-h", self.elf)
        sections = {}
        lines = out.splitlines()
        for i, line in enumerate(lines):
            m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
            if m:
                flags = lines[i + 1].strip() if i + 1 < len(lines) else ""
                sections[m.group(1)] = (int(m.group(3), 16), int(m.group(2), 16), int(m.group(5), 16), flags)
        return sections

    def _symbols(self):
        """Functions: address -> (name, size); symbols: name -> address.
        Also self.names_at: address -> every function name there (folded
        identical functions share one), self.kinds: name -> nm type letter."""
        out = run(self.nm, "-S", self.elf)
        functions = {}
        symbols = {}
        self.names_at = {}
        self.kinds = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 4:
                addr, size, kind, name = parts
                symbols[name] = int(addr, 16)
                self.kinds[name] = kind
                if kind in "tTwW":
                    functions.setdefault(int(addr, 16), (name, int(size, 16)))
                    self.names_at.setdefault(int(addr, 16), []).append(name)
            elif len(parts) == 3:
                addr, kind, name = parts
                symbols[name] = int(addr, 16)
                self.kinds[name] = kind
        return functions, symbols

    def words(self, section):
        """The section's contents as little-endian 32-bit words."""
        addr, size, offset, _ = self.sections[section]
        with open(self.elf, "rb") as f:
            f.seek(offset)
            data = f.read(size)
        return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - 3, 4)]

    def function_at(self, address):
        """Name of the function starting at address (Thumb bit ignored)."""
        entry = self.functions.get(address & ~1)
        return entry[0] if entry else None

    def vector_table(self):
        """[initial SP, then one handler name (or None) per slot 1..]"""
        words = self.words(".isr_vector")
        return [words[0]] + [self.function_at(w) if w else None for w in words[1:]], words

    def disassembly(self):
        """function name -> list of (address, mnemonic, operands)"""
        out = run(self.objdump, "-d", "--no-show-raw-insn", self.elf)
        result = {}
        current = None
        for line in out.splitlines():
            m = re.match(r"^([0-9a-f]+) <(.+)>:$", line)
            if m:
                current = m.group(2)
                result[current] = []
                continue
            m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
            if m and current is not None:
                result[current].append((int(m.group(1), 16), m.group(2), m.group(3)))
        return result
