// JournaldSink against a real systemd-journald, started by the CTest fixture
// in a journal namespace of its own (journal/start_journal.sh), read back
// with journalctl -o json.
#include "tavik/sinks/journald_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "strict_json.h"
#include "tavik/logger/logger.h"
#include "tavik/record/record.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::sinks {
namespace {

using common::LogLevel;
using tavik::testing::JsonValue;
using tavik::testing::StrictJson;

// Names the journal keeps for a meaning of its own, written as a record's
// field: the name given, and the one the field has in the journal.
const std::vector<std::pair<std::string, std::string>> kReservedNameCases = {
    {"object_pid", "FIELD_OBJECT_PID"},
    {"object_uid", "FIELD_OBJECT_UID"},
    {"OBJECT_SYSTEMD_UNIT", "FIELD_OBJECT_SYSTEMD_UNIT"},
    {"object-systemd-invocation-id", "FIELD_OBJECT_SYSTEMD_INVOCATION_ID"},
    {"object_", "FIELD_OBJECT_"},
    {"coredump_unit", "FIELD_COREDUMP_UNIT"},
    {"coredump_user_unit", "FIELD_COREDUMP_USER_UNIT"},
    {"coredump_exe", "FIELD_COREDUMP_EXE"},
    {"errno", "FIELD_ERRNO"},
    {"user_unit", "FIELD_USER_UNIT"},
    {"documentation", "FIELD_DOCUMENTATION"},
    // Only the families themselves: a name that merely looks alike is kept.
    {"object", "OBJECT"},
    {"objective", "OBJECTIVE"},
    {"coredump", "COREDUMP"},
    {"my_object_uid", "MY_OBJECT_UID"},
    {"object_" + std::string(80, 'x'), "FIELD_OBJECT_" + std::string(51, 'X')},
};

TEST(JournalFieldNameTest, NamesAreMadeValidForTheJournal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user", "USER"},
      {"request_id", "REQUEST_ID"},
      {"user-id", "USER_ID"},
      {"Ünïcode", "F__N__CODE"},
      {"_private", "F_PRIVATE"},
      {"2fa", "F2FA"},
      {"", "F"},
      {"message", "FIELD_MESSAGE"},
      {"priority", "FIELD_PRIORITY"},
      {"code_file", "FIELD_CODE_FILE"},
      {"message_id", "FIELD_MESSAGE_ID"},
      {"tavik_logger", "FIELD_TAVIK_LOGGER"},
      {std::string(80, 'a'), std::string(64, 'A')},
  };
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(journalFieldName(key), name) << key;
  }
  for (const auto& [key, name] : kReservedNameCases) {
    EXPECT_EQ(journalFieldName(key), name) << key;
  }
}

TEST(JournalEntryTest, ControlBytesUseTheLengthForm) {
  const Field fields[] = {{"note", "a\nb"}, {"plain", "tab\there"}};
  Record record = recordNow(LogLevel::Info, "one\ntwo");
  record.threadId = 0;
  record.fields = Fields(fields);
  std::string entry;
  appendJournalEntry(entry, record, "app");
  const std::string size3("\x03\0\0\0\0\0\0\0", 8);
  const std::string size7("\x07\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(entry.rfind("MESSAGE\n" + size7 + "one\ntwo\nPRIORITY=6\n", 0), 0U)
      << entry;
  EXPECT_NE(entry.find("\nNOTE\n" + size3 + "a\nb\n"), std::string::npos);
  EXPECT_NE(entry.find("\nPLAIN=tab\there\n"), std::string::npos);
}

TEST(JournaldSinkTest, NoJournalIsAClearError) {
  JournaldOptions options;
  options.socketPath = "/nonexistent/tavik/journal/socket";
  try {
    JournaldSink sink(options);
    FAIL() << "a sink with no journal behind it was made";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find(options.socketPath),
              std::string::npos)
        << error.what();
#ifdef _WIN32
    EXPECT_EQ(error.code(), std::errc::function_not_supported);
#endif
  }
}

#ifndef _WIN32

