// FileSink against real files in a fresh temporary directory, and /dev/full
// for a disk that takes nothing.
#include "tavik/sinks/file_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tavik/sinks/rotating_file_sink.h"
#include "tavik/sinks/timed_file_sink.h"
#include "temp_dir.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
using common::testing::TempDir;
namespace fs = std::filesystem;

FileOptions plain(LogLevel flushLevel = LogLevel::Warn,
                  std::size_t bufferBytes = 4096) {
  FileOptions options;
  options.timestamps = false;
  options.flushLevel = flushLevel;
  options.bufferBytes = bufferBytes;
  // The tests look at what is still buffered: the flusher must not write it
  // out meanwhile, however slow the machine.
  options.maxDelay = std::chrono::hours(1);
  return options;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Whether this Windows program runs under Wine rather than Windows.
bool runningUnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Runs body and returns what its std::system_error said, or "" if none.
template <typename Body>
std::string systemErrorOf(Body&& body, std::error_code* code = nullptr) {
  try {
    body();
  } catch (const std::system_error& e) {
    if (code != nullptr) {
      *code = e.code();
    }
    return e.what();
  }
  return "";
}

TEST(FileSinkTest, AppendsToAnExistingFileAndFlushesOnDestruction) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  { std::ofstream(path, std::ios::binary) << "earlier line\n"; }
  {
    FileSink sink(path, plain());
    sink.write(LogLevel::Info, "one");
    sink.write(LogLevel::Debug, "two\nthree");
    EXPECT_EQ(readFile(path), "earlier line\n");  // still buffered
  }
  EXPECT_EQ(readFile(path), "earlier line\n[INFO] one\n[DEBUG] two\\nthree\n");
}

TEST(FileSinkTest, WritesThroughAtTheFlushLevelAndOnFlush) {
  const struct {
    LogLevel flushLevel;
    LogLevel level;
    bool writtenAtOnce;
  } cases[] = {
      {LogLevel::Warn, LogLevel::Info, false},
      {LogLevel::Warn, LogLevel::Warn, true},
      {LogLevel::Warn, LogLevel::Fatal, true},
      {LogLevel::Trace, LogLevel::Trace, true},
      {LogLevel::Error, static_cast<LogLevel>(99), true},
      {LogLevel::Info, static_cast<LogLevel>(-1), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "app.log";
    FileSink sink(path, plain(c.flushLevel));
    sink.write(LogLevel::Debug, "before");  // below every flush level here
    sink.write(c.level, "record");
    const std::string expected = std::string("[DEBUG] before\n[") +
                                 common::levelName(c.level) + "] record\n";
    EXPECT_EQ(readFile(path), c.writtenAtOnce ? expected : "")
        << static_cast<int>(c.level);
    sink.flush();
    EXPECT_EQ(readFile(path), expected);
  }
}

TEST(FileSinkTest, TimestampedLinesAreInOrder) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  {
    FileSink sink(path);
    for (int i = 0; i < 100; ++i) {
      sink.write(LogLevel::Info, "m" + std::to_string(i));
    }
  }
  const std::vector<std::string> lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), 100U);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(27), " [INFO] m" + std::to_string(i));
    EXPECT_EQ(lines[i][26], 'Z');
    if (i > 0) {
      EXPECT_LE(lines[i - 1].substr(0, 27), lines[i].substr(0, 27));
    }
  }
}

TEST(FileSinkTest, LongRecordsAreWrittenWholeAndInOrder) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  const std::string big(1000, 'b');
  {
    FileSink sink(path, plain(LogLevel::Fatal, 64));
    sink.write(LogLevel::Info, "small");
    sink.write(LogLevel::Info, big);
    sink.write(LogLevel::Info, "after");
  }
  EXPECT_EQ(readFile(path), "[INFO] small\n[INFO] " + big + "\n[INFO] after\n");
}

// Each kind of file sink, made at a path with the given options.
struct FileSinkKind {
  const char* name;
  std::function<std::shared_ptr<FileSink>(const fs::path&, const FileOptions&)>
      make;
};

