// TimedFileSink against real files in a fresh temporary directory, with time
// moved through the sink's clock option.
#include "tavik/sinks/timed_file_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "gzip_reader.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#endif
#endif

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::filesIn;
using common::testing::readFile;
using common::testing::TempDir;
using std::chrono::system_clock;
namespace fs = std::filesystem;

// A UTC time from "YYYY-MM-DDTHH:MM:SS" with an optional ".ffffff".
system_clock::time_point utc(const std::string& text) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  int hh = 0;
  int mm = 0;
  int ss = 0;
  long micros = 0;
  const int fields = std::sscanf(text.c_str(), "%d-%u-%uT%d:%d:%d.%ld", &y, &m,
                                 &d, &hh, &mm, &ss, &micros);
  EXPECT_GE(fields, 6) << text;
  // Days since 1970-01-01 (the usual era-based conversion).
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097LL + doe - 719468;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(
          std::chrono::seconds(days * 86400 + hh * 3600LL + mm * 60LL + ss) +
          std::chrono::microseconds(fields == 7 ? micros : 0)));
}

// The time the sink sees, set by the test.
class ManualClock {
 public:
  void set(system_clock::time_point time) {
    now.store(time.time_since_epoch().count());
  }
  [[nodiscard]] std::function<system_clock::time_point()> function() {
    return [this] {
      return system_clock::time_point(system_clock::duration(now.load()));
    };
  }

 private:
  std::atomic<system_clock::rep> now{0};
};

TimedFileOptions options(ManualClock& clock, Period period = Period::Daily,
                         bool utcPeriods = true) {
  TimedFileOptions result;
  result.period = period;
  result.utc = utcPeriods;
  result.file.timestamps = false;
  result.file.flushLevel = LogLevel::Fatal;
  result.file.maxDelay = std::chrono::hours(1);  // only the test's calls write
  result.clock = clock.function();
  return result;
}

