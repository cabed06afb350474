// The file sinks on a real disk that fills up: a small tmpfs, filled to the
// brim by a file of the test's own and freed again. Lines must reach the
// files whole or not at all, every record must be there once, in order, or
// be counted in a notice, and a write that meets the full disk must throw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "small_disk.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/rotating_file_sink.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
using common::testing::SmallDisk;
namespace fs = std::filesystem;

FileOptions small(std::size_t bufferBytes) {
  FileOptions options;
  options.timestamps = false;
  options.flushLevel = LogLevel::Fatal;
  options.bufferBytes = bufferBytes;
  options.maxDelay = std::chrono::hours(1);  // only the test's calls write
  return options;
}

// "c<writer> <number> " and dots, as many as the number's last digit plus
// 30, so that a torn or spliced line cannot pass for a whole one.
std::string recordText(int writer, int number) {
  return "c" + std::to_string(writer) + " " + std::to_string(number) + " " +
         std::string(static_cast<std::size_t>(30 + number % 10), '.');
}

// What a set of files holds, checked line by line: every line must be a
// whole record line or a drop notice.
struct Contents {
  std::map<int, std::vector<int>> numbers;  // per writer, in file order
  std::uint64_t announcedDrops = 0;
  // Notices with no record between them: one gap announced in pieces.
  int noticesInARow = 0;
  bool afterNotice = false;
  std::vector<std::string> badLines;

  void read(const fs::path& file) {
    static const std::regex recordLine(R"(\[INFO\] c(\d) (\d+) (\.+))");
    static const std::regex noticeLine(
        R"(\[WARN\] (\d+) log records? dropped after write errors)");
    const std::string text = readFile(file);
    if (!text.empty() && text.back() != '\n') {
      badLines.push_back(file.filename().string() + " ends mid-line");
    }
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end;
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      std::smatch match;
      if (std::regex_match(line, match, recordLine)) {
        const int writer = std::stoi(match[1]);
        const int number = std::stoi(match[2]);
        if (match[3].length() == 30 + number % 10) {
          numbers[writer].push_back(number);
          afterNotice = false;
          continue;
        }
      } else if (std::regex_match(line, match, noticeLine)) {
        announcedDrops += std::stoull(match[1]);
        noticesInARow += afterNotice ? 1 : 0;
        afterNotice = true;
        continue;
      }
      badLines.push_back(file.filename().string() + ": " + line);
    }
  }
};

// Each writer's numbers only grow: nothing repeated, nothing out of order.
void expectInOrderOnce(const std::vector<int>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_LT(numbers[i - 1], numbers[i]) << "at " << i;
  }
}

TEST(FullDiskTest, RotatingFileSinkNeverSplitsALineAndReportsTheDiskFull) {
  for (const unsigned backups : {0U, 3U}) {
    SCOPED_TRACE("maxBackups " + std::to_string(backups));
    SmallDisk disk(std::uint64_t{256} * 1024);
    if (!disk.skipReason().empty()) {
      GTEST_SKIP() << disk.skipReason();
    }
    const fs::path path = disk / "app.log";
    // About 16,500 bytes in files of two 4 KiB pages each, so that a file
    // needs a page the full disk does not have even when the truncation of
    // the one before gave its pages back.
    constexpr int kRecords = 300;
    constexpr std::uint64_t kMaxBytes = 6000;
    int failures = 0;
    std::uint64_t dropped = 0;
    {
      RotatingFileSink sink(path, kMaxBytes, backups, small(1024));
      for (int i = 0; i < kRecords; ++i) {
        if (i == kRecords / 4) {
          disk.fill();  // the disk fills while the first file does
        }
        try {
          sink.write(LogLevel::Info, recordText(0, i));
        } catch (const std::system_error& e) {
          ++failures;
          EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
          EXPECT_NE(std::string(e.what()).find(path.string()),
                    std::string::npos);
        }
      }
      disk.free();
      sink.flush();
      dropped = sink.droppedCount();
    }
    EXPECT_GT(failures, 0);

    Contents contents;
    bool older = false;  // a backup older than this one exists
    for (unsigned n = backups; n >= 1; --n) {
      const fs::path file = path.string() + "." + std::to_string(n);
      if (fs::exists(file)) {
        contents.read(file);
        EXPECT_LE(fs::file_size(file), kMaxBytes) << file;
        older = true;
      } else {
        EXPECT_FALSE(older) << file << " is missing, but older backups exist";
      }
    }
    contents.read(path);
    EXPECT_TRUE(contents.badLines.empty()) << contents.badLines.front();
    expectInOrderOnce(contents.numbers[0]);
    EXPECT_EQ(contents.announcedDrops, dropped);
    EXPECT_EQ(contents.noticesInARow, 0) << "a gap announced more than once";
    if (backups == 3) {
      // The set has room for every record: each is there or announced.
      EXPECT_EQ(contents.numbers[0].size() + dropped,
                static_cast<std::size_t>(kRecords));
    }
  }
}

