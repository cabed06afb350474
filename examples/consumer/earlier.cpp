// A program written against the earlier names and their headers, which must
// keep compiling and behaving the same: it logs with the formatting front-end
// through a MultiSinkLogger to a sink of its own and to a file sink, through
// a RecordLogger and an AsyncLogger to a record sink, then through a named
// logger set up in one call with its level from a spec, and checks what
// arrived.
#include <tavik/common/log_level.h>
#include <tavik/common/log_sink.h>
#include <tavik/common/multi_sink_logger.h>
#include <tavik/format/async_logger.h>
#include <tavik/format/log.h>
#include <tavik/sinks/async_sink.h>
#include <tavik/sinks/context.h>
#include <tavik/sinks/file_sink.h>
#include <tavik/sinks/record_logger.h>
#include <tavik/sinks/record_sink.h>
#include <tavik/tavik.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Collects "LEVEL message;" for every message it receives.
class CollectingSink final : public tavik::common::ILogSink {
 public:
  void write(tavik::common::LogLevel level, std::string_view message) override {
    text += tavik::common::levelName(level);
    text += ' ';
    text += message;
    text += ';';
  }
  std::string text;
};

// Keeps "message[key=value]" for every record, the earlier record interface.
class RecordTextSink final : public tavik::sinks::IRecordSink {
 public:
  using IRecordSink::write;
  void write(const tavik::sinks::Record& record) override {
    text += record.message;
    for (const tavik::sinks::Field& field : record.fields) {
      text += '[';
      text += field.key;
      text += ']';
    }
    text += ';';
  }
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer LOG-FILE\n";
    return 2;
  }
  const std::filesystem::path logPath = argv[1];
  std::filesystem::remove(logPath);

  using tavik::common::LogLevel;
  auto collected = std::make_shared<CollectingSink>();
  tavik::sinks::FileOptions options;
  options.timestamps = false;
  auto file = std::make_shared<tavik::sinks::FileSink>(logPath, options);
  tavik::common::MultiSinkLogger logger({collected, file});

  tavik::format::debug(logger, "dropped at the default level: {}", 1);
  tavik::format::warn(logger, "disk {} almost full: {}%", "/var", 93);
  logger.setLevel(LogLevel::Error);
  TAVIK_WARN(logger, "dropped now: {}", 2);
  TAVIK_ERROR(logger, "disk {} full", "/var");
  file->flush();

  const std::string expected =
      "WARN disk /var almost full: 93%;ERROR disk /var full;";
  std::ifstream in(logPath, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in),
                            std::istreambuf_iterator<char>()};
  const std::string expectedFile =
      "[WARN] disk /var almost full: 93%\n[ERROR] disk /var full\n";
  if (collected->text != expected || written != expectedFile) {
    std::cerr << "consumer: got \"" << collected->text
              << "\" and a file holding \"" << written << "\"\n";
    return 1;
  }

  // The record interfaces and loggers under their earlier names.
  auto records = std::make_shared<RecordTextSink>();
  {
    tavik::sinks::RecordLogger recordLogger("earlier", {records});
    const tavik::sinks::ScopedFields scope{{"request", 7}};
    tavik::format::info(recordLogger, "sync {}", 1);
  }
  {
    tavik::format::AsyncLogger asyncLogger(
        "earlier.async", {records},
        tavik::format::AsyncLoggerOptions{
            1U << 16U, tavik::sinks::Overflow::Block, false});
    tavik::format::info(asyncLogger, "async {}", 2);
    asyncLogger.flush();
  }
  {
    tavik::sinks::AsyncOptions asyncOptions;
    asyncOptions.overflow = tavik::sinks::Overflow::DropNewest;
    const std::shared_ptr<tavik::sinks::IFlushableSink> async =
        std::make_shared<tavik::sinks::AsyncSink>(records, asyncOptions);
    async->write(tavik::common::LogLevel::Info, "through AsyncSink");
    async->flush();
  }
  if (records->text != "sync 1[request];async 2;through AsyncSink;") {
    std::cerr << "consumer: the record sink got \"" << records->text << "\"\n";
    return 1;
  }

  // The simple way in: a named logger writing JSON lines, its level from a
  // spec as TAVIK_LOG would give it.
  const std::filesystem::path jsonPath = logPath.string() + ".json";
  std::filesystem::remove(jsonPath);
  tavik::Logger& app = tavik::jsonLogger(jsonPath, "consumer");
  tavik::setLevels("info,consumer.db=debug");
  tavik::debug(tavik::logger("consumer"), "dropped: {}", 3);
  tavik::debug(tavik::logger("consumer.db"), "query took {} ms", 12);
  app.flush();
  std::ifstream jsonIn(jsonPath, std::ios::binary);
  const std::string json{std::istreambuf_iterator<char>(jsonIn),
                         std::istreambuf_iterator<char>()};
  if (json.find("query took 12 ms") == std::string::npos ||
      json.find("\"logger\":\"consumer.db\"") == std::string::npos ||
      json.find("dropped") != std::string::npos) {
    std::cerr << "consumer: the named logger wrote \"" << json << "\"\n";
    return 1;
  }
  std::cout << "consumer: " << collected->text << '\n';
  return 0;
}
