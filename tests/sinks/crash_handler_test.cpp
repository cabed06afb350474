// The crash handler against real crashes, each in a child process that logs
// through an AsyncSink whose inner sink is slow, so that records are still
// queued when it crashes; the parent reads the real file afterwards and
// compares the child's exit status with that of the same crash without the
// handler.
#include "tavik/sinks/crash_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavik/logger/logger.h"
#include "tavik/sinks/async_sink.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/record_sink.h"
#include "temp_dir.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

// The children start threads after fork(), and the handler does what a
// crash handler must (write files, allocate), which ThreadSanitizer would
// otherwise stop the child for; the crashes must reach the handler under
// test rather than the sanitizer's own.
extern "C" const char* __tsan_default_options() {  // NOLINT
  return "die_after_fork=0:report_signal_unsafe=0:handle_segv=0:"
         "handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

// AddressSanitizer would take the crashes itself and report them; here they
// must reach the handler under test, as they would in a release build.
extern "C" const char* __asan_default_options() {  // NOLINT
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "handle_abort=0";
}

// The deliberate faults below are what the tests are about; the undefined
// behaviour sanitizer would stop the child before the fault happens.
#if defined(__clang__) || defined(__GNUC__)
#define TAVIK_DELIBERATE_FAULT __attribute__((no_sanitize("undefined")))
#else
#define TAVIK_DELIBERATE_FAULT
#endif

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
using common::testing::TempDir;
namespace fs = std::filesystem;

constexpr int kRecords = 60;

// Hands each record on after a millisecond, so that most of them are still
// queued when the program crashes; crashes itself on a record that says so.
class SlowSink final : public IRecordSink {
 public:
  explicit SlowSink(std::shared_ptr<FileSink> fileSink)
      : file(std::move(fileSink)) {}
  using IRecordSink::write;
  TAVIK_DELIBERATE_FAULT void write(const Record& record) override {
    if (record.message == "crash here") {
      volatile int* volatile nowhere = nullptr;
      *nowhere = 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    file->write(record);
  }

 private:
  std::shared_ptr<FileSink> file;
};

FileOptions buffered() {
  FileOptions options;
  options.timestamps = false;
  options.flushLevel = LogLevel::Fatal;  // nothing written through but this
  return options;
}

// The lines the file must hold: every record in order, then the crash's,
// whose stack trace names `frame` (a function, file:line) when given.
void expectRecordsThenTheCrash(const fs::path& path, const std::string& reason,
                               int records = kRecords,
                               const std::vector<std::string>& frame = {}) {
  std::istringstream in(readFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(records) + 1)
      << readFile(path);
  for (int i = 0; i < records; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              "[INFO] record " + std::to_string(i));
  }
  EXPECT_EQ(lines.back().rfind("[FATAL] " + reason, 0), 0U) << lines.back();
  for (const std::string& part : frame) {
    EXPECT_NE(lines.back().find(part), std::string::npos)
        << part << " is not in " << lines.back();
  }
}

#ifndef _WIN32

enum class Crash {
  NullDereference,
  Abort,
  UncaughtException,
  DivisionByZero,
  StackOverflow,
  Termination
};

volatile int depthLimit = 1 << 30;

// ThreadSanitizer keeps a call stack of its own, smaller than the thread's:
// an instrumented recursion could exhaust that one first, and then every
// instrumented function, the handler's too, faults on it again. Left
// uninstrumented, the recursion overflows the real stack, as in a release
// build.
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define TAVIK_UNINSTRUMENTED __attribute__((disable_sanitizer_instrumentation))
#endif
#endif
#ifndef TAVIK_UNINSTRUMENTED
#define TAVIK_UNINSTRUMENTED
#endif

[[gnu::noinline]] TAVIK_UNINSTRUMENTED int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth > depthLimit) {
    return frame[0];
  }
  return recurse(depth + 1) + frame[0];
}

[[noreturn]] TAVIK_DELIBERATE_FAULT void crash(Crash how) {
  switch (how) {
    case Crash::NullDereference: {
      volatile int* volatile nowhere = nullptr;
      *nowhere = 1;
      break;
    }
    case Crash::Abort:
      std::abort();
    case Crash::UncaughtException:
      // Out of a thread's function, an exception calls std::terminate.
      std::thread([] { throw std::runtime_error("boom"); }).join();
      break;
    case Crash::DivisionByZero: {
      // Both read at run time: 1 / x the compiler turns into compares.
      volatile int dividend = 7;
      volatile int zero = 0;
      volatile int quotient = dividend / zero;
      static_cast<void>(quotient);
      break;
    }
    case Crash::StackOverflow:
      static_cast<void>(recurse(0));
      break;
    case Crash::Termination:
      ::raise(SIGTERM);
      break;
  }
  std::_Exit(99);  // the crash did not end the process
}