#ifdef _WIN32
TEST(FullDiskTest, TwoProcessesAppendingToAFillingDiskKeepEveryLineWhole) {
  GTEST_SKIP() << "Windows has neither fork() nor a tmpfs to fill";
}
#else
// A pipe that the parent and its children pass small messages through.
class Channel {
 public:
  Channel() {
    if (::pipe(ends) != 0) {
      throw std::system_error(errno, std::system_category(), "pipe");
    }
  }
  ~Channel() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel(Channel&&) = delete;
  Channel& operator=(Channel&&) = delete;

  void send(std::uint64_t value) const {
    [[maybe_unused]] const ssize_t n = ::write(ends[1], &value, sizeof value);
  }
  [[nodiscard]] std::uint64_t receive() const {
    std::uint64_t value = 0;
    return ::read(ends[0], &value, sizeof value) == sizeof value ? value
                                                                 : ~value;
  }

 private:
  int ends[2] = {-1, -1};
};

TEST(FullDiskTest, TwoProcessesAppendingToAFillingDiskKeepEveryLineWhole) {
  SmallDisk disk(std::uint64_t{128} * 1024);
  if (!disk.skipReason().empty()) {
    GTEST_SKIP() << disk.skipReason();
  }
  const fs::path path = disk / "app.log";
  constexpr int kWriters = 2;
  constexpr int kRecords = 300;  // about 13,500 bytes each
  disk.fill(8192);
  const Channel done;
  const Channel go;
  const Channel results;
  pid_t children[kWriters] = {};
  for (int writer = 0; writer < kWriters; ++writer) {
    children[writer] = ::fork();
    ASSERT_GE(children[writer], 0);
    if (children[writer] != 0) {
      continue;
    }
    // The child: log until every record was offered, wait for the space to
    // come back, then hand over the rest and say how many were dropped.
    std::uint64_t failures = 0;
    FileSink sink(path, small(512));
    for (int i = 0; i < kRecords; ++i) {
      try {
        sink.write(LogLevel::Info, recordText(writer, i));
      } catch (const std::system_error&) {
        ++failures;
      }
    }
    done.send(failures);
    static_cast<void>(go.receive());
    bool flushed = false;
    for (int attempt = 0; attempt < 50 && !flushed; ++attempt) {
      try {
        sink.flush();
        flushed = true;
      } catch (const std::system_error&) {
        ::usleep(10000);
      }
    }
    results.send(static_cast<std::uint64_t>(writer) << 32U |
                 (flushed ? sink.droppedCount() : 0xFFFFFFFFU));
    ::_exit(0);
  }
  std::uint64_t failures = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    failures += done.receive();
  }
  disk.free();
  for (int writer = 0; writer < kWriters; ++writer) {
    go.send(1);
  }
  std::map<int, std::uint64_t> dropped;
  for (int writer = 0; writer < kWriters; ++writer) {
    const std::uint64_t result = results.receive();
    dropped[static_cast<int>(result >> 32U)] = result & 0xFFFFFFFFU;
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GT(failures, 0U) << "the disk never filled";

  Contents contents;
  contents.read(path);
  EXPECT_TRUE(contents.badLines.empty()) << contents.badLines.front();
  std::uint64_t totalDropped = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    SCOPED_TRACE("writer " + std::to_string(writer));
    ASSERT_NE(dropped[writer], 0xFFFFFFFFU) << "could not flush";
    expectInOrderOnce(contents.numbers[writer]);
    EXPECT_EQ(contents.numbers[writer].size() + dropped[writer],
              static_cast<std::size_t>(kRecords));
    totalDropped += dropped[writer];
  }
  EXPECT_EQ(contents.announcedDrops, totalDropped);
}
#endif

}  // namespace
}  // namespace tavik::sinks
