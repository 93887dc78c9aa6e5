// The plug-in property list, laid out at compile time: a format marker, a
// version, a count and twelve properties (vendor, key, id, length, data padded
// to four bytes). All integers little-endian; four-character codes are
// integers whose first character is the most significant byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "effect_version.h"

namespace {

constexpr std::size_t kCapacity = 512;

struct Buffer {
  std::array<std::uint8_t, kCapacity> bytes{};
  std::size_t size = 0;

  constexpr void U8(std::uint8_t v) { bytes[size++] = v; }
  constexpr void U16(std::uint16_t v) {
    U8(std::uint8_t(v));
    U8(std::uint8_t(v >> 8));
  }
  constexpr void U32(std::uint32_t v) {
    U16(std::uint16_t(v));
    U16(std::uint16_t(v >> 16));
  }
  constexpr void Code(std::string_view c) { U32(PF_FourCC(c[0], c[1], c[2], c[3])); }
  constexpr void Zeros(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) U8(0);
  }
};

constexpr std::size_t RoundUp4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

constexpr void Header(Buffer& b, std::string_view key, std::size_t length) {
  b.Code("8BIM");
  b.Code(key);
  b.U32(0);
  b.U32(std::uint32_t(length));
}

constexpr void Long(Buffer& b, std::string_view key, std::uint32_t value) {
  Header(b, key, 4);
  b.U32(value);
}

// One count byte and the characters; the length counts the padding.
constexpr void CountedString(Buffer& b, std::string_view key, std::string_view text) {
  const std::size_t length = RoundUp4(1 + text.size());
  Header(b, key, length);
  b.U8(std::uint8_t(text.size()));
  for (char c : text) b.U8(std::uint8_t(c));
  b.Zeros(length - 1 - text.size());
}

// Zero-terminated; the length counts the padding.
constexpr void CString(Buffer& b, std::string_view key, std::string_view text) {
  const std::size_t length = RoundUp4(text.size() + 1);
  Header(b, key, length);
  for (char c : text) b.U8(std::uint8_t(c));
  b.Zeros(length - text.size());
}

constexpr Buffer Build() {
  Buffer b;
  b.U16(1);   // format marker
  b.U32(0);   // list version
  b.U32(12);  // properties
  Header(b, "kind", 4);
  b.Code("eFKT");
  CountedString(b, "name", kEffectName);
  CountedString(b, "catg", kEffectCategory);
  CString(b, "8664", kEntryPointName);
  Header(b, "ePVR", 4);  // 2.0
  b.U16(2);
  b.U16(0);
  Header(b, "eSVR", 4);  // 13.2
  b.U16(13);
  b.U16(2);
  Long(b, "eVER", kEffectVersion);
  Header(b, "eINF", 2);  // the padding is not counted here
  b.U16(0);
  b.Zeros(2);
  Long(b, "eGLO", std::uint32_t(kEffectOutFlags));
  Long(b, "eGL2", std::uint32_t(kEffectOutFlags2));
  CountedString(b, "eMNA", kEffectMatchName);
  Long(b, "aeFL", 8);
  return b;
}

constexpr Buffer kBuilt = Build();

template <std::size_t N>
constexpr std::array<std::uint8_t, N> Trim(const Buffer& b) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = b.bytes[i];
  return out;
}

}  // namespace

[[gnu::section(".pipl"), gnu::used]] constexpr std::array<std::uint8_t, kBuilt.size> kPiPL =
    Trim<kBuilt.size>(kBuilt);
