#ifndef TAVIK_CAT_TEXT_H
#define TAVIK_CAT_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "record.h"

// Decoding the escapes of each layout back into bytes, and writing bytes as
// JSON strings and as safe terminal text. Nothing here fails: a malformed
// escape is kept as it is, and bytes that are not UTF-8 become U+FFFD in
// JSON.
namespace tavik::cat {

// Appends the bytes the value stands for.
void appendDecoded(const Value& value, std::string& out);
void appendDecoded(std::string_view raw, Encoding encoding, std::string& out);

// The value's bytes: its raw text when it holds no escape, else decoded into
// scratch.
std::string_view decoded(const Value& value, std::string& scratch);
std::string_view decoded(std::string_view raw, Encoding encoding,
                         std::string& scratch);

// Appends the bytes with each maximal ill-formed UTF-8 part as U+FFFD.
void appendRepairedUtf8(std::string_view bytes, std::string& out);

// Appends the bytes as a JSON string, quotes included: '"', '\' and control
// characters escaped, each maximal ill-formed UTF-8 part as U+FFFD.
void appendJsonString(std::string_view bytes, std::string& out);

// Appends the value as JSON: a JSON value copied (its strings' UTF-8 made
// well-formed), a bare logfmt number or bool as it is, anything else as a
// JSON string.
void appendJsonValue(const Value& value, std::string& out);

// Appends the bytes as the text layout writes a message: \\, \n, \r and
// \xNN for other control bytes and DEL; TAB and bytes from 0x80 up as they
// are. Safe to show on a terminal.
void appendEscapedText(std::string_view bytes, std::string& out);

// Whether text is a JSON number (RFC 8259's grammar).
bool isJsonNumber(std::string_view text) noexcept;

// The first byte that no layout writes raw (below 0x20 but TAB, or DEL), or
// npos.
std::size_t findControlByte(std::string_view line) noexcept;

}  // namespace tavik::cat

#endif  // TAVIK_CAT_TEXT_H
