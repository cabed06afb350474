#ifndef TAVIK_SINKS_FLUSHABLE_SINK_H
#define TAVIK_SINKS_FLUSHABLE_SINK_H

// The name every sink that can flush had before tavik::Sink, which every
// sink of the library is and which can always flush.

#include "tavik/record/sink.h"

namespace tavik::sinks {

using IFlushableSink = tavik::Sink;

}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_FLUSHABLE_SINK_H
