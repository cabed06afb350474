// SyslogSink against a real rsyslogd on 127.0.0.1, started by the
// syslog_collector test fixture (tests/sinks/syslog/), which names its ports
// and output file in the file that TAVIK_SYSLOG_COLLECTOR points to. Every
// test finds its own records in the collector's output by text unique to the
// test run, and waits for them for a bounded time.
#include "tavik/sinks/syslog_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tavik/sinks/async_sink.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tavik::sinks {
namespace {

using common::LogLevel;
using common::testing::readFile;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto kArrivalWait = 25s;

// What the fixture wrote about the collector it started.
struct Collector {
  std::uint16_t udpPort = 0;
  std::uint16_t tcpPort = 0;
  std::string unixSocket;
  std::string output;
  std::string dir;
  // Where this process's records start in the output.
  std::streamoff outputSizeAtStart = 0;
};

// The collector, or nullptr after a test failure saying why there is none.
const Collector* collector() {
  static const Collector* const found = []() -> const Collector* {
    const char* envFile = std::getenv("TAVIK_SYSLOG_COLLECTOR");
    if (envFile == nullptr) {
      return nullptr;
    }
    std::ifstream in(envFile);
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
      if (const auto equals = line.find('='); equals != std::string::npos) {
        values[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    if (values["udp_port"].empty() || values["tcp_port"].empty()) {
      return nullptr;
    }
    static Collector result;
    result.udpPort = static_cast<std::uint16_t>(std::stoul(values["udp_port"]));
    result.tcpPort = static_cast<std::uint16_t>(std::stoul(values["tcp_port"]));
    result.unixSocket = values["unix_socket"];
    result.output = values["output"];
    result.dir = values["dir"];
    std::ifstream output(result.output, std::ios::binary | std::ios::ate);
    result.outputSizeAtStart =
        output ? static_cast<std::streamoff>(output.tellg()) : 0;
    return &result;
  }();
  if (found == nullptr) {
    ADD_FAILURE() << "no syslog collector: run this test through ctest, whose "
                     "syslog_collector fixture starts one and sets "
                     "TAVIK_SYSLOG_COLLECTOR";
  }
  return found;
}

int currentProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Text that no other test run puts in the collector's output.
std::string uniqueTag(std::string_view prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  return std::string(prefix) + "-" + std::to_string(currentProcessId()) + "-" +
         std::to_string(random() % 1000000000);
}

// One line of the collector's output: "PRI HOSTNAME APP-NAME PROCID MSGID
// TIMESTAMP MSG"; a message with newlines continues on the lines after it.
struct Record {
  int pri = -1;
  std::string hostname;
  std::string appName;
  std::string procId;
  std::string msgId;
  std::string timestamp;
  std::string msg;
};

// Appends the records in text, which ends with a whole line, to records.
void parseRecords(std::string_view text, std::vector<Record>& records) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string fields[6];
    std::size_t at = 0;
    bool complete = true;
    for (std::string& field : fields) {
      const std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) {
        complete = false;
        break;
      }
      field = line.substr(at, space - at);
      at = space + 1;
    }
    if (!complete || fields[0].empty() ||
        fields[0].find_first_not_of("0123456789") != std::string::npos) {
      continue;  // the rest of a message that holds newlines
    }
    records.push_back({std::stoi(fields[0]), fields[1], fields[2], fields[3],
                       fields[4], fields[5], std::string(line.substr(at))});
  }
}

// The records the collector has written since this process first looked,
// read on from where the last call stopped, so that a wait does not parse
// the whole output again each time it polls.
const std::vector<Record>& newRecords() {
  static std::streamoff offset = collector()->outputSizeAtStart;
  static std::vector<Record> records;
  std::ifstream in(collector()->output, std::ios::binary);
  in.seekg(offset);
  std::string text{std::istreambuf_iterator<char>(in),
                   std::istreambuf_iterator<char>()};
  const std::size_t lastLine = text.rfind('\n');
  if (lastLine != std::string::npos) {
    text.resize(lastLine + 1);  // a line still being written waits
    offset += static_cast<std::streamoff>(text.size());
    parseRecords(text, records);
  }
  return records;
}

