// The loader takes its bytes from outside: every malformed, truncated or
// inconsistent property list or ELF image must be refused with a clear
// message, and never crash or load the library half-way.

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pipl_bytes.h"
#include "plugin_loader.h"

namespace sorvanel::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every test damages a copy of this list and never kPipl itself.
const Bytes kPipl = SORVANEL_TEST_PIPL;

// Offsets of each property's length field in kPipl (header 10 bytes, then
// 16-byte property headers followed by padded data).
std::vector<size_t> LengthOffsets() {
  std::vector<size_t> offsets;
  // The list's header takes 10 bytes. Each property's length sits 12 bytes into its 16-byte
  // header, after the vendor, the key and the id.
  size_t at = 10;
  // Assumes exactly twelve properties, the count that RefusesWrongCounts brackets with 11 and 13.
  for (int k = 0; k < 12; ++k) {
    offsets.push_back(at + 12);
    std::uint32_t length;
    std::memcpy(&length, &kPipl[at + 12], 4);
    // Data is padded to a multiple of 4, so a length of 9 advances 16 + 12 = 28 bytes.
    at += 16 + ((length + 3) & ~3u);
  }
  return offsets;
}

// Writes in the machine's byte order, the order that LengthOffsets and Layout read with memcpy.
void Put32(Bytes& b, size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

// An empty result means the list was accepted. Exceptions other than Error propagate and fail the
// test.
std::string ParseError(const Bytes& bytes) {
  try {
    ParsePipl(bytes);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(PiplParse, ReadsEveryProperty) {
  const PiplInfo info = ParsePipl(kPipl);
  EXPECT_EQ(info.name, "Sorvanel");
  EXPECT_EQ(info.category, "Kestrivo");
  EXPECT_EQ(info.matchName, "KSVL");
  EXPECT_EQ(info.entryPoint, "EntryPointFunc");
  EXPECT_EQ(info.piplVersionMajor, 2);
  EXPECT_EQ(info.piplVersionMinor, 0);
  EXPECT_EQ(info.specVersionMajor, 13);
  EXPECT_EQ(info.specVersionMinor, 2);
  // The number is compared as stored; VersionText turns it into the dotted text.
  EXPECT_EQ(info.version, 0x000A0001u);
  EXPECT_EQ(VersionText(info.version), "1.4.0 develop build 1");
  EXPECT_EQ(info.infoFlags, 0);
  EXPECT_EQ(info.outFlags, 0x06000000);
  EXPECT_EQ(info.outFlags2, 0x00001408);
  EXPECT_EQ(info.reservedInfo, 8u);
}

TEST(PiplParse, RefusesEveryTruncation) {
  // Every proper prefix, the empty one included, must be refused; the full length stops the loop,
  // and ReadsEveryProperty accepts it.
  for (size_t length = 0; length < kPipl.size(); ++length) {
    const Bytes cut(kPipl.begin(), kPipl.begin() + long(length));
    EXPECT_NE(ParseError(cut), "") << "cut at " << length;
  }
}

TEST(PiplParse, RefusesWrongCounts) {
  // The count is the 32-bit field at byte 6 of the header. 0xFFFFFFFF tests a huge count, and
  // 0x0C000000 holds 12 in the other byte order.
  for (std::uint32_t count : {0u, 11u, 13u, 0xFFFFFFFFu, 0x0C000000u}) {
    Bytes b = kPipl;
    Put32(b, 6, count);
    EXPECT_NE(ParseError(b), "") << "count " << count;
  }
}

TEST(PiplParse, RefusesWrongLengths) {
  for (size_t at : LengthOffsets()) {
    std::uint32_t original;
    std::memcpy(&original, &kPipl[at], 4);
    // Off by one or by one padding step, or large enough that adding it to an offset could
    // overflow.
    for (std::uint32_t length :
         {0u, original - 1, original + 1, original + 4, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      // A candidate can equal the original, for example 0 when the original length is 0, and that
      // would not be damage.
      if (length == original) continue;
      Bytes b = kPipl;
      Put32(b, at, length);
      EXPECT_NE(ParseError(b), "") << "length at " << at << " set to " << length;
    }
  }
}

TEST(PiplParse, NamesWhatIsWrong) {
  struct Case {
    const char* what;
    size_t at;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Offsets follow the layout: the kind's data starts at 26, and the name's property begins at 30
  // with its data at 46. The category begins at 58, whose first byte is its vendor and whose key
  // starts at +4. The entry point begins at 86. The name's first data byte is its character count,
  // so a count of 10 runs past the 8 characters into the zero fill. A key is stored reversed, so
  // writing 'e','m','a','n' makes it "name".
  const Case cases[] = {
      {"format marker", 0, {2, 0}, "format marker is 2"},
      {"list version", 2, {1}, "list version is 1"},
      {"vendor of property 3", 10 + 20 + 28, {'X'}, "vendor"},
      {"kind", 10 + 16, {'X'}, "expected 'eFKT'"},
      {"name count beyond its data", 10 + 20 + 16, {12}, "counts 12 characters"},
      {"entry point without terminator",
       10 + 20 + 28 + 28 + 16 + 14,
       {'x', 'y'},
       "no terminating zero"},
      {"padding after the info flags", 196, {7}, "non-zero padding"},
      {"key of the category replaced", 10 + 20 + 28 + 4, {'x'}, "no category property"},
      {"key of the category repeats the name's",
       10 + 20 + 28 + 4,
       {'e', 'm', 'a', 'n'},
       "repeats the key"},
      {"line break in the name", 10 + 20 + 16 + 2, {'\n'}, "control character 10 at character 2"},
      {"name counting its zero fill", 10 + 20 + 16, {10}, "control character 0 at character 9"},
      {"zero inside the category",
       10 + 20 + 28 + 16 + 2,
       {0},
       "'catg' holds the control character 0"},
      {"escape in the match name", 238 + 16 + 2, {0x1B}, "'eMNA' holds the control character 27"},
      {"tab in the entry point", 10 + 20 + 28 + 28 + 16 + 2, {'\t'}, "'8664' holds the control"},
  };
  for (const auto& c : cases) {
    Bytes b = kPipl;
    // Only the listed bytes are overwritten; the rest of the copy stays intact.
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + long(c.at));
    EXPECT_NE(ParseError(b).find(c.message), std::string::npos) << c.what << ": " << ParseError(b);
  }
}

TEST(PiplParse, TrailingBytes) {
  Bytes zeros = kPipl;
  zeros.insert(zeros.end(), 6, 0);
  // Zeros after the last property are accepted, as a section may be padded for alignment; any
  // non-zero byte is refused.
  EXPECT_EQ(ParseError(zeros), "");  // section alignment
  Bytes junk = kPipl;
  junk.push_back(1);
  EXPECT_NE(ParseError(junk).find("after the last property"), std::string::npos);
}

// What each byte of kPipl belongs to: the list's header, a property's frame
// (vendor, key, length), its id (which the host does not read), its data or
// its padding; `key` names the property.
struct BytePart {
  // kId bytes are never read by the host, so flipping one must leave every field unchanged.
  enum Kind { kHeader, kFrame, kId, kData, kPadding } kind;
  std::string key;
};

std::vector<BytePart> Layout() {
  // The first 10 bytes are the list's header, with no key.
  std::vector<BytePart> parts(10, {BytePart::kHeader, ""});
  // Walks the properties until every byte is classified, without assuming a count.
  while (parts.size() < kPipl.size()) {
    const size_t at = parts.size();
    // The key is stored reversed, so reading bytes 7 down to 4 gives it in reading order.
    const std::string key{char(kPipl[at + 7]), char(kPipl[at + 6]), char(kPipl[at + 5]),
                          char(kPipl[at + 4])};
    std::uint32_t length;
    std::memcpy(&length, &kPipl[at + 12], 4);
    const auto add = [&](BytePart::Kind kind, size_t count) {
      parts.insert(parts.end(), count, {kind, key});
    };
    // The frame is vendor and key (8 bytes), then the id (4), then the length (4).
    add(BytePart::kFrame, 8);
    add(BytePart::kId, 4);
    add(BytePart::kFrame, 4);
    add(BytePart::kData, length);
    // Padding of (4 - length % 4) % 4 bytes: a length of 9 gives 3, and a length of 8 gives 0
    // because the outer modulo turns 4 into 0.
    add(BytePart::kPadding, (4 - length % 4) % 4);
  }
  return parts;
}

// A parsed list's fields by the key of the property each is read from.
std::map<std::string, std::string> Fields(const PiplInfo& info) {
  const auto pair = [](unsigned a, unsigned b) {
    return std::to_string(a) + "." + std::to_string(b);
  };
  // Numbers and version pairs are rendered as text so all fields compare alike. The kind has no
  // entry because it must match exactly.
  return {{"name", info.name},
          {"catg", info.category},
          {"eMNA", info.matchName},
          {"8664", info.entryPoint},
          {"ePVR", pair(info.piplVersionMajor, info.piplVersionMinor)},
          {"eSVR", pair(info.specVersionMajor, info.specVersionMinor)},
          {"eVER", std::to_string(info.version)},
          {"eINF", std::to_string(info.infoFlags)},
          {"eGLO", std::to_string(info.outFlags)},
          {"eGL2", std::to_string(info.outFlags2)},
          {"aeFL", std::to_string(info.reservedInfo)}};
}

bool Printable(const std::string& text) {
  // Rejects bytes below 0x20 and DEL; bytes from 0x80 up pass.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (unsigned char)c >= 0x20 && (unsigned char)c != 0x7F; });
}

// Each byte flipped in turn: the list is refused with a printable line, or
// read with the flip in the property that holds it and nowhere else. The
// list's frame (header, vendors, keys, lengths, padding) and the kind are
// checked whole, so a flip there is refused; numbers take any value, so a
// flip there is read; a string may go either way, but one that is read is
// a name a menu, a project and dlsym can take: not empty, no control
// character.
TEST(PiplParse, EveryByteFlippedIsRefusedOrReadIntoItsOwnProperty) {
  const auto original = Fields(ParsePipl(kPipl));
  const std::vector<BytePart> layout = Layout();
  ASSERT_EQ(layout.size(), kPipl.size());
  const std::set<std::string> strings = {"name", "catg", "eMNA", "8664"};
  for (size_t at = 0; at < kPipl.size(); ++at) {
    const BytePart& part = layout[at];
    SCOPED_TRACE("byte " + std::to_string(at) + " of '" + part.key + "'");
    Bytes b = kPipl;
    // Inverts all 8 bits of one byte, so no byte keeps its value.
    b[at] ^= 0xFF;
    std::optional<PiplInfo> read;
    std::string refusal;
    try {
      read = ParsePipl(b);
    } catch (const Error& e) {
      refusal = e.what();
    }
    const bool isString = part.kind == BytePart::kData && strings.count(part.key);
    // An id byte or a numeric data byte must always be read, since any value there is valid.
    const bool mustRead = part.kind == BytePart::kId ||
                          (part.kind == BytePart::kData && part.key != "kind" && !isString);
    if (!read) {
      EXPECT_FALSE(mustRead) << refusal;
      EXPECT_NE(refusal, "");
      EXPECT_TRUE(Printable(refusal)) << refusal;
      continue;
    }
    // A flip in the frame, the padding or the kind that was accepted is a failure.
    ASSERT_TRUE(mustRead || isString) << "accepted";
    const auto fields = Fields(*read);
    std::set<std::string> changed;
    for (const auto& [key, value] : fields)
      if (value != original.at(key)) changed.insert(key);
    if (part.kind == BytePart::kId) {
      EXPECT_EQ(changed, std::set<std::string>{});
    } else if (isString) {  // the zero fill past a name's end is not read
      // A flip in the zero fill past a name's counted end changes nothing, so either outcome is
      // allowed.
      EXPECT_TRUE(changed.empty() || changed == std::set<std::string>{part.key});
    } else {
      EXPECT_EQ(changed, std::set<std::string>{part.key});
    }
    // Checked after every accepted flip: a string that reaches a menu or dlsym must be non-empty
    // and printable.
    for (const auto& key : strings) {
      const std::string& value = fields.at(key);
      EXPECT_FALSE(value.empty()) << key;
      EXPECT_TRUE(Printable(value)) << key;
    }
  }
}

// ---------------------------------------------------------------- ELF

// A minimal ELF64 image: header, the section contents, then section headers
// for a null section, the name table and one named section.
Bytes MakeElf(const Bytes& contents, const std::string& name = ".pipl",
              std::uint32_t type = SHT_PROGBITS) {
  // The leading zero is the null name. ".shstrtab" sits at offset 1, and the named section at 11
  // because the first part is 11 bytes.
  const std::string names = std::string("\0.shstrtab\0", 11) + name + '\0';
  const size_t namesAt = sizeof(Elf64_Ehdr);
  const size_t dataAt = namesAt + names.size();
  // Section headers start at the next multiple of 8 after the data: with a 64-byte header, 17
  // bytes of names for ".pipl" and 300 bytes of contents, 381 rounds to 384.
  const size_t shoff = (dataAt + contents.size() + 7) & ~size_t(7);
  Bytes image(shoff);
  std::copy(names.begin(), names.end(), image.begin() + long(namesAt));
  std::copy(contents.begin(), contents.end(), image.begin() + long(dataAt));

  // sh[0] stays zero as the required null section.
  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = namesAt;
  sh[1].sh_size = names.size();
  sh[2].sh_name = 11;
  sh[2].sh_type = type;
  sh[2].sh_offset = dataAt;
  sh[2].sh_size = contents.size();
  // The three headers come last, so a tail cut damages them first.
  image.resize(shoff + sizeof sh);
  std::memcpy(&image[shoff], sh, sizeof sh);

  // No program headers: the section reader accepts this image, but the library cannot be loaded
  // from it, as RefusalsNameTheFile expects.
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = EM_X86_64;
  h.e_version = EV_CURRENT;
  h.e_ehsize = sizeof h;
  h.e_shoff = shoff;
  h.e_shentsize = sizeof(Elf64_Shdr);
  h.e_shnum = 3;
  h.e_shstrndx = 1;
  std::memcpy(image.data(), &h, sizeof h);
  return image;
}

std::string SectionError(const Bytes& image) {
  try {
    ElfSection(image, ".pipl");
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ElfSection, FindsTheSection) { EXPECT_EQ(ElfSection(MakeElf(kPipl), ".pipl"), kPipl); }

TEST(ElfSection, RefusesMalformedImages) {
  const Bytes good = MakeElf(kPipl);
  const auto shoff = offsetof(Elf64_Ehdr, e_shoff);
  // Start of the section headers, which MakeElf places at the very end.
  const size_t sections = good.size() - 3 * sizeof(Elf64_Shdr);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"no magic", [](Bytes& b) { b[1] = 'X'; }, "not an ELF file"},
      {"32-bit", [](Bytes& b) { b[EI_CLASS] = ELFCLASS32; }, "not a 64-bit"},
      {"big-endian", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; }, "little-endian"},
      {"section headers past the end",
       [&](Bytes& b) { Put32(b, shoff, std::uint32_t(b.size() - 8)); }, "outside the file"},
      {"huge section count", [](Bytes& b) { b[offsetof(Elf64_Ehdr, e_shnum)] = 0xFF; },
       "outside the file"},
      {"name table index out of range", [](Bytes& b) { b[offsetof(Elf64_Ehdr, e_shstrndx)] = 7; },
       "section name table"},
      {"section data past the end",
       [&](Bytes& b) {
         // The .pipl section's size becomes 65536, far past the file.
         Put32(b, sections + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size), 0x10000);
       },
       "outside the file"},
      {"section offset huge",
       [&](Bytes& b) {
         // All 8 bytes of the offset set to 0xFF, so adding the size to it would overflow.
         std::memset(&b[sections + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset)], 0xFF,
                     8);
       },
       "outside the file"},
      {"name offset out of the table",
       [&](Bytes& b) {
         // The name offset points past the 17-byte name table; this must read as no match rather
         // than an out-of-range read.
         Put32(b, sections + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_name), 0x1000);
       },
       "no .pipl section"},
      {"section without contents",
       [&](Bytes& b) {
         // SHT_NOBITS declares a section that occupies no bytes in the file.
         Put32(b, sections + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_type), SHT_NOBITS);
       },
       "no contents"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    EXPECT_NE(SectionError(b).find(c.message), std::string::npos)
        << c.what << ": " << SectionError(b);
  }
  // A well-formed image whose only section is named otherwise.
  EXPECT_NE(SectionError(MakeElf(kPipl, ".text")).find("no .pipl section"), std::string::npos);
}

