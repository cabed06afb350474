// A normal exit delivers and writes out everything queued: exit() with an
// asynchronous logger on main's stack, whose destructor never runs, and a
// logger that is never destroyed at all. Each case runs in a child process
// (a death test) that exits; the parent reads the real file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tavik/logger/logger.h"
#include "tavik/sinks/async_sink.h"
#include "tavik/sinks/file_sink.h"
#include "temp_dir.h"

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
namespace fs = std::filesystem;

constexpr int kRecords = 1000;

// Hands each record to a file after a pause, so that most are still queued
// when the program exits.
class SlowSink final : public Sink {
 public:
  explicit SlowSink(std::shared_ptr<FileSink> fileSink)
      : file(std::move(fileSink)) {}

 protected:
  void consume(Records records) override {
    for (const Record& record : records) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      file->write(record);
    }
  }

 private:
  std::shared_ptr<FileSink> file;
};

std::shared_ptr<FileSink> bufferedFile(const fs::path& path) {
  FileOptions options;
  options.timestamps = false;
  options.flushLevel = LogLevel::Fatal;  // held in the buffer until exit
  options.maxDelay = std::chrono::hours(1);
  return std::make_shared<FileSink>(path, options);
}

void expectEveryRecord(const fs::path& path, const std::string& prefix) {
  std::istringstream in(readFile(path));
  int next = 0;
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line, "[INFO] " + prefix + " " + std::to_string(next)) << line;
    ++next;
  }
  EXPECT_EQ(next, kRecords);
}

// The file's name must not depend on the run: on Windows the child runs
// this test afresh up to the death test's statement.
fs::path fileFor(const std::string& name) {
  return fs::temp_directory_path() / ("tavik-exit-test-" + name + ".log");
}

class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitTest, ExitWithALoggerOnTheStackDeliversEveryRecord) {
  const fs::path path = fileFor("stack");
  fs::remove(path);
  EXPECT_EXIT(
      {
        Logger logger("exit", {std::make_shared<SlowSink>(bufferedFile(path))},
                      LoggerOptions{true});
        for (int i = 0; i < kRecords; ++i) {
          logger.log(LogLevel::Info, "stack " + std::to_string(i));
        }
        std::exit(3);  // the logger's destructor never runs
      },
      ::testing::ExitedWithCode(3), "");
  expectEveryRecord(path, "stack");
  fs::remove(path);
}

TEST_F(ExitTest, ALoggerNeverDestroyedDeliversEveryRecord) {
  const fs::path path = fileFor("leaked");
  fs::remove(path);
  EXPECT_EXIT(
      {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed
        auto* leaked =
            new Logger("exit", {std::make_shared<SlowSink>(bufferedFile(path))},
                       LoggerOptions{true});
        for (int i = 0; i < kRecords; ++i) {
          leaked->log(LogLevel::Info, "leaked " + std::to_string(i));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  expectEveryRecord(path, "leaked");
  fs::remove(path);
}

TEST_F(ExitTest, AnAsyncSinkNeverDestroyedDeliversEveryRecord) {
  const fs::path path = fileFor("sink");
  fs::remove(path);
  EXPECT_EXIT(
      {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed
        auto* leaked =
            new std::shared_ptr<AsyncSink>(std::make_shared<AsyncSink>(
                std::make_shared<SlowSink>(bufferedFile(path))));
        for (int i = 0; i < kRecords; ++i) {
          (*leaked)->write(LogLevel::Info, "sink " + std::to_string(i));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  expectEveryRecord(path, "sink");
  fs::remove(path);
}

// The background thread destroys the sinks a logger replaced while the
// exit waits for it: the exit must neither stall nor lose their records,
// and says nothing when every record was delivered.
TEST_F(ExitTest, SinksReplacedWhileRecordsAreQueuedAreWrittenOutPromptly) {
  const fs::path first = fileFor("replaced-first");
  const fs::path second = fileFor("replaced-second");
  fs::remove(first);
  fs::remove(second);
  EXPECT_EXIT(
      {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed
        auto* leaked = new Logger(
            "exit", {std::make_shared<SlowSink>(bufferedFile(first))},
            LoggerOptions{true});
        for (int i = 0; i < kRecords; ++i) {
          leaked->log(LogLevel::Info, "replaced " + std::to_string(i));
        }
        leaked->setSinks({std::make_shared<SlowSink>(bufferedFile(second))},
                         LoggerOptions{true});
        for (int i = 0; i < kRecords; ++i) {
          leaked->log(LogLevel::Info, "replacing " + std::to_string(i));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  expectEveryRecord(first, "replaced");
  expectEveryRecord(second, "replacing");
  fs::remove(first);
  fs::remove(second);
}

}  // namespace
}  // namespace tavik::sinks
