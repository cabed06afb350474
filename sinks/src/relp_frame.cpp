/*
 * Writes decimal numbers backwards from a given end and reads RELP frames left to right from text
 * that may hold only part of one. The parser tells text that merely stops early from text that
 * more bytes cannot mend, so a caller can read on and parse again from the frame's start. A
 * separate scan searches an answer's data for the syslog command.
 */
#include "relp_frame.h"

#include <array>
#include <cstring>

namespace tavik::sinks::detail {
namespace {

// "00" to "99": two digits per step halve the divisions of a number.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

}  // namespace

// The caller provides the room before end, up to 20 bytes for the largest value. For 12345 it
// writes 45, then 23, then 1, and returns end - 5.
char* putDecimalBefore(char* end, std::uint64_t value) noexcept {
  while (value >= 100) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * value], 2);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

bool takeDecimal(std::string_view text, std::size_t& at, std::size_t maxDigits,
                 std::uint64_t& value) noexcept {
  const std::size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Checked before the digit is consumed: with maxDigits 3, "2000" fails at its last 0, leaving
    // at and value already changed.
    if (at - start == maxDigits) {
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    ++at;
  }
  return at != start;
}

RelpParse parseRelpFrame(std::string_view text, std::size_t capacity,
                         RelpFrame& frame) noexcept {
  constexpr std::size_t kMaxCommand = 32;
  std::size_t cursor = 0;
  std::uint64_t number = 0;
  if (cursor == text.size()) {
    return RelpParse::Incomplete;
  }
  if (!takeDecimal(text, cursor, 9, number)) {
    return RelpParse::Malformed;
  }
  // Digits that reach the end of the text may go on in the next read, so the number is not yet
  // known.
  if (cursor == text.size()) {
    return RelpParse::Incomplete;
  }
  if (text[cursor] != ' ') {
    return RelpParse::Malformed;
  }
  frame.txnr = static_cast<std::uint32_t>(number);
  const std::size_t commandStart = cursor + 1;
  const std::size_t commandEnd = text.find(' ', commandStart);
  if (commandEnd == std::string_view::npos) {
    // A command of exactly 32 bytes may still get its space; a 33rd byte without one rules that
    // out.
    return text.size() - commandStart > kMaxCommand ? RelpParse::Malformed
                                                    : RelpParse::Incomplete;
  }
  if (commandEnd == commandStart || commandEnd - commandStart > kMaxCommand) {
    return RelpParse::Malformed;
  }
  frame.command = text.substr(commandStart, commandEnd - commandStart);
  cursor = commandEnd + 1;
  if (cursor == text.size()) {
    return RelpParse::Incomplete;
  }
  if (!takeDecimal(text, cursor, 9, number)) {
    return RelpParse::Malformed;
  }
  if (cursor == text.size()) {
    return RelpParse::Incomplete;
  }
  std::size_t dataStart = cursor;
  // A zero length is followed directly by the LF, without a space.
  if (number != 0) {
    if (text[cursor] != ' ') {
      return RelpParse::Malformed;
    }
    ++dataStart;
  }
  const std::size_t dataEnd = dataStart + number;
  // dataEnd is the index of the LF. In "7 rsp 6 200 OK\n" the data starts at 8, so dataEnd is 14
  // and end 15. Testing capacity first refuses an oversized frame from its header alone.
  if (dataEnd >= capacity) {
    return RelpParse::Malformed;
  }
  if (dataEnd >= text.size()) {
    return RelpParse::Incomplete;
  }
  if (text[dataEnd] != '\n') {
    return RelpParse::Malformed;
  }
  frame.data = text.substr(dataStart, number);
  frame.end = dataEnd + 1;
  return RelpParse::Whole;
}

bool offersSyslog(std::string_view data) noexcept {
  constexpr std::string_view kCommands = "\ncommands=";
  const std::size_t at = data.find(kCommands);
  if (at == std::string_view::npos) {
    return false;
  }
  std::string_view list = data.substr(at + kCommands.size());
  list = list.substr(0, list.find('\n'));
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Whole items are compared, so "syslog2" does not match; without a comma the item runs to the
    // end of the list.
    if (list.substr(0, comma) == "syslog") {
      return true;
    }
    list = comma == std::string_view::npos ? std::string_view{}
                                           : list.substr(comma + 1);
  }
  return false;
}

}  // namespace tavik::sinks::detail