// Sets the process's time zone while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      saved = old;
      hadOne = true;
    }
    set(zone);
  }
  ~ScopedTimeZone() { set(hadOne ? saved.c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone(ScopedTimeZone&&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(ScopedTimeZone&&) = delete;

 private:
  static void set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone != nullptr ? zone : "");
    _tzset();
#else
    if (zone != nullptr) {
      ::setenv("TZ", zone, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }

  std::string saved;
  bool hadOne = false;
};

struct BoundaryCase {
  const char* name;
  const char* zone;  // POSIX TZ rules, so no zone database is needed
  Period period;
  bool utc;
  // Each line is written at its time (UTC); the first time is also the
  // sink's construction, and a null text writes nothing.
  std::vector<std::pair<const char*, const char*>> writes;
  std::map<std::string, std::string> files;
};

void runBoundaryCase(const BoundaryCase& c) {
  SCOPED_TRACE(c.name);
  const ScopedTimeZone zone(c.zone);
  TempDir dir;
  ManualClock clock;
  clock.set(utc(c.writes.front().first));
  {
    TimedFileSink sink(dir / "app.log", options(clock, c.period, c.utc));
    for (const auto& [time, text] : c.writes) {
      clock.set(utc(time));
      if (text != nullptr) {
        sink.write(LogLevel::Info, text);
      }
    }
  }
  EXPECT_EQ(filesIn(dir.path()), c.files);
}

// US Eastern time with its DST rules: 2026-03-08 has 23 hours, 2026-11-01
// has 25; and India, half an hour off the UTC hours.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kIndia = "IST-5:30";

TEST(TimedFileSinkTest, RotatesAtUtcBoundaries) {
  const BoundaryCase cases[] = {
      {"daily",
       kEastern,
       Period::Daily,
       true,
       {{"2026-03-07T23:59:59.999999", "a"}, {"2026-03-08T00:00:00", "b"}},
       {{"app.log.2026-03-07", "[INFO] a\n"}, {"app.log", "[INFO] b\n"}}},
      {"hourly",
       kEastern,
       Period::Hourly,
       true,
       {{"2026-03-07T10:59:59.999999", "a"},
        {"2026-03-07T11:00:00", "b"},
        {"2026-03-07T12:30:00", "c"}},
       {{"app.log.2026-03-07T10", "[INFO] a\n"},
        {"app.log.2026-03-07T11", "[INFO] b\n"},
        {"app.log", "[INFO] c\n"}}},
      {"a period without lines leaves no file",
       kEastern,
       Period::Daily,
       true,
       {{"2026-03-01T12:00:00", "a"}, {"2026-03-05T12:00:00", "b"}},
       {{"app.log.2026-03-01", "[INFO] a\n"}, {"app.log", "[INFO] b\n"}}},
      {"the file started empty is named for its first line",
       kEastern,
       Period::Daily,
       true,
       {{"2026-03-01T12:00:00", nullptr},
        {"2026-03-03T12:00:00", "a"},
        {"2026-03-04T00:00:00", "b"}},
       {{"app.log.2026-03-03", "[INFO] a\n"}, {"app.log", "[INFO] b\n"}}},
  };
  for (const BoundaryCase& c : cases) {
    runBoundaryCase(c);
  }
}

TEST(TimedFileSinkTest, RotatesAtLocalBoundariesAcrossDstChanges) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime's TZ variable takes no DST rules, "
                  "so these zones cannot be set for the test";
#else
  const BoundaryCase cases[] = {
      {"a 23-hour day",
       kEastern,
       Period::Daily,
       false,
       {{"2026-03-08T04:59:59", "a"},   // 23:59:59 EST, March 7
        {"2026-03-08T05:00:00", "b"},   // midnight EST, March 8
        {"2026-03-09T03:59:59", "c"},   // 23:59:59 EDT, March 8
        {"2026-03-09T04:00:00", "d"}},  // midnight EDT, March 9
       {{"app.log.2026-03-07", "[INFO] a\n"},
        {"app.log.2026-03-08", "[INFO] b\n[INFO] c\n"},
        {"app.log", "[INFO] d\n"}}},
      {"a 25-hour day",
       kEastern,
       Period::Daily,
       false,
       {{"2026-11-01T04:00:00", "a"},   // midnight EDT, November 1
        {"2026-11-02T04:59:59", "b"},   // 23:59:59 EST, November 1
        {"2026-11-02T05:00:00", "c"}},  // midnight EST, November 2
       {{"app.log.2026-11-01", "[INFO] a\n[INFO] b\n"},
        {"app.log", "[INFO] c\n"}}},
      {"the hour gone through twice is one period",
       kEastern,
       Period::Hourly,
       false,
       {{"2026-11-01T05:30:00", "a"},   // 01:30 EDT
        {"2026-11-01T06:30:00", "b"},   // 01:30 EST
        {"2026-11-01T07:00:00", "c"}},  // 02:00 EST
       {{"app.log.2026-11-01T01", "[INFO] a\n[INFO] b\n"},
        {"app.log", "[INFO] c\n"}}},
      {"the hour skipped",
       kEastern,
       Period::Hourly,
       false,
       {{"2026-03-08T06:59:59", "a"},   // 01:59:59 EST
        {"2026-03-08T07:00:00", "b"}},  // 03:00 EDT
       {{"app.log.2026-03-08T01", "[INFO] a\n"}, {"app.log", "[INFO] b\n"}}},
      {"local hours on the half hour",
       kIndia,
       Period::Hourly,
       false,
       {{"2026-03-08T10:29:59", "a"}, {"2026-03-08T10:30:00", "b"}},
       {{"app.log.2026-03-08T15", "[INFO] a\n"}, {"app.log", "[INFO] b\n"}}},
      {"local midnight on the half hour",
       kIndia,
       Period::Daily,
       false,
       {{"2026-03-07T18:29:59", "a"}, {"2026-03-07T18:30:00", "b"}},
       {{"app.log.2026-03-07", "[INFO] a\n"}, {"app.log", "[INFO] b\n"}}},
  };
  for (const BoundaryCase& c : cases) {
    runBoundaryCase(c);
  }
#endif
}

// "[INFO] rN\n" is ten bytes for N < 10: a 30-byte limit takes three lines.
std::string lines(std::initializer_list<int> numbers) {
  std::string text;
  for (const int n : numbers) {
    text += "[INFO] r" + std::to_string(n) + "\n";
  }
  return text;
}

// Within a day the size limit closes path.DATE.1, .2, ...; the day's last
// file goes on counting, and the next day starts again without a number.
TEST(TimedFileSinkTest, ASizeLimitNumbersTheFilesOfAPeriod) {
  TempDir dir;
  ManualClock clock;
  clock.set(utc("2026-03-01T08:00:00"));
  TimedFileOptions opts = options(clock);
  opts.maxFileBytes = 30;
  {
    TimedFileSink sink(dir / "app.log", opts);
    for (int i = 0; i < 7; ++i) {
      sink.write(LogLevel::Info, "r" + std::to_string(i));
    }
    clock.set(utc("2026-03-02T08:00:00"));
    sink.write(LogLevel::Info, "r7");
    clock.set(utc("2026-03-03T08:00:00"));
    sink.write(LogLevel::Info, "r8");
  }
  EXPECT_EQ(filesIn(dir.path()), (std::map<std::string, std::string>{
                                     {"app.log.2026-03-01.1", lines({0, 1, 2})},
                                     {"app.log.2026-03-01.2", lines({3, 4, 5})},
                                     {"app.log.2026-03-01.3", lines({6})},
                                     {"app.log.2026-03-02", lines({7})},
                                     {"app.log", lines({8})}}));
}

// Sets a file's last write to a point of the system clock.
void setModified(const fs::path& path, system_clock::time_point time) {
  fs::last_write_time(
      path, fs::file_time_type::clock::now() +
                std::chrono::duration_cast<fs::file_time_type::duration>(
                    time - system_clock::now()));
}

// A restart never appends to a file of an earlier period: it is closed for
// the period of its last write (after the closed files already there), and
// a file of the current period is appended to.
TEST(TimedFileSinkTest, ARestartClosesAFileOfAnEarlierPeriod) {
  const struct {
    const char* modified;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"2026-03-01T23:00:00",
       {{"app.log.2026-03-01", "[INFO] from before\n"},
        {"app.log.2026-03-01.1", "[INFO] earlier\n"},
        {"app.log.2026-03-01.2", "[INFO] before\n"},
        {"app.log", "[INFO] after\n"}}},
      {"2026-03-03T01:00:00",
       {{"app.log.2026-03-01", "[INFO] from before\n"},
        {"app.log.2026-03-01.1", "[INFO] earlier\n"},
        {"app.log", "[INFO] before\n[INFO] after\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modified);
    TempDir dir;
    const fs::path path = dir / "app.log";
    std::ofstream(dir / "app.log.2026-03-01", std::ios::binary)
        << "[INFO] from before\n";
    std::ofstream(dir / "app.log.2026-03-01.1", std::ios::binary)
        << "[INFO] earlier\n";
    std::ofstream(path, std::ios::binary) << "[INFO] before\n";
    setModified(path, utc(c.modified));
    ManualClock clock;
    clock.set(utc("2026-03-03T09:00:00"));
    {
      TimedFileSink sink(path, options(clock));
      sink.write(LogLevel::Info, "after");
    }
    EXPECT_EQ(filesIn(dir.path()), c.files);
  }
}

// One line a day from March 1 to 7 beside closed files from before and files
// that are not the sink's (among them names with dates that do not exist);
// each day's rotation runs retention. The foreign files all stay.
TEST(TimedFileSinkTest, RetentionDeletesTheOldestOwnFilesUntilEachLimitHolds) {
  const std::map<std::string, std::string> foreign = {
      {"app.log.bak", "x"},
      {"other.log.2026-01-01", "x"},
      {"app.log.2026-13-01", "x"},
      {"app.log.2026-03-01.gz.old", "x"},
      {"app.log.2026-03-01T05", "x"},
      {"app.log.2026-03-01.01", "x"},
      {"app.log.2026-02-28.x", "x"},
      // Dates no calendar has: the sink could never have written them.
      {"app.log.2020-02-30", "x"},
      {"app.log.2021-02-29", "x"},
      {"app.log.2020-04-31", "x"},
  };
  // And a compressed one: "x", gzipped.
  const std::string foreignGz = "app.log.2020-02-31.gz";
  const std::string gzippedX(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x00\x00\x83\x16\xdc"
      "\x8c\x01\x00\x00\x00",
      21);
  const std::map<std::string, std::string> before = {
      {"app.log.2026-02-20", "[INFO] 20 Feb\n"},
      {"app.log.2026-02-27.1", "[INFO] 27 Feb\n"},
  };
  // The content of an own file by its name: "[INFO] dN\n" (ten bytes) for
  // March N, or the file from before.
  const auto own = [&](const std::string& name) {
    const auto found = before.find(name);
    return found != before.end() ? found->second
                                 : "[INFO] d" + name.substr(17, 1) + "\n";
  };
  const struct {
    const char* name;
    unsigned maxFiles;
    std::chrono::seconds maxAge;
    std::uint64_t maxTotalBytes;
    bool compress;
    std::vector<std::string> kept;  // besides app.log and the foreign files
  } cases[] = {
      {"maxFiles",
       3,
       {},
       0,
       false,
       {"app.log.2026-03-04", "app.log.2026-03-05", "app.log.2026-03-06"}},
      {"maxAge",
       0,
       std::chrono::hours(24 * 4),
       0,
       false,
       {"app.log.2026-03-03", "app.log.2026-03-04", "app.log.2026-03-05",
        "app.log.2026-03-06"}},
      {"maxTotalBytes",
       0,
       {},
       25,
       false,
       {"app.log.2026-03-05", "app.log.2026-03-06"}},
      {"every limit, compressed",
       5,
       std::chrono::hours(24 * 5),
       1000,
       true,
       {"app.log.2026-03-02.gz", "app.log.2026-03-03.gz",
        "app.log.2026-03-04.gz", "app.log.2026-03-05.gz",
        "app.log.2026-03-06.gz"}},
      {"no limit",
       0,
       {},
       0,
       false,
       {"app.log.2026-02-20", "app.log.2026-02-27.1", "app.log.2026-03-01",
        "app.log.2026-03-02", "app.log.2026-03-03", "app.log.2026-03-04",
        "app.log.2026-03-05", "app.log.2026-03-06"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& files : {foreign, before}) {
      for (const auto& [name, text] : files) {
        std::ofstream(dir / name, std::ios::binary) << text;
      }
    }
    std::ofstream(dir / foreignGz, std::ios::binary) << gzippedX;
    ManualClock clock;
    clock.set(utc("2026-03-01T12:00:00"));
    TimedFileOptions opts = options(clock);
    opts.maxFiles = c.maxFiles;
    opts.maxAge = c.maxAge;
    opts.maxTotalBytes = c.maxTotalBytes;
    opts.compress = c.compress;
    {
      TimedFileSink sink(dir / "app.log", opts);
      for (int day = 1; day <= 7; ++day) {
        clock.set(utc("2026-03-0" + std::to_string(day) + "T12:00:00"));
        sink.write(LogLevel::Info, "d" + std::to_string(day));
      }
      sink.flush();
    }
    std::map<std::string, std::string> expected = foreign;
    expected[foreignGz] = "x";
    expected["app.log"] = "[INFO] d7\n";
    for (const std::string& name : c.kept) {
      expected[name] = own(name.substr(0, name.find(".gz")));
    }
    EXPECT_EQ(filesIn(dir.path()), expected);
  }
}

// Closed files are compressed in the background to NAME.gz, which gzip
// accepts and which holds exactly what was written; a plain file left by an
// earlier run is compressed at construction. Lines long enough to take
// several of the compressor's blocks.
TEST(TimedFileSinkTest, CompressedFilesHoldExactlyWhatWasWritten) {
  TempDir dir;
  const std::string leftover = "[INFO] left by an earlier run\n";
  std::ofstream(dir / "app.log.2026-02-28", std::ios::binary) << leftover;
  ManualClock clock;
  clock.set(utc("2026-03-01T12:00:00"));
  TimedFileOptions opts = options(clock);
  opts.compress = true;
  std::string day1;
  {
    TimedFileSink sink(dir / "app.log", opts);
    for (int i = 0; i < 3000; ++i) {
      // Varied text, so the compressed size is not trivial.
      const std::string text =
          "record " + std::to_string(i) + " " +
          std::string(static_cast<std::size_t>(i * 37 % 900),
                      static_cast<char>('a' + i % 26));
      sink.write(LogLevel::Info, text);
      day1 += "[INFO] " + text + "\n";
    }
    clock.set(utc("2026-03-02T00:00:00"));
    sink.write(LogLevel::Warn, "next day");
    sink.flush();
    EXPECT_EQ(filesIn(dir.path()), (std::map<std::string, std::string>{
                                       {"app.log.2026-02-28.gz", leftover},
                                       {"app.log.2026-03-01.gz", day1},
                                       {"app.log", "[WARN] next day\n"}}));
  }
#ifndef _WIN32
  for (const char* name : {"app.log.2026-02-28.gz", "app.log.2026-03-01.gz"}) {
    const std::string command = "gzip -t '" + (dir / name).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
#endif
}

#if defined(__linux__)
// Leaves this thread, and the threads it starts, without the power to write
// where the file permissions forbid it, also as root (setfsuid is per
// thread).
class UnprivilegedFiles {
 public:
  UnprivilegedFiles() {
    if (::geteuid() == 0) {
      ::setfsuid(65534);
    }
  }
  ~UnprivilegedFiles() {
    if (::geteuid() == 0) {
      ::setfsuid(0);
    }
  }
  UnprivilegedFiles(const UnprivilegedFiles&) = delete;
  UnprivilegedFiles(UnprivilegedFiles&&) = delete;
  UnprivilegedFiles& operator=(const UnprivilegedFiles&) = delete;
  UnprivilegedFiles& operator=(UnprivilegedFiles&&) = delete;
};
#endif

// The directory is read-only, so the compressed file cannot be made: the
// plain file stays whole, and the failure is thrown once, naming it.
TEST(TimedFileSinkTest, AFailedCompressionKeepsThePlainFileAndSaysSo) {
#if !defined(__linux__)
  GTEST_SKIP() << "the test makes a directory read-only for the sink's "
                  "threads with setfsuid, which only Linux has";
#else
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directory(logs);
  const fs::path path = logs / "app.log";
  const fs::path plain = logs / "app.log.2026-01-01";
  const std::string text = "[INFO] keep me\n";
  std::ofstream(plain, std::ios::binary) << text;
  std::ofstream(path, std::ios::binary) << "";
  fs::permissions(path, fs::perms::all);
  fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec |
                            fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  TimedFileOptions opts;  // the system clock: the file is of today
  opts.compress = true;
  std::string what;
  std::error_code code;
  {
    const UnprivilegedFiles unprivileged;
    TimedFileSink sink(path, opts);
    try {
      sink.flush();
    } catch (const std::system_error& e) {
      what = e.what();
      code = e.code();
    }
    EXPECT_NO_THROW(sink.flush());  // reported once
    EXPECT_NO_THROW(sink.write(LogLevel::Info, "still logging"));
  }
  fs::permissions(logs, fs::perms::owner_all);
  EXPECT_NE(what.find(plain.string()), std::string::npos) << what;
  EXPECT_EQ(code, std::errc::permission_denied) << what;
  EXPECT_EQ(readFile(plain), text);
  EXPECT_FALSE(fs::exists(logs / "app.log.2026-01-01.gz"));
  EXPECT_FALSE(fs::exists(logs / "app.log.2026-01-01.gz.tmp"));
#endif
}

// Four threads write while the clock that the sink reads moves on an hour
// every 160 reads: 50 boundaries, with a small buffer so that many of them
// lie in the buffer at once. The clock tells each thread the hour of its own
// record, so every record can be looked for in its own hour's file: there
// once, and in order.
TEST(TimedFileSinkTest, EveryRecordOnceInOrderInItsPeriodsFileUnderThreads) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  constexpr int kReadsPerHour = 160;
  TempDir dir;
  const system_clock::time_point start = utc("2026-03-01T00:00:00");
  std::atomic<int> reads{0};
  thread_local int hourOfLastRead = -1;
  TimedFileOptions opts;
  opts.period = Period::Hourly;
  opts.utc = true;
  opts.file.timestamps = false;
  opts.file.flushLevel = LogLevel::Fatal;
  opts.file.bufferBytes = 512;
  opts.file.maxDelay = std::chrono::hours(1);
  opts.clock = [&] {
    hourOfLastRead = reads++ / kReadsPerHour;
    return start + std::chrono::hours(hourOfLastRead);
  };
  // hour of each record, per thread
  std::vector<std::vector<int>> hours(kThreads, std::vector<int>(kRecords));
  {
    TimedFileSink sink(dir / "app.log", opts);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          sink.write(LogLevel::Info,
                     "t" + std::to_string(t) + " " + std::to_string(i));
          hours[t][i] = hourOfLastRead;
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  const int lastHour = (reads.load() - 1) / kReadsPerHour;
  ASSERT_GE(lastHour, 50);
  std::vector<int> next(kThreads, 0);
  for (int hour = 0; hour <= lastHour; ++hour) {
    char name[32];
    std::snprintf(name, sizeof name, "app.log.2026-03-%02dT%02d", 1 + hour / 24,
                  hour % 24);
    const fs::path file = hour == lastHour ? dir / "app.log" : dir / name;
    SCOPED_TRACE(file.filename().string());
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string level;
      std::string thread;
      int number = -1;
      fields >> level >> thread >> number;
      const int t = std::stoi(thread.substr(1));
      ASSERT_EQ(number, next[t]++) << line;
      ASSERT_EQ(hours[t][number], hour) << line;
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], kRecords) << "thread " << t;
  }
}

}  // namespace
}  // namespace tavik::sinks