// Waits until the collector's output holds `count` records that match, or
// the bounded wait is over, and returns the matching records in order.
std::vector<Record> waitForRecords(
    const std::function<bool(const Record&)>& matches, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kArrivalWait;
  for (;;) {
    std::vector<Record> found;
    for (const Record& record : newRecords()) {
      if (matches(record)) {
        found.push_back(record);
      }
    }
    if (found.size() >= count || std::chrono::steady_clock::now() > deadline) {
      return found;
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<Record> waitForApp(const std::string& appName, std::size_t count) {
  return waitForRecords(
      [&](const Record& record) { return record.appName == appName; }, count);
}

// Waits until the raw output holds text, and says whether it does.
bool waitForText(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kArrivalWait;
  while (readFile(collector()->output).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

SyslogOptions networkOptions(Transport transport, const std::string& appName) {
  SyslogOptions options;
  options.transport = transport;
  options.port =
      transport == Transport::Tcp ? collector()->tcpPort : collector()->udpPort;
  options.appName = appName;
  options.timeout = 5s;
  return options;
}

// Asks the fixture's control script to "stop", "start", "pause" or "resume"
// the collector and waits until it has; says whether it succeeded.
bool askCollector(const std::string& action) {
  static int requests = 0;
  const std::string id =
      std::to_string(currentProcessId()) + "-" + std::to_string(++requests);
  const std::string dir = collector()->dir;
  std::ofstream(dir + "/request.tmp", std::ios::binary)
      << id << ' ' << action << '\n';
  std::filesystem::rename(dir + "/request.tmp", dir + "/request");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string reply = readFile(dir + "/reply");
    if (reply.rfind(id + " ", 0) == 0) {
      return reply == id + " 0\n";
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the collector's control script did not answer " << action;
  return false;
}

TEST(SyslogSinkTest, EveryLevelArrivesWithItsPriority) {
  if (collector() == nullptr) {
    return;
  }
  struct Case {
    LogLevel level;
    int severity;
  } const cases[] = {
      {LogLevel::Trace, 7},
      {LogLevel::Debug, 7},
      {LogLevel::Info, 6},
      {LogLevel::Warn, 4},
      {LogLevel::Error, 3},
      {LogLevel::Fatal, 2},
      {static_cast<LogLevel>(-1), 7},
      {static_cast<LogLevel>(6), 2},
      {static_cast<LogLevel>(INT32_MIN), 7},
      {static_cast<LogLevel>(INT32_MAX), 2},
  };
  for (const int facility : {0, 1, 16, 23}) {
    for (const Transport transport : {Transport::Udp, Transport::Tcp}) {
      const std::string app = uniqueTag("levels");
      SyslogOptions options = networkOptions(transport, app);
      options.facility = facility;
      SyslogSink sink(options);
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        sink.write(cases[i].level, "case " + std::to_string(i));
      }
      const std::vector<Record> records = waitForApp(app, std::size(cases));
      ASSERT_EQ(records.size(), std::size(cases))
          << "facility " << facility
          << (transport == Transport::Tcp ? " tcp" : " udp");
      for (const Record& record : records) {
        const std::size_t i = std::stoul(record.msg.substr(5));
        ASSERT_LT(i, std::size(cases));
        EXPECT_EQ(record.pri, facility * 8 + cases[i].severity)
            << "level " << static_cast<int>(cases[i].level) << ", facility "
            << facility;
        EXPECT_EQ(syslogSeverity(cases[i].level), cases[i].severity);
      }
    }
  }
}

TEST(SyslogSinkTest, HeaderFieldsAreSanitisedAndCut) {
  if (collector() == nullptr) {
    return;
  }
  const std::string pid = std::to_string(currentProcessId());
  struct Case {
    const char* what;
    std::string hostname, appName, procId, msgId;
    std::string wantHostname, wantAppName, wantProcId, wantMsgId;
  } const cases[] = {
      {"plain", "host.example", "app", "42", "ID7", "host.example", "app", "42",
       "ID7"},
      {"defaults", "", "", "", "-", "", "syslog_sink_test", pid, "-"},
      {"bytes outside printable ASCII", "h st\tx", "caf\xC3\xA9 app",
       "p\x01id\x7F", "m\"s g", "h_st_x", "caf___app", "p_id_", "m\"s_g"},
      {"cut to the RFC lengths", std::string(300, 'h'), std::string(60, 'a'),
       std::string(200, 'p'), std::string(40, 'm'), std::string(255, 'h'),
       std::string(48, 'a'), std::string(128, 'p'), std::string(32, 'm')},
      {"empty MSGID", "h", "a", "p", "", "h", "a", "p", "-"},
  };
  for (const Case& c : cases) {
    SyslogOptions options = networkOptions(Transport::Tcp, c.appName);
    options.hostname = c.hostname;
    options.procId = c.procId;
    options.msgId = c.msgId;
    const std::string text = uniqueTag("header");
    SyslogSink(options).write(LogLevel::Info, text);
    const std::vector<Record> records = waitForRecords(
        [&](const Record& record) { return record.msg == text; }, 1);
    ASSERT_EQ(records.size(), 1U) << c.what;
    const Record& record = records[0];
    if (c.wantHostname.empty()) {  // the machine's name, whatever it is
      EXPECT_FALSE(record.hostname.empty()) << c.what;
      EXPECT_NE(record.hostname, "-") << c.what;
    } else {
      EXPECT_EQ(record.hostname, c.wantHostname) << c.what;
    }
    EXPECT_EQ(record.appName, c.wantAppName) << c.what;
    EXPECT_EQ(record.procId, c.wantProcId) << c.what;
    EXPECT_EQ(record.msgId, c.wantMsgId) << c.what;
    // Microseconds in UTC, as rsyslog shows the time the record carries.
    EXPECT_EQ(record.timestamp.size(), 27U) << record.timestamp;
    EXPECT_EQ(record.timestamp.substr(19, 1), ".") << record.timestamp;
    EXPECT_EQ(record.timestamp.substr(26), "Z") << record.timestamp;
  }
}

TEST(SyslogSinkTest, TcpCarriesAnyBytesIntact) {
  if (collector() == nullptr) {
    return;
  }
  const std::string app = uniqueTag("bytes");
  struct Case {
    const char* what;
    std::string message;
    // rsyslog writes a NUL as "#000" whatever its escaping options say.
    std::string shown;
  } const cases[] = {
      {"newline, NUL and UTF-8",
       "one\ntwo\0three caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x99\x82 end"s,
       "one\ntwo#000three caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x99\x82 end"},
      {"a frame longer than imtcp's default 200,000 bytes",
       "big " + std::string(300000, 'x') + " end",
       "big " + std::string(300000, 'x') + " end"},
  };
  SyslogSink sink(networkOptions(Transport::Tcp, app));
  for (const Case& c : cases) {
    const std::string tag = uniqueTag("t");
    sink.write(LogLevel::Info, tag + " " + c.message);
    EXPECT_TRUE(waitForText(" " + tag + " " + c.shown + "\n")) << c.what;
  }
}

TEST(SyslogSinkTest, HundredThousandRecordsThroughAsyncSinkArriveInOrder) {
  if (collector() == nullptr) {
    return;
  }
  constexpr std::size_t kRecords = 100000;
  const std::string app = uniqueTag("many");
  {
    AsyncSink async(
        std::make_shared<SyslogSink>(networkOptions(Transport::Tcp, app)));
    for (std::size_t i = 0; i < kRecords; ++i) {
      async.write(LogLevel::Info, "record " + std::to_string(i));
    }
    async.flush();
  }
  const std::vector<Record> records = waitForApp(app, kRecords);
  ASSERT_EQ(records.size(), kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(records[i].msg, "record " + std::to_string(i));
  }
}

TEST(SyslogSinkTest, ConcurrentWritersKeepEveryFrameWhole) {
  if (collector() == nullptr) {
    return;
  }
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 2000;
  const std::string app = uniqueTag("threads");
  SyslogSink sink(networkOptions(Transport::Tcp, app));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        sink.write(LogLevel::Info, std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<Record> records = waitForApp(app, kThreads * kPerThread);
  ASSERT_EQ(records.size(), kThreads * kPerThread);
  std::size_t next[kThreads] = {};
  for (const Record& record : records) {
    const std::size_t thread = std::stoul(record.msg);
    ASSERT_LT(thread, kThreads) << record.msg;
    ASSERT_EQ(record.msg,
              std::to_string(thread) + " " + std::to_string(next[thread]));
    ++next[thread];
  }
}

TEST(SyslogSinkTest, UdpCutsLongRecordsAtACharacterBoundary) {
  if (collector() == nullptr) {
    return;
  }
  SyslogOptions options = networkOptions(Transport::Udp, "");
  options.hostname = "h";
  options.procId = "p";
  options.msgId = "m";
  // "<14>1 " TIMESTAMP " h APP p m - ": the header before the message.
  const std::string e = "\xC3\xA9";              // 2 bytes
  const std::string sun = "\xE6\x97\xA5";        // 3 bytes
  const std::string smile = "\xF0\x9F\x99\x82";  // 4 bytes
  struct Case {
    std::string message;
    std::size_t room;  // bytes left for the message
    std::string arrives;
  } const cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefgh", 6, "abcdef"},
      {"abcde" + e, 6, "abcde"},
      {"abcd" + e + "x", 6, "abcd" + e},
      {"abc" + sun, 5, "abc"},
      {"ab" + smile, 5, "ab"},
      {"ab" + smile + "x", 6, "ab" + smile},
      {"x" + std::string(4000, 'y'), 2000, "x" + std::string(1999, 'y')},
  };
  for (const Case& c : cases) {
    options.appName = uniqueTag("cut");
    const std::size_t header = 6 + 27 + 3 + options.appName.size() + 7;
    options.maxDatagramBytes = header + c.room;
    SyslogSink(options).write(LogLevel::Info, c.message);
    const std::vector<Record> records = waitForApp(options.appName, 1);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].msg, c.arrives)
        << c.message.size() << " bytes in " << c.room;
  }
}

TEST(SyslogSinkTest, NobodyListeningOnUdpIsNotAnError) {
  if (collector() == nullptr) {
    return;
  }
  SyslogOptions options = networkOptions(Transport::Udp, "nobody");
  options.port = 1;  // tcpmux: nothing listens there on a test machine
  SyslogSink sink(options);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NO_THROW(sink.write(LogLevel::Info, "into the void"));
    std::this_thread::sleep_for(
        10ms);  // lets the port-unreachable report come back
  }
}

TEST(SyslogSinkTest, NobodyListeningOnTcpThrowsNamingTheCollector) {
  if (collector() == nullptr) {
    return;
  }
  SyslogOptions options = networkOptions(Transport::Tcp, "nobody");
  options.port = 1;
  options.timeout = 1500ms;
  SyslogSink sink(options);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the next write tries again
    const auto start = std::chrono::steady_clock::now();
    try {
      sink.write(LogLevel::Error, "lost");
      ADD_FAILURE() << "write returned with nobody listening";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find("127.0.0.1:1"),
                std::string::npos)
          << error.what();
    }
    EXPECT_LE(std::chrono::steady_clock::now() - start, options.timeout + 1s);
  }
}

