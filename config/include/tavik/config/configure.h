#ifndef TAVIK_CONFIG_CONFIGURE_H
#define TAVIK_CONFIG_CONFIGURE_H

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavik/config/export.h"

namespace tavik {

// A configuration file that cannot be used, and why. One that does not
// parse or holds anything unknown or wrong gives "FILE:LINE:COLUMN: what is
// wrong" as what(), with the parts kept apart too, and code()
// std::errc::invalid_argument; one that cannot be read gives "FILE: cannot
// read configuration file: REASON", the OS's error as code(), and line()
// and column() 0. A std::system_error, so that a caller catching either
// type catches it.
class TAVIK_CONFIG_EXPORT ConfigError : public std::system_error {
 public:
  ConfigError(std::filesystem::path file, std::uint32_t line,
              std::uint32_t column, const std::string& what);
  // The file could not be read, for the reason `error` gives.
  ConfigError(std::filesystem::path file, std::error_code error);

  [[nodiscard]] const char* what() const noexcept override;
  [[nodiscard]] const std::filesystem::path& file() const noexcept {
    return path;
  }
  [[nodiscard]] std::uint32_t line() const noexcept { return at.line; }
  [[nodiscard]] std::uint32_t column() const noexcept { return at.column; }

 private:
  // what(): std::system_error's own would add the code's message.
  std::runtime_error message;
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
// configuration file's folder. A file that cannot be read, does not parse
// or holds anything unknown or wrong throws ConfigError naming it (and the
// line and column of what is wrong); a sink that cannot be opened throws
// the sink's std::system_error, its message after the file, line and
// column of the sink's table; either way nothing changes. Thread-safe;
// calls are taken one at a time.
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
