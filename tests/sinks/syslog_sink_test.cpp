// SyslogSink against a real rsyslog collector on 127.0.0.1, started by the
// syslog_collector test fixture (tests/sinks/syslog/), which names its ports
// and output files in the file that TAVIK_SYSLOG_COLLECTOR points to. Every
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
#include <future>
#include <ios>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "strict_json.h"
#include "tavik/sinks/async_sink.h"
#include "temp_dir.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef TAVIK_TEST_TLS_SERVER
#include <openssl/ssl.h>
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
  // TCP over TLS, with the good certificate and with each bad one.
  std::uint16_t tlsPort = 0;
  std::uint16_t tlsWrongNamePort = 0;
  std::uint16_t tlsExpiredPort = 0;
  std::uint16_t tlsOtherCaPort = 0;
  std::uint16_t tlsMutualPort = 0;
  // RELP: plain, over TLS, and over TLS with a client certificate required.
  std::uint16_t relpPort = 0;
  std::uint16_t relpTlsPort = 0;
  std::uint16_t relpMutualPort = 0;
  std::string unixSocket;
  // Records that came over UDP, TCP and the Unix socket; over RELP.
  std::string output;
  std::string relpOutput;
  std::string caFile;
  std::string clientCert;
  std::string clientKey;
  std::string dir;
  // Where this process's records start in each output.
  std::streamoff outputStart = 0;
  std::streamoff relpOutputStart = 0;
};

// The size of a file, or 0 when it cannot be read.
std::streamoff fileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return file ? static_cast<std::streamoff>(file.tellg()) : 0;
}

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
    static Collector result;
    const std::pair<const char*, std::uint16_t*> ports[] = {
        {"udp_port", &result.udpPort},
        {"tcp_port", &result.tcpPort},
        {"tls_port", &result.tlsPort},
        {"tls_wrong_name_port", &result.tlsWrongNamePort},
        {"tls_expired_port", &result.tlsExpiredPort},
        {"tls_other_ca_port", &result.tlsOtherCaPort},
        {"tls_mutual_port", &result.tlsMutualPort},
        {"relp_port", &result.relpPort},
        {"relp_tls_port", &result.relpTlsPort},
        {"relp_mutual_port", &result.relpMutualPort},
    };
    for (const auto& [key, port] : ports) {
      if (values[key].empty()) {
        return nullptr;
      }
      *port = static_cast<std::uint16_t>(std::stoul(values[key]));
    }
    result.unixSocket = values["unix_socket"];
    result.output = values["output"];
    result.relpOutput = values["relp_output"];
    result.caFile = values["ca_file"];
    result.clientCert = values["client_cert"];
    result.clientKey = values["client_key"];
    result.dir = values["dir"];
    result.outputStart = fileSize(result.output);
    result.relpOutputStart = fileSize(result.relpOutput);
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

// One of the collector's output files, read on from where the last read
// stopped, so that a wait does not parse the whole file again each time it
// polls. Holds the records written since this process first looked.
class OutputLog {
 public:
  OutputLog(std::string path, std::streamoff start)
      : path(std::move(path)), offset(start) {}

  const std::vector<Record>& records() {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string text{std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>()};
    const std::size_t lastLine = text.rfind('\n');
    if (lastLine != std::string::npos) {
      text.resize(lastLine + 1);  // a line still being written waits
      offset += static_cast<std::streamoff>(text.size());
      parseRecords(text, parsed);
    }
    return parsed;
  }

 private:
  std::string path;
  std::streamoff offset = 0;
  std::vector<Record> parsed;
};

// What came over UDP, TCP (plain or TLS) and the Unix socket.
OutputLog& mainLog() {
  static OutputLog log(collector()->output, collector()->outputStart);
  return log;
}

// What came over RELP.
OutputLog& relpLog() {
  static OutputLog log(collector()->relpOutput, collector()->relpOutputStart);
  return log;
}

// The records in log that match.
std::vector<Record> matching(
    OutputLog& log, const std::function<bool(const Record&)>& matches) {
  std::vector<Record> found;
  for (const Record& record : log.records()) {
    if (matches(record)) {
      found.push_back(record);
    }
  }
  return found;
}

