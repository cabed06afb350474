// Configuration files: applied, reloaded while threads log, and refused with
// the file, line and column when they are wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tavik/config/configure.h"
#include "tavik/config/registry.h"
#include "tavik/sinks/file_sink.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tavik {
namespace {

using common::LogLevel;
using common::testing::TempDir;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// One file sink writing bare messages, the loggers "work" and "work.*" to
// it, synchronous or not.
std::string fileConfig(const std::string& file, bool async) {
  return "[sinks.out]\n"
         "type = \"file\"\n"
         "path = \"" +
         file +
         "\"\n"
         "layout = \"pattern\"\n"
         "pattern = \"{message}\"\n"
         "\n"
         "[loggers.work]\n"
         "level = \"debug\"\n"
         "sinks = [\"out\"]\n"
         "async = " +
         (async ? "true" : "false") + "\n";
}

TEST(ConfigFileTest, SinksLayoutsAndLevelsAsTheFileSays) {
  TempDir dir;
  const auto file = dir.path() / "tavik.toml";
  writeFile(file, R"(
[sinks.all]
type = "file"
path = "all.log"
layout = "json"

[sinks.errors]
type = "file"
path = "errors.log"
level = "error"
timestamps = false

[root]
level = "info"
sinks = ["all", "errors"]

[loggers.net.http]
level = "trace"
)");
  configure(file);
  EXPECT_EQ(logger("app").getLevel(), LogLevel::Info);
  EXPECT_EQ(logger("net").getLevel(), LogLevel::Info);
  EXPECT_EQ(logger("net.http.client").getLevel(), LogLevel::Trace);
  logger("net.http").log(LogLevel::Trace, "detail");
  logger("app").log(LogLevel::Error, "broken");
  logger("app").flush();
  logger("net.http").flush();
  const auto all = linesOf(dir.path() / "all.log");
  ASSERT_EQ(all.size(), 2U);
  EXPECT_NE(all[0].find("\"message\":\"detail\""), std::string::npos) << all[0];
  EXPECT_NE(all[1].find("\"logger\":\"app\""), std::string::npos) << all[1];
  EXPECT_EQ(linesOf(dir.path() / "errors.log"),
            std::vector<std::string>{"[ERROR] broken"});
}

TEST(ConfigFileTest, ReloadedWhileFourThreadsLogEachRecordOnceInOrder) {
  TempDir dir;
  const auto file = dir.path() / "tavik.toml";
  // Synchronous to a.log, asynchronous to b.log, asynchronous to c.log
  // (another sink), then synchronous to d.log.
  const std::vector<std::pair<std::string, bool>> steps = {
      {"a.log", false}, {"b.log", true}, {"c.log", true}, {"d.log", false}};
  writeFile(file, fileConfig(steps[0].first, steps[0].second));
  configure(file);
  Logger& work = logger("work");
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        work.log(LogLevel::Info, std::to_string(t) + " " + std::to_string(i));
        logged.fetch_add(1);
      }
    });
  }
  const auto waitForMore = [&] {
    const int before = logged.load();
    while (logged.load() < before + 2000) {
      std::this_thread::yield();
    }
  };
  for (std::size_t step = 1; step < steps.size(); ++step) {
    waitForMore();
    writeFile(file, fileConfig(steps[step].first, steps[step].second));
    configure(file);
  }
  waitForMore();
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  work.flush();
  // An unchanged file changes nothing, the file sink included.
  configure(file);
  // Each thread's numbers run on from file to file, none twice or missing.
  std::map<int, int> next;
  int total = 0;
  for (const auto& [name, async] : steps) {
    for (const std::string& line : linesOf(dir.path() / name)) {
      const int thread = std::stoi(line);
      const int number = std::stoi(line.substr(line.find(' ') + 1));
      ASSERT_EQ(number, next[thread]) << name << ": " << line;
      ++next[thread];
      ++total;
    }
  }
  EXPECT_EQ(total, logged.load());
}

