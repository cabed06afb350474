#ifndef TAVIK_SINKS_LAYOUT_H
#define TAVIK_SINKS_LAYOUT_H

// Layouts under their earlier names; see tavik/record/layout.h.

#include "tavik/record/layout.h"
#include "tavik/sinks/record.h"

namespace tavik::sinks {

using tavik::Layout;
using tavik::RecordFormatter;

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_LAYOUT_H