// Waits until the collector's output holds `count` records that match, or
// the bounded wait is over, and returns the matching records in order.
std::vector<Record> waitForRecords(
    const std::function<bool(const Record&)>& matches, std::size_t count,
    OutputLog& log = mainLog()) {
  const auto deadline = std::chrono::steady_clock::now() + kArrivalWait;
  for (;;) {
    std::vector<Record> found = matching(log, matches);
    if (found.size() >= count || std::chrono::steady_clock::now() > deadline) {
      return found;
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<Record> waitForApp(const std::string& appName, std::size_t count,
                               OutputLog& log = mainLog()) {
  return waitForRecords(
      [&](const Record& record) { return record.appName == appName; }, count,
      log);
}

// The messages of appName's records in log, now.
std::vector<std::string> messagesOf(const std::string& appName,
                                    OutputLog& log) {
  std::vector<std::string> messages;
  for (const Record& record : log.records()) {
    if (record.appName == appName) {
      messages.push_back(record.msg);
    }
  }
  return messages;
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

TEST(SyslogSinkTest, TheSinksLevelLeavesOutWhatIsBelowIt) {
  if (collector() == nullptr) {
    return;
  }
  // Plain writes and records take different ways into the sink.
  const std::string app = uniqueTag("sink-level");
  SyslogSink sink(networkOptions(Transport::Tcp, app));
  sink.setLevel(LogLevel::Warn);
  sink.write(LogLevel::Info, "plain below");
  sink.write(LogLevel::Warn, "plain at");
  sink.write(tavik::recordNow(LogLevel::Debug, "record below"));
  sink.write(tavik::recordNow(LogLevel::Error, "record above"));
  ASSERT_EQ(waitForApp(app, 2).size(), 2U);
  EXPECT_EQ(messagesOf(app, mainLog()),
            (std::vector<std::string>{"plain at", "record above"}));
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
    std::string loggerName;
  } const cases[] = {
      {"plain", "host.example", "app", "42", "ID7", "host.example", "app", "42",
       "ID7", ""},
      {"defaults", "", "", "", "-", "", "syslog_sink_test", pid, "-", ""},
      {"bytes outside printable ASCII", "h st\tx", "caf\xC3\xA9 app",
       "p\x01id\x7F", "m\"s g", "h_st_x", "caf___app", "p_id_", "m\"s_g", ""},
      {"cut to the RFC lengths", std::string(300, 'h'), std::string(60, 'a'),
       std::string(200, 'p'), std::string(40, 'm'), std::string(255, 'h'),
       std::string(48, 'a'), std::string(128, 'p'), std::string(32, 'm'), ""},
      {"empty MSGID", "h", "a", "p", "", "h", "a", "p", "-", ""},
      {"the logger's name as MSGID", "h", "a", "p", "-", "h", "a", "p",
       "app.db", "app.db"},
      {"the logger's name made safe and cut", "h", "a", "p", "", "h", "a", "p",
       "net_http/" + std::string(23, 'x'), "net http/" + std::string(40, 'x')},
      {"a MSGID of the options before the logger's name", "h", "a", "p", "ID7",
       "h", "a", "p", "ID7", "app.db"},
  };
  for (const Case& c : cases) {
    SyslogOptions options = networkOptions(Transport::Tcp, c.appName);
    options.hostname = c.hostname;
    options.procId = c.procId;
    options.msgId = c.msgId;
    const std::string text = uniqueTag("header");
    tavik::Record written = tavik::recordNow(LogLevel::Info, text);
    written.loggerName = c.loggerName;
    SyslogSink(options).write(written);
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

// The line of structured.log (APP-NAME, then rsyslog's JSON of the
// record's STRUCTURED-DATA) of the first record from appName, once it is
// there.
std::string waitForStructuredData(const std::string& appName) {
  const std::string path = collector()->dir + "/structured.log";
  const auto deadline = std::chrono::steady_clock::now() + kArrivalWait;
  for (;;) {
    const std::string text = readFile(path);
    const std::size_t at = text.find(appName + " ");
    const std::size_t end = text.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) {
      return text.substr(at + appName.size() + 1,
                         end - at - appName.size() - 1);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return {};
    }
    std::this_thread::sleep_for(50ms);
  }
}

// A record's fields travel as one SD-ELEMENT, which rsyslog's own parser of
// STRUCTURED-DATA (mmpstrucdata) reads back to the same names and values.
TEST(SyslogSinkTest, FieldsArriveAsStructuredDataThatRsyslogReadsBack) {
  if (collector() == nullptr) {
    return;
  }
  const std::string app = uniqueTag("sd");
  SyslogSink sink(networkOptions(Transport::Tcp, app));
  const Field fields[] = {
      {"user", "ann"},
      {"quote", R"(say "hi" \ [x])"},
      {"utf8", "h\xc3\xa9llo \xe2\x9c\x93"},
      {"bad", "\xff!"},
      {"n", -42},
      {"u", std::uint64_t{18446744073709551615U}},
      {"ratio", 0.25},
      {"ok", true},
      {"bad name=x]", 1},
      {"user", "again"},
  };
  sinks::Record record = recordNow(LogLevel::Info, "with fields");
  record.fields = fields;
  sink.write(record);

  const std::string json = waitForStructuredData(app);
  ASSERT_FALSE(json.empty()) << "rsyslog wrote no structured data for " << app;
  const tavik::testing::JsonValue parsed =
      tavik::testing::StrictJson::parse(json);
  ASSERT_EQ(parsed.members.size(), 1U) << json;
  EXPECT_EQ(parsed.members[0].first, "fields@32473");
  const tavik::testing::JsonValue& element = parsed.members[0].second;
  const std::map<std::string, std::string> expected = {
      {"user", "ann"},
      {"quote", R"(say "hi" \ [x])"},
      {"utf8", "h\xc3\xa9llo \xe2\x9c\x93"},
      {"bad", "\xef\xbf\xbd!"},
      {"n", "-42"},
      {"u", "18446744073709551615"},
      {"ratio", "0.25"},
      {"ok", "true"},
      {"bad_name_x_", "1"},
  };
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : element.members) {
    got[name] = value.text;
  }
  EXPECT_EQ(got, expected) << json;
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

// A run's frames go out together, many to a send: runs far larger than one
// send takes, and a record larger than that alone, arrive whole and in order.
TEST(SyslogSinkTest, RunsOfRecordsArriveWholeAndInOrder) {
  if (collector() == nullptr) {
    return;
  }
  const std::string app = uniqueTag("runs");
  std::vector<std::string> texts(3000);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    texts[i] = "record " + std::to_string(i);
  }
  texts[1500] = "big " + std::string(100000, 'b');
  std::vector<tavik::Record> records(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    records[i] = tavik::recordNow(LogLevel::Info, texts[i]);
  }
  SyslogSink sink(networkOptions(Transport::Tcp, app));
  for (const std::size_t run :
       {std::size_t{1}, std::size_t{999}, std::size_t{2000}}) {
    std::size_t at = 0;
    for (const std::size_t end : {run, records.size()}) {
      sink.write(tavik::Records(records.data() + at, end - at));
      at = end;
    }
  }
  const std::vector<Record> arrived = waitForApp(app, 3 * texts.size());
  ASSERT_EQ(arrived.size(), 3 * texts.size());
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    ASSERT_EQ(arrived[i].msg, texts[i % texts.size()]) << "record " << i;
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
  ~PausedCollector() { resume(); }
  PausedCollector(const PausedCollector&) = delete;
  PausedCollector(PausedCollector&&) = delete;
  PausedCollector& operator=(const PausedCollector&) = delete;
  PausedCollector& operator=(PausedCollector&&) = delete;

  [[nodiscard]] bool isPaused() const { return paused; }

  void resume() {
    if (paused) {
      paused = false;
      askCollector("resume");
    }
  }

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
  SyslogOptions noWindow;
  noWindow.transport = Transport::Relp;
  noWindow.relpWindow = 0;
  EXPECT_THROW(SyslogSink{noWindow}, std::invalid_argument);
  for (const Transport transport : {Transport::Udp, Transport::Local}) {
    SyslogOptions datagramsOverTls;
    datagramsOverTls.transport = transport;
    datagramsOverTls.tls = TlsOptions{};
    EXPECT_THROW(SyslogSink{datagramsOverTls}, std::invalid_argument);
  }
#ifndef _WIN32
  // TLS files are loaded at construction, and one that is not there is
  // named.
  const common::testing::TempDir dir;
  struct Case {
    TlsOptions tls;
    std::string named;
  } const cases[] = {
      {{(dir / "no-ca.pem").string(), "", "", "", true}, "no-ca.pem"},
      {{"", (dir / "no-cert.pem").string(), "", "", true}, "no-cert.pem"},
  };
  for (const Case& c : cases) {
    SyslogOptions options;
    options.tls = c.tls;
    try {
      SyslogSink sink(options);
      ADD_FAILURE() << "no error for " << c.named;
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos)
          << error.what();
    }
  }
  SyslogOptions keyAlone;
  keyAlone.tls = TlsOptions{};
  keyAlone.tls->keyFile = "client.key";
  EXPECT_THROW(SyslogSink{keyAlone}, std::invalid_argument);
#endif
}

// ---- RELP ----

SyslogOptions relpOptions(const std::string& appName) {
  SyslogOptions options;
  options.transport = Transport::Relp;
  options.port = collector()->relpPort;
  options.appName = appName;
  options.timeout = 5s;
  return options;
}

// The messages "<prefix>0" .. "<prefix>(count-1)".
std::vector<std::string> numbered(const std::string& prefix,
                                  std::size_t count) {
  std::vector<std::string> messages;
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    messages.push_back(prefix + std::to_string(i));
  }
  return messages;
}

TEST(SyslogSinkRelpTest, EveryRecordArrivesInOrderOnceFlushReturns) {
  if (collector() == nullptr) {
    return;
  }
  // A window of one makes every write wait for the previous answer; a
  // small one wraps its ring many times; records far larger than the
  // window's first buffer make it grow and move what it keeps.
  for (const std::size_t window :
       {std::size_t{1}, std::size_t{7}, std::size_t{128}}) {
    const std::string app = uniqueTag("relp-order");
    SyslogOptions options = relpOptions(app);
    options.relpWindow = window;
    std::vector<std::string> sent = numbered("record ", 3000);
    sent.insert(sent.begin() + 1000, "big " + std::string(200000, 'b'));
    sent.insert(sent.begin() + 2000, "two\nlines");
    SyslogSink sink(options);
    for (const std::string& message : sent) {
      sink.write(LogLevel::Info, message);
    }
    sink.flush();
    // The collector answers a record only once it has written it, so after
    // flush() everything is in its file, without waiting.
    std::vector<std::string> arrived = messagesOf(app, relpLog());
    ASSERT_EQ(arrived.size(), sent.size()) << "window " << window;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The output shows the second line of a message on a line of its own.
      ASSERT_EQ(arrived[i], sent[i] == "two\nlines" ? "two" : sent[i])
          << "window " << window << ", record " << i;
    }
  }
}

