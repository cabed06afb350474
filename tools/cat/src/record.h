#ifndef TAVIK_CAT_RECORD_H
#define TAVIK_CAT_RECORD_H

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::cat {

// The levels the library writes, with two more for what a line may hold
// instead: a name it does not know, or no level at all.
enum class Level : std::int8_t {
  None = -2,
  Unknown = -1,
  Trace = 0,
  Debug,
  Info,
  Warn,
  Error,
  Fatal,
};

// How a value is written in its line, so that it is decoded only when a
// filter or the output needs its bytes.
enum class Encoding : std::uint8_t {
  Plain,         // the bytes as they are
  Text,          // the text line's escapes: \\ \n \r \xNN
  Json,          // the content of a JSON string, between its quotes
  JsonValue,     // a JSON number, true, false, null, object or array
  Logfmt,        // a bare logfmt value
  LogfmtQuoted,  // the content of a quoted logfmt value: \" and the text's
};

struct Value {
  std::string_view raw;
  Encoding encoding = Encoding::Plain;
  bool present = false;

  void set(std::string_view text, Encoding how) noexcept {
    raw = text;
    encoding = how;
    present = true;
  }
};

struct Field {
  std::string_view key;
  Encoding keyEncoding = Encoding::Plain;
  Value value;
};

inline constexpr std::int64_t kNoTime =
    std::numeric_limits<std::int64_t>::min();

// One record read back from a file: views into the line that holds it, valid
// until the source that made it reads on. `time` is in microseconds since
// the epoch; a record without one takes the time of the record before it in
// its file (hasTime stays false).
struct Record {
  std::int64_t time = kNoTime;
  bool hasTime = false;
  Level level = Level::None;
  Value timeText;
  Value levelText;
  Value logger;
  Value thread;
  Value file;
  Value line;
  Value function;
  Value message;
  std::vector<Field> fields;
  // The record's first line as written, without its newline.
  std::string_view text;
  // The lines after it that belong to it, each after a '\n'; empty for
  // most.
  std::string_view more;
  // In follow mode: the record was printed already, and `more` holds only
  // continuation lines that came later.
  bool onlyMore = false;
  std::uint64_t lineNumber = 0;

  // Empties every member but keeps the fields' room.
  void clear() noexcept {
    std::vector<Field> keep = std::move(fields);
    keep.clear();
    *this = Record{};
    fields = std::move(keep);
  }
};

// The level of a name as the library writes it ("INFO"), or as other
// writers do (any case; "warning", "critical"); Unknown for anything else.
Level levelOf(std::string_view name) noexcept;
// The library's name of a level ("UNKNOWN" for Unknown and None).
std::string_view nameOf(Level level) noexcept;

}  // namespace tavik::cat

#endif  // TAVIK_CAT_RECORD_H