// Zeros after the list are allowed, but a section far bigger than any list
// is refused before it is copied.
TEST(ElfSection, RefusesAnOversizeSection) {
  Bytes padded = kPipl;
  // Exactly 1048576 bytes, with the list followed by zeros, is still accepted.
  padded.resize(1 << 20);
  EXPECT_EQ(SectionError(MakeElf(padded)), "");
  padded.push_back(0);
  EXPECT_NE(SectionError(MakeElf(padded)).find("more than 1048576"), std::string::npos)
      << SectionError(MakeElf(padded));
}

// Every header names the start of a large name table that holds no zero:
// finding the section must not scan the table once per header.
TEST(ElfSection, NameTableWithoutZeros) {
  // 65280 headers all have name offset 0 into a 64 MiB table of 'A's. A fresh scan per header
  // would read about 4 TiB.
  constexpr size_t kNames = 64 << 20, kSections = 0xFF00;
  Bytes image(sizeof(Elf64_Ehdr) + kNames + kSections * sizeof(Elf64_Shdr), 'A');
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  // Only the fields the section reader checks are set; the type, machine and versions stay zero.
  h.e_shoff = sizeof h + kNames;
  h.e_shentsize = sizeof(Elf64_Shdr);
  h.e_shnum = kSections;
  h.e_shstrndx = 1;
  std::memcpy(image.data(), &h, sizeof h);
  for (size_t i = 0; i < kSections; ++i) {
    Elf64_Shdr sh{};
    // Header 1 is the name table and covers the whole run of 'A's.
    sh.sh_type = i == 1 ? SHT_STRTAB : SHT_PROGBITS;
    sh.sh_offset = sizeof h;
    sh.sh_size = i == 1 ? kNames : 0;
    std::memcpy(&image[h.e_shoff + i * sizeof sh], &sh, sizeof sh);
  }
  EXPECT_NE(SectionError(image).find("no .pipl section"), std::string::npos) << SectionError(image);
}