TEST(ConfigFileTest, AWrongFileNamesItsLineAndColumnAndChangesNothing) {
  TempDir dir;
  const auto good = dir.path() / "good.toml";
  writeFile(good, fileConfig("kept.log", false));
  configure(good);
  const auto sinksBefore = logger("work").sinks();
  struct Case {
    const char* text;
    std::uint32_t line;
    std::uint32_t column;
    const char* says;
  };
  const Case cases[] = {
      {"[root\n", 1, 6, ""},
      {"[root]\nlevel = \"loud\"\n", 2, 9, "unknown log level 'loud'"},
      {"[root]\nsinks = [\"nope\"]\n", 2, 10, "no sink named 'nope'"},
      {"[sinks.c]\ntype = \"console\"\ncolour = \"auto\"\n", 3, 1,
       "unknown key 'colour'"},
      {"[sinks.f]\ntype = \"file\"\n", 1, 1, "needs a path"},
      {"[sinks.f]\ntype = \"file\"\npath = \"x.log\"\nrotation = \"size\"\n", 1,
       1, "max_size"},
      {"[sinks.f]\ntype = \"file\"\npath = \"x.log\"\nmax_size = \"ten\"\n", 4,
       12, "must be a size"},
      {"[sinks.p]\ntype = \"console\"\nlayout = \"pattern\"\npattern = "
       "\"{nope}\"\n",
       4, 11, "nope"},
      {"[loggers.net]\nasync = true\n", 1, 1, "need the logger's own sinks"},
      {"[sinks.x]\ntype = \"carrier-pigeon\"\n", 2, 8, "type must be"},
      {"colour = 1\n", 1, 1, "unknown key 'colour'"},
  };
  for (const Case& c : cases) {
    const auto bad = dir.path() / "bad.toml";
    writeFile(bad, c.text);
    try {
      configure(bad);
      ADD_FAILURE() << c.text;
    } catch (const ConfigError& error) {
      EXPECT_EQ(error.file(), bad);
      EXPECT_EQ(error.line(), c.line) << c.text << error.what();
      EXPECT_EQ(error.column(), c.column) << c.text << error.what();
      const std::string what = error.what();
      EXPECT_EQ(what.rfind(bad.string() + ":" + std::to_string(c.line) + ":" +
                               std::to_string(c.column) + ": ",
                           0),
                0U)
          << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    EXPECT_EQ(logger("work").sinks(), sinksBefore) << c.text;
    EXPECT_EQ(logger("work").getLevel(), LogLevel::Debug) << c.text;
  }
  // A file that is not there, and a sink whose file cannot be opened: the
  // OS's error, naming the file.
  try {
    configure(dir.path() / "absent.toml");
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("absent.toml"), std::string::npos);
  }
  const auto unopenable = dir.path() / "unopenable.toml";
  writeFile(unopenable, fileConfig("no/such/dir/x.log", false));
  try {
    configure(unopenable);
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_NE(
        std::string(error.what()).find("unopenable.toml:1:1: [sinks.out]"),
        std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("x.log"), std::string::npos);
  }
  // A journal sink with no journal at its socket: the same, naming the
  // socket (and, where there is no journal at all, saying so).
  const auto noJournal = dir.path() / "journal.toml";
  writeFile(noJournal,
            "[sinks.j]\ntype = \"journal\"\nsocket_path = "
            "\"/nonexistent/journal.sock\"\n[root]\nsinks = [\"j\"]\n");
  try {
    configure(noJournal);
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("journal.toml:1:1: [sinks.j]"), std::string::npos)
        << what;
    EXPECT_NE(what.find("/nonexistent/journal.sock"), std::string::npos)
        << what;
  }
  EXPECT_EQ(logger("work").sinks(), sinksBefore);
}