// Pauses the collector's process (SIGSTOP), so that it reads nothing, and
// resumes it when it goes.
class PausedCollector {
 public:
  PausedCollector() : paused(askCollector("pause")) {}
  ~PausedCollector() {
    if (paused) {
      askCollector("resume");
    }
  }
  PausedCollector(const PausedCollector&) = delete;
  PausedCollector(PausedCollector&&) = delete;
  PausedCollector& operator=(const PausedCollector&) = delete;
  PausedCollector& operator=(PausedCollector&&) = delete;

  [[nodiscard]] bool isPaused() const { return paused; }

 private:
  bool paused;
};

TEST(SyslogSinkTest, TcpWriteGivesUpAtTheTimeoutWhenTheCollectorStopsReading) {
  if (collector() == nullptr) {
    return;
  }
  const std::string app = uniqueTag("slow");
  SyslogOptions options = networkOptions(Transport::Tcp, app);
  options.timeout = 300ms;
  SyslogSink sink(options);
  sink.write(LogLevel::Info, "connected");
  const std::string big(900000, 'b');
  {
    const PausedCollector paused;
    ASSERT_TRUE(paused.isPaused());
    bool timedOut = false;
    // The socket buffers fill up within a few dozen of these.
    for (int i = 0; i < 200 && !timedOut; ++i) {
      const auto start = std::chrono::steady_clock::now();
      try {
        sink.write(LogLevel::Info, big);
      } catch (const std::system_error& error) {
        timedOut = true;
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
        EXPECT_NE(std::string(error.what()).find(std::to_string(options.port)),
                  std::string::npos)
            << error.what();
      }
      EXPECT_LE(std::chrono::steady_clock::now() - start,
                options.timeout + 700ms);
    }
    EXPECT_TRUE(timedOut);
  }
  // Once the collector reads again, the sink connects again.
  sink.write(LogLevel::Info, "after the pause");
  EXPECT_EQ(waitForRecords(
                [&](const Record& record) {
                  return record.appName == app &&
                         record.msg == "after the pause";
                },
                1)
                .size(),
            1U);
}

