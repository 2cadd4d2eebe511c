// The firmware's data sits in the sections fw_data and fw_bss of this very
// program (see cmake/firmware_sections.ld); the symbol table gives where, the
// DWARF type information what. No list of variables is kept by hand.
#include "watch.h"

#include "emulated.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

namespace brenlo_tool {

namespace {

// One firmware object from the symbol table. `copies` counts the symbols sharing the name; `value`
// and `size` are those of the last one seen, so they identify a variable only while `copies` is 1.
struct Symbol {
  uint64_t value = 0;
  uint64_t size = 0;
  int copies = 0;
};

// Built once by index() and kept for the life of the process. A non-empty `problem` means the load
// stopped early and the maps may be partly filled, so it has to be tested before they are used.
struct Index {
  bool loaded = false;
  std::string problem;
  uintptr_t bias = 0;
  Elf *elf = nullptr;
  Dwarf *dwarf = nullptr;
  std::map<std::string, Symbol> symbols;        // firmware data objects
  std::map<std::string, Dwarf_Die> variables;   // by linkage name, else name
};

// The object that holds this code, and so the firmware: the program itself,
// or a shared object that carries the board (the Python module).
struct Holder {
  uintptr_t address = 0;
  uintptr_t bias = 0;
  std::string path;
  bool first = true;
  bool found = false;
};

// dl_iterate_phdr callback: looks for the loaded object with a PT_LOAD segment that spans
// `address`, and returns 1 to end the walk once it has it. The main program is reported first,
// which is what `first` keeps track of.
int find_holder(struct dl_phdr_info *info, size_t, void *data) {
  auto *h = static_cast<Holder *>(data);
  const bool first = h->first;
  h->first = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = static_cast<uintptr_t>(info->dlpi_addr + ph.p_vaddr);
    if (h->address < start || h->address >= start + ph.p_memsz) continue;
    h->bias = static_cast<uintptr_t>(info->dlpi_addr);
    // The program's own entry carries no usable name.
    h->path = first || info->dlpi_name == nullptr || *info->dlpi_name == '\0' ? "/proc/self/exe" : info->dlpi_name;
    h->found = true;
    return 1;
  }
  return 0;
}

// Records the variables directly under `parent` and descends into namespaces only, so a static
// inside a function gets no entry here. The integrating attribute lookup also follows a definition
// back to its declaration, where the name and type may stand.
void collect_variables(Index &ix, Dwarf_Die *parent) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_namespace) {
      collect_variables(ix, &child);
    } else if (tag == DW_TAG_variable) {
      Dwarf_Attribute a;
      const char *name = nullptr;
      // The linkage name is preferred because it is what the symbol table holds, and resolve_var
      // looks up both maps with the same key.
      if (dwarf_attr_integrate(&child, DW_AT_linkage_name, &a) != nullptr) name = dwarf_formstring(&a);
      if (name == nullptr) name = dwarf_diename(&child);
      if (name != nullptr && dwarf_attr_integrate(&child, DW_AT_type, &a) != nullptr) {
        // A definition beats a declaration seen earlier.
        const bool decl = dwarf_hasattr(&child, DW_AT_declaration) != 0;
        auto it = ix.variables.find(name);
        if (it == ix.variables.end() || !decl) ix.variables[name] = child;
      }
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

// Path of a separate firmware image; empty means the firmware is part of this process. It selects
// the section names in index() and the way read_var fetches bytes.
std::string g_image;

// Loads symbols and types on the first call and returns the same object from then on. A failure is
// kept too: `loaded` is set before any work, so later calls return the same `problem` without
// trying again.
Index &index() {
  static Index ix;
  if (ix.loaded) return ix;
  ix.loaded = true;
  // libelf requires this call before its other functions.
  elf_version(EV_CURRENT);
  Holder holder;
  // Any address inside this code would do; the function's own address marks the object that
  // find_holder must find.
  holder.address = reinterpret_cast<uintptr_t>(&find_holder);
  if (g_image.empty()) {
    dl_iterate_phdr(find_holder, &holder);
    if (!holder.found) holder.path = "/proc/self/exe";
  } else {
    // `bias` stays 0 on this path, so symbol values are used as they stand.
    holder.path = g_image;  // the image's addresses are the chip's own
  }
  const int fd = open(holder.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ix.problem = "cannot read this program's symbol table";
    return ix;
  }
  ix.elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  size_t shstrndx = 0;
  if (ix.elf == nullptr || elf_getshdrstrndx(ix.elf, &shstrndx) != 0) {
    ix.problem = "cannot read this program's symbol table";
    return ix;
  }
  // Section numbers of the firmware's data.
  std::vector<size_t> fw_sections;
  Elf_Scn *symtab = nullptr;
  for (Elf_Scn *scn = elf_nextscn(ix.elf, nullptr); scn != nullptr; scn = elf_nextscn(ix.elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) continue;
    const char *name = elf_strptr(ix.elf, shstrndx, sh.sh_name);
    const char *data_name = g_image.empty() ? "fw_data" : ".data";
    const char *bss_name = g_image.empty() ? "fw_bss" : ".bss";
    if (name != nullptr && (std::strcmp(name, data_name) == 0 || std::strcmp(name, bss_name) == 0)) {
      // A symbol names its section by number, so the numbers are collected here and compared with
      // st_shndx below.
      fw_sections.push_back(elf_ndxscn(scn));
    }
    if (sh.sh_type == SHT_SYMTAB) symtab = scn;
  }
  if (symtab == nullptr || fw_sections.empty()) {
    ix.problem = "this program carries no firmware symbols";
    return ix;
  }
  GElf_Shdr sh;
  gelf_getshdr(symtab, &sh);
  Elf_Data *data = elf_getdata(symtab, nullptr);
  // An entry size of 0 gives a count of 0 instead of a division by zero.
  const size_t count = sh.sh_entsize != 0 ? sh.sh_size / sh.sh_entsize : 0;
  for (size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
    // Functions, section symbols and objects without a size are left out; resolve_var needs the
    // size for its bounds check.
    if (GELF_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_size == 0) continue;
    bool in_fw = false;
    for (size_t s : fw_sections) in_fw = in_fw || s == sym.st_shndx;
    if (!in_fw) continue;
    const char *name = elf_strptr(ix.elf, sh.sh_link, sym.st_name);
    if (name == nullptr || *name == '\0') continue;
    Symbol &entry = ix.symbols[name];
    entry.value = sym.st_value;
    entry.size = sym.st_size;
    ++entry.copies;
  }
  // Difference between the addresses in the file and those in memory; resolve_var adds it to each
  // symbol value.
  ix.bias = holder.bias;
  ix.dwarf = dwarf_begin_elf(ix.elf, DWARF_C_READ, nullptr);
  if (ix.dwarf == nullptr) {
    ix.problem = "this program carries no debug information for the firmware";
    return ix;
  }
  Dwarf_CU *cu = nullptr;
  Dwarf_CU *next = nullptr;
  Dwarf_Half version = 0;
  uint8_t unit_type = 0;
  Dwarf_Die cudie;
  Dwarf_Die subdie;
  // A null `cu` asks for the first unit, and each round passes on the one just handled. The loop
  // ends on any non-zero result, be it the end or an error.
  while (dwarf_get_units(ix.dwarf, cu, &next, &version, &unit_type, &cudie, &subdie) == 0) {
    collect_variables(ix, &cudie);
    cu = next;
  }
  return ix;
}

// A type seen through typedefs and qualifiers; `dims` left over when an
// array has been indexed along its first dimensions.
struct View {
  Dwarf_Die die;
  std::vector<uint64_t> dims;
};

// Follows typedefs and qualifiers in place until `die` is a type with a shape of its own. False
// when the chain ends in void or cannot be followed; the limit of 64 steps keeps malformed,
// circular data from looping forever.
bool strip(Dwarf_Die *die) {
  for (int guard = 0; guard < 64; ++guard) {
    const int tag = dwarf_tag(die);
    if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
        tag != DW_TAG_restrict_type && tag != DW_TAG_atomic_type) {
      return true;
    }
    Dwarf_Attribute a;
    if (dwarf_attr_integrate(die, DW_AT_type, &a) == nullptr) return false;  // void
    if (dwarf_formref_die(&a, die) == nullptr) return false;
  }
  return false;
}