#ifndef _WIN32
TEST(ConfigFileTest, SighupReloadsTheFileWhereTheProgramAskedForIt) {
  TempDir dir;
  const auto file = dir.path() / "tavik.toml";
  writeFile(file, fileConfig("before.log", false));
  configure(file);
  reloadOnSighup(file);
  writeFile(file, fileConfig("after.log", true));
  Logger& work = logger("work");
  const auto before = work.sinks();
  std::raise(SIGHUP);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (work.sinks() == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  work.log(LogLevel::Info, "after the reload");
  work.flush();
  EXPECT_TRUE(work.async());
  EXPECT_EQ(linesOf(dir.path() / "after.log"),
            std::vector<std::string>{"after the reload"});
  // A reload that fails keeps what was in force, and says why.
  writeFile(file, "[root\n");
  ::testing::internal::CaptureStderr();
  std::raise(SIGHUP);
  std::string said;
  while (said.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    said = ::testing::internal::GetCapturedStderr();
    if (said.empty()) {
      ::testing::internal::CaptureStderr();
    }
  }
  EXPECT_NE(said.find("tavik.toml:1:6"), std::string::npos) << said;
  EXPECT_TRUE(work.async());
}
#else
TEST(ConfigFileTest, SighupReloadsTheFileWhereTheProgramAskedForIt) {
  GTEST_SKIP() << "Windows has no SIGHUP; reloadOnSighup() throws there";
}
#endif

#ifndef _WIN32
// Polls `done` until it holds or a generous deadline passes; returns it.
template <typename Condition>
bool eventually(Condition done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// logrotate's recipe: move the file away, then SIGHUP. The reload keeps the
// unchanged sink, and reopens its path all the same.
TEST(ConfigFileReopenTest, SighupReopensTheFilesTheReloadKeeps) {
  TempDir dir;
  const auto file = dir.path() / "tavik.toml";
  writeFile(file, fileConfig("app.log", true));
  configure(file);
  reloadOnSighup(file);
  Logger& work = logger("work");
  const auto sinksBefore = work.sinks();
  work.log(LogLevel::Info, "before the move");
  work.flush();
  std::filesystem::rename(dir.path() / "app.log", dir.path() / "app.log.1");
  std::raise(SIGHUP);
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(dir.path() / "app.log"); }));
  work.log(LogLevel::Info, "after the move");
  work.flush();
  EXPECT_EQ(work.sinks(), sinksBefore);  // kept, not made anew
  EXPECT_EQ(linesOf(dir.path() / "app.log.1"),
            std::vector<std::string>{"before the move"});
  EXPECT_EQ(linesOf(dir.path() / "app.log"),
            std::vector<std::string>{"after the move"});
}

// A fork() child reloads on its own SIGHUP, and its parent does not.
TEST(ConfigFileReopenTest, ASighupToAForkedChildReloadsTheChildOnly) {
  TempDir dir;
  const auto file = dir.path() / "tavik.toml";
  writeFile(file, fileConfig("parent.log", false));
  configure(file);
  reloadOnSighup(file);
  writeFile(file, fileConfig("child.log", false));
  Logger& work = logger("work");
  const auto sinksBefore = work.sinks();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::kill(::getpid(), SIGHUP);
    const bool reloaded =
        eventually([&] { return work.sinks() != sinksBefore; });
    work.log(LogLevel::Info, "from the child");
    work.flush();
    ::_exit(reloaded ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's SIGHUP did not reload it";
  EXPECT_EQ(linesOf(dir.path() / "child.log"),
            std::vector<std::string>{"from the child"});
  // Had the child's signal reached the parent, the parent would be writing
  // to child.log by now or soon: its sinks are the ones it had.
  work.log(LogLevel::Info, "from the parent");
  work.flush();
  EXPECT_EQ(work.sinks(), sinksBefore);
  EXPECT_EQ(linesOf(dir.path() / "parent.log"),
            std::vector<std::string>{"from the parent"});
}
#else
TEST(ConfigFileReopenTest, SighupReopensTheFilesTheReloadKeeps) {
  GTEST_SKIP() << "Windows has no SIGHUP; reloadOnSighup() throws there";
}
#endif

}  // namespace
}  // namespace tavik