TEST(SyslogSinkTest, ReconnectsAtOnceToARestartedCollector) {
  if (collector() == nullptr) {
    return;
  }
  const std::string app = uniqueTag("restart");
  SyslogSink sink(networkOptions(Transport::Tcp, app));
  sink.write(LogLevel::Info, "before");
  ASSERT_EQ(waitForApp(app, 1).size(), 1U);
  ASSERT_TRUE(askCollector("stop"));
  ASSERT_TRUE(askCollector("start"));
  // The old connection was closed by the collector; a sink that did not
  // notice would hand these to a dead socket and lose the first.
  sink.write(LogLevel::Info, "after 1");
  sink.write(LogLevel::Info, "after 2");
  const std::vector<Record> records = waitForApp(app, 3);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[1].msg, "after 1");
  EXPECT_EQ(records[2].msg, "after 2");
}

TEST(SyslogSinkTest, StreamOutlivesACollectorRestart) {
  if (collector() == nullptr) {
    return;
  }
  constexpr int kBefore = 1000;
  constexpr int kAfter = 1000;
  const std::string app = uniqueTag("stream");
  SyslogOptions options = networkOptions(Transport::Tcp, app);
  options.timeout = 500ms;
  SyslogSink sink(options);
  for (int i = 0; i < kBefore; ++i) {
    sink.write(LogLevel::Info, "before " + std::to_string(i));
  }
  // Plain TCP syslog cannot confirm delivery, so only records the collector
  // has taken are sure to survive its stop.
  ASSERT_EQ(waitForApp(app, kBefore).size(), static_cast<std::size_t>(kBefore));

  // While the collector stops and starts again, a writer keeps going; each
  // write either returns, its frame with the kernel, or throws.
  std::atomic<bool> collectorBack{false};
  std::vector<int> returned;
  int thrown = 0;
  std::thread writer([&] {
    for (int i = 0; !collectorBack.load(); ++i) {
      try {
        sink.write(LogLevel::Info, "between " + std::to_string(i));
        returned.push_back(i);
      } catch (const std::system_error&) {
        ++thrown;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool stopped = askCollector("stop");
  const bool started = askCollector("start");
  collectorBack = true;
  writer.join();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(started);

  for (int i = 0; i < kAfter; ++i) {
    sink.write(LogLevel::Info, "after " + std::to_string(i));
  }
  const std::size_t expectedAtLeast = kBefore + kAfter;
  waitForRecords(
      [&](const Record& record) {
        return record.appName == app &&
               record.msg == "after " + std::to_string(kAfter - 1);
      },
      1);
  const std::vector<Record> records = waitForApp(app, expectedAtLeast);

  std::vector<std::string> before;
  std::vector<std::string> after;
  std::vector<int> between;
  for (const Record& record : records) {
    if (record.msg.rfind("before ", 0) == 0) {
      before.push_back(record.msg);
    } else if (record.msg.rfind("after ", 0) == 0) {
      after.push_back(record.msg);
    } else if (record.msg.rfind("between ", 0) == 0) {
      between.push_back(std::stoi(record.msg.substr(8)));
    }
  }
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kBefore));
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kAfter));
  for (int i = 0; i < kAfter; ++i) {
    ASSERT_EQ(after[static_cast<std::size_t>(i)], "after " + std::to_string(i));
  }
  // What arrived of the records in between came once each, in order, and
  // only from writes that returned.
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
  EXPECT_EQ(std::adjacent_find(between.begin(), between.end()), between.end());
  for (const int i : between) {
    EXPECT_TRUE(std::binary_search(returned.begin(), returned.end(), i)) << i;
  }
  std::cout << "records written while the collector restarted: "
            << returned.size() + static_cast<std::size_t>(thrown) << "; "
            << thrown << " threw, " << returned.size() << " returned, "
            << between.size() << " of those arrived\n";
}