// Once with a record per write, and once with runs of records, which go out
// pipelined, many frames per send, as the background thread hands them over.
TEST(SyslogSinkRelpTest, CollectorKilledMidStreamLosesNoRecord) {
  if (collector() == nullptr) {
    return;
  }
  constexpr std::size_t kRecords = 20000;
  for (const std::size_t run : {std::size_t{1}, std::size_t{100}}) {
    const std::string app = uniqueTag("relp-kill");
    SyslogOptions options = relpOptions(app);
    options.timeout = 15s;  // outlasts the restart: no write needs to throw
    SyslogSink sink(options);
    std::vector<std::size_t> returned;
    std::size_t thrown = 0;
    std::thread killer;
    std::atomic<bool> killed{false};
    std::atomic<bool> restarted{false};
    std::vector<std::string> texts(run);
    std::vector<tavik::Record> records(run);
    for (std::size_t i = 0; i < kRecords; i += run) {
      if (i == kRecords / 2) {
        killer = std::thread([&] {
          killed = askCollector("kill");
          restarted = askCollector("start");
        });
      }
      for (std::size_t k = 0; k < run; ++k) {
        texts[k] = "record " + std::to_string(i + k);
        records[k] = tavik::recordNow(LogLevel::Info, texts[k]);
      }
      try {
        sink.write(tavik::Records(records.data(), run));
        for (std::size_t k = 0; k < run; ++k) {
          returned.push_back(i + k);
        }
      } catch (const std::system_error& error) {
        ++thrown;
        std::cout << "write " << i << " threw: " << error.what() << '\n';
      }
    }
    killer.join();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(restarted);
    sink.flush();

    std::map<std::size_t, std::size_t> copies;
    std::vector<std::size_t> firstSeen;
    for (const std::string& message : messagesOf(app, relpLog())) {
      const std::size_t i = std::stoul(message.substr(7));
      if (copies[i]++ == 0) {
        firstSeen.push_back(i);
      }
    }
    for (const std::size_t i : returned) {
      ASSERT_EQ(copies.count(i), 1U)
          << "record " << i << " was lost (runs of " << run << ")";
    }
    // Records go again in order after the restart, so the first copy of each
    // comes in the order written.
    EXPECT_TRUE(std::is_sorted(firstSeen.begin(), firstSeen.end()))
        << "runs of " << run;
    std::size_t duplicates = 0;
    for (const auto& [record, count] : copies) {
      duplicates += count - 1;
    }
    std::cout << "runs of " << run << ": collector killed after "
              << kRecords / 2 << " of " << kRecords
              << " records: " << returned.size() << " writes returned, "
              << thrown << " threw, " << copies.size() << " records arrived, "
              << duplicates << " of them twice or more (at least once)\n";
  }
}

