#ifndef TAVIK_CONFIG_REGISTRY_H
#define TAVIK_CONFIG_REGISTRY_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/common/log_level.h"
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

namespace detail {

// What a name and the names below it have of their own in the registry: the
// levels and the sinks set for them (in code, by TAVIK_LOG, setLevels() or a
// configuration file), by name. A name missing here has none and inherits.
struct SubtreeEntries {
  struct Sinks {
    std::string name;
    Logger::SinkList sinks;
    LoggerOptions options;
  };
  std::vector<std::pair<std::string, common::LogLevel>> levels;
  std::vector<Sinks> sinks;
};

// For a test's capture (tavik/testing.h): gives `name` ("" the root) and
// every logger below it, those made later too, `sinks` and `level`, in
// place of the levels and sinks each had of its own or inherited; each
// keeps how its sinks were served (synchronous or not), and records queued
// before still reach the sinks they were queued for. Returns the entries it
// replaced, for restoreSubtree(). Throws std::bad_alloc when out of
// memory.
TAVIK_CONFIG_EXPORT SubtreeEntries
overrideSubtree(std::string_view name, const Logger::SinkList& sinks,
                common::LogLevel level);

// Puts back the entries overrideSubtree() returned for `name`: the levels
// and sinks set for `name` and the names below it since are dropped, those
// entries restored as they were, and every logger there takes what the
// tables then give it (a name that had none inherits again). Overrides
// nested in one another are undone in the reverse order.
TAVIK_CONFIG_EXPORT void restoreSubtree(std::string_view name,
                                        SubtreeEntries entries);

// Flushes every logger of the registry at or below `name` (Logger::flush()),
// with the registry unlocked; rethrows the first failure once every one was
// asked.
TAVIK_CONFIG_EXPORT void flushSubtree(std::string_view name);

}  // namespace detail
}  // namespace tavik

#endif  // TAVIK_CONFIG_REGISTRY_H
