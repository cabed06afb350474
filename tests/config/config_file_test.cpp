// Configuration files: applied, reloaded while threads log, and refused with
// the file, line and column when they are wrong; and the rules for names
// and keywords that files, level specs and TAVIK_LOG share.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tavik/config/configure.h"
#include "tavik/config/levels.h"
#include "tavik/config/registry.h"
#include "tavik/sinks/file_sink.h"
#include "temp_dir.h"

#ifdef __linux__
#include <sys/fsuid.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// A fork() child of a process with threads starts threads of its own here
// (its SIGHUP watcher), which ThreadSanitizer supports only when told not to
// stop it.
extern "C" const char* __tsan_default_options() {  // NOLINT
  return "die_after_fork=0";
}

namespace tavik {
namespace {

using common::LogLevel;
using common::testing::readFile;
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

// Sets an environment variable for the life of the object, and removes it
// afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name(name) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
#endif
  }
  ~ScopedEnv() {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);                  // NOLINT(concurrency-mt-unsafe)
#endif
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name;
};

// A TOML basic string holding `text`, control characters escaped.
std::string tomlQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Calls `call` on a thread of its own, on which `file` (which grants no one
// any permission) cannot be read: as root on Linux, that thread takes
// another filesystem user, which drops root's right to read any file for
// that thread alone (see setfsuid(2)). False, with no call, where the file
// is readable all the same (Windows, root elsewhere).
bool whereUnreadable(const std::filesystem::path& file,
                     const std::function<void()>& call) {
  bool unreadable = false;
  std::exception_ptr thrown;
  std::thread([&] {
#ifdef __linux__
    const bool root = ::geteuid() == 0;
    if (root) {
      ::setfsuid(65534);
    }
#endif
    unreadable = !std::ifstream(file, std::ios::binary).is_open();
    if (unreadable) {
      try {
        call();
      } catch (...) {
        thrown = std::current_exception();
      }
    }
#ifdef __linux__
    if (root) {
      ::setfsuid(0);
    }
#endif
  }).join();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  return unreadable;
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
max_delay = 250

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
      {"[sinks.f]\ntype = \"file\"\npath = \"x.log\"\nmax_delay = -1\n", 4, 13,
       "must be a duration"},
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

TEST(ConfigFileTest, AFileThatCannotBeReadOrParsedThrowsConfigErrorNamingIt) {
  TempDir dir;
  const auto good = dir.path() / "good.toml";
  writeFile(good, fileConfig("kept.log", false));
  configure(good);
  const auto sinksBefore = logger("work").sinks();
  const auto folder = dir.path() / "folder.toml";
  std::filesystem::create_directory(folder);
  const auto unreadable = dir.path() / "unreadable.toml";
  writeFile(unreadable, fileConfig("other.log", false));
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  const auto broken = dir.path() / "broken.toml";
  writeFile(broken, "[root\n");
  struct Case {
    std::filesystem::path file;
    std::errc code;
    std::string says;  // what() in full, or its beginning
  };
  const std::string cannotRead = ": cannot read configuration file: ";
  const Case cases[] = {
      {dir.path() / "absent.toml", std::errc::no_such_file_or_directory,
       (dir.path() / "absent.toml").string() + cannotRead},
      {folder, std::errc::is_a_directory, folder.string() + cannotRead},
      {unreadable, std::errc::permission_denied,
       unreadable.string() + cannotRead},
      {broken, std::errc::invalid_argument, broken.string() + ":1:6: "},
  };
  for (const Case& c : cases) {
    bool caught = false;
    const auto attempt = [&] {
      try {
        configure(c.file);
      } catch (const ConfigError& error) {
        caught = true;
        EXPECT_EQ(error.file(), c.file);
        EXPECT_EQ(error.code(), std::make_error_code(c.code)) << error.what();
        const std::string what = error.what();
        EXPECT_EQ(what.rfind(c.says, 0), 0U) << what;
        if (c.code != std::errc::invalid_argument) {
          EXPECT_EQ(error.line(), 0U) << what;
          EXPECT_EQ(error.column(), 0U) << what;
        }
      }
    };
    if (c.file == unreadable) {
      if (!whereUnreadable(unreadable, attempt)) {
        continue;  // no way here to keep this process out of a file
      }
    } else {
      attempt();
    }
    EXPECT_TRUE(caught) << c.file;
    EXPECT_EQ(logger("work").sinks(), sinksBefore) << c.file;
  }
}

// One rule for a logger's name, whichever way it comes in: a level spec
// (setLevels(), TAVIK_LOG) or a configuration file.
TEST(ConfigInputTest, ALoggerNameFollowsOneRuleEveryWayIn) {
  TempDir dir;
  const auto base = dir.path() / "base.toml";
  writeFile(base, "[root]\nlevel = \"info\"\n");
  const auto named = dir.path() / "named.toml";
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"net", true},
      {"net.http", true},
      {"App::Db-2/x_y", true},
      {"caf\xC3\xA9.r\xC3\xA9seau", true},
      {"", false},
      {"a..b", false},
      {".net", false},
      {"net.", false},
      {"a b", false},
      {"a\tb", false},
      {"a=b", false},
      {"a,b", false},
      {std::string("a\x01") + "b", false},
  };
  for (const Case& c : cases) {
    const std::string spec = c.name + "=debug";
    // setLevels()
    setLevels("");
    try {
      setLevels(spec);
      EXPECT_TRUE(c.valid) << "setLevels accepted '" << spec << "'";
      EXPECT_EQ(logger(c.name).getLevel(), LogLevel::Debug) << spec;
    } catch (const std::invalid_argument& error) {
      EXPECT_FALSE(c.valid) << error.what();
      EXPECT_EQ(root().getLevel(), LogLevel::Info) << spec;
    }
    // TAVIK_LOG, laid over a configuration file; a bad one is said once,
    // however often it is read.
    {
      const ScopedEnv env("TAVIK_LOG", spec);
      for (int round = 0; round < 2; ++round) {
        ::testing::internal::CaptureStderr();
        configure(base);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(said, "TAVIK_LOG ignored"),
                  c.valid || round > 0 ? 0U : 1U)
            << "'" << spec << "', round " << round << ": " << said;
        EXPECT_EQ(root().getLevel(), LogLevel::Info) << spec;
        if (c.valid) {
          EXPECT_EQ(logger(c.name).getLevel(), LogLevel::Debug) << spec;
        }
      }
    }
    // A configuration file.
    configure(base);
    writeFile(named,
              "[loggers." + tomlQuoted(c.name) + "]\nlevel = \"debug\"\n");
    try {
      configure(named);
      EXPECT_TRUE(c.valid) << "the file accepted '" << c.name << "'";
      EXPECT_EQ(logger(c.name).getLevel(), LogLevel::Debug) << c.name;
    } catch (const ConfigError& error) {
      EXPECT_FALSE(c.valid) << error.what();
      EXPECT_EQ(error.file(), named);
      EXPECT_NE(std::string(error.what()).find("not a logger name"),
                std::string::npos)
          << error.what();
      EXPECT_EQ(root().getLevel(), LogLevel::Info) << c.name;
    }
  }
}