TEST(SyslogSinkRelpTest, FullWindowWaitsForTheCollector) {
  if (collector() == nullptr) {
    return;
  }
  constexpr std::size_t kWindow = 8;
  const std::string app = uniqueTag("relp-window");
  SyslogOptions options = relpOptions(app);
  options.relpWindow = kWindow;
  SyslogSink waiting(options);
  options.timeout = 300ms;
  SyslogSink impatient(options);
  waiting.write(LogLevel::Info, "connected");
  impatient.write(LogLevel::Info, "connected too");
  impatient.flush();
  waiting.flush();
  {
    PausedCollector paused;
    ASSERT_TRUE(paused.isPaused());
    // With nothing acknowledged, a window's worth of writes return at once.
    for (std::size_t i = 0; i < kWindow; ++i) {
      waiting.write(LogLevel::Info, "waiting " + std::to_string(i));
      impatient.write(LogLevel::Info, "impatient " + std::to_string(i));
    }
    // One more has no room: within its timeout it gives up and does not
    // keep the record...
    try {
      impatient.write(LogLevel::Info, "impatient dropped");
      ADD_FAILURE() << "a write into a full window returned";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
      EXPECT_NE(std::string(error.what()).find("not kept"), std::string::npos)
          << error.what();
    }
    // ...and with a longer one it waits until the collector answers again.
    std::atomic<bool> resumed{false};
    std::thread resumer([&] {
      std::this_thread::sleep_for(300ms);
      resumed = true;
      paused.resume();
    });
    waiting.write(LogLevel::Info, "waiting last");
    EXPECT_TRUE(resumed) << "write returned before the collector resumed";
    resumer.join();
  }
  waiting.flush();
  impatient.flush();
  std::vector<std::string> expectedWaiting = numbered("waiting ", kWindow);
  expectedWaiting.emplace_back("waiting last");
  const std::vector<std::string> expectedImpatient =
      numbered("impatient ", kWindow);
  std::vector<std::string> arrivedWaiting;
  std::vector<std::string> arrivedImpatient;
  for (const std::string& message : messagesOf(app, relpLog())) {
    (message.rfind("waiting ", 0) == 0 ? arrivedWaiting : arrivedImpatient)
        .push_back(message);
  }
  EXPECT_EQ(arrivedWaiting, expectedWaiting);
  arrivedImpatient.erase(arrivedImpatient.begin(),
                         arrivedImpatient.begin() + 2);  // the "connected"s
  EXPECT_EQ(arrivedImpatient, expectedImpatient);
}

