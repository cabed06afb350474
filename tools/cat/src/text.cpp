/*
 * Turns raw values into the bytes they stand for, and bytes into JSON or terminal text. Decoding
 * copies the runs between backslashes and leaves each escape to a helper that returns how many
 * bytes it took, so the caller knows where to go on. appendRepairedUtf8() and appendJsonString()
 * share one UTF-8 check, and one table of control bytes serves both the escaping of text and the
 * search for binary data. Level names are matched and given at the end. Nothing is kept between
 * calls; results are appended to the caller's string.
 */
#include "text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "json_copy.h"

namespace tavik::cat {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Gives 0 to 15, or -1 for anything else, which callers test before they use the value.
int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Takes code points up to U+10FFFF that are not surrogates; decodeJsonEscape() sorts those out
// first.
void appendUtf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6U));
    out += static_cast<char>(0x80 | (code & 0x3FU));
  } else if (code < 0x10000) {
    // U+20AC comes here and gives 0xE2 0x82 0xAC: its top four bits, then six, then six.
    out += static_cast<char>(0xE0 | (code >> 12U));
    out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
    out += static_cast<char>(0x80 | (code & 0x3FU));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18U));
    out += static_cast<char>(0x80 | ((code >> 12U) & 0x3FU));
    out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
    out += static_cast<char>(0x80 | (code & 0x3FU));
  }
}

// The four hex digits at text[at], or -1.
long hex4(std::string_view text, std::size_t at) noexcept {
  if (at + 4 > text.size()) {
    return -1;
  }
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// One JSON escape at text[i] (the backslash); returns the bytes it took.
std::size_t decodeJsonEscape(std::string_view text, std::size_t i,
                             std::string& out) {
  // A backslash at the very end starts no escape and is kept as a plain byte.
  if (i + 1 >= text.size()) {
    out += '\\';
    return 1;
  }
  const char c = text[i + 1];
  switch (c) {
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'u':
      break;
    default:
      out += c;  // \" \\ \/
      return 2;
  }
  const long code = hex4(text, i + 2);
  if (code < 0) {
    out.append(text.substr(i, 2));
    return 2;
  }
  if (code >= 0xD800 && code <= 0xDBFF && i + 12 <= text.size() &&
      text[i + 6] == '\\' && text[i + 7] == 'u') {
    const long low = hex4(text, i + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      appendUtf8(0x10000 +
                     ((static_cast<std::uint32_t>(code) - 0xD800) << 10U) +
                     (static_cast<std::uint32_t>(low) - 0xDC00),
                 out);
      return 12;
    }
  }
  // A high surrogate whose partner does not fit also ends here. Only its own six bytes are taken,
  // so the escape after it is decoded by itself.
  if (code >= 0xD800 && code <= 0xDFFF) {
    out.append(kReplacement);  // a lone surrogate
  } else {
    appendUtf8(static_cast<std::uint32_t>(code), out);
  }
  return 6;
}

// One text-line escape at text[i] (the backslash); returns the bytes it took.
std::size_t decodeTextEscape(std::string_view text, std::size_t i,
                             std::string& out) {
  if (i + 1 >= text.size()) {
    out += '\\';
    return 1;
  }
  // Quoted logfmt values are decoded here as well as text lines, so the escapes of both are
  // accepted.
  switch (text[i + 1]) {
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case '\\':
    case '"':
      out += text[i + 1];
      return 2;
    case 'x':
      // With two hex digits, \x1B takes four bytes and gives the byte 0x1B; otherwise the \x is
      // kept and the rest is read as plain text.
      if (i + 3 < text.size() && hexDigit(text[i + 2]) >= 0 &&
          hexDigit(text[i + 3]) >= 0) {
        out += static_cast<char>(hexDigit(text[i + 2]) * 16 +
                                 hexDigit(text[i + 3]));
        return 4;
      }
      break;
    default:
      break;
  }
  out.append(text.substr(i, 2));  // not an escape the library writes
  return 2;
}

// What a lead byte asks of the bytes after it: how many (0 for a byte no
// character starts with), and the range of the first (the rest are 0x80 to
// 0xBF).
struct Lead {
  std::size_t trail = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
};

// The bytes 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms,
// and those from 0xF5 up would pass U+10FFFF; all get a trail of 0.
Lead leadOf(unsigned lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {1, 0x80, 0xBF};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    // No overlong forms, no surrogates.
    return {2, lead == 0xE0 ? 0xA0U : 0x80U, lead == 0xED ? 0x9FU : 0xBFU};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // Nothing above U+10FFFF.
    return {3, lead == 0xF0 ? 0x90U : 0x80U, lead == 0xF4 ? 0x8FU : 0xBFU};
  }
  return {};
}

