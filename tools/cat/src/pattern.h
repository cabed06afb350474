#ifndef TAVIK_CAT_PATTERN_H
#define TAVIK_CAT_PATTERN_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::cat {

// A layout pattern, in the placeholder syntax Layout::pattern takes: {time},
// {time:local}, {level}, {logger}, {thread}, {file}, {line}, {function},
// {message}, {fields} between literal text, {{ and }} for braces, each
// placeholder maybe with a spec, [[fill]align][0][width][.precision][type]
// ("{level:<8}", "{logger:*^20.20}", "{level:l}"), read back as the text
// without its padding (a cut text stays cut), and a time with a format of
// its own ("{time:%H:%M:%S}", "{time:local:%F %T}"), read back as text, and
// as a time to order by when it reads as ISO 8601. Immutable once parsed.
class CompiledPattern {
 public:
  enum class Part {
    Literal,
    Time,      // an ISO 8601 time, UTC or with an offset
    TimeText,  // a time in another format: text
    Level,
    Logger,
    Thread,
    File,
    Line,
    Function,
    Message,
    Fields,
  };
  struct Pad {
    std::string fill = " ";  // one character, UTF-8
    char align = 0;          // '<', '>', '^', or none: the placeholder's own
    std::size_t width = 0;
    bool cut = false;  // a precision: the text may be cut short
    [[nodiscard]] bool padded() const noexcept {
      return width != 0 || align != 0;
    }
  };
  struct Segment {
    Part part;
    std::string literal;
    Pad pad;
    bool localTime = false;  // a time without an offset is local
  };

  // Throws std::invalid_argument naming the problem and its offset.
  static std::shared_ptr<const CompiledPattern> parse(std::string_view text);

  [[nodiscard]] const std::vector<Segment>& segments() const noexcept {
    return parts;
  }

 private:
  std::vector<Segment> parts;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_PATTERN_H
