#ifndef TAVIK_CONFIG_SRC_SINK_FACTORY_H
#define TAVIK_CONFIG_SRC_SINK_FACTORY_H

#include "config_file.h"
#include "toml_section.h"

namespace tavik::detail {

// The sinks of a configuration file's [sinks.NAME] tables (`tables`, the
// [sinks] table, or nullptr when there is none): each made anew from its
// table, or kept from `previous` when its definition is the same. Throws
// ConfigError naming the place of anything it cannot use, and a sink's own
// std::system_error with the place of the sink in front.
MadeSinks readSinks(const Source& source, const toml::table* tables,
                    const MadeSinks& previous);

}  // namespace tavik::detail

#endif  // TAVIK_CONFIG_SRC_SINK_FACTORY_H