// The stripped type of a variable, member or array. Callers may therefore test the tag of `out`
// directly, without meeting a typedef or qualifier.
bool type_of(Dwarf_Die *die, Dwarf_Die *out) {
  Dwarf_Attribute a;
  if (dwarf_attr_integrate(die, DW_AT_type, &a) == nullptr) return false;
  if (dwarf_formref_die(&a, out) == nullptr) return false;
  return strip(out);
}

// An array type's element type and dimensions.
bool array_parts(Dwarf_Die *array, Dwarf_Die *elem, std::vector<uint64_t> &dims) {
  if (!type_of(array, elem)) return false;
  Dwarf_Die sub;
  if (dwarf_child(array, &sub) != 0) return false;
  do {
    if (dwarf_tag(&sub) != DW_TAG_subrange_type) continue;
    Dwarf_Attribute a;
    Dwarf_Word n = 0;
    // The length is given either as a count or as the highest index: `int a[3]` may carry an upper
    // bound of 2, which the next branch turns into 3.
    if (dwarf_attr_integrate(&sub, DW_AT_count, &a) != nullptr && dwarf_formudata(&a, &n) == 0) {
      dims.push_back(n);
    } else if (dwarf_attr_integrate(&sub, DW_AT_upper_bound, &a) != nullptr && dwarf_formudata(&a, &n) == 0) {
      dims.push_back(n + 1);
    } else {
      dims.push_back(0);  // flexible: nothing to show
    }
  } while (dwarf_siblingof(&sub, &sub) == 0);
  return !dims.empty();
}

