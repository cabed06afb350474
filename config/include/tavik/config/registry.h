#ifndef TAVIK_CONFIG_REGISTRY_H
#define TAVIK_CONFIG_REGISTRY_H

#include <string_view>

#include "tavik/config/export.h"
#include "tavik/logger/logger.h"

namespace tavik {

// The process's one logger of this name, made at its first use and kept
// until the process ends (so a reference to it never dangles). Names are
// dot-separated ("net.http"); "" is the root. A logger with no level or
// sinks of its own has its nearest ancestor's, down from the root, which
// writes to standard error at Info until it is configured otherwise;
// setLevel() or setSinks() on a logger gives it its own, and passes them on
// to the descendants that have none. The first use also reads the levels in
// the TAVIK_LOG environment variable (see setLevels()); a spec there that
// does not parse is ignored, and reported on standard error once for each
// value however often it is read. Any text is a name here; a level spec or
// a configuration file names only those following the rule LevelSpec
// gives. Thread-safe; the lookup takes a lock, so keep the reference where
// a call is hot.
TAVIK_CONFIG_EXPORT Logger& logger(std::string_view name);

// The root logger, logger("").
TAVIK_CONFIG_EXPORT Logger& root();

// Replaces the levels set so far, in code, by TAVIK_LOG or by a
// configuration file, with those of a level spec (see LevelSpec): every
// logger, those made later too, takes the level of its longest name in the
// spec, or the spec's level for all, or Info. Seen by every thread by its
// next call. A spec that does not parse changes nothing and throws
// std::invalid_argument naming the part that is wrong.
TAVIK_CONFIG_EXPORT void setLevels(std::string_view spec);

}  // namespace tavik

#endif  // TAVIK_CONFIG_REGISTRY_H
