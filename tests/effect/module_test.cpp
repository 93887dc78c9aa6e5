// The built plug-in module as the host sees it: its property list in the
// ".pipl" section, its one export, and that export answering a command.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ae_suites.h"

namespace {

// Written by hand from the property-list tables. Four-character codes appear
// with their characters reversed (little-endian integers).
// clang-format off
const unsigned char kExpectedPiPL[] = {
    0x01, 0x00,                                      // format marker 1
    0x00, 0x00, 0x00, 0x00,                          // list version 0
    0x0C, 0x00, 0x00, 0x00,                          // 12 properties
    // kind: 'eFKT'
    'M', 'I', 'B', '8', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0,
    'T', 'K', 'F', 'e',
    // name: counted "Sorvanel", 3 zero bytes
    'M', 'I', 'B', '8', 'e', 'm', 'a', 'n', 0, 0, 0, 0, 12, 0, 0, 0,
    8, 'S', 'o', 'r', 'v', 'a', 'n', 'e', 'l', 0, 0, 0,
    // catg: counted "Kestrivo", 3 zero bytes
    'M', 'I', 'B', '8', 'g', 't', 'a', 'c', 0, 0, 0, 0, 12, 0, 0, 0,
    8, 'K', 'e', 's', 't', 'r', 'i', 'v', 'o', 0, 0, 0,
    // 8664: "EntryPointFunc", terminator, one zero byte
    'M', 'I', 'B', '8', '4', '6', '6', '8', 0, 0, 0, 0, 16, 0, 0, 0,
    'E', 'n', 't', 'r', 'y', 'P', 'o', 'i', 'n', 't', 'F', 'u', 'n', 'c', 0, 0,
    // ePVR: 2.0
    'M', 'I', 'B', '8', 'R', 'V', 'P', 'e', 0, 0, 0, 0, 4, 0, 0, 0,
    2, 0, 0, 0,
    // eSVR: 13.2
    'M', 'I', 'B', '8', 'R', 'V', 'S', 'e', 0, 0, 0, 0, 4, 0, 0, 0,
    13, 0, 2, 0,
    // eVER: 0x000A0001
    'M', 'I', 'B', '8', 'R', 'E', 'V', 'e', 0, 0, 0, 0, 4, 0, 0, 0,
    0x01, 0x00, 0x0A, 0x00,
    // eINF: length 2, then two uncounted zero bytes
    'M', 'I', 'B', '8', 'F', 'N', 'I', 'e', 0, 0, 0, 0, 2, 0, 0, 0,
    0, 0, 0, 0,
    // eGLO: 0x06000000
    'M', 'I', 'B', '8', 'O', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0,
    0x00, 0x00, 0x00, 0x06,
    // eGL2: 0x00001408
    'M', 'I', 'B', '8', '2', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0,
    0x08, 0x14, 0x00, 0x00,
    // eMNA: counted "KSVL", 3 zero bytes
    'M', 'I', 'B', '8', 'A', 'N', 'M', 'e', 0, 0, 0, 0, 8, 0, 0, 0,
    4, 'K', 'S', 'V', 'L', 0, 0, 0,
    // aeFL: 8
    'M', 'I', 'B', '8', 'L', 'F', 'e', 'a', 0, 0, 0, 0, 4, 0, 0, 0,
    8, 0, 0, 0,
};
// clang-format on

struct Module {
  // The whole file is held in memory, and every ELF structure below is read in place from these
  // bytes.
  std::vector<unsigned char> bytes;

  // If the path cannot be opened, bytes ends up empty, so Header returns null and each test stops
  // at its first assertion.
  explicit Module(const char* path) {
    std::ifstream f(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }

  template <class T>
  const T* At(std::size_t offset) const {
    // Comparing offset with the size first keeps bytes.size() - offset from wrapping below zero.
    // With 100 bytes, an 8-byte T at offset 96 has only 4 bytes left and yields null, while at
    // offset 92 it fits exactly.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(bytes.data() + offset);
  }

  // Accepts only a 64-bit ELF image: the magic bytes must match and the class byte must say
  // 64-bit. Anything else, including a file too short to hold the header, gives null.
  const Elf64_Ehdr* Header() const {
    const auto* eh = At<Elf64_Ehdr>(0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64)
      return nullptr;
    return eh;
  }

  std::vector<const Elf64_Shdr*> Sections() const {
    std::vector<const Elf64_Shdr*> out;
    const Elf64_Ehdr* eh = Header();
    if (!eh) return out;
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      // Header i lies at e_shoff plus i times e_shentsize, the entry size the file itself
      // declares.
      const auto* sh = At<Elf64_Shdr>(eh->e_shoff + std::size_t(i) * eh->e_shentsize);
      // A single header that reaches past the end of the file discards the whole list, so callers
      // see no sections rather than a partial set.
      if (!sh) return {};
      out.push_back(sh);
    }
    return out;
  }

  // A zero-terminated string at `offset` of string table `table`.
  std::string String(const Elf64_Shdr& table, std::size_t offset) const {
    std::string s;
    // Stops at the first zero byte, at the end of the string table or at the end of the file,
    // whichever comes first, so a name without a terminator is cut short and never read past the
    // table.
    for (std::size_t i = table.sh_offset + offset;
         i < table.sh_offset + table.sh_size && i < bytes.size() && bytes[i]; ++i)
      s += char(bytes[i]);
    return s;
  }