// Levels, sink types, layouts and every other word a configuration chooses
// from a list, and the units of sizes and durations, in any case and with
// spaces around them, whichever way they come in.
TEST(ConfigInputTest, KeywordsIgnoreCaseEveryWayIn) {
  TempDir dir;
  const auto file = dir.path() / "tavik.toml";
  const std::pair<const char*, LogLevel> levels[] = {
      {"DEBUG", LogLevel::Debug},
      {" Warning ", LogLevel::Warn},
      {"Critical", LogLevel::Fatal},
      {"OFF", kLevelOff},
  };
  for (const auto& [word, level] : levels) {
    EXPECT_EQ(parseLevel(word), level) << word;
    setLevels(std::string("net=") + word);
    EXPECT_EQ(logger("net").getLevel(), level) << word;
    writeFile(file, "");
    {
      const ScopedEnv env("TAVIK_LOG", std::string("net=") + word);
      configure(file);
      EXPECT_EQ(logger("net").getLevel(), level) << word;
    }
    writeFile(file, std::string("[loggers.net]\nlevel = \"") + word + "\"\n");
    configure(file);
    EXPECT_EQ(logger("net").getLevel(), level) << word;
  }
  writeFile(file, R"(
[sinks.out]
type = "File"
path = "keywords.log"
layout = "JSON"
rotation = " Size "
max_size = "1mib"
max_delay = "2S"
flush_level = "ERROR"
level = "Info"

[loggers.kw]
level = "Debug"
sinks = ["out"]
async = true
overflow = "Drop"
queue_size = "64KIB"
)");
  configure(file);
  Logger& kw = logger("kw");
  EXPECT_EQ(kw.getLevel(), LogLevel::Debug);
  kw.log(LogLevel::Debug, "below the sink's level");
  kw.log(LogLevel::Info, "as json");
  kw.flush();
  const auto lines = linesOf(dir.path() / "keywords.log");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("\"message\":\"as json\""), std::string::npos)
      << lines[0];
}

#ifndef _WIN32
// Standard error into a file for the life of the object, so that a wait can
// read what has been said so far while nothing said is lost in between.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path file)
      : path(std::move(file)), saved(::dup(2)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool sent = saved >= 0 && fd >= 0 && ::dup2(fd, 2) >= 0;
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    if (!sent) {
      if (saved >= 0) {
        ::close(saved);
      }
      throw std::system_error(error, std::generic_category(),
                              "cannot send standard error to " + path.string());
    }
  }
  ~StderrToFile() {
    ::dup2(saved, 2);
    ::close(saved);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  [[nodiscard]] std::string said() const { return readFile(path); }

 private:
  std::filesystem::path path;
  int saved;
};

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
  std::string said;
  {
    const StderrToFile capture(dir.path() / "stderr.txt");
    std::raise(SIGHUP);
    while (said.find("tavik.toml:1:6") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      said = capture.said();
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

#if defined(__SANITIZE_ADDRESS__)
#define TAVIK_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIK_TEST_ADDRESS_SANITIZER 1
#endif
#endif

// A fork() child reloads on its own SIGHUP, and its parent does not.
TEST(ConfigFileReopenTest, ASighupToAForkedChildReloadsTheChildOnly) {
#ifdef TAVIK_TEST_ADDRESS_SANITIZER
  // The child's SIGHUP watcher is started by a fork() handler, which
  // AddressSanitizer runs while it still holds the locks it took for the
  // fork: about one run in ten, the child hangs there (never in the g++,
  // clang or ThreadSanitizer builds).
  GTEST_SKIP() << "AddressSanitizer can hang a thread started by a fork() "
                  "handler";
#endif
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
