#ifndef TAVIK_CAT_DECODER_H
#define TAVIK_CAT_DECODER_H

#include <memory>
#include <string_view>

#include "record.h"

namespace tavik::cat {

class CompiledPattern;

enum class LineKind {
  Start,         // the line starts a record, now in the record given
  Continuation,  // it belongs to the record before it
  Damaged,       // it looks like a record but cannot be read as one
};

struct Decoded {
  LineKind kind;
  // For a damaged line, what is wrong; valid until the next decode().
  std::string_view why;
};

enum class LayoutKind { Auto, Text, Json, Logfmt, Pattern };

// Reads the lines of one layout. A decoder keeps scratch space between lines
// and is used by one source at a time; decode() does not throw but for
// std::bad_alloc.
class Decoder {
 public:
  Decoder() = default;
  virtual ~Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) = delete;
  Decoder& operator=(Decoder&&) = delete;

  // The line comes without its newline (and without a CR before it); the
  // record's views point into it.
  virtual Decoded decode(std::string_view line, Record& record) = 0;
  // Whether decode() itself refuses control bytes in the lines it starts
  // records with (otherwise the caller looks for them first).
  [[nodiscard]] virtual bool checksBytes() const noexcept { return false; }
  [[nodiscard]] virtual std::string_view name() const noexcept = 0;
};

std::unique_ptr<Decoder> makeJsonDecoder();
std::unique_ptr<Decoder> makeTextDecoder();
std::unique_ptr<Decoder> makeLogfmtDecoder();
std::unique_ptr<Decoder> makePatternDecoder(
    std::shared_ptr<const CompiledPattern> pattern);

// The layout a line is written in, as far as it tells: Json for a line that
// starts with '{', Text for the text layout's "TIME [LEVEL] " or
// "[LEVEL] ", Logfmt for key=value pairs with a time, level or message
// among them; Auto when it tells none.
LayoutKind detectLayout(std::string_view line);

}  // namespace tavik::cat

#endif  // TAVIK_CAT_DECODER_H
