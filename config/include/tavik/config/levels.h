#ifndef TAVIK_CONFIG_LEVELS_H
#define TAVIK_CONFIG_LEVELS_H

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/common/log_level.h"
#include "tavik/config/export.h"

namespace tavik {

// A level no record reaches: a logger or sink at it takes nothing.
inline constexpr common::LogLevel kLevelOff =
    static_cast<common::LogLevel>(std::numeric_limits<std::int32_t>::max());

// The level of a name: trace, debug, info, warn (or warning), error, fatal
// (or critical), off; any case, spaces around it ignored, as for every
// keyword of a configuration. Throws std::invalid_argument naming the text
// for anything else.
TAVIK_CONFIG_EXPORT common::LogLevel parseLevel(std::string_view name);

// Levels for loggers by name, as "warn,net=debug,net.http=trace": an
// optional level for every logger (the root's), then name=level pairs,
// separated by commas (spaces around a part are ignored). A logger takes
// the level of the longest name that is its own or one of its ancestors'
// ("net" is the ancestor of "net.http", not of "network"). A later pair for
// the same name replaces an earlier one. Names follow the rule
// docs/configuration.md gives, the same in configuration files: parts
// separated by dots, none empty, with no spaces, control characters, '='
// or ','.
struct TAVIK_CONFIG_EXPORT LevelSpec {
  std::optional<common::LogLevel> defaultLevel;
  std::vector<std::pair<std::string, common::LogLevel>> levels;

  // Throws std::invalid_argument naming the part that is wrong: an unknown
  // level, a name outside the rule ("=debug" among them: the root's level
  // has no name), two defaults.
  static LevelSpec parse(std::string_view spec);

  // The level the spec gives a logger of this name, if it gives one.
  [[nodiscard]] std::optional<common::LogLevel> levelFor(
      std::string_view name) const;
};

// Whether `ancestor` is `name` or one of its ancestors: "" for any name,
// "net" for "net" and "net.http".
TAVIK_CONFIG_EXPORT bool coversName(std::string_view ancestor,
                                    std::string_view name) noexcept;

}  // namespace tavik

#endif  // TAVIK_CONFIG_LEVELS_H