TEST(SyslogSinkTest, LocalWritesTheCLibraryFormatToAUnixSocket) {
#ifdef _WIN32
  SyslogOptions options;
  options.transport = Transport::Local;
  EXPECT_THROW(SyslogSink{options}, std::invalid_argument);
#else
  if (collector() == nullptr) {
    return;
  }
  SyslogOptions options;
  options.transport = Transport::Local;
  options.localPath = collector()->unixSocket;
  options.appName = uniqueTag("local");
  options.facility = 3;
  SyslogSink sink(options);
  sink.write(LogLevel::Warn, "from the local socket");
  sink.write(LogLevel::Debug, "second");
  const std::vector<Record> records = waitForApp(options.appName, 2);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].pri, 3 * 8 + 4);
  EXPECT_EQ(records[0].procId, std::to_string(currentProcessId()));
  // The C library's format has no MSGID, and rsyslog keeps the space after
  // the colon in the message.
  EXPECT_EQ(records[0].msgId, "-");
  EXPECT_EQ(records[0].msg, " from the local socket");
  // The collector read the time from the record ("Mmm dd hh:mm:ss"); the
  // time it falls back to, its own, would have microseconds.
  EXPECT_EQ(records[0].timestamp.size(), 25U) << records[0].timestamp;
  EXPECT_EQ(records[0].timestamp.find('.'), std::string::npos)
      << records[0].timestamp;
  EXPECT_EQ(records[1].pri, 3 * 8 + 7);
  EXPECT_EQ(records[1].msg, " second");

  options.localPath = collector()->dir + "/no-such.sock";
  SyslogSink missing(options);
  try {
    missing.write(LogLevel::Info, "nowhere");
    ADD_FAILURE() << "write to a missing socket returned";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("no-such.sock"), std::string::npos)
        << error.what();
  }
#endif
}

TEST(SyslogSinkTest, RejectsOptionsItCannotHonour) {
  for (const int facility : {-1, 24, 1000}) {
    SyslogOptions options;
    options.transport = Transport::Udp;
    options.facility = facility;
    EXPECT_THROW(SyslogSink{options}, std::invalid_argument) << facility;
  }
  SyslogOptions tiny;
  tiny.transport = Transport::Udp;
  tiny.maxDatagramBytes = 40;
  EXPECT_THROW(SyslogSink{tiny}, std::invalid_argument);
  SyslogOptions impatient;
  impatient.timeout = std::chrono::milliseconds::zero();
  EXPECT_THROW(SyslogSink{impatient}, std::invalid_argument);
}

}  // namespace
}  // namespace tavik::sinks
