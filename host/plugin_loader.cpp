/*
 * Reads an effect plug-in's property list straight from its ELF file, then opens the plug-in.
 * ReadPipl checks that the path is a regular file and maps it read-only. ElfSection finds the
 * single ".pipl" section by name and copies its bytes. ParsePipl walks those bytes front to back
 * with a bounds-checked Reader and throws an Error at the first fault, and ReadPipl adds the path
 * to the message. PluginModule::Load calls ReadPipl before dlopen, so no plug-in code runs unless
 * its list passes; it then looks up the entry point that the list names.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

namespace sorvanel::host {

namespace {

// The array size of 5 accepts only a four-character literal plus its terminator, so a code of the
// wrong length fails to compile.
constexpr A_u_long FourCC(const char (&code)[5]) {
  return PF_FourCC(code[0], code[1], code[2], code[3]);
}

// Writes the most significant byte first, shows each byte outside 0x20..0x7E as '?' so a message
// never carries a raw control byte, and wraps the result in single quotes.
std::string CodeText(A_u_long code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return "'" + text + "'";
}

// A bounds-checked little-endian reader over the property list.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  size_t Offset() const { return at_; }
  size_t Remaining() const { return bytes_.size() - at_; }

  // Need throws before any byte is read, so at_ moves only after a complete read; the bytes are
  // combined little-endian.
  std::uint32_t U32(const char* what) {
    Need(4, what);
    std::uint32_t v = std::uint32_t(bytes_[at_]) | std::uint32_t(bytes_[at_ + 1]) << 8 |
                      std::uint32_t(bytes_[at_ + 2]) << 16 | std::uint32_t(bytes_[at_ + 3]) << 24;
    at_ += 4;
    return v;
  }
  std::uint16_t U16(const char* what) {
    Need(2, what);
    std::uint16_t v = std::uint16_t(bytes_[at_] | bytes_[at_ + 1] << 8);
    at_ += 2;
    return v;
  }
  // The span points into the caller's buffer and is not a copy, so it is only valid while that
  // buffer lives.
  std::span<const std::uint8_t> Bytes(size_t n, const char* what) {
    Need(n, what);
    auto span = bytes_.subspan(at_, n);
    at_ += n;
    return span;
  }

 private:
  // at_ only ever moves by amounts checked here, so at_ <= size and Remaining() cannot wrap.
  void Need(size_t n, const char* what) {
    if (Remaining() < n)
      throw Error("property list truncated at byte " + std::to_string(at_) + ": " + what +
                  " needs " + std::to_string(n) + " bytes, " + std::to_string(Remaining()) +
                  " left");
  }
  std::span<const std::uint8_t> bytes_;
  size_t at_ = 0;
};

// Has no bounds check; every caller first runs NeedLength to make sure four bytes exist at offset
// 0.
std::uint32_t Le32(std::span<const std::uint8_t> d, size_t at) {
  return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
         std::uint32_t(d[at + 3]) << 24;
}

// Names are shown, stored in projects and handed on as C strings: a zero
// would cut them short there, a line break or an escape would start another
// line or move the terminal.
std::string Text(std::span<const std::uint8_t> chars, const std::string& property) {
  // Bytes 0x80 and above pass unchanged. The position in the message counts from 1.
  for (size_t k = 0; k < chars.size(); ++k)
    if (chars[k] < 0x20 || chars[k] == 0x7F)
      throw Error(property + " holds the control character " + std::to_string(chars[k]) +
                  " at character " + std::to_string(k + 1));
  return std::string(chars.begin(), chars.end());
}

// A counted string: one count byte, then the characters.
std::string CountedString(std::span<const std::uint8_t> data, const std::string& property) {
  // The count byte limits a name to 255 characters. Bytes after count + 1 (the zero padding to a
  // multiple of four) are ignored; for example {5, 'a', 'b'} fails with "counts 5 characters in 2
  // bytes".
  if (data.empty()) throw Error(property + " is empty");
  const size_t count = data[0];
  if (count == 0) throw Error(property + " is an empty string");
  if (count + 1 > data.size())
    throw Error(property + " counts " + std::to_string(count) + " characters in " +
                std::to_string(data.size() - 1) + " bytes");
  return Text(data.subspan(1, count), property);
}

std::string ZeroTerminated(std::span<const std::uint8_t> data, const std::string& property) {
  const auto* begin = reinterpret_cast<const char*>(data.data());
  // Only the first zero ends the string, and anything after it is ignored.
  const void* zero = std::memchr(begin, 0, data.size());
  if (!zero) throw Error(property + " has no terminating zero");
  const size_t length = size_t(static_cast<const char*>(zero) - begin);
  if (length == 0) throw Error(property + " is an empty string");
  return Text(data.first(length), property);
}

// The length must match exactly; longer data is an error just as shorter data is.
void NeedLength(std::span<const std::uint8_t> data, size_t length, const std::string& property) {
  if (data.size() != length)
    throw Error(property + " has length " + std::to_string(data.size()) + ", expected " +
                std::to_string(length));
}

}  // namespace

// Long, and kept in one piece: it reads the list front to back as it lies in
// the file (header, each property's frame, the property by key, what must be
// there), so each message can say where the list went wrong.
PiplInfo ParsePipl(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  // Header: a 16-bit marker of 1, a 32-bit version of 0 and a 32-bit property count.
  const auto marker = reader.U16("the format marker");
  if (marker != 1) throw Error("format marker is " + std::to_string(marker) + ", expected 1");
  const auto version = reader.U32("the list version");
  if (version != 0) throw Error("list version is " + std::to_string(version) + ", expected 0");
  const auto count = reader.U32("the property count");
  // With exactly 12 properties, no repeated key and all 12 required keys present, a list that
  // passes holds exactly the required keys; an unknown key gets through the switch but then fails
  // the required check.
  constexpr std::uint32_t kProperties = 12;
  if (count != kProperties)
    throw Error("property count is " + std::to_string(count) + ", expected 12");

  PiplInfo info;
  std::set<A_u_long> seen;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string where = "property " + std::to_string(i + 1);
    // The frame's start offset is kept only for the vendor message.
    const size_t start = reader.Offset();
    const A_u_long vendor = reader.U32("a property's vendor");
    const A_u_long key = reader.U32("a property's key");
    // The id is read to move past it and is not checked.
    reader.U32("a property's id");
    const std::uint32_t length = reader.U32("a property's length");
    if (vendor != FourCC("8BIM"))
      throw Error(where + " (at byte " + std::to_string(start) + ") has vendor " +
                  CodeText(vendor) + ", expected '8BIM'");
    // Checked here, before Bytes would throw, so that the message can name the key and the
    // declared length.
    if (length > reader.Remaining())
      throw Error(where + " " + CodeText(key) + " has length " + std::to_string(length) +
                  " but only " + std::to_string(reader.Remaining()) + " bytes follow");
    const auto data = reader.Bytes(length, "a property's data");
    // Data is padded with zeros to a multiple of four: a length of 5 takes 3 padding bytes, a
    // length of 8 takes none.
    const size_t padding = (4 - length % 4) % 4;
    const auto pad = reader.Bytes(padding, "a property's padding");
    for (auto b : pad)
      if (b != 0) throw Error(where + " " + CodeText(key) + " has non-zero padding");
    // Repeated keys are refused only after the whole frame has been read, so the message refers to
    // the key of this property.
    if (!seen.insert(key).second) throw Error(where + " repeats the key " + CodeText(key));

    const std::string property = "property " + CodeText(key);
    // String data counts its zero bytes up to the next multiple of four.
    const bool isString = key == FourCC("name") || key == FourCC("catg") || key == FourCC("eMNA") ||
                          key == FourCC("8664");
    if (isString && length % 4 != 0)
      throw Error(property + " has length " + std::to_string(length) + ", not a multiple of 4");
    // 'kind' must come first, so a list that is not an effect's is refused before any other
    // property is read.
    if (i == 0 && key != FourCC("kind"))
      throw Error("the first property is " + CodeText(key) + ", expected 'kind'");
    switch (key) {
      case FourCC("kind"):
        NeedLength(data, 4, property);
        // The kind's four bytes are read little-endian, the same way every 32-bit value in the
        // list is read.
        if (Le32(data, 0) != FourCC("eFKT"))
          throw Error("kind is " + CodeText(Le32(data, 0)) + ", expected 'eFKT' (an effect)");
        break;
      case FourCC("name"): info.name = CountedString(data, property); break;
      case FourCC("catg"): info.category = CountedString(data, property); break;
      case FourCC("eMNA"): info.matchName = CountedString(data, property); break;
      case FourCC("8664"): info.entryPoint = ZeroTerminated(data, property); break;
      case FourCC("ePVR"):
        NeedLength(data, 4, property);
        // Two little-endian 16-bit halves, the major version first.
        info.piplVersionMajor = A_u_short(data[0] | data[1] << 8);
        info.piplVersionMinor = A_u_short(data[2] | data[3] << 8);
        break;
      case FourCC("eSVR"):
        NeedLength(data, 4, property);
        info.specVersionMajor = A_u_short(data[0] | data[1] << 8);
        info.specVersionMinor = A_u_short(data[2] | data[3] << 8);
        break;
      case FourCC("eVER"):
        NeedLength(data, 4, property);
        info.version = Le32(data, 0);
        break;
      case FourCC("eINF"):
        NeedLength(data, 2, property);
        info.infoFlags = A_u_short(data[0] | data[1] << 8);
        break;
      case FourCC("eGLO"):
        NeedLength(data, 4, property);
        info.outFlags = PF_OutFlags(Le32(data, 0));
        break;
      case FourCC("eGL2"):
        NeedLength(data, 4, property);
        info.outFlags2 = PF_OutFlags2(Le32(data, 0));
        break;
      case FourCC("aeFL"):
        NeedLength(data, 4, property);
        info.reservedInfo = Le32(data, 0);
        break;
      default: break;  // a property this host does not use
    }
  }

  // Each required key with a readable name for the message; the loop below only checks that the
  // key was seen.
  const std::pair<const char*, const char*> required[] = {{"kind", "kind"},
                                                          {"name", "name"},
                                                          {"catg", "category"},
                                                          {"8664", "entry point"},
                                                          {"ePVR", "PiPL version"},
                                                          {"eSVR", "spec version"},
                                                          {"eVER", "version"},
                                                          {"eINF", "info flags"},
                                                          {"eGLO", "global out flags"},
                                                          {"eGL2", "global out flags 2"},
                                                          {"eMNA", "match name"},
                                                          {"aeFL", "reserved info"}};
  for (const auto& [code, what] : required) {
    const A_u_long key = PF_FourCC(code[0], code[1], code[2], code[3]);
    if (!seen.count(key)) throw Error(std::string("no ") + what + " property " + CodeText(key));
  }
  // Bytes after the last property may only be zeros, which allows section padding but refuses any
  // hidden data.
  for (size_t at = reader.Offset(); at < bytes.size(); ++at)
    if (bytes[at] != 0)
      throw Error("unexpected data after the last property at byte " + std::to_string(at));
  return info;
}

std::vector<std::uint8_t> ElfSection(std::span<const std::uint8_t> image,
                                     const std::string& section) {
  // Identity, class and byte order are checked on the first EI_NIDENT bytes before the full header
  // is copied.
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
    throw Error("not an ELF file");
  if (image[EI_CLASS] != ELFCLASS64) throw Error("not a 64-bit ELF file");
  if (image[EI_DATA] != ELFDATA2LSB) throw Error("not a little-endian ELF file");
  if (image.size() < sizeof(Elf64_Ehdr)) throw Error("ELF header truncated");
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (header.e_shentsize != sizeof(Elf64_Shdr))
    throw Error("unexpected ELF section header size " + std::to_string(header.e_shentsize));
  if (header.e_shnum == 0) throw Error("the ELF file has no section headers");
  // e_shoff is compared with the size before the subtraction, so the subtraction cannot wrap;
  // e_shnum is 16 bits, so the product fits in 64 bits.
  if (header.e_shoff > image.size() ||
      std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > image.size() - header.e_shoff)
    throw Error("ELF section headers lie outside the file");

  // Copied with memcpy because a header inside the image need not be aligned. Every index below
  // e_shnum is in range by the check above.
  auto sectionHeader = [&](size_t index) {
    Elf64_Shdr sh;
    std::memcpy(&sh, image.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  // A SHT_NOBITS section takes up no bytes in the file, so its offset and size describe nothing
  // that can be read.
  auto contents = [&](const Elf64_Shdr& sh, const char* what) {
    if (sh.sh_type == SHT_NOBITS) throw Error(std::string(what) + " has no contents in the file");
    if (sh.sh_offset > image.size() || sh.sh_size > image.size() - sh.sh_offset)
      throw Error(std::string(what) + " lies outside the file");
    return image.subspan(sh.sh_offset, sh.sh_size);
  };

  if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum)
    throw Error("the ELF file has no valid section name table");
  const auto names = contents(sectionHeader(header.e_shstrndx), "the section name table");

  std::optional<Elf64_Shdr> found;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr sh = sectionHeader(i);
    if (sh.sh_name >= names.size()) continue;  // a nameless section cannot be ours
    // Compared with its terminating zero, never measured: a name table
    // without zeros would be scanned to its end once for every header.
    const size_t room = names.size() - sh.sh_name;
    // The name plus its zero needs section.size() + 1 bytes; ".pipl" needs 6, so a name table with
    // 5 or fewer bytes left cannot match.
    if (room <= section.size() ||
        std::memcmp(names.data() + sh.sh_name, section.c_str(), section.size() + 1) != 0)
      continue;
    // Two sections with the same name would leave it unclear which list applies, so both are
    // refused.
    if (found) throw Error("more than one " + section + " section");
    found = sh;
  }
  if (!found) throw Error("no " + section + " section (no property list)");
  // A property list is a few hundred bytes; a bigger section would only cost
  // memory to copy and time to check.
  constexpr std::uint64_t kMostBytes = 1 << 20;
  if (found->sh_size > kMostBytes)
    throw Error("the " + section + " section has " + std::to_string(found->sh_size) +
                " bytes, more than " + std::to_string(kMostBytes));
  const auto data = contents(*found, ("the " + section + " section").c_str());
  // The bytes are copied because ReadPipl unmaps the file as soon as this returns.
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

PiplInfo ReadPipl(const std::string& path) {
  // A folder opens but fails on the first read; a pipe or a device would
  // block or never end.
  std::error_code ec;
  // The error_code form does not throw; a missing path passes these checks and fails at open
  // instead.
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status))
    throw Error(path + ": it is a folder, not a plug-in file");
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw Error(path + ": not a plug-in file (not a regular file)");
  // Mapped, not read: only the headers and the list are touched, so a huge
  // or sparse file costs neither memory nor time.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Error(path + ": cannot open the file");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(path + ": not a plug-in file (not a regular file)");
  }
  const size_t size = size_t(st.st_size);
  // A zero-length mmap would fail, so an empty file gets a null map and then an empty span, which
  // ElfSection rejects as not an ELF file.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (map == MAP_FAILED) throw Error(path + ": cannot read the file");
  // unique_ptr never calls its deleter for a null pointer, so an empty file is not unmapped.
  const std::unique_ptr<void, std::function<void(void*)>> unmap(
      map, [size](void* m) { ::munmap(m, size); });
  const std::span<const std::uint8_t> image(static_cast<const std::uint8_t*>(map), size);
  try {
    const auto pipl = ElfSection(image, ".pipl");
    return ParsePipl(pipl);
  } catch (const Error& e) {
    throw Error(path + ": " + e.what());
  }
}

// Bit fields: major is bits 19-21, minor 15-18, bug 11-14, stage 9-10, build 0-8. For example, (1
// << 19) | (4 << 15) | 1 = 655361 gives "1.4.0 develop build 1".
std::string VersionText(A_u_long version) {
  static const char* const kStages[] = {"develop", "alpha", "beta", "release"};
  return std::to_string((version >> 19) & 0x7) + "." + std::to_string((version >> 15) & 0xF) + "." +
         std::to_string((version >> 11) & 0xF) + " " + kStages[(version >> 9) & 0x3] + " build " +
         std::to_string(version & 0x1FF);
}

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& path) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<PluginModule> module(new PluginModule);
  module->path_ = path;
  // The list is read and checked before dlopen, so a malformed plug-in never has its initialisers
  // run.
  module->pipl_ = ReadPipl(path);
  // dlopen searches the library path for a bare file name; a plug-in is a file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
  // this plug-in's symbols out of the lookups of later libraries.
  module->handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module->handle_) {
    const char* why = dlerror();
    throw Error(path + ": cannot load the library: " + (why ? why : "unknown error"));
  }
  // If this throws, the unique_ptr destroys the module, and its destructor closes the handle.
  module->entry_ =
      reinterpret_cast<PF_EntryPointFunc>(dlsym(module->handle_, module->pipl_.entryPoint.c_str()));
  if (!module->entry_)
    throw Error(path + ": the library exports no entry point \"" + module->pipl_.entryPoint +
                "\" named by its property list");  // the destructor closes it
  return module;
}

PluginModule::~PluginModule() {
  if (handle_) dlclose(handle_);
}

void* PluginModule::FindSymbol(const std::string& name) const {
  return handle_ ? dlsym(handle_, name.c_str()) : nullptr;
}

}  // namespace sorvanel::host