// The fixture's journal: its socket and namespace, or why there is none.
struct Journal {
  std::string socket;
  std::string space;
  std::string dir;      // the fixture's state, for its scripts
  std::string scripts;  // journal/start_journal.sh and stop_journal.sh
  std::string unavailable;
};

Journal journal() {
  Journal found;
  const char* file = std::getenv("TAVIK_JOURNAL_ENV");
  if (file == nullptr) {
    found.unavailable = "TAVIK_JOURNAL_ENV is not set (run through ctest)";
    return found;
  }
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "socket") {
      found.socket = value;
    } else if (key == "namespace") {
      found.space = value;
    } else if (key == "dir") {
      found.dir = value;
    } else if (key == "scripts") {
      found.scripts = value;
    } else if (key == "unavailable") {
      found.unavailable = value;
    }
  }
  if (found.socket.empty() && found.unavailable.empty()) {
    found.unavailable = std::string("no journal in ") + file;
  }
  return found;
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::system_error(errno, std::system_category(), command);
  }
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  ::pclose(pipe);
  return output;
}

// A field's bytes: journalctl writes text as a string, and bytes that are
// not printable UTF-8 as an array of numbers.
std::string bytesOf(const JsonValue& value) {
  if (value.type == JsonValue::Type::String) {
    return value.text;
  }
  std::string bytes;
  for (const JsonValue& item : value.items) {
    bytes += static_cast<char>(std::stoi(item.text));
  }
  return bytes;
}

class JournaldSinkLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    found = journal();
    if (!found.unavailable.empty()) {
      GTEST_SKIP() << found.unavailable;
    }
    static int serial = 0;
    identifier = "tavik-test-" + std::to_string(::getpid()) + "-" +
                 std::to_string(serial++);
  }

  std::shared_ptr<JournaldSink> makeSink() {
    JournaldOptions options;
    options.socketPath = found.socket;
    options.identifier = identifier;
    return std::make_shared<JournaldSink>(options);
  }

  // The entries of this test's identifier whose message starts with
  // `prefix`, once `count` have arrived (or what there is after 10 s), each
  // field's bytes by name.
  std::vector<std::map<std::string, std::string>> read(
      std::size_t count, std::string_view prefix = {}) {
    std::vector<std::map<std::string, std::string>> entries;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      entries.clear();
      const std::string output =
          run("journalctl --namespace=" + found.space +
              " -o json --all --no-pager SYSLOG_IDENTIFIER=" + identifier +
              " 2>/dev/null");
      std::size_t start = 0;
      while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
          end = output.size();
        }
        const std::string_view line(output.data() + start, end - start);
        start = end + 1;
        if (line.empty()) {
          continue;
        }
        const JsonValue object = StrictJson::parse(line);
        std::map<std::string, std::string> fields;
        for (const auto& [name, value] : object.members) {
          fields[name] = bytesOf(value);
        }
        const auto message = fields.find("MESSAGE");
        if (message != fields.end() && message->second.rfind(prefix, 0) == 0) {
          entries.push_back(fields);
        }
      }
      if (entries.size() >= count) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return entries;
  }

  Journal found;
  std::string identifier;
};

