// A program that knows the tavik libraries only from their installed headers
// and libraries: it logs with the formatting front-end through a
// MultiSinkLogger to a sink of its own and to a file sink, and checks what
// arrived in both.
#include <tavik/common/log_level.h>
#include <tavik/common/log_sink.h>
#include <tavik/common/multi_sink_logger.h>
#include <tavik/format/log.h>
#include <tavik/sinks/file_sink.h>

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
  std::cout << "consumer: " << collected->text << '\n';
  return 0;
}
