// The registry of named loggers: level specs, inheritance down the names,
// the root's default, and the one-call set-ups writing where they say.
#include "tavik/config/registry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "record_journal.h"
#include "strict_json.h"
#include "tavik/config/levels.h"
#include "tavik/config/setup.h"
#include "temp_dir.h"

namespace tavik {
namespace {

using common::LogLevel;
using common::testing::TempDir;
using testing::RecordJournal;

// Drives the process-wide registry through logger(), setLevels() and the set-up functions, then
// reads back levels, sinks, captured standard error or files on disk. Loggers outlive the test
// that first asks for them, so tests that depend on levels start with setLevels(), which replaces
// what an earlier spec gave. File checks go through this helper, which yields an empty string when
// the file cannot be opened, so a missing file shows up as a failed search for the expected text.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LevelTest, NamesParseInAnyCaseAndUnknownOnesAreNamed) {
  // Surrounding spaces are ignored, and "warning" and "critical" are accepted as other spellings
  // of Warn and Fatal.
  const std::pair<const char*, LogLevel> good[] = {
      {"trace", LogLevel::Trace}, {"DEBUG", LogLevel::Debug},
      {" Info ", LogLevel::Info}, {"warning", LogLevel::Warn},
      {"error", LogLevel::Error}, {"critical", LogLevel::Fatal},
      {"off", kLevelOff}};
  for (const auto& [name, level] : good) {
    EXPECT_EQ(parseLevel(name), level) << name;
  }
  // The empty string is no level here, although setLevels() takes an empty spec. "inf" shows that
  // abbreviations are refused.
  for (const char* bad : {"", "loud", "inf", "warn!"}) {
    try {
      parseLevel(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& error) {
      // The quotes are part of the search: for the empty name it looks for '', whereas a search
      // for the bare name would succeed in any message.
      EXPECT_NE(std::string(error.what()).find("'" + std::string(bad) + "'"),
                std::string::npos)
          << error.what();
    }
  }
}

TEST(RegistryTest,
     SpecsGiveLoggersMadeBeforeAndAfterTheLevelOfTheirLongestName) {
  struct Case {
    const char* spec;
    std::vector<std::pair<const char*, LogLevel>> levels;
  };
  // A name matches whole dotted parts, so net=debug covers "net.tcp" but leaves "network" at the
  // root's Warn. The longest match wins: "net.http.client" gets Trace from net.http, not Debug
  // from net. An empty spec means Info everywhere, a trailing comma is harmless, and of two
  // entries for one name the last counts.
  const std::vector<Case> cases = {
      {"warn,net=debug,net.http=trace",
       {{"", LogLevel::Warn},
        {"app", LogLevel::Warn},
        {"net", LogLevel::Debug},
        {"net.tcp", LogLevel::Debug},
        {"net.http", LogLevel::Trace},
        {"net.http.client", LogLevel::Trace},
        {"network", LogLevel::Warn}}},
      {"", {{"", LogLevel::Info}, {"net", LogLevel::Info}}},
      {" ERROR , net = off ,",
       {{"app", LogLevel::Error}, {"net.x", kLevelOff}}},
      {"net=warn,net=error", {{"", LogLevel::Info}, {"net", LogLevel::Error}}},
      {"debug,db=info",
       {{"app", LogLevel::Debug}, {"db.pool", LogLevel::Info}}},
  };
  // Makes the later names new in each case. In the first case "net" leads to "net.late0", which
  // still exists in the second, so that one asks for "net.late1" instead.
  int round = 0;
  for (const Case& c : cases) {
    setLevels(c.spec);
    for (const auto& [name, level] : c.levels) {
      // Names that recur, such as "net", exist from an earlier case by now, so this also checks
      // that a new spec reaches loggers already made.
      EXPECT_EQ(logger(name).getLevel(), level)
          << "spec '" << c.spec << "', logger '" << name << "'";
      // One made only now, below it.
      const std::string later =
          std::string(name).empty()
              ? "late" + std::to_string(round)
              : std::string(name) + ".late" + std::to_string(round);
      EXPECT_EQ(logger(later).getLevel(), level)
          << "spec '" << c.spec << "', logger '" << later << "'";
    }
    ++round;
  }
}

TEST(RegistryTest, ABadSpecThrowsNamingItsPartAndChangesNothing) {
  setLevels("warn,net=debug");
  // A spec may hold only one bare level, so the second one in "warn,info" is the part blamed. For
  // an entry with a name, the whole entry is quoted, not just the half that is wrong.
  const std::pair<const char*, const char*> cases[] = {
      {"loud", "'loud'"},
      {"warn,info", "'info'"},
      {"net..x=debug", "'net..x=debug'"},
      {"a b=info", "'a b=info'"},
      {"net=", "'net='"},
      {"info,=debug", "'=debug'"},
  };
  for (const auto& [spec, named] : cases) {
    try {
      setLevels(spec);
      ADD_FAILURE() << spec;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(named), std::string::npos)
          << error.what();
    }
    // Both levels must survive each bad spec. "info,=debug" starts with a valid part: were parts
    // applied as they are parsed, "app" would now be at Info.
    EXPECT_EQ(logger("net").getLevel(), LogLevel::Debug) << spec;
    EXPECT_EQ(logger("app").getLevel(), LogLevel::Warn) << spec;
  }
}

TEST(RegistryTest, AnAncestorsLevelAndSinksReachDescendantsWithNoneOfTheirOwn) {
  setLevels("info");
  Logger& db = logger("db");
  Logger& pool = logger("db.pool");
  Logger& cache = logger("db.cache");
  // Set before the parent's level, so the later call on db has a chance to overwrite it and must
  // not.
  pool.setLevel(LogLevel::Error);
  db.setLevel(LogLevel::Trace);
  EXPECT_EQ(cache.getLevel(), LogLevel::Trace);
  EXPECT_EQ(pool.getLevel(), LogLevel::Error);  // its own
  EXPECT_EQ(logger("db.cache.lru").getLevel(), LogLevel::Trace);

  auto journal = std::make_shared<RecordJournal>();
  db.setSinks({journal});
  auto own = std::make_shared<RecordJournal>();
  cache.setSinks({own});
  // Levels and sinks are inherited separately: db.pool supplies its Error level, which this record
  // just meets, but has no sinks, so the search goes on up to db.
  logger("db.pool.conn").log(LogLevel::Error, "to db's sinks");
  cache.log(LogLevel::Info, "to its own");
  // Still one record: sinks of its own replace the inherited ones, so what cache logged did not
  // reach db's journal as well.
  ASSERT_EQ(journal->records().size(), 1U);
  EXPECT_EQ(journal->records()[0].loggerName, "db.pool.conn");
  ASSERT_EQ(own->records().size(), 1U);
  EXPECT_EQ(own->records()[0].message, "to its own");
}

TEST(RegistryTest, TheSameNameIsTheSameLogger) {
  EXPECT_EQ(&logger("same.name"), &logger("same.name"));
  EXPECT_EQ(&root(), &logger(""));
  EXPECT_EQ(root().name(), "");
}

TEST(RegistryTest, TheRootWritesToStandardErrorUntilConfigured) {
  // Puts the root back at Info. The test also needs the root's sinks untouched, so other tests
  // here give sinks only to loggers below it.
  setLevels("");
  ::testing::internal::CaptureStderr();
  logger("plain").log(LogLevel::Warn, "no set-up needed");
  logger("plain").log(LogLevel::Debug, "below Info");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[WARN] no set-up needed"), std::string::npos) << said;
  EXPECT_EQ(said.find("below Info"), std::string::npos) << said;
}

TEST(SetupTest, EachOneCallSetUpWritesWhereItSays) {
  setLevels("");
  TempDir dir;
  {
    // The limit of 200 is small enough for ten lines to force a rotation, which the existence of
    // rot.log.1 proves. The newest line has to be in rot.log itself.
    Logger& rotating = rotatingLogger(dir.path() / "rot.log", 200, 2, "s.rot");
    for (int i = 0; i < 10; ++i) {
      rotating.log(LogLevel::Info, "rotated line " + std::to_string(i));
    }
    // This logger is asynchronous, so without the flush the files could be examined before the
    // records are written.
    rotating.flush();
    EXPECT_TRUE(rotating.async());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "rot.log.1"));
    EXPECT_NE(readFile(dir.path() / "rot.log").find("rotated line 9"),
              std::string::npos);
  }
  {
    Logger& json = jsonLogger(dir.path() / "app.json", "s.json");
    json.log(LogLevel::Warn, "as json");
    json.flush();
    const std::string line = readFile(dir.path() / "app.json");
    // Parses the first line alone, without its newline. If there were no newline, substr() would
    // take the whole text.
    const testing::JsonValue object =
        testing::StrictJson::parse(line.substr(0, line.find('\n')));
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_NE(object.find("message"), nullptr) << line;
    EXPECT_EQ(object.find("message")->text, "as json");
    ASSERT_NE(object.find("logger"), nullptr) << line;
    EXPECT_EQ(object.find("logger")->text, "s.json");
  }
  {
    Logger& daily = dailyLogger(dir.path() / "day.log", 7, "s.day");
    daily.log(LogLevel::Info, "today");
    daily.flush();
    std::string all;
    // Looks at every file whose name begins with "day.log", so the test does not depend on what
    // the daily sink appends to the name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("day.log", 0) == 0) {
        all += readFile(entry.path());
      }
    }
    EXPECT_NE(all.find("today"), std::string::npos);
  }
  {
    Logger& console = consoleLogger("s.console");
    // Being synchronous, it needs no flush before the captured output is read.
    EXPECT_FALSE(console.async());
    ::testing::internal::CaptureStderr();
    console.log(LogLevel::Info, "on the console");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("on the console"),
              std::string::npos);
  }
  // A file that cannot be opened: the error names it, and nothing changes.
  Logger& kept = logger("s.json");
  // A copy of the sinks that the successful jsonLogger() call above gave this same logger. The
  // failing call must open its file before it replaces them.
  const auto before = kept.sinks();
  EXPECT_THROW(jsonLogger(dir.path() / "missing" / "x.json", "s.json"),
               std::system_error);
  EXPECT_EQ(kept.sinks(), before);
}

}  // namespace
}  // namespace tavik
