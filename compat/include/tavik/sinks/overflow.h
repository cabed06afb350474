#ifndef TAVIK_SINKS_OVERFLOW_H
#define TAVIK_SINKS_OVERFLOW_H

// Overflow under its earlier name; see tavik/backend/overflow.h.

#include "tavik/backend/overflow.h"

namespace tavik::sinks {

using tavik::Overflow;

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_OVERFLOW_H
