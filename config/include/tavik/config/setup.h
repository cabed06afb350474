#ifndef TAVIK_CONFIG_SETUP_H
#define TAVIK_CONFIG_SETUP_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavik/config/export.h"
#include "tavik/logger/logger.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik {

// One call for each common case: each gives the registry's logger of that
// name (the root by default, which every logger without sinks of its own
// follows) the one sink it names, in place of the sinks it had, and returns
// it. Files and syslog are served on the background thread, so a call
// costs its caller a copy into a queue; the console is written at the call,
// so that its lines keep their place among the program's own output. Each
// throws what the sink's constructor throws (std::system_error naming the
// file or host), and then changes nothing.

// Standard error, one line per record, coloured on a terminal.
TAVIK_CONFIG_EXPORT Logger& consoleLogger(std::string_view name = "");

// A file that is rotated before it would pass maxFileBytes, keeping
// path.1 ... path.maxBackups.
TAVIK_CONFIG_EXPORT Logger& rotatingLogger(const std::filesystem::path& path,
                                           std::uint64_t maxFileBytes,
                                           unsigned maxBackups,
                                           std::string_view name = "");

// A file per day, path.YYYY-MM-DD once closed, in local time; keepDays closed
// files are kept (0: every one).
TAVIK_CONFIG_EXPORT Logger& dailyLogger(const std::filesystem::path& path,
                                        unsigned keepDays = 0,
                                        std::string_view name = "");

// One JSON object per line (see Layout::json()), to a file that is not
// rotated.
TAVIK_CONFIG_EXPORT Logger& jsonLogger(const std::filesystem::path& path,
                                       std::string_view name = "");

// RFC 5424 records to a syslog collector, over TCP unless told otherwise.
TAVIK_CONFIG_EXPORT Logger& syslogLogger(const std::string& host,
                                         std::uint16_t port = 514,
                                         Transport transport = Transport::Tcp,
                                         std::string_view name = "");

}  // namespace tavik

#endif  // TAVIK_CONFIG_SETUP_H