// The length of the well-formed UTF-8 character at p, or 0; then `skip` is
// the length of the ill-formed part to replace by one U+FFFD (the longest
// start of a well-formed character, at least one byte).
std::size_t utf8Length(const unsigned char* p, std::size_t left,
                       std::size_t& skip) noexcept {
  // The first byte is read without a look at `left`, so there must be at least one byte; the
  // callers' loops see to that.
  if (p[0] < 0x80) {
    return 1;
  }
  const Lead lead = leadOf(p[0]);
  if (lead.trail == 0) {
    skip = 1;
    return 0;
  }
  // For E2 82 41 the loop stops at i = 2, because 0x41 is below 0x80. `skip` becomes 2 and the 'A'
  // is left for the next call. Running out of bytes ends the same way.
  std::size_t i = 1;
  for (; i <= lead.trail && i < left; ++i) {
    const unsigned byte = p[i];
    if (byte < (i == 1 ? lead.low : 0x80U) ||
        byte > (i == 1 ? lead.high : 0xBFU)) {
      break;
    }
  }
  // i gets this far only when each trailing byte was there and in range.
  if (i == lead.trail + 1) {
    return i;
  }
  skip = i;
  return 0;
}

// Appends the bytes from p on that start a UTF-8 character (or U+FFFD for
// an ill-formed part), returning how many it took.
std::size_t appendUtf8Checked(std::string_view text, std::size_t at,
                              std::string& out) {
  std::size_t skip = 0;
  const std::size_t size =
      utf8Length(reinterpret_cast<const unsigned char*>(text.data() + at),
                 text.size() - at, skip);
  // Both ways out return at least 1, which keeps the callers' loops moving.
  if (size == 0) {
    out.append(kReplacement);
    return skip;
  }
  out.append(text.substr(at, size));
  return size;
}

bool hasBackslash(std::string_view text) noexcept {
  return std::memchr(text.data(), '\\', text.size()) != nullptr;
}

constexpr std::array<bool, 256> makeControl() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = c != '\t';
  }
  table[0x7F] = true;
  return table;
}
// Index this with an unsigned char: where char is signed, bytes from 0x80 up would give a negative
// index.
constexpr std::array<bool, 256> kControl = makeControl();

}  // namespace

void appendRepairedUtf8(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      out += bytes[i++];
    } else {
      i += appendUtf8Checked(bytes, i, out);
    }
  }
}

void appendDecoded(std::string_view raw, Encoding encoding, std::string& out) {
  // In these three encodings a backslash is data, or belongs to a string inside the JSON value, so
  // it is copied untouched.
  if (encoding == Encoding::Plain || encoding == Encoding::JsonValue ||
      encoding == Encoding::Logfmt || !hasBackslash(raw)) {
    out.append(raw);
    return;
  }
  const bool json = encoding == Encoding::Json;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t slash = raw.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, slash - i));
    // For the four characters a\nb, the 'a' is copied, the escape at 1 takes two bytes, and the
    // search goes on at 3.
    i = slash + (json ? decodeJsonEscape(raw, slash, out)
                      : decodeTextEscape(raw, slash, out));
  }
}

void appendDecoded(const Value& value, std::string& out) {
  appendDecoded(value.raw, value.encoding, out);
}

