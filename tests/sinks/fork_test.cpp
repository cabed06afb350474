// Sinks made before a real fork(), used by the parent and the child at once:
// a daemon sets up logging, then forks. The child must finish, and every
// record of either process must reach the file once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavik/sinks/async_sink.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/record_logger.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

// A child of a process with threads starts threads of its own here, which
// ThreadSanitizer supports only when told not to stop it.
extern "C" const char* __tsan_default_options() {  // NOLINT
  return "die_after_fork=0";
}

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
using common::testing::TempDir;
namespace fs = std::filesystem;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIK_TEST_ASAN 1
#endif
#endif

#ifdef _WIN32
TEST(ForkTest, AnAsyncSinkWorksInBothProcessesAfterFork) {
  GTEST_SKIP() << "Windows has no fork()";
}

TEST(ForkTest, AChildsBufferedLineReachesTheFileWithoutAFlush) {
  GTEST_SKIP() << "Windows has no fork()";
}

TEST(ForkTest, ChildrenOfAProcessWhoseThreadsLogCanLog) {
  GTEST_SKIP() << "Windows has no fork()";
}
#else
// Waits for the child for a bounded time; kills it if it hangs.
int waitBounded(pid_t child) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child hung";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// Checks that the lines with this prefix are "<prefix> 0" to
// "<prefix> <count - 1>", in order, each once.
void expectSequence(const std::string& text, std::string_view prefix,
                    int count) {
  std::istringstream in(text);
  int next = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string start = "[INFO] " + std::string(prefix) + " ";
    if (line.rfind(start, 0) != 0) {
      continue;
    }
    ASSERT_EQ(line, start + std::to_string(next)) << line;
    ++next;
  }
  EXPECT_EQ(next, count) << prefix;
}

// The child starts a background thread of its own for the AsyncSink (its
// ring small enough to fill many times) and writes through its own copy of
// the FileSink; what was queued or buffered at the fork belongs to the
// parent, which writes it once.
TEST(ForkTest, AnAsyncSinkWorksInBothProcessesAfterFork) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  constexpr int kBefore = 50;
  constexpr int kAfter = 3000;
  FileOptions options;
  options.timestamps = false;
  options.flushLevel = LogLevel::Fatal;
  auto sink =
      std::make_unique<AsyncSink>(std::make_shared<FileSink>(path, options),
                                  AsyncOptions{4096, Overflow::Block});
  for (int i = 0; i < kBefore; ++i) {
    sink->write(LogLevel::Info, "before " + std::to_string(i));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kAfter; ++i) {
      sink->write(LogLevel::Info, "child " + std::to_string(i));
    }
    sink->flush();
    sink.reset();
    ::_exit(0);
  }
  for (int i = 0; i < kAfter; ++i) {
    sink->write(LogLevel::Info, "parent " + std::to_string(i));
  }
  sink->flush();
  const int status = waitBounded(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  sink.reset();

  const std::string text = readFile(path);
  expectSequence(text, "before", kBefore);
  expectSequence(text, "parent", kAfter);
  expectSequence(text, "child", kAfter);
}

// Threads log through a RecordLogger in front of an AsyncSink while the
// process forks again and again: no lock of the library is inherited held
// by a thread the child does not have, so every child logs and finishes.
TEST(ForkTest, ChildrenOfAProcessWhoseThreadsLogCanLog) {
#if defined(__SANITIZE_ADDRESS__) || defined(TAVIK_TEST_ASAN)
  GTEST_SKIP() << "clang 14's AddressSanitizer runtime does not hold its "
                  "allocator's locks across fork(): a child forked while "
                  "another thread allocates can hang inside the runtime";
#endif
  TempDir dir;
  const fs::path path = dir / "app.log";
  FileOptions options;
  options.timestamps = false;
  auto async =
      std::make_shared<AsyncSink>(std::make_shared<FileSink>(path, options));
  RecordLogger logger("forked", {async});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.reserve(3);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        logger.log(LogLevel::Info, "busy");
      }
    });
  }
  constexpr int kForks = 30;
  for (int i = 0; i < kForks; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      logger.log(LogLevel::Info, "child " + std::to_string(i));
      async->flush();
      ::_exit(0);
    }
    const int status = waitBounded(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  done = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  async->flush();
  expectSequence(readFile(path), "child", kForks);
}

// The flusher thread runs in the parent only: the child starts its own when
// it first buffers a line, which reaches the file with no flush and no other
// write, before the child leaves without running any destructor.
TEST(ForkTest, AChildsBufferedLineReachesTheFileWithoutAFlush) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  FileOptions options;
  options.timestamps = false;
  options.flushLevel = LogLevel::Fatal;
  options.maxDelay = std::chrono::milliseconds(10);
  FileSink sink(path, options);
  sink.write(LogLevel::Info, "parent");
  const auto arrived = [&](const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readFile(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  ASSERT_TRUE(arrived("[INFO] parent\n"));  // the parent's flusher runs
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sink.write(LogLevel::Info, "child");
    ::_exit(arrived("[INFO] child\n") ? 0 : 1);
  }
  const int status = waitBounded(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(path), "[INFO] parent\n[INFO] child\n");
}
#endif

}  // namespace
}  // namespace tavik::sinks
