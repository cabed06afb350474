#ifndef TAVIK_SINKS_LINE_FORMAT_H
#define TAVIK_SINKS_LINE_FORMAT_H

// The text line's options and escaping under their earlier names; see
// tavik/record/line_format.h.

#include "tavik/record/line_format.h"
#include "tavik/sinks/layout.h"
#include "tavik/sinks/timestamp.h"

namespace tavik::sinks {

using tavik::escapeText;
using tavik::LineFormatter;
using tavik::LineOptions;

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_LINE_FORMAT_H
