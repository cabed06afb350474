#ifndef TAVIK_CAT_SOURCE_H
#define TAVIK_CAT_SOURCE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "decoder.h"
#include "input.h"
#include "pattern.h"
#include "record.h"
#include "report.h"

namespace tavik::cat {

// Which decoder the files get: one layout for all, or each its own, guessed
// from its first lines.
struct LayoutChoice {
  LayoutKind kind = LayoutKind::Auto;
  std::shared_ptr<const CompiledPattern> pattern;
};

// One file read as records, one at a time: a record's first line and every
// line after it that starts no record. Damaged lines, lines too long, and
// a file whose layout cannot be told are reported (through the Report,
// naming the file and line) and skipped; reading goes on after each. A
// record without a time takes the time of the one before it. Owns its
// input; not thread-safe.
class Source {
 public:
  Source(std::string displayName, std::unique_ptr<ByteInput> bytes,
         bool compressed, const LayoutChoice& layout, Report& report);

  // Opens a file (gzip or plain, whichever it is); null when it cannot be
  // opened, which is reported.
  static std::unique_ptr<Source> open(const std::filesystem::path& path,
                                      const std::string& displayName,
                                      const LayoutChoice& layout,
                                      Report& report);
  // The same, but a file that cannot be opened is left to the caller, with
  // the reason in `error`.
  static std::unique_ptr<Source> open(const std::filesystem::path& path,
                                      std::string displayName,
                                      const LayoutChoice& layout,
                                      Report& report, std::error_code& error);
  // Standard input.
  static std::unique_ptr<Source> standardInput(const LayoutChoice& layout,
                                               Report& report);

  // Makes the next record current; false when there is none (for now).
  // With `live` (follow mode, a plain file), a record at the end is given
  // without waiting for lines that may continue it, a last line without
  // its newline waits for the rest, and continuation lines that come after
  // their record was given make a record of their own (onlyMore).
  bool next(bool live);
  [[nodiscard]] const Record& record() const noexcept {
    return slots[current].record;
  }

  // Reports what was left unsaid (lines beyond the most reported).
  void finish();

  [[nodiscard]] const std::string& name() const noexcept { return display; }
  // The plain file under the input, when it is one that may grow.
  [[nodiscard]] const FileInput* file() const noexcept { return plainFile; }

 private:
  struct Slot {
    std::string line;
    std::string more;
    Record record;
  };
  enum class Read { Line, Start, End };

  Read readLine(Slot& into, bool live, std::string_view& line);
  LineKind classify(std::string_view line, Slot& into);
  bool detect(std::string_view line);
  void gatherMore(Slot& slot, bool live);
  void endOfInput(bool live);
  void damaged(std::uint64_t line, std::string_view what);

  std::string display;
  std::unique_ptr<ByteInput> input;
  const FileInput* plainFile = nullptr;
  bool canGrow = false;
  LineReader reader;
  LayoutChoice choice;
  std::unique_ptr<Decoder> decoder;
  Report* report;
  std::array<Slot, 2> slots;
  std::size_t current = 0;
  bool haveAhead = false;
  bool havePrevious = false;
  bool dead = false;
  bool inputReported = false;
  std::int64_t lastTime = kNoTime;
  std::uint64_t undetected = 0;
  std::uint64_t firstUndetected = 0;
  std::uint64_t reported = 0;
  std::uint64_t unreported = 0;
  std::string why;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_SOURCE_H