TEST_F(JournaldSinkLiveTest,
       EachRecordArrivesWithItsLevelSourceThreadAndFields) {
  auto sink = makeSink();
  const Field fields[] = {
      {"user", "ann"},
      {"attempt", 3},
      {"bytes", std::uint64_t{1} << 40},
      {"ratio", 0.25},
      {"admin", true},
      {"request-id", "r-7f3a"},
      {"message", "a field, not the message"},
  };
  Record record = recordNow(LogLevel::Warn, "disk /var is 93% full");
  record.source = SourceLocation{"src/disk.cpp", "checkDisk", 42};
  record.loggerName = "app.disk";
  record.fields = Fields(fields);
  sink->write(record);
  sink->write(recordNow(LogLevel::Trace, "trace"));
  sink->write(recordNow(LogLevel::Fatal, "fatal"));

  const auto entries = read(3);
  ASSERT_EQ(entries.size(), 3U);
  const auto& first = entries[0];
  const std::map<std::string, std::string> expected = {
      {"MESSAGE", "disk /var is 93% full"},
      {"PRIORITY", "4"},
      {"SYSLOG_IDENTIFIER", identifier},
      {"TAVIK_LOGGER", "app.disk"},
      {"CODE_FILE", "src/disk.cpp"},
      {"CODE_LINE", "42"},
      {"CODE_FUNC", "checkDisk"},
      {"TID", std::to_string(record.threadId)},
      {"USER", "ann"},
      {"ATTEMPT", "3"},
      {"BYTES", "1099511627776"},
      {"RATIO", "0.25"},
      {"ADMIN", "true"},
      {"REQUEST_ID", "r-7f3a"},
      {"FIELD_MESSAGE", "a field, not the message"},
  };
  for (const auto& [name, value] : expected) {
    const auto found = first.find(name);
    ASSERT_NE(found, first.end()) << name;
    EXPECT_EQ(found->second, value) << name;
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          record.time.time_since_epoch())
                          .count();
  EXPECT_EQ(first.at("TAVIK_TIME_USEC"), std::to_string(micros));
  EXPECT_EQ(entries[1].at("PRIORITY"),
            std::to_string(syslogSeverity(LogLevel::Trace)));
  EXPECT_EQ(entries[2].at("PRIORITY"), "2");
}

TEST_F(JournaldSinkLiveTest, NewlinesBinaryBytesAndLargeRecordsArriveWhole) {
  auto sink = makeSink();
  const std::string withNewline = "first line\nsecond line\n";
  constexpr char kBinary[] = "nul \0 bell \a escape \x1b end";
  const std::string binary(kBinary, sizeof kBinary - 1);
  // One that fits a datagram, and one that must go as a memory file.
  std::string large(std::size_t{100} * 1024, 'x');
  std::string huge(std::size_t{4} * 1024 * 1024, 'y');
  for (std::size_t i = 0; i < huge.size(); i += 1000) {
    huge[i] = '\n';
  }
  large.back() = 'L';
  const Field fields[] = {{"payload", std::string_view(binary)}};
  Record withField = recordNow(LogLevel::Info, withNewline);
  withField.fields = Fields(fields);
  sink->write(withField);
  sink->write(recordNow(LogLevel::Info, binary));
  sink->write(recordNow(LogLevel::Info, large));
  sink->write(recordNow(LogLevel::Info, huge));

  const auto entries = read(4);
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[0].at("MESSAGE"), withNewline);
  EXPECT_EQ(entries[0].at("PAYLOAD"), binary);
  EXPECT_EQ(entries[1].at("MESSAGE"), binary);
  EXPECT_EQ(entries[2].at("MESSAGE"), large);
  EXPECT_EQ(entries[3].at("MESSAGE").size(), huge.size());
  EXPECT_TRUE(entries[3].at("MESSAGE") == huge);
}

TEST_F(JournaldSinkLiveTest, AnAsynchronousLoggerDeliversEveryRecordInOrder) {
  constexpr int kRecords = 2000;
  {
    LoggerOptions options;
    options.async = true;
    Logger logger("journal", {makeSink()}, options);
    for (int i = 0; i < kRecords; ++i) {
      logger.log(LogLevel::Info, "record " + std::to_string(i));
    }
    logger.flush();
  }
  const auto entries = read(kRecords);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(entries[static_cast<std::size_t>(i)].at("MESSAGE"),
              "record " + std::to_string(i));
  }
}