  const Elf64_Shdr* Section(const std::string& name) const {
    const Elf64_Ehdr* eh = Header();
    const auto sections = Sections();
    // e_shstrndx is the index of the section that holds all section names; if it lies outside the
    // list, no name can be read and nothing is found.
    if (!eh || eh->e_shstrndx >= sections.size()) return nullptr;
    for (const Elf64_Shdr* sh : sections)
      if (String(*sections[eh->e_shstrndx], sh->sh_name) == name) return sh;
    return nullptr;
  }
};

// Checks that the section holds file contents and has exactly the table's size before comparing it
// byte for byte with kExpectedPiPL.
TEST(Module, PropertyListSectionHoldsExactlyTheTableBytes) {
  Module m(SORVANEL_MODULE);
  ASSERT_NE(m.Header(), nullptr) << SORVANEL_MODULE;
  const Elf64_Shdr* pipl = m.Section(".pipl");
  ASSERT_NE(pipl, nullptr);
  ASSERT_EQ(pipl->sh_type, unsigned(SHT_PROGBITS));
  ASSERT_EQ(pipl->sh_size, sizeof kExpectedPiPL);
  // Guards the iterator arithmetic below, which would otherwise reach beyond the end of bytes for
  // a section that runs past the end of the file.
  ASSERT_LE(pipl->sh_offset + pipl->sh_size, m.bytes.size());
  const std::vector<unsigned char> actual(m.bytes.begin() + pipl->sh_offset,
                                          m.bytes.begin() + pipl->sh_offset + pipl->sh_size);
  const std::vector<unsigned char> expected(std::begin(kExpectedPiPL), std::end(kExpectedPiPL));
  EXPECT_EQ(actual, expected);
}

TEST(Module, OnlyExportIsEntryPointFunc) {
  Module m(SORVANEL_MODULE);
  ASSERT_NE(m.Header(), nullptr);
  const auto sections = m.Sections();
  std::vector<std::string> exported;
  bool found_dynsym = false;
  // Gathers every dynamic symbol that the module defines and does not keep local, which are the
  // names a loader can resolve from it.
  for (const Elf64_Shdr* sh : sections) {
    if (sh->sh_type != SHT_DYNSYM) continue;
    found_dynsym = true;
    ASSERT_LT(sh->sh_link, sections.size());
    // The sh_link of a dynamic symbol table is the index of the string table that holds its names.
    const Elf64_Shdr& strtab = *sections[sh->sh_link];
    // Steps one Elf64_Sym at a time; a trailing partial entry is ignored.
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= sh->sh_size; off += sizeof(Elf64_Sym)) {
      const auto* sym = m.At<Elf64_Sym>(sh->sh_offset + off);
      ASSERT_NE(sym, nullptr);
      // Undefined entries are imports, and the table's first, empty entry is one of them; local
      // symbols are invisible to the loader. Weak and global definitions both count as exports.
      if (sym->st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym->st_info) == STB_LOCAL) continue;
      exported.push_back(m.String(strtab, sym->st_name));
    }
  }
  ASSERT_TRUE(found_dynsym);
  EXPECT_EQ(exported, std::vector<std::string>{"EntryPointFunc"});
}

// The module, loaded as the host loads it, answers PF_Cmd_ABOUT.
const void* g_ansi = nullptr;
// Serves only version 1 of the ANSI suite, through the g_ansi global, because a plain function
// pointer has no room for context; every other request is refused.
SPErr Acquire(const char* name, A_long version, const void** suite) {
  if (std::strcmp(name, kPFANSISuite) != 0 || version != 1) return kSPSuiteNotFoundError;
  *suite = g_ansi;
  return kSPNoError;
}
SPErr Release(const char*, A_long) { return kSPNoError; }
// Writes at most PF_MAX_EFFECT_MSG_LEN characters plus the terminator, and returns the full length
// even when the text was cut.
A_long Sprintf(A_char* buffer, const A_char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
  va_end(args);
  return n;
}

TEST(Module, LoadedModuleAnswersAbout) {
  // RTLD_NOW resolves every symbol at load time, so a missing import fails here, with dlerror
  // giving the reason, rather than partway through the command.
  void* handle = dlopen(SORVANEL_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto entry = reinterpret_cast<PF_EntryPointFunc>(dlsym(handle, "EntryPointFunc"));
  ASSERT_NE(entry, nullptr);

  // Only sprintf is supplied; strcpy is left null.
  PF_ANSICallbacksSuite1 ansi{&Sprintf, nullptr};
  // Must be set before the entry point runs, because Acquire hands this address out.
  g_ansi = &ansi;
  SPBasicSuite basic{&Acquire, &Release, nullptr};
  // Value-initialised, so every field the command does not read is zero.
  PF_InData in_data{};
  in_data.pica_basicP = &basic;
  PF_OutData out_data{};
  // PF_Cmd_ABOUT is issued with no parameters, output world or extra data; a result of 0 means no
  // error.
  EXPECT_EQ(entry(PF_Cmd_ABOUT, &in_data, &out_data, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(out_data.return_msg, "Sorvanel v1.4\nSimulates a physically accurate glow.\n");
  dlclose(handle);
}

}  // namespace
