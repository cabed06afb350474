#ifndef TAVIK_TESTS_FORMAT_CALL_SITE_OTHER_H
#define TAVIK_TESTS_FORMAT_CALL_SITE_OTHER_H

#include "tavik/logger/logger.h"

namespace tavik::testing {

// Log "same text {}" from another file, through the function and the macro.
void logFromOtherFile(Logger& logger, int value);
void macroFromOtherFile(Logger& logger, int value);

}  // namespace tavik::testing

#endif  // TAVIK_TESTS_FORMAT_CALL_SITE_OTHER_H
