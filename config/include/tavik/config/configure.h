#ifndef TAVIK_CONFIG_CONFIGURE_H
#define TAVIK_CONFIG_CONFIGURE_H

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tavik/config/export.h"

namespace tavik {

// A configuration file that cannot be used: the message is
// "FILE:LINE:COLUMN: what is wrong", and the parts are kept apart too.
class TAVIK_CONFIG_EXPORT ConfigError : public std::runtime_error {
 public:
  ConfigError(std::filesystem::path file, std::uint32_t line,
              std::uint32_t column, const std::string& what);

  [[nodiscard]] const std::filesystem::path& file() const noexcept {
    return path;
  }
  [[nodiscard]] std::uint32_t line() const noexcept { return at.line; }
  [[nodiscard]] std::uint32_t column() const noexcept { return at.column; }

 private:
  std::filesystem::path path;
  struct {
    std::uint32_t line;
    std::uint32_t column;
  } at;
};

// Applies a TOML configuration file (the schema is in docs/configuration.md):
// its sinks, with their layouts and minimum levels, and the loggers'
// levels and sinks, synchronous or not, replacing every level and sink set
// before (TAVIK_LOG's levels are laid over the file's again). A later call
// reloads the file while the program logs: each record goes once to the
// sinks in force when it was logged, and a sink whose definition is the
// same is kept, not reopened. Relative file paths are taken from the
// configuration file's folder. A file that cannot be read throws
// std::system_error naming it; one that does not parse or holds anything
// unknown or wrong throws ConfigError naming the file, line and column;
// either way nothing changes. Thread-safe; calls are taken one at a time.
TAVIK_CONFIG_EXPORT void configure(const std::filesystem::path& file);

// From now on, each SIGHUP the process gets reloads `file` with configure(),
// on a thread of its own; a reload that fails leaves the configuration as it
// was and says why on standard error. Either way every file sink of the
// configuration then reopens its path, as logrotate's postrotate signal
// asks (what is still buffered goes to the new file). A fork() child
// reloads on its own signals, not on its parent's. A later call changes the
// file. Not
// available on Windows, which has no SIGHUP: throws std::system_error
// (function_not_supported) there.
TAVIK_CONFIG_EXPORT void reloadOnSighup(const std::filesystem::path& file);

}  // namespace tavik

#endif  // TAVIK_CONFIG_CONFIGURE_H
