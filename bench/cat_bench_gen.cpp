// Writes a set of JSON Lines log files for bench/cat_bench.sh with the
// library's own RotatingFileSink: gzipped backups of 64 MiB each and the
// current file, until the text written reaches the size asked for.
//
//   cat_bench_gen DIR BYTES
//
// Levels: mostly INFO and DEBUG, 5% WARN, 1% ERROR, never FATAL, so that
// `--level error` and jq's `select(.level=="ERROR")` pick the same records.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavik/sinks/rotating_file_sink.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cat_bench_gen DIR BYTES\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
  tavik::RotatingFileOptions options;
  options.maxFileBytes = std::uint64_t{64} << 20U;
  options.maxBackups = 10000;
  options.compress = true;
  options.file.layout = tavik::Layout::json();
  options.file.bufferBytes = std::size_t{1} << 20U;
  options.file.flushLevel = tavik::common::LogLevel::Fatal;
  tavik::RotatingFileSink sink(dir / "app.log", options);

  const char* const loggers[] = {"app", "app.http", "app.db", "app.db.pool",
                                 "app.cache"};
  const char* const users[] = {"ann", "bob", "cyd", "dee", "eve", "fay"};
  tavik::RecordFormatter counter(tavik::Layout::json());  // the bytes written
  std::string line;
  std::string message;
  std::string request;
  auto time = std::chrono::system_clock::now() - std::chrono::hours(24);
  std::uint64_t written = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    const auto pick = static_cast<unsigned>((i * 2654435761U) % 100);
    const tavik::common::LogLevel level =
        pick == 0   ? tavik::common::LogLevel::Error
        : pick < 6  ? tavik::common::LogLevel::Warn
        : pick < 40 ? tavik::common::LogLevel::Debug
                    : tavik::common::LogLevel::Info;
    message = "handled request " + std::to_string(i) + " for " + users[i % 6] +
              " in " + std::to_string(i % 977) + " ms";
    request = "r-" + std::to_string(i * 7919 % 1000003);
    const tavik::Field fields[] = {{"user", users[i % 6]},
                                   {"request_id", request},
                                   {"ms", static_cast<std::int64_t>(i % 977)},
                                   {"cached", i % 3 == 0}};
    tavik::Record record;
    record.level = level;
    record.time = time;
    record.message = message;
    record.threadId = 1000 + i % 8;
    record.loggerName = loggers[i % 5];
    record.source = {"/src/server.cpp", "handle",
                     static_cast<std::uint32_t>(120 + i % 40)};
    record.fields = fields;
    sink.write(record);
    time += std::chrono::microseconds(1 + i % 50);
    line.resize(counter.maxSize(record));
    written += counter.format(record, line.data());
  }
  sink.flush();
  return 0;
}
