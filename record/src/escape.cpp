#include "tavik/record/escape.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tavik/record/line_format.h"

namespace tavik {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

char* put(char* out, std::string_view text) noexcept {
  if (!text.empty()) {
    std::memcpy(out, text.data(), text.size());
  }
  return out + text.size();
}

// Sixteen bytes at a time, with the vector extensions of GCC and Clang,
// which become a few SIMD instructions where the target has them and plain
// code where it does not.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlockSize = sizeof(Block);

template <typename Test>
bool anyInBlock(const char* p, Test test) noexcept {
  Block bytes;
  std::memcpy(&bytes, p, kBlockSize);
  const auto hits = test(bytes);
  std::array<std::uint64_t, 2> halves{};
  std::memcpy(halves.data(), &hits, kBlockSize);
  return (halves[0] | halves[1]) != 0;
}

// What escapeText does with each byte: 0 passes it, 'x' writes "\xNN", any
// other value is the letter written after a backslash.
constexpr std::array<char, 256> makeTextEscapes() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'x';
  }
  table['\t'] = 0;
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\\'] = '\\';
  table[0x7F] = 'x';
  return table;
}
constexpr std::array<char, 256> kTextEscapes = makeTextEscapes();

char* escapeTextByte(unsigned char byte, char* out) noexcept {
  const char action = kTextEscapes[byte];
  if (action == 0) {
    *out++ = static_cast<char>(byte);
    return out;
  }
  *out++ = '\\';
  if (action == 'x') {
    *out++ = 'x';
    *out++ = kHexDigits[byte >> 4U];
    *out++ = kHexDigits[byte & 0x0FU];
  } else {
    *out++ = action;
  }
  return out;
}

// The length of the well-formed UTF-8 character that starts at p, or 0 when
// none does; then `skip` is the length of the ill-formed part to replace by
// one U+FFFD (the longest start of a well-formed character, at least one
// byte).
std::size_t utf8Character(const unsigned char* p, std::size_t left,
                          std::size_t& skip) noexcept {
  const unsigned lead = p[0];
  std::size_t trail = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead == 0xE0) {
    trail = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    trail = 2;
    high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trail = 2;
  } else if (lead == 0xF0) {
    trail = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trail = 3;
  } else if (lead == 0xF4) {
    trail = 3;
    high = 0x8F;  // nothing above U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= trail && i < left; ++i) {
    const unsigned byte = p[i];
    if (byte < (i == 1 ? low : 0x80U) || byte > (i == 1 ? high : 0xBFU)) {
      break;
    }
  }
  if (i == trail + 1) {
    return i;
  }
  skip = i;
  return 0;
}

// Writes the UTF-8 character at p, or U+FFFD for an ill-formed part, and
// returns how many input bytes it took.
std::size_t copyUtf8(const char* p, std::size_t left, char*& out) noexcept {
  std::size_t skip = 0;
  const std::size_t size =
      utf8Character(reinterpret_cast<const unsigned char*>(p), left, skip);
  if (size == 0) {
    out = put(out, kReplacement);
    return skip;
  }
  std::memcpy(out, p, size);
  out += size;
  return size;
}

template <typename T>
char* putNumber(char* out, T value) noexcept {
  // 32 bytes hold any 64-bit integer and the shortest form of any double.
  return std::to_chars(out, out + 32, value).ptr;
}

// A number's text, or the name of a value that is none.
char* putDouble(char* out, double value, bool quoteNames) noexcept {
  if (std::isfinite(value)) {
    return putNumber(out, value);
  }
  const std::string_view name = std::isnan(value) ? "NaN"
                                : value > 0       ? "Infinity"
                                                  : "-Infinity";
  if (quoteNames) {
    *out++ = '"';
  }
  out = put(out, name);
  if (quoteNames) {
    *out++ = '"';
  }
  return out;
}

// Every value but text, as JSON, logfmt and STRUCTURED-DATA all write it.
char* putScalar(const FieldValue& value, char* out, bool quoteNames) noexcept {
  switch (value.type()) {
    case FieldValue::Type::Bool:
      return put(out, value.asBool() ? "true" : "false");
    case FieldValue::Type::Int:
      return putNumber(out, value.asInt());
    case FieldValue::Type::UInt:
      return putNumber(out, value.asUInt());
    case FieldValue::Type::Double:
      return putDouble(out, value.asDouble(), quoteNames);
    case FieldValue::Type::String:
      break;
  }
  return out;
}

}  // namespace

std::size_t escapeText(std::string_view text, char* out) noexcept {
  char* const start = out;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  const auto mayNeedEscape = [](Block bytes) {
    return (bytes < 0x20) | (bytes == '\\') | (bytes == 0x7F);
  };
  while (p != end) {
    // Most text needs nothing rewritten: copy it a block at a time. The output
    // never gets ahead of the input here, so its room suffices.
    while (static_cast<std::size_t>(end - p) >= kBlockSize &&
           !anyInBlock(p, mayNeedEscape)) {
      std::memcpy(out, p, kBlockSize);
      p += kBlockSize;
      out += kBlockSize;
    }
    // Byte by byte through the block that may hold one (TAB, say), or the
    // tail.
    const char* const stop =
        static_cast<std::size_t>(end - p) > kBlockSize ? p + kBlockSize : end;
    for (; p != stop; ++p) {
      out = escapeTextByte(static_cast<unsigned char>(*p), out);
    }
  }
  return static_cast<std::size_t>(out - start);
}