TEST_F(JournaldSinkLiveTest, NamesTheJournalKeepsArriveWithFieldInFront) {
  auto sink = makeSink();
  std::vector<std::string> values;
  values.reserve(kReservedNameCases.size());
  for (const auto& [key, name] : kReservedNameCases) {
    values.push_back("given as " + key);
  }
  std::vector<Field> fields;
  for (std::size_t i = 0; i < values.size(); ++i) {
    fields.push_back(
        {kReservedNameCases[i].first, std::string_view(values[i])});
  }
  Record record = recordNow(LogLevel::Info, "reserved names");
  record.fields = Fields(fields.data(), fields.size());
  sink->write(record);

  const auto entries = read(1);
  ASSERT_EQ(entries.size(), 1U);
  const auto& entry = entries[0];
  for (const auto& [key, name] : kReservedNameCases) {
    ASSERT_EQ(entry.count(name), 1U) << key << " -> " << name;
    EXPECT_EQ(entry.at(name), "given as " + key) << name;
  }
  // Nothing of the record's arrives under a name the journal keeps.
  for (const char* kept : {"OBJECT_PID", "OBJECT_UID", "COREDUMP_USER_UNIT",
                           "COREDUMP_UNIT", "ERRNO"}) {
    EXPECT_EQ(entry.count(kept), 0U) << kept;
  }
}

// Stops the fixture's journald the way its cleanup does and starts it again
// the way its setup does; whatever happens in the test, the journal is
// running again when this goes, for the tests after it.
class JournalRestarter {
 public:
  explicit JournalRestarter(Journal of) : journal(std::move(of)) {}
  ~JournalRestarter() {
    if (stopped) {
      start();
    }
  }
  JournalRestarter(const JournalRestarter&) = delete;
  JournalRestarter& operator=(const JournalRestarter&) = delete;
  JournalRestarter(JournalRestarter&&) = delete;
  JournalRestarter& operator=(JournalRestarter&&) = delete;

  // Returns once the journald is gone (stop_journal.sh waits for it).
  bool stop() {
    stopped = true;
    return script("stop_journal.sh");
  }
  // Returns once the new journald's socket is there (start_journal.sh
  // waits for it).
  bool start() {
    stopped = !script("start_journal.sh");
    return !stopped;
  }

 private:
  bool script(const char* name) const {
    const std::string command = "bash '" + journal.scripts + "/" + name +
                                "' '" + journal.dir + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  Journal journal;
  bool stopped = false;
};

TEST_F(JournaldSinkLiveTest, TheSinkWritesAgainOnceTheJournalRestarts) {
  if (found.dir.empty() || found.scripts.empty()) {
    GTEST_SKIP() << "journal.env names no scripts to restart the journal";
  }
  constexpr int kRecords = 200;
  auto sink = makeSink();
  JournalRestarter restarter(found);
  for (int i = 0; i < kRecords; ++i) {
    sink->write(recordNow(LogLevel::Info, "before " + std::to_string(i)));
  }

  ASSERT_TRUE(restarter.stop());
  // While no journal is there each record fails as any failed send does.
  for (int i = 0; i < kRecords; ++i) {
    try {
      sink->write(recordNow(LogLevel::Info, "away " + std::to_string(i)));
      ADD_FAILURE() << "record " << i << " went to a stopped journal";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(found.socket), std::string::npos)
          << error.what();
    }
  }

  ASSERT_TRUE(restarter.start());
  // The new journald's socket takes connections before the test goes on.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    try {
      makeSink();
      break;
    } catch (const std::system_error& error) {
      ASSERT_TRUE(std::chrono::steady_clock::now() < until)
          << "the restarted journal takes no connection: " << error.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The sink tries the socket again at most every JournalSocket::kRetry:
  // its writes fail until then, and none after.
  for (int probe = 0;; ++probe) {
    try {
      sink->write(recordNow(LogLevel::Info, "probe " + std::to_string(probe)));
      break;
    } catch (const std::system_error& error) {
      ASSERT_TRUE(std::chrono::steady_clock::now() < until)
          << "the sink never connected again: " << error.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_NO_THROW(
        sink->write(recordNow(LogLevel::Info, "after " + std::to_string(i))))
        << "record " << i << " after the restart";
  }

  const auto entries = read(kRecords, "after ");
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(entries[static_cast<std::size_t>(i)].at("MESSAGE"),
              "after " + std::to_string(i));
  }
}

#else

TEST(JournaldSinkLiveTest, NeedsLinux) {
  GTEST_SKIP() << "systemd's journal exists only on Linux";
}

#endif

}  // namespace
}  // namespace tavik::sinks