bool size_of(View v, uint64_t &size) {
  Dwarf_Word s = 0;
  if (dwarf_aggregate_size(&v.die, &s) != 0) {
    const int tag = dwarf_tag(&v.die);
    if (tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type) {
      s = sizeof(void *);
    } else {
      return false;
    }
  }
  // Dimensions multiply the element size: 2-byte elements with dims {3, 4} give 24. A dimension of
  // 0 makes the whole size 0.
  for (uint64_t d : v.dims) s *= d;
  size = s;
  return true;
}

// Normalises a view: an array type becomes its element with dimensions.
bool open_view(View &v) {
  // Remaining dims mean the view is already open, with `die` as the element type; opening it again
  // would lose the place reached by indexing.
  if (!v.dims.empty() || dwarf_tag(&v.die) != DW_TAG_array_type) return true;
  Dwarf_Die elem;
  std::vector<uint64_t> dims;
  if (!array_parts(&v.die, &elem, dims)) return false;
  v.die = elem;
  v.dims = dims;
  // An array of arrays (as some compilers emit) flattens into one.
  while (dwarf_tag(&v.die) == DW_TAG_array_type) {
    std::vector<uint64_t> more;
    if (!array_parts(&v.die, &elem, more)) return false;
    v.die = elem;
    // Inner dimensions go at the back, so dims[0] stays the outermost. Three elements of a typedef
    // for `int[4]` become {3, 4}.
    v.dims.insert(v.dims.end(), more.begin(), more.end());
  }
  return true;
}

constexpr size_t kMaxLeaves = 4096;

// Appends one leaf per printable scalar, in layout order, recursing through arrays and records.
// Offsets are relative to the start of the view first passed in: a record with a uint8_t at 0 and
// an int16_t[2] at 2 yields leaves at 0, 2 and 4. On failure `out` may already hold some leaves.
bool flatten(View v, uint64_t offset, std::vector<Leaf> &out, std::string &err) {
  if (!open_view(v)) {
    err = "cannot read the type";
    return false;
  }
  if (out.size() > kMaxLeaves) {
    err = "too large to print";
    return false;
  }
  if (!v.dims.empty()) {
    // Dropping the first dimension leaves the type of one element, whose size is the stride.
    View elem{v.die, std::vector<uint64_t>(v.dims.begin() + 1, v.dims.end())};
    uint64_t stride = 0;
    if (!size_of(elem, stride)) {
      err = "cannot size the type";
      return false;
    }
    for (uint64_t i = 0; i < v.dims[0]; ++i) {
      if (!flatten(elem, offset + i * stride, out, err)) return false;
    }
    return true;
  }
  const int tag = dwarf_tag(&v.die);
  if (tag == DW_TAG_structure_type || tag == DW_TAG_class_type || tag == DW_TAG_union_type) {
    Dwarf_Die m;
    // A record without children is valid and adds no leaves.
    if (dwarf_child(&v.die, &m) != 0) return true;
    do {
      // In a do-while, `continue` goes to the condition, so the next sibling is still fetched. Bit
      // fields are passed over silently here, while resolve_var refuses one that is named
      // outright.
      if (dwarf_tag(&m) != DW_TAG_member || dwarf_hasattr(&m, DW_AT_bit_size) != 0) continue;
      Dwarf_Attribute a;
      Dwarf_Word at = 0;
      // Without a location attribute, as is usual for union members, the offset stays 0.
      if (dwarf_attr_integrate(&m, DW_AT_data_member_location, &a) != nullptr) dwarf_formudata(&a, &at);
      Dwarf_Die mt;
      if (!type_of(&m, &mt)) continue;
      if (!flatten(View{mt, {}}, offset + at, out, err)) return false;
      if (tag == DW_TAG_union_type) break;  // the first member stands for the union
    } while (dwarf_siblingof(&m, &m) == 0);
    return true;
  }
  uint64_t size = 0;
  // Eight bytes is the limit because read_var copies each leaf into an 8-byte buffer.
  if (!size_of(v, size) || size == 0 || size > 8) {
    err = "cannot print a value of that type";
    return false;
  }
  Leaf leaf;
  leaf.offset = static_cast<uint32_t>(offset);
  leaf.size = static_cast<uint8_t>(size);
  if (tag == DW_TAG_base_type) {
    Dwarf_Attribute a;
    Dwarf_Word enc = 0;
    if (dwarf_attr_integrate(&v.die, DW_AT_encoding, &a) != nullptr) dwarf_formudata(&a, &enc);
    // Only the two widths read_var can format are marked as Float. Whatever is marked neither
    // Float nor Signed, pointers and enumerations included, is printed as an unsigned number.
    if (enc == DW_ATE_float && (size == 4 || size == 8)) leaf.enc = Leaf::Float;
    if (enc == DW_ATE_signed || enc == DW_ATE_signed_char) leaf.enc = Leaf::Signed;
  }
  out.push_back(leaf);
  return true;
}

