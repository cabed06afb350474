#ifndef TAVIK_SINKS_TIMESTAMP_H
#define TAVIK_SINKS_TIMESTAMP_H

// Timestamps under their earlier names; see tavik/record/timestamp.h.

#include "tavik/record/timestamp.h"

namespace tavik::sinks {

using tavik::LocalTimestamp;
using tavik::UtcTimestamp;

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_TIMESTAMP_H
