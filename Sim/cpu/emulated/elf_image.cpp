/*
 * Reads an ELF file whole, checks it, and copies out what the emulated core needs: entry address,
 * loadable bytes and symbols. The load goes from file header to program headers to section
 * headers, and each structure is bounds-checked as it is copied. Address lookup then works from
 * the function map the load filled, and a returned name pointer lasts only until the next load
 * clears that map.
 */
#include "elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim::emulated {

namespace {
template <class T>
bool read_at(const std::vector<uint8_t> &file, size_t off, T *out) {
  // Testing off first keeps the subtraction from wrapping: in a 100-byte file, 98 leaves 2 bytes
  // and 101 is refused outright.
  if (off > file.size() || file.size() - off < sizeof(T)) return false;
  std::memcpy(out, file.data() + off, sizeof(T));
  return true;
}
}  // namespace

bool ElfImage::load(const std::string &path, std::string *error) {
  auto fail = [&](const std::string &why) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open");
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf32_Ehdr eh;
  if (!read_at(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM ||
      eh.e_type != ET_EXEC) {
    return fail("not a 32-bit little-endian ARM executable");
  }
  // Cleared only once the header is accepted, so a file refused earlier leaves the previous image
  // intact.
  segments.clear();
  functions.clear();
  symbols.clear();
  entry = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    if (!read_at(file, eh.e_phoff + size_t{i} * eh.e_phentsize, &ph)) return fail("truncated program headers");
    // A segment with no file bytes, such as pure .bss, has nothing to load.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz) return fail("truncated segment");
    Segment s;
    s.addr = ph.p_paddr;
    s.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    segments.push_back(std::move(s));
  }
  if (segments.empty()) return fail("no loadable segment");
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf32_Shdr sh;
    if (!read_at(file, eh.e_shoff + size_t{i} * eh.e_shentsize, &sh)) return fail("truncated section headers");
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf32_Shdr strtab;
    if (!read_at(file, eh.e_shoff + size_t{sh.sh_link} * eh.e_shentsize, &strtab)) return fail("bad string table");
    for (size_t off = sh.sh_offset; off + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size; off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      if (!read_at(file, off, &sym)) return fail("truncated symbols");
      const size_t name_at = strtab.sh_offset + sym.st_name;
      if (sym.st_name == 0 || name_at >= file.size()) continue;
      const char *name = reinterpret_cast<const char *>(file.data() + name_at);
      const size_t max = file.size() - name_at;
      const std::string n(name, strnlen(name, max));
      symbols[n] = sym.st_value;
      // Bit 0 marks Thumb code, so 0x08000101 is keyed as 0x08000100; symbols keeps the raw value.
      if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC) functions[sym.st_value & ~1U] = n;
    }
  }
  return true;
}

const std::string *ElfImage::function_at(uint32_t addr) const {
  // With starts 0x100 and 0x200, address 0x1FE steps back to 0x100, while 0x80 has no predecessor.
  // Sizes are not kept, so gaps belong to the preceding function.
  auto it = functions.upper_bound(addr);
  if (it == functions.begin()) return nullptr;
  --it;
  return &it->second;
}

}  // namespace sim::emulated