namespace detail {

namespace {
// Bytes a JSON string takes as they are: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> makeJsonPlain() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}
constexpr std::array<bool, 256> kJsonPlain = makeJsonPlain();
}  // namespace

std::size_t escapeJson(std::string_view text, char* out) noexcept {
  char* const start = out;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  const auto mayNeedWork = [](Block bytes) {
    return (bytes < 0x20) | (bytes >= 0x80) | (bytes == '"') | (bytes == '\\');
  };
  while (p < end) {
    // Most text needs nothing: whole blocks are copied as they are, and so
    // is a shorter rest, tested as a block padded with plain bytes.
    while (static_cast<std::size_t>(end - p) >= kBlockSize &&
           !anyInBlock(p, mayNeedWork)) {
      std::memcpy(out, p, kBlockSize);
      p += kBlockSize;
      out += kBlockSize;
    }
    const auto left = static_cast<std::size_t>(end - p);
    if (left >= 8 && left < kBlockSize) {
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      std::memcpy(&first, p, 8);
      std::memcpy(&last, end - 8, 8);
      if (jsonWordIsPlain(first) && jsonWordIsPlain(last)) {
        std::memcpy(out, &first, 8);
        std::memcpy(out + left - 8, &last, 8);
        out += left;
        break;
      }
    }
    // Byte by byte through the block that needs work.
    const char* const stop = left > kBlockSize ? p + kBlockSize : end;
    while (p < stop) {
      const auto byte = static_cast<unsigned char>(*p);
      if (kJsonPlain[byte]) {
        *out++ = *p++;
        continue;
      }
      if (byte >= 0x80) {
        p += copyUtf8(p, static_cast<std::size_t>(end - p), out);
        continue;
      }
      if (byte < 0x20) {
        out = put(out, "\\u00");
        *out++ = kHexDigits[byte >> 4U];
        *out++ = kHexDigits[byte & 0x0FU];
      } else {
        *out++ = '\\';
        *out++ = static_cast<char>(byte);
      }
      ++p;
    }
  }
  return static_cast<std::size_t>(out - start);
}

std::size_t jsonValue(const FieldValue& value, char* out) noexcept {
  char* const start = out;
  if (value.type() == FieldValue::Type::String) {
    *out++ = '"';
    out += escapeJson(value.asString(), out);
    *out++ = '"';
  } else {
    out = putScalar(value, out, true);
  }
  return static_cast<std::size_t>(out - start);
}

namespace {
// Bytes that end a bare logfmt key or value.
bool breaksLogfmt(unsigned char byte) noexcept {
  return byte <= 0x20 || byte == '=' || byte == '"' || byte == 0x7F;
}
}  // namespace

std::size_t logfmtKey(std::string_view key, char* out) noexcept {
  if (key.empty()) {
    *out = '_';
    return 1;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    out[i] = breaksLogfmt(byte) ? '_' : key[i];
  }
  return key.size();
}

std::size_t logfmtValue(const FieldValue& value, char* out) noexcept {
  char* const start = out;
  if (value.type() != FieldValue::Type::String) {
    return static_cast<std::size_t>(putScalar(value, out, false) - start);
  }
  const std::string_view text = value.asString();
  bool bare = !text.empty();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (breaksLogfmt(byte) || byte == '\\') {
      bare = false;
      break;
    }
  }
  if (bare) {
    return static_cast<std::size_t>(put(out, text) - start);
  }
  *out++ = '"';
  for (const char c : text) {
    if (c == '"') {
      out = put(out, "\\\"");
    } else {
      out = escapeTextByte(static_cast<unsigned char>(c), out);
    }
  }
  *out++ = '"';
  return static_cast<std::size_t>(out - start);
}

namespace {
bool sdNameByte(unsigned char byte) noexcept {
  return byte > 32 && byte < 127 && byte != '=' && byte != ']' && byte != '"';
}
}  // namespace

std::size_t sdName(std::string_view name, char* out) noexcept {
  if (name.empty()) {
    *out = '_';
    return 1;
  }
  const std::size_t size = name.size() < kSdNameMax ? name.size() : kSdNameMax;
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = sdNameByte(static_cast<unsigned char>(name[i])) ? name[i] : '_';
  }
  return size;
}

bool isSdName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kSdNameMax) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return sdNameByte(static_cast<unsigned char>(c));
  });
}

std::size_t sdValue(const FieldValue& value, char* out) noexcept {
  char* const start = out;
  if (value.type() != FieldValue::Type::String) {
    return static_cast<std::size_t>(putScalar(value, out, false) - start);
  }
  const std::string_view text = value.asString();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x80) {
      p += copyUtf8(p, static_cast<std::size_t>(end - p), out);
      continue;
    }
    if (byte == '"' || byte == '\\' || byte == ']') {
      *out++ = '\\';
    }
    *out++ = *p++;
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace detail
}  // namespace tavik