std::vector<FileSinkKind> fileSinkKinds() {
  return {
      {"FileSink",
       [](const fs::path& path, const FileOptions& options) {
         return std::make_shared<FileSink>(path, options);
       }},
      {"RotatingFileSink",
       [](const fs::path& path, const FileOptions& options) {
         return std::make_shared<RotatingFileSink>(path, 1 << 20, 3, options);
       }},
      {"TimedFileSink",
       [](const fs::path& path, const FileOptions& options) {
         TimedFileOptions timed;
         timed.file = options;
         return std::make_shared<TimedFileSink>(path, timed);
       }},
  };
}

// "[INFO] PREFIX 0" ... "[INFO] PREFIX count-1".
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    lines.push_back("[INFO] " + prefix + " " + std::to_string(i));
  }
  return lines;
}

// The folder goes with the file in it: the sink stops writing to the
// removed file, says so, keeps the records, and writes them all once the
// folder is back.
TEST(FileSinkPathTest, AFolderRemovedAndMadeAgainLosesNoRecord) {
  for (const FileSinkKind& kind : fileSinkKinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path folder = dir.path() / "logs";
    const fs::path path = folder / "app.log";
    fs::create_directory(folder);
    const auto sink =
        kind.make(path, plain(LogLevel::Fatal, std::size_t{64} * 1024));
    std::error_code removing;
    fs::remove_all(folder, removing);
    if (removing) {
      GTEST_SKIP() << "this system keeps a folder whose file is open: "
                   << removing.message();
    }
    for (int i = 0; i < 100; ++i) {
      sink->write(LogLevel::Info, "gone " + std::to_string(i));
    }
    std::error_code code;
    const std::string said = systemErrorOf([&] { sink->flush(); }, &code);
    EXPECT_NE(said.find("app.log"), std::string::npos) << said;
    EXPECT_EQ(code, std::errc::no_such_file_or_directory) << said;
    fs::create_directory(folder);
    for (int i = 0; i < 100; ++i) {
      sink->write(LogLevel::Info, "back " + std::to_string(i));
    }
    sink->flush();
    std::vector<std::string> expected = numbered("gone", 100);
    const std::vector<std::string> back = numbered("back", 100);
    expected.insert(expected.end(), back.begin(), back.end());
    EXPECT_EQ(linesOf(readFile(path)), expected);
    EXPECT_EQ(sink->droppedCount(), 0U);
  }
}

// The file is moved away (logrotate without a signal) or removed: the sink
// notices in time on its own, writing every line through, and opens the
// path anew; with the check off it keeps the file it has.
TEST(FileSinkPathTest, AFileMovedOrRemovedIsFollowedToThePath) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved");
    TempDir dir;
    const fs::path path = dir.path() / "app.log";
    const fs::path moved = dir.path() / "app.log.old";
    FileOptions options = plain(LogLevel::Fatal);
    options.maxDelay = std::chrono::milliseconds(0);
    options.pathCheck = std::chrono::milliseconds(20);
    FileSink sink(path, options);
    sink.write(LogLevel::Info, "before");
    if (removed) {
      fs::remove(path);
    } else {
      fs::rename(path, moved);
    }
    // Written through, until the background thread has noticed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
      sink.write(LogLevel::Debug, "meanwhile");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(path));
    sink.write(LogLevel::Info, "after");
    const std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[INFO] after");
    if (!removed) {
      EXPECT_EQ(linesOf(readFile(moved)).front(), "[INFO] before");
    }
  }
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  FileOptions options = plain(LogLevel::Fatal);
  options.pathCheck = std::chrono::milliseconds(0);
  FileSink sink(path, options);
  fs::rename(path, dir.path() / "app.log.old");
  sink.write(LogLevel::Info, "kept");
  sink.flush();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(readFile(dir.path() / "app.log.old"), "[INFO] kept\n");
}

TEST(FileSinkTest, OpenFailureNamesThePath) {
  TempDir dir;
  const fs::path path = dir / "missing-directory" / "app.log";
  std::error_code code;
  const std::string what = systemErrorOf([&] { FileSink sink(path); }, &code);
  EXPECT_NE(what.find(path.string()), std::string::npos) << what;
  EXPECT_EQ(code, std::errc::no_such_file_or_directory);
}