TEST(SyslogSinkRelpTest, UnreachableCollectorThrowsAndKeepsWhatFitsTheWindow) {
  if (collector() == nullptr) {
    return;
  }
  const std::string app = uniqueTag("relp-down");
  SyslogOptions options = relpOptions(app);
  options.relpWindow = 2;
  options.timeout = 300ms;
  SyslogSink sink(options);
  sink.write(LogLevel::Info, "before");
  sink.flush();
  ASSERT_TRUE(askCollector("stop"));
  struct Case {
    const char* message;
    bool kept;
  } const cases[] = {
      {"kept 1", true}, {"kept 2", true}, {"window full", false}};
  for (const Case& c : cases) {
    try {
      sink.write(LogLevel::Info, c.message);
      ADD_FAILURE() << "write returned with no collector: " << c.message;
    } catch (const std::system_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("127.0.0.1:" + std::to_string(options.port)),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(c.kept ? "is kept" : "not kept"), std::string::npos)
          << what;
    }
  }
  EXPECT_THROW(sink.flush(), std::system_error);
  ASSERT_TRUE(askCollector("start"));
  sink.flush();
  EXPECT_EQ(messagesOf(app, relpLog()),
            (std::vector<std::string>{"before", "kept 1", "kept 2"}));
}

// A RELP peer of the test's own on 127.0.0.1, for what rsyslog never does
// to a well-formed session: it answers "open" and "close" as rsyslog does,
// and each "syslog" command with whatever `answer` gives for it (by the
// connection's number, from 0, and the command's transaction number), or
// with "TXNR rsp 6 200 OK" when that is empty, or with nothing for now when
// it is kLater (a later answer can carry this one's). One connection at a
// time; keeps the messages it received.
class ScriptedRelpPeer {
 public:
  using Answer = std::function<std::string(int connection, unsigned txnr)>;
  static constexpr std::string_view kLater = "later";

  explicit ScriptedRelpPeer(Answer answer) : answer(std::move(answer)) {
#ifdef _WIN32
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener, raw, size) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, raw, &size) != 0) {
      ADD_FAILURE() << "the scripted RELP peer cannot listen";
    }
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }

  ~ScriptedRelpPeer() {
    stopping = true;
    // Wakes accept() with a connection that closes at once.
    const auto wake = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    static_cast<void>(
        ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address));
    closeSocket(wake);
    thread.join();
    closeSocket(listener);
  }
  ScriptedRelpPeer(const ScriptedRelpPeer&) = delete;
  ScriptedRelpPeer(ScriptedRelpPeer&&) = delete;
  ScriptedRelpPeer& operator=(const ScriptedRelpPeer&) = delete;
  ScriptedRelpPeer& operator=(ScriptedRelpPeer&&) = delete;

  std::uint16_t port = 0;

  // The MSG of every "syslog" command received, in order.
  std::vector<std::string> received() {
    const std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }

 private:
#ifdef _WIN32
  using Native = SOCKET;
  static void closeSocket(Native socket) { ::closesocket(socket); }
#else
  using Native = int;
  static void closeSocket(Native socket) { ::close(socket); }
