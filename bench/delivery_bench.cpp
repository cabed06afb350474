// Throughput to a real collector: SyslogSink over plain TCP beside RELP, each
// iteration a batch of records handed over in runs of 64 (as the background
// thread hands them to a sink) and timed until the last of them is in the
// collector's output file. Plain TCP confirms nothing and RELP waits for the
// collector's answers, so this is what the confirmation costs where it is
// paid for, at a collector that does the same work for both.
//
// The collector is the tests' rsyslogd pair (tests/sinks/syslog/):
//
//   bash tests/sinks/syslog/start_collector.sh /tmp/collector
//   export TAVIK_SYSLOG_COLLECTOR=/tmp/collector/collector.env
//   python3 bench/ratios.py build/default/bench/delivery_bench
//   bash tests/sinks/syslog/stop_collector.sh /tmp/collector --all
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measure.h"
#include "tavik/record/record.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::common::bench {
namespace {

using namespace std::chrono_literals;

using sinks::SyslogOptions;
using sinks::SyslogSink;
using sinks::Transport;

constexpr std::size_t kRun = 64;
constexpr std::size_t kBatch = 32 * kRun;

// The KEY=value lines of the collector's collector.env: its plain TCP port
// and the RELP port whose records are queued as TCP's are.
struct Collector {
  std::uint16_t tcpPort = 0;
  std::uint16_t relpPort = 0;
  std::string output;
  std::string relpOutput;
};

const Collector& collector() {
  static const Collector found = [] {
    std::map<std::string, std::string> values;
    std::ifstream file(std::getenv("TAVIK_SYSLOG_COLLECTOR"));
    for (std::string line; std::getline(file, line);) {
      if (const std::size_t equals = line.find('=');
          equals != std::string::npos) {
        values[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    Collector result;
    result.tcpPort =
        static_cast<std::uint16_t>(std::atoi(values["tcp_port"].c_str()));
    result.relpPort = static_cast<std::uint16_t>(
        std::atoi(values["relp_queued_port"].c_str()));
    result.output = values["output"];
    result.relpOutput = values["relp_queued_output"];
    return result;
  }();
  return found;
}

// Counts the lines appended to a file since it was opened that hold a
// marker, reading only what is new and never allocating.
class Tail {
 public:
  explicit Tail(const std::string& path)
      // rsyslog makes a file when it first writes to it, and appends to
      // one that is there.
      : fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd >= 0) {
      offset = ::lseek(fd, 0, SEEK_END);
    }
  }
  ~Tail() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;
  Tail(Tail&&) = delete;
  Tail& operator=(Tail&&) = delete;

  [[nodiscard]] bool open() const { return fd >= 0; }

  // Waits until `count` new lines hold marker; false after 30 s.
  bool waitFor(std::string_view marker, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t seen = 0;
    while (seen < count) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
      const void* last = got > 0 ? ::memrchr(buffer.data(), '\n',
                                             static_cast<std::size_t>(got))
                                 : nullptr;
      if (last == nullptr) {
        if (std::chrono::steady_clock::now() > deadline) {
          return false;
        }
        std::this_thread::sleep_for(100us);
        continue;
      }
      // Whole lines only: a line still being written is read again.
      const std::string_view lines(
          buffer.data(), static_cast<std::size_t>(
                             static_cast<const char*>(last) - buffer.data()) +
                             1);
      for (std::size_t at = lines.find(marker); at != std::string_view::npos;
           at = lines.find(marker, at + marker.size())) {
        ++seen;
      }
      offset += static_cast<off_t>(lines.size());
    }
    return true;
  }

 private:
  int fd;
  off_t offset = 0;
  std::array<char, std::size_t{1} << 20U> buffer{};
};

void deliver(benchmark::State& state, Transport transport) {
  const Collector& c = collector();
  SyslogOptions options;
  options.transport = transport;
  options.port = transport == Transport::Relp ? c.relpPort : c.tcpPort;
  options.appName = "delivery" + std::to_string(::getpid());
  options.timeout = std::chrono::seconds(5);
  SyslogSink sink(options);
  auto tail = std::make_unique<Tail>(transport == Transport::Relp ? c.relpOutput
                                                                  : c.output);
  if (!tail->open()) {
    state.SkipWithError("cannot read the collector's output file");
    return;
  }
  // Every record of a batch holds the batch's marker, rewritten in place.
  char text[] = "batch 00000000 user ann paid 12.50 EUR for 3 items";
  const std::string_view marker(text, 14);
  std::vector<Record> records(kRun, recordNow(LogLevel::Info, text));
  unsigned batch = 0;
  const auto deliverBatch = [&] {
    std::snprintf(text + 6, 9, "%08u", batch++);
    text[14] = ' ';
    for (std::size_t sent = 0; sent < kBatch; sent += kRun) {
      sink.write(Records(records.data(), kRun));
    }
    sink.flush();
    return tail->waitFor(marker, kBatch);
  };
  constexpr const char* kLost =
      "the collector did not write every record in 30 s";
  // The first batch connects.
  if (!deliverBatch()) {
    state.SkipWithError(kLost);
  }
  const std::size_t before = testing::allocationCount();
  for (auto _ : state) {
    if (!deliverBatch()) {
      state.SkipWithError(kLost);
      break;
    }
  }
  reportAllocations(state, testing::allocationCount() - before);
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * kBatch));
}

void BM_Delivered_Tcp(benchmark::State& state) {
  deliver(state, Transport::Tcp);
}
void BM_Delivered_Relp(benchmark::State& state) {
  deliver(state, Transport::Relp);
}

BENCHMARK(BM_Delivered_Tcp)->UseRealTime();
BENCHMARK(BM_Delivered_Relp)->UseRealTime();

}  // namespace
}  // namespace tavik::common::bench

int main(int argc, char** argv) {
  if (std::getenv("TAVIK_SYSLOG_COLLECTOR") == nullptr) {
    std::fputs(
        "delivery_bench needs a running collector: start one with\n"
        "  bash tests/sinks/syslog/start_collector.sh DIR\n"
        "and set TAVIK_SYSLOG_COLLECTOR=DIR/collector.env\n",
        stderr);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