TEST(ElfSection, RefusesEveryTruncation) {
  const Bytes good = MakeElf(kPipl);
  // Every proper prefix of the image, the empty one included, must be refused.
  for (size_t length = 0; length < good.size(); ++length)
    EXPECT_NE(SectionError(Bytes(good.begin(), good.begin() + long(length))), "")
        << "cut at " << length;
}

// ---------------------------------------------------------------- files and modules

class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    // The process id and counter_ keep names apart between processes and between files of one
    // test.
    path_ =
        (std::filesystem::temp_directory_path() / ("sorvanel-loader-" + std::to_string(::getpid()) +
                                                   "-" + std::to_string(counter_++) + ".aex"))
            .string();
    // The stream is a temporary, so the file is closed, and its bytes written, before the
    // constructor returns.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  // Shared by every instance; it only grows, so no path repeats within a process.
  static inline int counter_ = 0;
  std::string path_;
};

// An empty result means the module loaded; it is unloaded at once, as the returned module is
// discarded.
std::string LoadErrorOf(const std::string& path) {
  try {
    PluginModule::Load(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(PluginModule, LoadsThePluginAndFindsItsEntryPoint) {
  auto module = PluginModule::Load(FAKE_EFFECT_PATH);
  EXPECT_EQ(module->Pipl().name, "Sorvanel");
  EXPECT_NE(module->EntryPoint(), nullptr);
  // The entry point must be the same address that looking up the list's entry point name returns.
  EXPECT_EQ(reinterpret_cast<void*>(module->EntryPoint()), module->FindSymbol("EntryPointFunc"));
}

// A sparse file far bigger than the memory: the list is found without the
// file being read whole.
TEST(PluginModule, ReadsTheListOfAHugeFile) {
  std::ifstream plugin(FAKE_EFFECT_PATH, std::ios::binary);
  // Copies the whole built module into a temporary file.
  TempFile huge(Bytes(std::istreambuf_iterator<char>(plugin), {}));
  std::error_code ec;
  // Extends the file to 1 TiB without writing data; reading it whole would exhaust memory.
  std::filesystem::resize_file(huge.path(), std::uintmax_t(1) << 40, ec);
  // Some file systems cannot hold a sparse file this large, so the test is skipped rather than
  // failed.
  if (ec) GTEST_SKIP() << "no sparse file of 1 TiB here: " << ec.message();
  EXPECT_EQ(ReadPipl(huge.path()).name, "Sorvanel");
}

TEST(PluginModule, RefusalsNameTheFile) {
  // Drops the list's last 3 bytes, so its final property claims bytes that do not follow.
  Bytes truncated = MakeElf(Bytes(kPipl.begin(), kPipl.end() - 3));
  TempFile noList(MakeElf(kPipl, ".data"));
  TempFile shortList(truncated);
  // A valid list in an image with no program headers: the list parses, but the library cannot be
  // loaded.
  TempFile listButNoLibrary(MakeElf(kPipl));
  // The folder is named with .aex so that the extension alone does not let it through.
  const std::string folder = std::filesystem::temp_directory_path() /
                             ("sorvanel-loader-folder-" + std::to_string(::getpid()) + ".aex");
  std::filesystem::create_directory(folder);
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {"/nonexistent/Sorvanel.aex", "cannot open the file"},
      {folder, "it is a folder, not a plug-in file"},
      {"/dev/null", "not a plug-in file (not a regular file)"},
      {noList.path(), "no .pipl section"},
      {shortList.path(), "bytes follow"},
      {listButNoLibrary.path(), "cannot load the library"},
      {FAKE_EFFECT_MISSING_ENTRY_PATH, "no entry point \"EntryPointMiss\""},
  };
  for (const auto& c : cases) {
    const std::string error = LoadErrorOf(c.path);
    // rfind from position 0 tests that the message begins with the path and a colon.
    EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // EXPECT failures do not stop the test, so the folder is always removed here.
  std::filesystem::remove(folder);
}

}  // namespace
}  // namespace sorvanel::host