#endif

  void serve() {
    for (int connection = 0;; ++connection) {
      const Native client = ::accept(listener, nullptr, nullptr);
      if (stopping) {
        closeSocket(client);
        return;
      }
      currentConnection = connection;
      converse(client);
      closeSocket(client);
    }
  }

  struct Frame {
    unsigned txnr = 0;
    std::string command;
    std::string data;
  };

  // Takes the first whole frame out of input, "TXNR SP COMMAND SP DATALEN
  // [SP DATA] LF", if it has one.
  static std::optional<Frame> takeFrame(std::string& input) {
    const std::size_t space1 = input.find(' ');
    const std::size_t space2 =
        space1 == std::string::npos ? space1 : input.find(' ', space1 + 1);
    const std::size_t lengthEnd = space2 == std::string::npos
                                      ? space2
                                      : input.find_first_of(" \n", space2 + 1);
    if (lengthEnd == std::string::npos) {
      return std::nullopt;
    }
    const std::size_t length =
        std::stoul(input.substr(space2 + 1, lengthEnd - space2 - 1));
    const std::size_t dataStart = length == 0 ? lengthEnd : lengthEnd + 1;
    if (input.size() < dataStart + length + 1) {
      return std::nullopt;
    }
    Frame frame{static_cast<unsigned>(std::stoul(input.substr(0, space1))),
                input.substr(space1 + 1, space2 - space1 - 1),
                input.substr(dataStart, length)};
    input.erase(0, dataStart + length + 1);
    return frame;
  }

  std::string reply(const Frame& frame, int connection) {
    const std::string txnr = std::to_string(frame.txnr);
    if (frame.command == "open") {
      const std::string offers =
          "200 OK\nrelp_version=0\nrelp_software=peer\ncommands=syslog";
      return txnr + " rsp " + std::to_string(offers.size()) + " " + offers +
             "\n";
    }
    if (frame.command == "close") {
      return txnr + " rsp 0\n0 serverclose 0\n";
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // The MSG after "<PRI>1 TIMESTAMP HOST APP PROCID MSGID - ".
      std::size_t at = 0;
      for (int field = 0; field < 7; ++field) {
        at = frame.data.find(' ', at) + 1;
      }
      messages.push_back(frame.data.substr(at));
    }
    std::string answer = this->answer(connection, frame.txnr);
    if (answer == kLater) {
      return {};
    }
    return answer.empty() ? txnr + " rsp 6 200 OK\n" : answer;
  }

  void converse(Native client) {
    std::string input;
    char buffer[4096];
    for (;;) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      input.append(buffer, static_cast<std::size_t>(got));
      while (const std::optional<Frame> frame = takeFrame(input)) {
        const std::string answer = reply(*frame, currentConnection);
        if (!answer.empty()) {
          ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
        }
      }
    }
  }

  Answer answer;
  int currentConnection = 0;  // of the peer's thread only
  Native listener;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> messages;
};

std::string rsp(unsigned txnr, const std::string& status) {
  return std::to_string(txnr) + " rsp " + std::to_string(status.size()) + " " +
         status + "\n";
}

TEST(SyslogSinkRelpTest, CollectorAnswersThatAreNotOkAreErrors) {
  // Transactions: 1 is "open", so the first record is 2.
  struct Case {
    const char* what;
    ScriptedRelpPeer::Answer answer;
    // What flush() says, or "" when it returns.
    std::string error;
    // What the collector may have received: one of these.
    std::vector<std::vector<std::string>> received;
  } const cases[] = {
      {"a record refused: named once, dropped, the rest go on",
       [](int, unsigned txnr) {
         return txnr == 3 ? rsp(txnr, "500 no room for this record")
                          : std::string();
       },
       "rejected a record: 500 no room for this record",
       {{"r0", "r1", "r2"}}},
      {"an answer to a transaction never sent: a new session sends again",
       [](int connection, unsigned txnr) {
         return connection == 0 && txnr == 3 ? rsp(txnr + 40, "200 OK")
                                             : std::string();
       },
       "",
       // The stray answer may be read before r2 is sent, or after.
       {{"r0", "r1", "r2", "r1", "r2"}, {"r0", "r1", "r1", "r2"}}},
      {"answers out of order: each record acknowledged once, none sent again",
       [](int, unsigned txnr) {
         if (txnr == 2) {
           return std::string(ScriptedRelpPeer::kLater);
         }
         return txnr == 3 ? rsp(3, "200 OK") + rsp(2, "200 OK") : std::string();
       },
       "",
       {{"r0", "r1", "r2"}}},
  };
  for (const Case& c : cases) {
    ScriptedRelpPeer peer(c.answer);
    SyslogOptions options;
    options.transport = Transport::Relp;
    options.port = peer.port;
    options.timeout = 5s;
    SyslogSink sink(options);
    // The refusal may be read by a later write or by the flush, whichever
    // comes first after the answer arrives.
    const auto writeAndFlush = [&sink] {
      for (const char* message : {"r0", "r1", "r2"}) {
        sink.write(LogLevel::Info, message);
      }
      sink.flush();
    };
    if (c.error.empty()) {
      EXPECT_NO_THROW(writeAndFlush()) << c.what;
    } else {
      try {
        writeAndFlush();
        ADD_FAILURE() << c.what << ": flush returned";
      } catch (const std::system_error& error) {
        const std::string what = error.what();
        EXPECT_EQ(error.code(), std::errc::protocol_error) << what;
        EXPECT_NE(what.find("127.0.0.1:" + std::to_string(peer.port)),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find(c.error), std::string::npos) << what;
      }
      EXPECT_NO_THROW(sink.flush()) << c.what << ": reported twice";
    }
    const std::vector<std::string> received = peer.received();
    EXPECT_NE(std::find(c.received.begin(), c.received.end(), received),
              c.received.end())
        << c.what << ": " << ::testing::PrintToString(received);
  }
}

