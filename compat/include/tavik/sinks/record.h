#ifndef TAVIK_SINKS_RECORD_H
#define TAVIK_SINKS_RECORD_H

// The record model under its earlier names; see tavik/record/record.h.

#include "tavik/record/record.h"

namespace tavik::sinks {

using tavik::currentThreadId;
using tavik::Field;
using tavik::Fields;
using tavik::FieldValue;
using tavik::Record;
using tavik::recordNow;
using tavik::SourceLocation;

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_RECORD_H
