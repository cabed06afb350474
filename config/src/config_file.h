#ifndef TAVIK_CONFIG_SRC_CONFIG_FILE_H
#define TAVIK_CONFIG_SRC_CONFIG_FILE_H

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "registry.h"
#include "tavik/common/log_level.h"
#include "tavik/record/sink.h"

namespace tavik::detail {

// A sink a configuration made, with the text of its definition (its level
// aside, which changes on the sink itself).
struct MadeSink {
  std::string definition;
  std::shared_ptr<Sink> sink;
  common::LogLevel level;  // set on the sink as the configuration applies
};
using MadeSinks = std::map<std::string, MadeSink, std::less<>>;

// What a configuration file asks for, with every sink made.
struct ConfigPlan {
  LevelTable levels;
  SinkTable loggers;
  MadeSinks sinks;
};

// Reads a configuration (the text of `file`) and makes its sinks, reusing
// one of `previous` whose definition is the same. Throws ConfigError naming
// the place of anything it cannot use; then the sinks made so far are
// released, and `previous` is untouched.
ConfigPlan readConfig(const std::filesystem::path& file, std::string_view text,
                      const MadeSinks& previous);

}  // namespace tavik::detail

#endif  // TAVIK_CONFIG_SRC_CONFIG_FILE_H