// ---- TLS ----

#ifdef _WIN32
constexpr const char* kNoTlsOnWindows =
    "TLS is not supported on Windows: a SyslogSink with tls throws "
    "std::invalid_argument there (TlsIsRefusedOnWindows)";
#else

SyslogOptions tlsOptions(Transport transport, std::uint16_t port,
                         const std::string& appName) {
  SyslogOptions options;
  options.transport = transport;
  options.port = port;
  options.appName = appName;
  options.timeout = 5s;
  TlsOptions tls;
  tls.caFile = collector()->caFile;
  options.tls = tls;
  return options;
}
#endif

TEST(SyslogSinkTlsTest, DeliversOverTcpAndRelp) {
#ifdef _WIN32
  GTEST_SKIP() << kNoTlsOnWindows;
#else
  if (collector() == nullptr) {
    return;
  }
  const Collector& c = *collector();
  struct Case {
    const char* what;
    Transport transport;
    std::uint16_t port;
    std::function<void(TlsOptions&)> adjust;
  } const cases[] = {
      {"TCP, the collector's IP address checked", Transport::Tcp, c.tlsPort,
       [](TlsOptions&) {}},
      {"TCP, its DNS name checked", Transport::Tcp, c.tlsPort,
       [](TlsOptions& tls) { tls.serverName = "localhost"; }},
      {"TCP, an expired certificate taken with verifyPeer off", Transport::Tcp,
       c.tlsExpiredPort, [](TlsOptions& tls) { tls.verifyPeer = false; }},
      {"TCP, a client certificate the collector requires", Transport::Tcp,
       c.tlsMutualPort,
       [&c](TlsOptions& tls) {
         tls.certFile = c.clientCert;
         tls.keyFile = c.clientKey;
       }},
      {"RELP", Transport::Relp, c.relpTlsPort, [](TlsOptions&) {}},
      {"RELP, a client certificate the collector requires", Transport::Relp,
       c.relpMutualPort,
       [&c](TlsOptions& tls) {
         tls.certFile = c.clientCert;
         tls.keyFile = c.clientKey;
       }},
  };
  for (const Case& test : cases) {
    const std::string app = uniqueTag("tls");
    SyslogOptions options = tlsOptions(test.transport, test.port, app);
    test.adjust(*options.tls);
    SyslogSink sink(options);
    sink.write(LogLevel::Info, "first over TLS");
    sink.write(LogLevel::Warn, "second\nover TLS");
    sink.flush();
    const bool relp = test.transport == Transport::Relp;
    const std::vector<Record> records =
        waitForApp(app, 2, relp ? relpLog() : mainLog());
    ASSERT_EQ(records.size(), 2U) << test.what;
    EXPECT_EQ(records[0].msg, "first over TLS") << test.what;
    EXPECT_EQ(records[1].msg, "second") << test.what;  // then "over TLS"
    EXPECT_EQ(records[1].pri, 8 + 4) << test.what;
  }
#endif
}

