#ifndef TAVIK_SINKS_RELP_FRAME_H
#define TAVIK_SINKS_RELP_FRAME_H

// The pieces of rsyslog's RELP frames, "TXNR SP COMMAND SP DATALEN [SP DATA]
// LF": writing their numbers and reading the frames a collector sends.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavik::sinks::detail {

// Transaction numbers run from 1 to this; a session that would pass it is
// closed and a new one opened, rather than relying on how a peer wraps.
constexpr std::uint32_t kRelpMaxTxnr = 999'999'999;

// Writes the decimal digits of value so that they end at `end`; returns
// where they start.
char* putDecimalBefore(char* end, std::uint64_t value) noexcept;

// Reads a decimal number of at most maxDigits digits at text[at], moving at
// past it; false when there is none or it is too long.
bool takeDecimal(std::string_view text, std::size_t& at, std::size_t maxDigits,
                 std::uint64_t& value) noexcept;

enum class RelpParse { Whole, Incomplete, Malformed };

// A frame read from the collector; its views point into the text parsed.
struct RelpFrame {
  std::uint32_t txnr = 0;
  std::string_view command;
  std::string_view data;
  std::size_t end = 0;  // just past its LF
};

// The frame at the start of text; its `end` counts from there. A frame
// that could not end within `capacity` bytes (the input buffer's size) is
// Malformed, as it could never be read whole.
RelpParse parseRelpFrame(std::string_view text, std::size_t capacity,
                         RelpFrame& frame) noexcept;

// Whether the data of the answer to "open" lists "syslog" among its
// commands.
bool offersSyslog(std::string_view data) noexcept;

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_RELP_FRAME_H
