#ifndef TAVIK_SINKS_CONTEXT_H
#define TAVIK_SINKS_CONTEXT_H

// ScopedFields under its earlier name; see tavik/record/scoped_fields.h.

#include "tavik/record/scoped_fields.h"
#include "tavik/sinks/record.h"

namespace tavik::sinks {

using tavik::ScopedFields;

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_CONTEXT_H
