#ifndef TAVIK_RECORD_ESCAPE_H
#define TAVIK_RECORD_ESCAPE_H

// The escaping rules of every output format, side by side: the text line's
// (escapeText, in tavik/record/line_format.h), JSON strings (RFC 8259),
// logfmt keys and values, and RFC 5424 STRUCTURED-DATA names and values.
// Each writes into a buffer the caller sized by the bound next to it and
// returns the number of bytes written; none allocates.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tavik/record/export.h"
#include "tavik/record/record.h"

namespace tavik::detail {

// A JSON string's content: '"' and '\' escaped, control characters as
// \u00XX, and every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD (one for each maximal ill-formed part).
constexpr std::size_t jsonStringBound(std::size_t size) noexcept {
  return 6 * size;
}
TAVIK_RECORD_EXPORT std::size_t escapeJson(std::string_view text,
                                           char* out) noexcept;

// The same, with short texts that need nothing (most field names and
// values) copied inline: two overlapping loads and stores for 4 to 32
// bytes, one word below that.
constexpr std::uint64_t everyByte(std::uint8_t byte) noexcept {
  return 0x0101010101010101ULL * byte;
}
constexpr std::uint64_t anyZeroByte(std::uint64_t v) noexcept {
  return (v - everyByte(1)) & ~v & everyByte(0x80);
}
// Whether no byte of a word needs work in a JSON string (0x80 and up, below
// 0x20, '"' or '\\'), eight bytes at a time.
constexpr bool jsonWordIsPlain(std::uint64_t word) noexcept {
  const std::uint64_t high = word & everyByte(0x80);
  const std::uint64_t control =
      ~((word & everyByte(0x7F)) + everyByte(0x60)) & everyByte(0x80);
  return (high | control | anyZeroByte(word ^ everyByte('"')) |
          anyZeroByte(word ^ everyByte('\\'))) == 0;
}
static_assert(jsonWordIsPlain(0x2020202020202020ULL));
static_assert(!jsonWordIsPlain(0x2020202020202220ULL));
static_assert(!jsonWordIsPlain(0x205C202020202020ULL));
static_assert(!jsonWordIsPlain(0x1F20202020202020ULL));
static_assert(!jsonWordIsPlain(0x2020202080202020ULL));
static_assert(jsonWordIsPlain(0x7E7E7E7E7E7E7E7EULL));
#if defined(__GNUC__) || defined(__clang__)
#define TAVIK_DETAIL_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define TAVIK_DETAIL_ALWAYS_INLINE inline
#endif
TAVIK_DETAIL_ALWAYS_INLINE std::size_t escapeJsonInline(std::string_view text,
                                                        char* out) noexcept {
  const char* const p = text.data();
  const std::size_t size = text.size();
  if (size >= 8 && size <= 16) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + size - 8, 8);
    if (jsonWordIsPlain(first) && jsonWordIsPlain(last)) {
      std::memcpy(out, &first, 8);
      std::memcpy(out + size - 8, &last, 8);
      return size;
    }
  } else if (size >= 4 && size < 8) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + size - 4, 4);
    if (jsonWordIsPlain(first | std::uint64_t{last} << 32U)) {
      std::memcpy(out, &first, 4);
      std::memcpy(out + size - 4, &last, 4);
      return size;
    }
  } else if (size > 16 && size <= 32) {
    using Block = unsigned char __attribute__((vector_size(16)));
    Block first;
    Block last;
    std::memcpy(&first, p, 16);
    std::memcpy(&last, p + size - 16, 16);
    const auto work = [](Block bytes) {
      const auto hits =
          (bytes < 0x20) | (bytes >= 0x80) | (bytes == '"') | (bytes == '\\');
      std::uint64_t halves[2];
      std::memcpy(halves, &hits, 16);
      return (halves[0] | halves[1]) != 0;
    };
    if (!work(first) && !work(last)) {
      std::memcpy(out, &first, 16);
      std::memcpy(out + size - 16, &last, 16);
      return size;
    }
  } else if (size < 4) {
    std::uint64_t word = 0x2020202020202020ULL;  // spaces need nothing
    std::memcpy(&word, p, size);
    if (jsonWordIsPlain(word)) {
      std::memcpy(out, &word, 4);  // the caller's room covers 4 bytes
      return size;
    }
  }
  return escapeJson(text, out);
}

// The most bytes any of the value writers below write for a value.
constexpr std::size_t fieldValueBound(const FieldValue& value) noexcept {
  return value.type() == FieldValue::Type::String
             ? 2 + 6 * value.asString().size()
             : 32;
}

// A field's value as JSON: true/false, an integer, a number in the shortest
// form that reads back exactly, "NaN"/"Infinity"/"-Infinity", or a string
// with its quotes.
TAVIK_RECORD_EXPORT std::size_t jsonValue(const FieldValue& value,
                                          char* out) noexcept;

// A logfmt key: bytes that would end or break it (controls, space, '=',
// '"', DEL) become '_'; an empty key is "_".
constexpr std::size_t logfmtKeyBound(std::size_t size) noexcept {
  return size == 0 ? 1 : size;
}
TAVIK_RECORD_EXPORT std::size_t logfmtKey(std::string_view key,
                                          char* out) noexcept;

// A logfmt value: numbers and bools as they are, text bare when it is safe
// so, otherwise quoted, with '"' as \" and everything else as escapeText
// writes it.
TAVIK_RECORD_EXPORT std::size_t logfmtValue(const FieldValue& value,
                                            char* out) noexcept;

// An RFC 5424 SD-NAME (SD-ID or PARAM-NAME): printable US-ASCII but '=', ' ',
// ']' and '"', at most 32 bytes; other bytes become '_', and an empty name is
// "_".
inline constexpr std::size_t kSdNameMax = 32;
TAVIK_RECORD_EXPORT std::size_t sdName(std::string_view name,
                                       char* out) noexcept;
// Whether a name is a valid SD-NAME as it is.
TAVIK_RECORD_EXPORT bool isSdName(std::string_view name) noexcept;

// An RFC 5424 PARAM-VALUE: UTF-8 (ill-formed bytes become U+FFFD) with '"',
// '\' and ']' escaped by a backslash. Numbers and bools as logfmt writes
// them.
TAVIK_RECORD_EXPORT std::size_t sdValue(const FieldValue& value,
                                        char* out) noexcept;

}  // namespace tavik::detail

#endif  // TAVIK_RECORD_ESCAPE_H
