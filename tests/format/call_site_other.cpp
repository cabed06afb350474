// A second file whose call sites share their format strings with those of
// call_site_test.cpp.
#include "call_site_other.h"

#include "tavik/format/log.h"

namespace tavik::testing {

void logFromOtherFile(Logger& logger, int value) {
  info(logger, "same text {}", value);
}

void macroFromOtherFile(Logger& logger, int value) {
  TAVIK_INFO(logger, "same text {}", value);
}

}  // namespace tavik::testing