TEST(FileSinkTest, NonAsciiFileNames) {
  TempDir dir;
  const fs::path path =
      dir.path() / fs::u8path("journal-\xc3\xa9t\xc3\xa9-\xe6\x97\xa5.log");
  {
    FileSink sink(path, plain());
    sink.write(LogLevel::Info, "hello");
  }
  EXPECT_EQ(readFile(path), "[INFO] hello\n");
}

// Whatever the sink has handed to the OS ends at the end of a line, however
// the lines fall across buffer fills. (A reader running during a write may
// still see part of that write: the OS does not make reads and writes of a
// file atomic to each other.)
TEST(FileSinkTest, AReaderSeesOnlyWholeLines) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  FileSink sink(path, plain(LogLevel::Fatal, 256));
  for (int i = 0; i < 2000; ++i) {
    sink.write(LogLevel::Info,
               std::string(static_cast<std::size_t>(i * 7 % 300), 'x'));
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size > 0) {
      in.seekg(size - 1);
      ASSERT_EQ(in.get(), '\n')
          << "after record " << i << ", " << size << " bytes";
    }
  }
  sink.flush();
  EXPECT_EQ(linesOf(readFile(path)).size(), 2000U);
}

TEST(FileSinkTest, SinksOnOneFileFromManyThreadsWriteEveryLineOnceAndWhole) {
  if (runningUnderWine()) {
    GTEST_SKIP() << "Wine appends through two handles of one file by seeking "
                    "to the end and writing, which is not atomic; Windows "
                    "itself, like POSIX O_APPEND, appends atomically";
  }
  TempDir dir;
  const fs::path path = dir / "app.log";
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  {
    // Two sinks with their own descriptors, as two processes would have.
    auto first = std::make_shared<FileSink>(path, plain(LogLevel::Fatal, 512));
    auto second = std::make_shared<FileSink>(path, plain(LogLevel::Fatal, 700));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        FileSink& sink = t % 2 == 0 ? *first : *second;
        for (int i = 0; i < kRecords; ++i) {
          sink.write(LogLevel::Info,
                     "t" + std::to_string(t) + " " + std::to_string(i) + " " +
                         std::string(static_cast<std::size_t>(i % 50), '.'));
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  std::map<int, int> next;  // per thread, the next record number expected
  for (const std::string& line : linesOf(readFile(path))) {
    std::istringstream in(line);
    std::string level;
    std::string thread;
    int number = -1;
    std::string dots;
    in >> level >> thread >> number >> dots;
    ASSERT_EQ(level, "[INFO]") << line;
    const int t = std::stoi(thread.substr(1));
    ASSERT_EQ(dots, std::string(static_cast<std::size_t>(number % 50), '.'))
        << line;
    ASSERT_EQ(number, next[t]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kRecords);
  }
}

// reopen() writes what is buffered to the old file first; a requested reopen
// writes it to the file at the path, as the old one may be in a
// compressor's hands by then.
TEST(FileSinkTest, ReopenAfterTheFileIsMovedAway) {
  TempDir dir;
  const fs::path path = dir / "app.log";
  const fs::path moved = dir / "app.log.1";
  FileSink sink(path, plain(LogLevel::Fatal));
  sink.write(LogLevel::Info, "one");
  fs::rename(path, moved);
  sink.write(LogLevel::Info, "two");  // buffered for the old file
  sink.reopen();
  sink.write(LogLevel::Info, "three");
  sink.requestReopen();  // nothing moved: the same path again
  sink.write(LogLevel::Info, "four");
  fs::rename(path, dir / "app.log.2");  // "four" is still buffered
  sink.requestReopen();
  sink.write(LogLevel::Info, "five");
  sink.flush();
  EXPECT_EQ(readFile(moved), "[INFO] one\n[INFO] two\n");
  EXPECT_EQ(readFile(dir / "app.log.2"), "[INFO] three\n");
  EXPECT_EQ(readFile(path), "[INFO] four\n[INFO] five\n");
}

// Every file sink can reopen: one rotated by size or by time as well, built
// with FileOptions::rotation or with its short form.
TEST(FileSinkTest, EveryRotationPolicyReopensAfterTheFileIsMovedAway) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<FileSink>(const fs::path&, FileOptions)> make;
  } cases[] = {
      {"none",
       [](const fs::path& path, const FileOptions& options) {
         return std::make_unique<FileSink>(path, options);
       }},
      {"by size",
       [](const fs::path& path, FileOptions options) {
         options.rotation = FileRotation::bySize(1 << 20, 3);
         return std::make_unique<FileSink>(path, std::move(options));
       }},
      {"by time",
       [](const fs::path& path, FileOptions options) {
         options.rotation = FileRotation::daily(true);
         return std::make_unique<FileSink>(path, std::move(options));
       }},
      {"RotatingFileSink",
       [](const fs::path& path, FileOptions options) {
         return std::make_unique<RotatingFileSink>(path, 1 << 20, 3,
                                                   std::move(options));
       }},
      {"TimedFileSink",
       [](const fs::path& path, FileOptions options) {
         TimedFileOptions timed;
         timed.utc = true;
         timed.file = std::move(options);
         return std::make_unique<TimedFileSink>(path, std::move(timed));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "app.log";
    const fs::path moved = dir / "moved.log";
    const std::unique_ptr<FileSink> sink = c.make(path, plain(LogLevel::Fatal));
    sink->write(LogLevel::Info, "one");
    fs::rename(path, moved);
    sink->reopen();
    sink->write(LogLevel::Info, "two");
    sink->flush();
    EXPECT_EQ(readFile(moved), "[INFO] one\n");
    EXPECT_EQ(readFile(path), "[INFO] two\n");
  }
}

TEST(FileSinkTest, AFailedReopenKeepsTheFileItHad) {
  TempDir dir;
  fs::create_directory(dir / "logs");
  const fs::path path = dir / "logs" / "app.log";
  const fs::path moved = dir / "app.log.old";
  FileSink sink(path, plain(LogLevel::Fatal));
  sink.write(LogLevel::Info, "one");
  fs::rename(path, moved);
  fs::remove(dir / "logs");

  const std::string what = systemErrorOf([&] { sink.reopen(); });
  EXPECT_NE(what.find(path.string()), std::string::npos) << what;
  sink.write(LogLevel::Info, "two");
  sink.requestReopen();
  const std::string fromWrite =
      systemErrorOf([&] { sink.write(LogLevel::Info, "three"); });
  EXPECT_NE(fromWrite.find(path.string()), std::string::npos) << fromWrite;
  sink.write(LogLevel::Info, "four");  // the failure was reported once
  sink.flush();
  EXPECT_EQ(readFile(moved),
            "[INFO] one\n[INFO] two\n[INFO] three\n[INFO] four\n");
}

#ifdef _WIN32
TEST(FileSinkFullDiskTest, KeepsRecordsUntilTheFileTakesThem) {
  GTEST_SKIP() << "Windows has no /dev/full to stand for a full disk";
}

TEST(FileSinkFullDiskTest, AnOverlongRecordInAnOutageDropsOnlyItself) {
  GTEST_SKIP() << "Windows has no /dev/full to stand for a full disk";
}

TEST(FileSinkFifoTest, AFifoWhoseReaderHasGoneGivesEpipeNotSigpipe) {
  GTEST_SKIP() << "Windows has no FIFOs in the file system, nor SIGPIPE";
}

TEST(FileSinkPartialWriteTest, ALineCutByTheOsIsFinishedBeforeAnythingElse) {
  GTEST_SKIP() << "Windows has no per-process file size limit to cut a write "
                  "short";
}

TEST(FileSinkPartialWriteTest, ReopenNeverStartsTheNewFileWithARest) {
  GTEST_SKIP() << "Windows has no per-process file size limit to cut a write "
                  "short";
}
#else
// A FIFO as the log file, whose reader goes away: the sink must report EPIPE
// and the process must live, with its own SIGPIPE disposition untouched.
TEST(FileSinkFifoTest, AFifoWhoseReaderHasGoneGivesEpipeNotSigpipe) {
  TempDir dir;
  const fs::path path = dir / "app.fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  FileSink sink(path, plain(LogLevel::Info));
  sink.write(LogLevel::Info, "read");
  char text[64] = {};
  EXPECT_EQ(::read(reader, text, sizeof text), 12);
  ::close(reader);
  std::error_code code;
  const std::string what =
      systemErrorOf([&] { sink.write(LogLevel::Info, "unread"); }, &code);
  EXPECT_EQ(code, std::errc::broken_pipe) << what;
  EXPECT_NE(what.find(path.string()), std::string::npos) << what;
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The path is a link to /dev/full, which refuses every write with ENOSPC;
// removing the link and reopening stands for space coming back.
class FileSinkFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/full")) {
      GTEST_SKIP() << "this system has no /dev/full";
    }
    fs::create_symlink("/dev/full", path);
  }
  void spaceReturns() { fs::remove(path); }

  TempDir dir;
  fs::path path = dir / "app.log";
};