// Splits "a.b[2].c" into the base name and the steps after it.
struct Step {
  // True for `.name`, which uses `name`; false for `[n]`, which uses `index`.
  bool field;
  std::string name;
  uint64_t index;
};

// The whole of `expr` must match: spaces, an empty `[]`, a name that starts with a digit or text
// straight after `]` make it false. `i` is shared with the lambda, which moves it past the name it
// reads.
bool split_path(const std::string &expr, std::string &base, std::vector<Step> &steps) {
  size_t i = 0;
  auto ident = [&](std::string &s) {
    const size_t start = i;
    while (i < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[i])) != 0 || expr[i] == '_')) ++i;
    s = expr.substr(start, i - start);
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) == 0;
  };
  if (!ident(base)) return false;
  while (i < expr.size()) {
    if (expr[i] == '.') {
      ++i;
      Step st{true, "", 0};
      if (!ident(st.name)) return false;
      steps.push_back(st);
    } else if (expr[i] == '[') {
      ++i;
      const size_t start = i;
      while (i < expr.size() && std::isdigit(static_cast<unsigned char>(expr[i])) != 0) ++i;
      // The end of the string is tested before expr[i] is read. At most nine digits are accepted,
      // so stoull cannot overflow.
      if (i == start || i >= expr.size() || expr[i] != ']' || i - start > 9) return false;
      steps.push_back(Step{false, "", std::stoull(expr.substr(start, i - start))});
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Looks the base name up in the symbols for its address and in the debug information for its type,
// then walks the steps to the part asked for. `out` is written only on success; otherwise `err`
// says why.
bool resolve_var(const std::string &expr, VarRef &out, std::string &err) {
  std::string base;
  std::vector<Step> steps;
  if (!split_path(expr, base, steps)) {
    err = "malformed variable name '" + expr + "'";
    return false;
  }
  Index &ix = index();
  if (!ix.problem.empty()) {
    err = ix.problem;
    return false;
  }
  auto sym = ix.symbols.find(base);
  if (sym == ix.symbols.end()) {
    err = "unknown variable '" + base + "'";
    return false;
  }
  if (sym->second.copies > 1) {
    err = "variable name '" + base + "' is ambiguous: several modules define one";
    return false;
  }
  auto var = ix.variables.find(base);
  View v;
  if (var == ix.variables.end() || !type_of(&var->second, &v.die)) {
    err = "no type information for '" + base + "'";
    return false;
  }
  uint64_t offset = 0;
  // Between steps, `v` is the type found `offset` bytes into the variable. For `t[2].b` with
  // 8-byte elements and `b` at 4, the offset goes from 0 to 16 and then to 20.
  for (const Step &st : steps) {
    if (!open_view(v)) {
      err = "cannot read the type of '" + expr + "'";
      return false;
    }
    if (!st.field) {
      if (v.dims.empty()) {
        err = "'" + expr + "': not an array";
        return false;
      }
      // A flexible array has dimension 0, so every index into it is refused here.
      if (st.index >= v.dims[0]) {
        err = "'" + expr + "': index out of range (" + std::to_string(v.dims[0]) + " elements)";
        return false;
      }
      // Indexing may stop early: for `int m[3][4]`, `m[1]` leaves dims {4} with a stride of 16,
      // and flatten then lists the four elements of that row.
      View elem{v.die, std::vector<uint64_t>(v.dims.begin() + 1, v.dims.end())};
      uint64_t stride = 0;
      if (!size_of(elem, stride)) {
        err = "cannot size '" + expr + "'";
        return false;
      }
      offset += st.index * stride;
      v = elem;
      continue;
    }
    const int tag = dwarf_tag(&v.die);
    // Leftover dimensions mean an array, which must be indexed before a field can be taken.
    if (!v.dims.empty() ||
        (tag != DW_TAG_structure_type && tag != DW_TAG_class_type && tag != DW_TAG_union_type)) {
      err = "'" + expr + "': not a record";
      return false;
    }
    Dwarf_Die m;
    bool found = false;
    if (dwarf_child(&v.die, &m) == 0) {
      do {
        const char *n = dwarf_diename(&m);
        if (dwarf_tag(&m) == DW_TAG_member && n != nullptr && st.name == n) {
          found = true;
          break;
        }
      } while (dwarf_siblingof(&m, &m) == 0);
    }
    if (!found) {
      err = "'" + expr + "': no field '" + st.name + "'";
      return false;
    }
    if (dwarf_hasattr(&m, DW_AT_bit_size) != 0) {
      err = "'" + expr + "': a bit field, which watch does not read";
      return false;
    }
    Dwarf_Attribute a;
    Dwarf_Word at = 0;
    if (dwarf_attr_integrate(&m, DW_AT_data_member_location, &a) != nullptr) dwarf_formudata(&a, &at);
    offset += at;
    View mv;
    if (!type_of(&m, &mv.die)) {
      err = "cannot read the type of '" + expr + "'";
      return false;
    }
    v = mv;
  }
  VarRef ref;
  // The address already includes `offset`, which is why flatten starts again from 0.
  ref.addr = ix.bias + static_cast<uintptr_t>(sym->second.value) + static_cast<uintptr_t>(offset);
  if (!flatten(v, 0, ref.leaves, err)) {
    err = "'" + expr + "': " + err;
    return false;
  }
  // Checks the end of the last leaf against the symbol's size. In a 24-byte variable, a 4-byte
  // leaf at offset 20 ends at 24 and is accepted. With no leaves, only the offset is compared.
  if (offset + (ref.leaves.empty() ? 0 : ref.leaves.back().offset + ref.leaves.back().size) > sym->second.size) {
    err = "'" + expr + "': lies outside the variable";
    return false;
  }
  out = ref;
  return true;
}

// Has to come before the first name is resolved: index() reads the path once, and its result is
// not rebuilt afterwards.
void watch_image(const std::string &path) { g_image = path; }

// Formats the leaves in order, joined by commas without spaces, as in `3,-1`. A reference without
// leaves gives an empty string.
std::string read_var(const VarRef &ref) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < ref.leaves.size(); ++i) {
    const Leaf &l = ref.leaves[i];
    // The firmware may be mid-update only between preemption points, never
    // while the host reads; a plain copy of the bytes is a whole value.
    unsigned char bytes[8] = {};
    if (g_image.empty()) {
      std::memcpy(bytes, reinterpret_cast<const void *>(ref.addr + l.offset), l.size);
    } else {
      for (uint32_t b = 0; b < l.size; ++b) {
        const uint32_t a = static_cast<uint32_t>(ref.addr + l.offset + b);
        // Memory is read as aligned words and the byte shifted down. An address ending in 6 reads
        // the word ending in 4 and shifts by 16.
        bytes[b] = static_cast<unsigned char>(sim::emulated::read_word(a & ~3U) >> (8U * (a & 3U)));
      }
    }
    uint64_t u = 0;
    std::memcpy(&u, bytes, l.size);  // little-endian host, as the chip
    if (l.enc == Leaf::Float) {
      if (l.size == 4) {
        float f;
        std::memcpy(&f, bytes, 4);
        // Nine significant digits identify a float exactly, and the 17 below do so for a double,
        // so two different values never print alike.
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
      } else {
        double d;
        std::memcpy(&d, bytes, 8);
        std::snprintf(buf, sizeof buf, "%.17g", d);
      }
    } else if (l.enc == Leaf::Signed) {
      const unsigned shift = 64U - 8U * l.size;
      // Moves the sign bit to the top and shifts back arithmetically to extend it: a one-byte 0xFF
      // is shifted by 56 each way and becomes -1.
      const int64_t v = static_cast<int64_t>(u << shift) >> shift;
      std::snprintf(buf, sizeof buf, "%" PRId64, v);
    } else {
      std::snprintf(buf, sizeof buf, "%" PRIu64, u);
    }
    if (i != 0) s += ',';
    s += buf;
  }
  return s;
}

}  // namespace brenlo_tool
