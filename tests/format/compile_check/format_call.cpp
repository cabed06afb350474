// Compiled, not run, by the format.compile.* tests: TAVIK_FORMAT_CASE 0 has
// only calls whose format strings match their arguments and must build; each
// other case has one call whose format string does not, and must not. The
// floor removes Debug calls, which are still checked.
#define TAVIK_LOG_ACTIVE_LEVEL 2

#include <string_view>

#include "tavik/format/log.h"

void logSome(tavik::common::ILogger& logger, int count, std::string_view name) {
#if TAVIK_FORMAT_CASE == 0
  tavik::format::info(logger, "{} of {}", count, name);
  TAVIK_WARN(logger, "{:d} left", count);
  tavik::format::log(logger, tavik::common::LogLevel::Error, "{{{}}}", name);
  TAVIK_DEBUG(logger, "{} removed", count);
  TAVIK_ERROR_EVERY_N(logger, 10, "{} left ({suppressed:>4} held)", count);
#elif TAVIK_FORMAT_CASE == 1
  // One argument short.
  tavik::format::info(logger, "{} of {}", count);
#elif TAVIK_FORMAT_CASE == 2
  // An integer presentation type for a string.
  TAVIK_WARN(logger, "{:d} left", name);
#elif TAVIK_FORMAT_CASE == 3
  // Unbalanced braces.
  tavik::format::log(logger, tavik::common::LogLevel::Error, "{{{}}", name);
#elif TAVIK_FORMAT_CASE == 4
  // One argument short in a call below the floor.
  TAVIK_DEBUG(logger, "{} removed {}", count);
#elif TAVIK_FORMAT_CASE == 5
  // One argument short in a limited call that names its count.
  TAVIK_ERROR_EVERY_N(logger, 10, "{} of {} ({suppressed} held)", count);
#else
#error "unknown TAVIK_FORMAT_CASE"
#endif
}