TEST_F(FileSinkFullDiskTest, KeepsRecordsUntilTheFileTakesThem) {
  FileSink sink(path, plain(LogLevel::Warn));
  sink.write(LogLevel::Info, "one");
  std::error_code code;
  const std::string what =
      systemErrorOf([&] { sink.write(LogLevel::Warn, "two"); }, &code);
  EXPECT_EQ(code, std::errc::no_space_on_device);
  EXPECT_NE(what.find(path.string()), std::string::npos) << what;
  EXPECT_EQ(systemErrorOf([&] { sink.flush(); }, &code).empty(), false);
  sink.write(LogLevel::Info, "three");

  spaceReturns();
  sink.reopen();
  sink.write(LogLevel::Info, "four");
  sink.flush();
  EXPECT_EQ(readFile(path),
            "[INFO] one\n[WARN] two\n[INFO] three\n[INFO] four\n");
  EXPECT_EQ(sink.droppedCount(), 0U);
}

TEST_F(FileSinkFullDiskTest, DropsTheOldestPastTheBoundAndSaysHowMany) {
  // Each line is "[INFO] rN\n", 10 bytes: a 35-byte buffer keeps three.
  FileSink sink(path, plain(LogLevel::Info, 35));
  for (int i = 0; i < 7; ++i) {
    const std::string what = systemErrorOf(
        [&] { sink.write(LogLevel::Info, "r" + std::to_string(i)); });
    EXPECT_FALSE(what.empty()) << i;
  }
  EXPECT_EQ(sink.droppedCount(), 4U);

  spaceReturns();
  sink.reopen();
  sink.write(LogLevel::Info, "r7");
  EXPECT_EQ(readFile(path),
            "[WARN] 4 log records dropped after write errors\n"
            "[INFO] r4\n[INFO] r5\n[INFO] r6\n[INFO] r7\n");
  EXPECT_EQ(sink.droppedCount(), 4U);
}

