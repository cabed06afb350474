/*
 * Sets up a named logger with a single sink in one call. The public functions each build a
 * console, file or syslog sink from their arguments and pass it to withSink(), which looks the
 * logger up by name, gives it that sink and returns the reference. The console logger is
 * synchronous; the others are asynchronous, so a caller must flush the logger before reading back
 * what it wrote.
 */
#include "tavik/config/setup.h"

#include <memory>
#include <utility>

#include "tavik/config/registry.h"
#include "tavik/sinks/console_sink.h"
#include "tavik/sinks/file_sink.h"

namespace tavik {

namespace {

Logger& withSink(std::string_view name, std::shared_ptr<Sink> sink,
                 bool async) {
  Logger& named = logger(name);
  LoggerOptions options;
  options.async = async;
  named.setSinks({std::move(sink)}, options);
  return named;
}

}  // namespace

Logger& consoleLogger(std::string_view name) {
  return withSink(name, std::make_shared<sinks::ConsoleSink>(), false);
}

Logger& rotatingLogger(const std::filesystem::path& path,
                       std::uint64_t maxFileBytes, unsigned maxBackups,
                       std::string_view name) {
  sinks::FileOptions options;
  options.rotation = sinks::FileRotation::bySize(maxFileBytes, maxBackups);
  return withSink(name, std::make_shared<sinks::FileSink>(path, options), true);
}

Logger& dailyLogger(const std::filesystem::path& path, unsigned keepDays,
                    std::string_view name) {
  sinks::FileOptions options;
  options.rotation = sinks::FileRotation::daily();
  // The limit is a number of files, not an age: 7 with daily rotation means seven files.
  options.retention.maxFiles = keepDays;
  return withSink(name, std::make_shared<sinks::FileSink>(path, options), true);
}

Logger& jsonLogger(const std::filesystem::path& path, std::string_view name) {
  sinks::FileOptions options;
  // Only the layout is set; rotation and retention stay at the defaults of FileOptions.
  options.layout = Layout::json();
  return withSink(name, std::make_shared<sinks::FileSink>(path, options), true);
}

Logger& syslogLogger(const std::string& host, std::uint16_t port,
                     sinks::Transport transport, std::string_view name) {
  sinks::SyslogOptions options;
  options.host = host;
  options.port = port;
  options.transport = transport;
  return withSink(name, std::make_shared<sinks::SyslogSink>(options), true);
}

}  // namespace tavik
