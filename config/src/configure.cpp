#include "tavik/config/configure.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config_file.h"
#include "platform/hangup.h"
#include "registry.h"
#include "tavik/sinks/file_sink.h"

namespace tavik {

ConfigError::ConfigError(std::filesystem::path file, std::uint32_t line,
                         std::uint32_t column, const std::string& what)
    : std::system_error(std::make_error_code(std::errc::invalid_argument)),
      message(file.string() + ":" + std::to_string(line) + ":" +
              std::to_string(column) + ": " + what),
      path(std::move(file)),
      at{line, column} {}

ConfigError::ConfigError(std::filesystem::path file, std::error_code error)
    : std::system_error(error),
      message(file.string() +
              ": cannot read configuration file: " + error.message()),
      path(std::move(file)),
      at{0, 0} {}

const char* ConfigError::what() const noexcept { return message.what(); }

namespace {

std::string readWhole(const std::filesystem::path& file) {
  // A folder opens on some systems and fails at the first read; its own
  // error says more than the read's.
  std::error_code ignored;
  if (std::filesystem::is_directory(file, ignored)) {
    throw ConfigError(file, std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw ConfigError(file, std::error_code(error != 0 ? error : ENOENT,
                                            std::generic_category()));
  }
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in),
                std::istreambuf_iterator<char>());
  } catch (const std::system_error& error) {
    // A read that failed (the stream's buffer throws the OS's error).
    const std::error_category& category = error.code().category();
    throw ConfigError(file, category == std::generic_category() ||
                                    category == std::system_category()
                                ? error.code()
                                : std::make_error_code(std::errc::io_error));
  }
  if (in.bad()) {
    throw ConfigError(file, std::make_error_code(std::errc::io_error));
  }
  return text;
}

// Configurations are applied one at a time; the sinks made by the last one,
// by name, with what defined them, so that a reload keeps a sink whose
// definition is the same.
struct Applied {
  std::mutex mutex;
  detail::MadeSinks sinks;
};

Applied& applied() {
  static auto* const state = new Applied();
  return *state;
}

struct Hangup {
  std::mutex mutex;
  std::filesystem::path file;
  bool watching = false;
};

Hangup& hangup() {
  static auto* const state = new Hangup();
  return *state;
}

// A SIGHUP is also how logrotate says it moved the files away: every file
// sink of the configuration reopens its path, kept or new, whether or not the
// reload itself worked. What is still buffered goes to the new file, as
// logrotate may be compressing the old one by then.
void reopenFiles() noexcept {
  Applied& state = applied();
  const std::lock_guard<std::mutex> lock(state.mutex);
  for (const auto& entry : state.sinks) {
    if (auto* file = dynamic_cast<sinks::FileSink*>(entry.second.sink.get())) {
      file->requestReopen();
    }
  }
}

void reloadNow() noexcept {
  std::filesystem::path file;
  {
    const std::lock_guard<std::mutex> lock(hangup().mutex);
    file = hangup().file;
  }
  try {
    configure(file);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavik: reloading %s on SIGHUP failed: %s\n",
                 file.string().c_str(), error.what());
  }
  reopenFiles();
}

}  // namespace

void configure(const std::filesystem::path& file) {
  const std::string text = readWhole(file);
  Applied& state = applied();
  const std::lock_guard<std::mutex> lock(state.mutex);
  detail::ConfigPlan plan = detail::readConfig(file, text, state.sinks);
  detail::Registry::overlayEnvironment(plan.levels);
  for (const auto& entry : plan.sinks) {
    entry.second.sink->setLevel(entry.second.level);
  }
  detail::Registry::instance().replace(std::move(plan.levels),
                                       std::move(plan.loggers));
  state.sinks = std::move(plan.sinks);
}

void reloadOnSighup(const std::filesystem::path& file) {
  Hangup& state = hangup();
  const std::lock_guard<std::mutex> lock(state.mutex);
  std::filesystem::path previous =
      std::exchange(state.file, std::filesystem::absolute(file));
  if (!state.watching) {
    try {
      platform::onHangup(&reloadNow);
    } catch (...) {
      state.file = std::move(previous);
      throw;
    }
    state.watching = true;
  }
}

}  // namespace tavik
