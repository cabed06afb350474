// A program that knows the tavik libraries only from their installed headers
// and libraries, and only from <tavik/tavik.h> and today's tavik:: names: it
// logs with the formatting front-end through a tavik::Logger to a sink of its
// own and to a file sink, then through a named logger set up in one call
// with its level from a spec, and checks what arrived.
#include <tavik/tavik.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Collects "LEVEL message;" for every record it receives.
class CollectingSink final : public tavik::Sink {
 public:
  [[nodiscard]] std::string text() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return collected;
  }

 protected:
  void consume(tavik::Records records) override {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const tavik::Record& record : records) {
      collected += tavik::levelName(record.level);
      collected += ' ';
      collected += record.message;
      collected += ';';
    }
  }

 private:
  mutable std::mutex mutex;
  std::string collected;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer LOG-FILE\n";
    return 2;
  }
  const std::filesystem::path logPath = argv[1];
  std::filesystem::remove(logPath);

  auto collected = std::make_shared<CollectingSink>();
  tavik::FileOptions options;
  options.timestamps = false;
  auto file = std::make_shared<tavik::FileSink>(logPath, options);
  tavik::Logger logger("consumer.own", {collected, file},
                       tavik::LoggerOptions{.async = true});

  tavik::debug(logger, "dropped at the default level: {}", 1);
  tavik::warn(logger, "disk {} almost full: {}%", "/var", 93);
  logger.setLevel(tavik::LogLevel::Error);
  TAVIK_WARN(logger, "dropped now: {}", 2);
  TAVIK_ERROR(logger, "disk {} full", "/var");
  logger.flush();

  const std::string expected =
      "WARN disk /var almost full: 93%;ERROR disk /var full;";
  std::ifstream in(logPath, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in),
                            std::istreambuf_iterator<char>()};
  const std::string expectedFile =
      "[WARN] disk /var almost full: 93%\n[ERROR] disk /var full\n";
  if (collected->text() != expected || written != expectedFile) {
    std::cerr << "consumer: got \"" << collected->text()
              << "\" and a file holding \"" << written << "\"\n";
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
  std::cout << "consumer: " << collected->text() << '\n';
  return 0;
}