TEST(SyslogSinkTlsTest, RefusesACollectorItCannotTrustAndNeverFallsBack) {
#ifdef _WIN32
  GTEST_SKIP() << kNoTlsOnWindows;
#else
  if (collector() == nullptr) {
    return;
  }
  const Collector& c = *collector();
  struct Case {
    Transport transport;
    std::uint16_t port;
    std::string serverName;
    std::errc code;
    std::string reason;
    // Another outcome that is just as much a refusal, its reason unchecked.
    std::optional<std::errc> orCode = std::nullopt;
  } const cases[] = {
      {Transport::Tcp, c.tlsWrongNamePort, "", std::errc::permission_denied,
       "IP address mismatch"},
      {Transport::Tcp, c.tlsWrongNamePort, "localhost",
       std::errc::permission_denied, "hostname mismatch"},
      {Transport::Tcp, c.tlsExpiredPort, "", std::errc::permission_denied,
       "certificate has expired"},
      // rsyslog sends the other CA along with its certificate.
      {Transport::Tcp, c.tlsOtherCaPort, "", std::errc::permission_denied,
       "self-signed certificate in certificate chain"},
      // The refusal comes after the handshake, and its alert may be lost
      // with the connection; the request for a certificate is not. Plain
      // TCP waits for no answer, so the sink waits for the collector's
      // verdict on the handshake before it sends anything.
      {Transport::Relp, c.relpMutualPort, "", std::errc::protocol_error,
       "asked for a client certificate, and none is set"},
      {Transport::Tcp, c.tlsMutualPort, "", std::errc::protocol_error,
       "asked for a client certificate, and none is set"},
      // Plain collectors: imtcp waits for more of what it takes for a
      // record (on a loaded machine it has also been seen to reset the
      // connection, which the sink reports as it is), imrelp answers with
      // a RELP frame.
      {Transport::Tcp, c.tcpPort, "", std::errc::timed_out, "does it speak TLS",
       std::errc::connection_reset},
      {Transport::Relp, c.relpPort, "", std::errc::protocol_error,
       "TLS handshake"},
  };
  const std::string app = uniqueTag("untrusted");
  for (const Case& test : cases) {
    SyslogOptions options = tlsOptions(test.transport, test.port, app);
    options.tls->serverName = test.serverName;
    options.timeout = 500ms;
    const std::string where = "127.0.0.1:" + std::to_string(test.port);
    SyslogSink sink(options);
    try {
      sink.write(LogLevel::Info, "must not be seen");
      sink.flush();
      ADD_FAILURE() << where << ": the record went out";
    } catch (const std::system_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(where), std::string::npos) << what;
      if (test.orCode && error.code() == *test.orCode) {
        continue;
      }
      EXPECT_EQ(error.code(), test.code) << what;
      EXPECT_NE(what.find(test.reason), std::string::npos) << what;
    }
  }
  // Once a later record has come through each output, nothing of the
  // refused ones is there.
  SyslogOptions marker = networkOptions(Transport::Tcp, app);
  SyslogSink(marker).write(LogLevel::Info, "marker");
  marker.transport = Transport::Relp;
  marker.port = c.relpPort;
  SyslogSink(marker).write(LogLevel::Info, "marker");
  for (OutputLog* log : {&mainLog(), &relpLog()}) {
    const std::vector<Record> records = waitForApp(app, 1, *log);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].msg, "marker");
  }
  EXPECT_EQ(readFile(c.output).find("must not be seen"), std::string::npos);
  EXPECT_EQ(readFile(c.relpOutput).find("must not be seen"), std::string::npos);
#endif
}

// A TLS 1.3 server sends session tickets after the handshake, which a
// syslog sender has no reason to read. Closed with them unread, a socket
// ends with a reset (RST), and a collector may drop what it had not read
// yet; the sink closes with a close_notify and a FIN. The server here is
// the test's own, with the collector's certificate, to see how the
// connection ends.
TEST(SyslogSinkTlsTest, ClosesWithCloseNotifyAndFinNotAReset) {
#ifdef _WIN32
  GTEST_SKIP() << kNoTlsOnWindows;
#elif !defined(TAVIK_TEST_TLS_SERVER)
  GTEST_SKIP() << "built without TLS (TAVIK_SINKS_TLS=OFF)";
#else
  if (collector() == nullptr) {
    return;
  }
  const std::string certs = collector()->dir + "/certs/";
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
      SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  ASSERT_TRUE(context);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context.get(),
                                               (certs + "good.pem").c_str()),
            1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(
                context.get(), (certs + "good.key").c_str(), SSL_FILETYPE_PEM),
            1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length),
      0);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)

  std::promise<void> recordRead;
  bool closeNotify = false;
  std::string tcpEnd = "nothing";
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* const ssl = SSL_new(context.get());
    SSL_set_fd(ssl, fd);
    std::array<char, 4096> buffer{};
    int got = SSL_accept(ssl) == 1
                  ? SSL_read(ssl, buffer.data(), int{buffer.size()})
                  : -1;
    recordRead.set_value();
    while (got > 0) {
      got = SSL_read(ssl, buffer.data(), int{buffer.size()});
    }
    closeNotify = SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN;
    // Below TLS: 0 is the FIN; a reset fails with ECONNRESET.
    const ssize_t after = ::recv(fd, buffer.data(), 1, 0);
    tcpEnd = after == 0 ? "FIN"
             : after > 0
                 ? "more bytes"
                 : std::error_code(errno, std::generic_category()).message();
    SSL_free(ssl);
    ::close(fd);
  });
  {
    SyslogSink sink(tlsOptions(Transport::Tcp, ntohs(address.sin_port),
                               uniqueTag("tls-close")));
    sink.write(LogLevel::Info, "one record");
    sink.flush();
    // By now the server has sent its session tickets.
    EXPECT_EQ(recordRead.get_future().wait_for(10s), std::future_status::ready);
  }
  server.join();
  ::close(listener);
  EXPECT_TRUE(closeNotify);
  EXPECT_EQ(tcpEnd, "FIN");
#endif
}

TEST(SyslogSinkTlsTest, TlsIsRefusedOnWindows) {
#ifndef _WIN32
  GTEST_SKIP() << "TLS is supported here";
#else
  for (const Transport transport : {Transport::Tcp, Transport::Relp}) {
    SyslogOptions options;
    options.transport = transport;
    options.tls = TlsOptions{};
    try {
      SyslogSink sink(options);
      ADD_FAILURE() << "a SyslogSink with tls was made on Windows";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("not supported on Windows"),
                std::string::npos)
          << error.what();
    }
  }
#endif
}

}  // namespace
}  // namespace tavik::sinks
