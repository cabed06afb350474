#ifndef TAVIK_CAT_REPORT_H
#define TAVIK_CAT_REPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::cat {

// The exit statuses of tavik-cat.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDamaged = 1;     // input damaged; the rest was read
inline constexpr int kExitUsage = 2;       // the command line was wrong
inline constexpr int kExitUnreadable = 3;  // a file missing or unreadable

// Says what went wrong, one line each on standard error
// ("tavik-cat: FILE:LINE: what"), and keeps the exit status that follows.
// `beforeWrite` runs first (it writes out the records printed so far, so
// that a report comes after the records before it). Not thread-safe.
class Report {
 public:
  using Writer = std::function<void(std::string_view)>;

  Report(Writer writeLine, std::function<void()> beforeWrite)
      : writer(std::move(writeLine)), before(std::move(beforeWrite)) {}

  void damagedLine(std::string_view file, std::uint64_t line,
                   std::string_view what);
  void damagedFile(std::string_view file, std::string_view what);
  void unreadable(std::string_view file, std::string_view what);

  [[nodiscard]] int exitStatus() const noexcept { return status; }

 private:
  void say(std::string_view place, std::string_view what);

  Writer writer;
  std::function<void()> before;
  std::string text;
  int status = kExitOk;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_REPORT_H