// The result points into either raw or scratch and lasts no longer than what it points into;
// another call that decodes into the same scratch overwrites it. raw must not itself lie in
// scratch, which is cleared before raw is read.
std::string_view decoded(std::string_view raw, Encoding encoding,
                         std::string& scratch) {
  if (encoding == Encoding::Plain || encoding == Encoding::JsonValue ||
      encoding == Encoding::Logfmt || !hasBackslash(raw)) {
    return raw;
  }
  scratch.clear();
  appendDecoded(raw, encoding, scratch);
  return scratch;
}

std::string_view decoded(const Value& value, std::string& scratch) {
  return decoded(value.raw, value.encoding, scratch);
}

void appendJsonString(std::string_view bytes, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // This branch advances by a whole character or ill-formed part, so it must skip the single
    // step at the loop's end.
    if (byte >= 0x80) {
      i += appendUtf8Checked(bytes, i, out);
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out.append("\\n");
    } else if (byte == '\r') {
      out.append("\\r");
    } else if (byte == '\t') {
      out.append("\\t");
    } else if (byte < 0x20) {
      out.append("\\u00");
      out += kHex[byte >> 4U];
      out += kHex[byte & 0x0FU];
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
}

bool isJsonNumber(std::string_view text) noexcept {
  std::size_t i = 0;
  // Moves the shared i past a run of digits and returns its length, so that 0 means a required
  // digit is missing.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i - start;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  // A leading 0 must be the whole integer part: for 012, i stops at 1 and the final test fails.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) {
      return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  // Anything left over, as in 1.5x, makes the text no number.
  return i == text.size();
}

void appendJsonValue(const Value& value, std::string& out) {
  switch (value.encoding) {
    case Encoding::JsonValue:
      appendJsonCopy(value.raw, out);
      return;
    case Encoding::Json:
      // The content is already escaped for JSON, so it is not decoded and escaped again; only its
      // UTF-8 is repaired.
      out += '"';
      appendRepairedUtf8(value.raw, out);
      out += '"';
      return;
    case Encoding::Logfmt:
      // So 42 and true go out bare, while 007 and null become strings.
      if (value.raw == "true" || value.raw == "false" ||
          isJsonNumber(value.raw)) {
        out.append(value.raw);
        return;
      }
      break;
    // Quoted logfmt values come this way too, so a quoted 42 stays a string.
    default:
      break;
  }
  std::string bytes;
  appendDecoded(value, bytes);
  appendJsonString(bytes, out);
}

void appendEscapedText(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash itself keeps a real newline, written \n, distinct from a backslash
    // followed by an n in the data.
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      // Tested after newline and carriage return, which are in the table too and would otherwise
      // come out as \x0A and \x0D.
      out.append("\\r");
    } else if (kControl[byte]) {
      out.append("\\x");
      out += kHex[byte >> 4U];
      out += kHex[byte & 0x0FU];
    } else {
      out += c;
    }
  }
}

// The index counts from 0; Source::classify() adds 1 to show a column.
std::size_t findControlByte(std::string_view line) noexcept {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (kControl[static_cast<unsigned char>(line[i])]) {
      return i;
    }
  }
  return std::string_view::npos;
}

Level levelOf(std::string_view name) noexcept {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr std::array<Name, 9> kNames{{{"TRACE", Level::Trace},
                                               {"DEBUG", Level::Debug},
                                               {"INFO", Level::Info},
                                               {"WARN", Level::Warn},
                                               {"WARNING", Level::Warn},
                                               {"ERROR", Level::Error},
                                               {"FATAL", Level::Fatal},
                                               {"CRITICAL", Level::Fatal},
                                               {"UNKNOWN", Level::Unknown}}};
  for (const Name& candidate : kNames) {
    // Equal lengths are also what keeps candidate.text[i] within bounds below.
    if (candidate.text.size() != name.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = name[i];
      // Only ASCII letters are folded, whatever the locale, and only in the given name, so the
      // table's names must stay in capitals.
      same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) ==
             candidate.text[i];
    }
    if (same) {
      return candidate.level;
    }
  }
  return Level::Unknown;
}

std::string_view nameOf(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
    case Level::Unknown:
    // None shares this name, so reading it back with levelOf() gives Unknown, not None.
    case Level::None:
      break;
  }
  return "UNKNOWN";
}

}  // namespace tavik::cat