// Runs body in a child process and returns its wait status.
template <typename Body>
int inChild(Body&& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    std::_Exit(98);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(CrashHandlerTest, EveryQueuedRecordThenTheCrashReachTheFile) {
  // The trace starts at the faulting instruction, named with its function
  // and line.
  const struct {
    Crash how;
    const char* reason;
    bool termination;
    std::vector<std::string> frame;
  } cases[] = {
    {Crash::NullDereference,
     "fatal signal SIGSEGV",
     false,
     {"stack trace:\\n#0 0x",
      " in tavik::sinks::(anonymous namespace)::crash(tavik::sinks::(anonymous "
      "namespace)::Crash) at ",
      "crash_handler_test.cpp:"}},
    {Crash::Abort, "fatal signal SIGABRT", false, {"crash_handler_test.cpp:"}},
    {Crash::UncaughtException, "uncaught exception: boom", false, {}},
#if defined(__x86_64__) || defined(__i386__)
    {Crash::DivisionByZero, "fatal signal SIGFPE", false, {"crash("}},
#endif
    {Crash::StackOverflow, "fatal signal SIGSEGV", false, {"recurse(int)"}},
    {Crash::Termination, "fatal signal SIGTERM", true, {"crash("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " (case " +
                 std::to_string(&c - cases) + ")");
    const int unhandled = inChild([&] { crash(c.how); });
    TempDir dir;
    const fs::path path = dir / "app.log";
    const int handled = inChild([&] {
      auto file = std::make_shared<FileSink>(path, buffered());
      auto async =
          std::make_shared<AsyncSink>(std::make_shared<SlowSink>(file));
      CrashOptions options;
      options.terminationSignals = c.termination;
      installCrashHandler(options);
      for (int i = 0; i < kRecords; ++i) {
        async->write(LogLevel::Info, "record " + std::to_string(i));
      }
      crash(c.how);
    });
    EXPECT_EQ(handled, unhandled) << "the crash did not end as it would have";
    EXPECT_TRUE(WIFSIGNALED(handled) || WIFEXITED(handled));
    expectRecordsThenTheCrash(path, c.reason, kRecords, c.frame);
  }
}

// The crash inside the inner sink, on the background thread: the record
// being delivered is lost with it, the rest are delivered.
TEST(CrashHandlerTest, ACrashOnTheBackgroundThreadDeliversTheRest) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  const int status = inChild([&] {
    auto file = std::make_shared<FileSink>(path, buffered());
    auto async = std::make_shared<AsyncSink>(std::make_shared<SlowSink>(file));
    installCrashHandler();
    for (int i = 0; i < kRecords; ++i) {
      async->write(LogLevel::Info, "record " + std::to_string(i));
      if (i == 9) {
        async->write(LogLevel::Info, "crash here");
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the crash comes
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  expectRecordsThenTheCrash(path, "fatal signal SIGSEGV");
}

// Two threads crash at the same moment: one crash is handled, the other
// thread waits for it instead of ending the process at once, so every
// record and the crash's record reach the file.
TEST(CrashHandlerTest, TwoThreadsCrashingAtOnceLoseNothing) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    TempDir dir;
    const fs::path path = dir / "app.log";
    const int status = inChild([&] {
      auto file = std::make_shared<FileSink>(path, buffered());
      auto async =
          std::make_shared<AsyncSink>(std::make_shared<SlowSink>(file));
      installCrashHandler();
      for (int i = 0; i < kRecords; ++i) {
        async->write(LogLevel::Info, "record " + std::to_string(i));
      }
      std::atomic<int> ready{0};
      const auto crashWhenBothAreReady = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        crash(Crash::NullDereference);
      };
      std::thread other(crashWhenBothAreReady);
      crashWhenBothAreReady();
      other.join();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    expectRecordsThenTheCrash(path, "fatal signal SIGSEGV");
  }
}

// Hands each record to a file after a pause, as a slow disk or network
// would.
class PacedSink final : public Sink {
 public:
  PacedSink(std::shared_ptr<FileSink> fileSink, std::chrono::microseconds each)
      : file(std::move(fileSink)), pause(each) {}

 protected:
  void consume(Records records) override {
    for (const Record& record : records) {
      std::this_thread::sleep_for(pause);
      file->write(record);
    }
  }

 private:
  std::shared_ptr<FileSink> file;
  std::chrono::microseconds pause;
};

// The numbers of a file's "[INFO] t<thread> <n>" lines, by thread.
std::vector<std::vector<long>> numbersByThread(const std::string& text,
                                               int threads) {
  std::vector<std::vector<long>> numbers(static_cast<std::size_t>(threads));
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int thread = 0;
    long n = 0;
    if (std::sscanf(line.c_str(), "[INFO] t%d %ld", &thread, &n) == 2 &&
        thread >= 0 && thread < threads) {
      numbers[static_cast<std::size_t>(thread)].push_back(n);
    }
  }
  return numbers;
}

// A crash while four threads keep logging into an asynchronous logger
// whose sink is slow and an AsyncSink whose sink is slow too: the handler
// delivers what was logged before the crash, then the crash's record, and
// is done well inside its timeout; what is logged after the crash does not
// hold it up. Each thread notes, in memory the parent shares, the last
// record whose call had returned, and the crashing thread copies those
// notes just before it crashes: each of those records, and every one
// before it, must be in both files once, in order.
TEST(CrashHandlerTest, ACrashWhileThreadsKeepLoggingFinishesItsDrain) {
  constexpr int kThreads = 4;
  struct Shared {
    std::atomic<long> returned[kThreads];
    long atCrash[kThreads];
  };
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared{};
  TempDir dir;
  const fs::path loggerFile = dir / "logger.log";
  const fs::path sinkFile = dir / "sink.log";
  const auto start = std::chrono::steady_clock::now();
  const int status = inChild([&] {
    Logger logger("load",
                  {std::make_shared<PacedSink>(
                      std::make_shared<FileSink>(loggerFile, buffered()),
                      std::chrono::microseconds(300))},
                  LoggerOptions{true, 4096, Overflow::Block});
    auto async = std::make_shared<AsyncSink>(std::make_shared<PacedSink>(
        std::make_shared<FileSink>(sinkFile, buffered()),
        std::chrono::microseconds(100)));
    installCrashHandler();
    for (int t = 0; t < kThreads; ++t) {
      shared->returned[t] = -1;
      std::thread([&, t] {
        for (long n = 0;; ++n) {
          const std::string text =
              "t" + std::to_string(t) + " " + std::to_string(n);
          logger.log(LogLevel::Info, text);
          async->write(LogLevel::Info, text);
          shared->returned[t].store(n);
        }
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread([&] {
      for (int t = 0; t < kThreads; ++t) {
        shared->atCrash[t] = shared->returned[t].load();
      }
      crash(Crash::NullDereference);
    }).join();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // Under a second and a half of it is the logging before the crash; the
  // watchdog would have let the crash go on at two seconds.
  EXPECT_LT(took, std::chrono::seconds(20)) << "the handler hung";
  for (const fs::path& path : {loggerFile, sinkFile}) {
    SCOPED_TRACE(path.filename().string());
    const std::string text = readFile(path);
    const std::size_t lastLine = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.compare(lastLine + 1, 28, "[FATAL] fatal signal SIGSEGV"), 0)
        << "the crash's record is not last";
    const auto numbers = numbersByThread(text, kThreads);
    for (int t = 0; t < kThreads; ++t) {
      const auto& seen = numbers[static_cast<std::size_t>(t)];
      ASSERT_GE(shared->atCrash[t], 0) << "thread " << t << " logged nothing";
      ASSERT_GT(seen.size(), static_cast<std::size_t>(shared->atCrash[t]))
          << "thread " << t << " lost records it had logged";
      for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], static_cast<long>(i))
            << "thread " << t << ": a record lost, repeated or out of order";
      }
    }
  }
  ::munmap(memory, sizeof(Shared));
}

// Another thread holds the file sink's lock for good (its write blocked on
// a FIFO that nobody reads): the handler gives up on that sink at the
// timeout and lets the crash go on.
TEST(CrashHandlerTest, ALockHeldForGoodCostsAtMostTheTimeout) {
  TempDir dir;
  const fs::path fifo = dir / "stuck.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  const int status = inChild([&] {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    static_cast<void>(reader);  // open, never read: the pipe fills
    FileOptions options = buffered();
    options.flushLevel = LogLevel::Info;
    auto stuck = std::make_shared<FileSink>(fifo, options);
    CrashOptions crash;
    crash.timeout = std::chrono::milliseconds(300);
    installCrashHandler(crash);
    std::thread([stuck] {
      const std::string big(1 << 16, 'x');
      for (;;) {
        stuck->write(LogLevel::Info, big);  // blocks, holding the lock
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_LT(took, std::chrono::seconds(20)) << "the handler hung";
}

#else

// Under Windows (and Wine): an access violation in a child process, which
// GoogleTest starts afresh for the death test.
TEST(CrashHandlerTest, AnAccessViolationDeliversEveryQueuedRecord) {
  // The child runs this test afresh up to the crash, so the file's name
  // must not depend on the run.
  const fs::path path =
      fs::temp_directory_path() / "tavik-crash-handler-test.log";
  fs::remove(path);
  EXPECT_EXIT(
      {
        auto file = std::make_shared<FileSink>(path, buffered());
        auto async =
            std::make_shared<AsyncSink>(std::make_shared<SlowSink>(file));
        installCrashHandler();
        for (int i = 0; i < kRecords; ++i) {
          async->write(LogLevel::Info, "record " + std::to_string(i));
        }
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      },
      [](int status) {
        return static_cast<unsigned>(status) == EXCEPTION_ACCESS_VIOLATION;
      },
      "");
  expectRecordsThenTheCrash(path, "fatal exception 0xC0000005");
  fs::remove(path);
}

#endif

}  // namespace
}  // namespace tavik::sinks