TEST_F(FileSinkFullDiskTest, ARecordLongerThanTheBufferIsCountedWhenLost) {
  FileSink sink(path, plain(LogLevel::Fatal, 32));
  const std::string what =
      systemErrorOf([&] { sink.write(LogLevel::Info, std::string(100, 'x')); });
  EXPECT_NE(what.find(path.string()), std::string::npos);
  spaceReturns();
  sink.reopen();
  sink.flush();
  EXPECT_EQ(readFile(path), "[WARN] 1 log record dropped after write errors\n");
}

// A record too long for the buffer, while the disk takes nothing, is the only
// record lost: those kept before it stay kept.
TEST_F(FileSinkFullDiskTest, AnOverlongRecordInAnOutageDropsOnlyItself) {
  FileSink sink(path, plain(LogLevel::Fatal, 4096));
  for (int i = 0; i < 100; ++i) {
    sink.write(LogLevel::Info, "r" + std::to_string(i));  // all buffered
  }
  EXPECT_FALSE(systemErrorOf([&] {
                 sink.write(LogLevel::Info, std::string(5000, 'x'));
               }).empty());
  EXPECT_EQ(sink.droppedCount(), 1U);
  spaceReturns();
  sink.reopen();
  sink.flush();
  std::string expected = "[WARN] 1 log record dropped after write errors\n";
  for (int i = 0; i < 100; ++i) {
    expected += "[INFO] r" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(readFile(path), expected);
}

// With nothing left to throw to, a destructor that cannot write says so on
// standard error rather than lose the records without a word.
TEST_F(FileSinkFullDiskTest, ADestructorThatCannotWriteSaysSo) {
  const fs::path errors = dir / "stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int capture =
      ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  ::dup2(capture, STDERR_FILENO);
  ::close(capture);
  {
    FileSink sink(path, plain(LogLevel::Fatal));
    sink.write(LogLevel::Info, "never written");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const std::string said = readFile(errors);
  EXPECT_NE(said.find("21 bytes"), std::string::npos) << said;
  EXPECT_NE(said.find(path.string()), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// A file-size limit makes the OS take part of a write and then refuse the
// rest, as a disk that fills in the middle of a write does. The lines in the
// file must stay whole, each record once, in order.
class FileSinkPartialWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
  }
  void limitFileSize(rlim_t bytes) {
    rlimit limit = saved;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved); }

  TempDir dir;
  fs::path path = dir / "app.log";
  rlimit saved{};
  void (*previousHandler)(int) = nullptr;
};

TEST_F(FileSinkPartialWriteTest, ALineCutByTheOsIsFinishedBeforeAnythingElse) {
  FileSink sink(path, plain(LogLevel::Info, 64));
  limitFileSize(15);  // "[INFO] r0\n" and half of the next line
  std::vector<std::string> errors;
  errors.reserve(12);
  for (int i = 0; i < 12; ++i) {
    errors.push_back(systemErrorOf(
        [&] { sink.write(LogLevel::Info, "r" + std::to_string(i)); }));
  }
  EXPECT_TRUE(errors[0].empty()) << errors[0];
  for (int i = 1; i < 12; ++i) {
    EXPECT_NE(errors[i].find(path.string()), std::string::npos) << i;
  }
  lift();
  sink.flush();
  // r1 was cut in two; its rest comes first, then the notice for the lines
  // dropped to make room, then the newest lines the buffer kept.
  const std::uint64_t dropped = sink.droppedCount();
  ASSERT_GT(dropped, 0U);
  std::string expected = "[INFO] r0\n[INFO] r1\n[WARN] " +
                         std::to_string(dropped) +
                         " log records dropped after write errors\n";
  for (auto i = static_cast<int>(2 + dropped); i < 12; ++i) {
    expected += "[INFO] r" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(readFile(path), expected);
}

// A line cut short in a file that is then moved away: reopen() finishes it
// in the old file when that file takes the rest, and otherwise writes it
// whole to the new one, never its rest alone.
TEST_F(FileSinkPartialWriteTest, ReopenNeverStartsTheNewFileWithARest) {
  for (const bool oldFileTakesTheRest : {true, false}) {
    SCOPED_TRACE(oldFileTakesTheRest ? "old file takes the rest"
                                     : "old file refuses");
    const fs::path moved = dir / "app.log.1";
    fs::remove(path);
    {
      FileSink sink(path, plain(LogLevel::Info, 64));
      limitFileSize(15);  // "[INFO] r0\n" and "[INFO" of the next line
      sink.write(LogLevel::Info, "r0");
      EXPECT_FALSE(
          systemErrorOf([&] { sink.write(LogLevel::Info, "r1"); }).empty());
      fs::rename(path, moved);
      if (oldFileTakesTheRest) {
        lift();
      }
      sink.reopen();  // the new file is empty, so 15 bytes take a line
      lift();
      sink.write(LogLevel::Info, "r2");
    }
    if (oldFileTakesTheRest) {
      EXPECT_EQ(readFile(moved), "[INFO] r0\n[INFO] r1\n");
      EXPECT_EQ(readFile(path), "[INFO] r2\n");
    } else {
      EXPECT_EQ(readFile(moved), "[INFO] r0\n[INFO");
      EXPECT_EQ(readFile(path), "[INFO] r1\n[INFO] r2\n");
    }
  }
}

TEST_F(FileSinkPartialWriteTest, ALongLineCutByTheOsIsFinishedOnce) {
  FileSink sink(path, plain(LogLevel::Fatal, 32));
  const std::string big(100, 'b');
  limitFileSize(40);
  EXPECT_FALSE(systemErrorOf([&] { sink.write(LogLevel::Info, big); }).empty());
  sink.write(LogLevel::Info, "after");  // buffered behind the rest
  lift();
  sink.flush();
  EXPECT_EQ(readFile(path), "[INFO] " + big + "\n[INFO] after\n");
  EXPECT_EQ(sink.droppedCount(), 0U);
}
#endif

}  // namespace
}  // namespace tavik::sinks
