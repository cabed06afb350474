// JournaldSink beside one send() of the same entry, formatted in advance, on
// the same kind of socket: a Unix datagram socket the benchmark binds and
// drains on a thread of its own, standing in for the journal's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "measure.h"
#include "tavik/record/record.h"
#include "tavik/sinks/journald_sink.h"

namespace tavik::common::bench {
namespace {

constexpr std::string_view kMessage =
    "user ann paid 12.50 EUR for 3 items, order 1042 confirmed";

// A bound Unix datagram socket in a fresh folder, drained until destroyed.
class FakeJournal {
 public:
  FakeJournal() {
    char folder[] = "/tmp/tavik-journal-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      throw std::system_error(errno, std::system_category(), "mkdtemp");
    }
    dir = folder;
    path = dir + "/socket";
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
      throw std::system_error(errno, std::system_category(), path);
    }
    reader = std::thread([this] {
      static char buffer[1 << 17];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  ~FakeJournal() {
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
  FakeJournal(const FakeJournal&) = delete;
  FakeJournal& operator=(const FakeJournal&) = delete;
  FakeJournal(FakeJournal&&) = delete;
  FakeJournal& operator=(FakeJournal&&) = delete;

  std::string dir;
  std::string path;
  int fd = -1;
  std::thread reader;
};

Record sample(const Fields& fields) {
  Record record = recordNow(LogLevel::Info, kMessage);
  record.source = SourceLocation{"src/orders.cpp", "confirm", 214};
  record.loggerName = "shop.orders";
  record.fields = fields;
  return record;
}

const Field kFields[] = {
    {"user", "ann"}, {"amount", 12.5}, {"items", 3}, {"order", 1042}};

void BM_Baseline_Send(benchmark::State& state) {
  FakeJournal journal;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, journal.path.c_str(), journal.path.size() + 1);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    state.SkipWithError("cannot connect to the benchmark's journal socket");
    ::close(fd);
    return;
  }
  std::string entry;
  tavik::sinks::appendJournalEntry(entry, sample(Fields(kFields)), "bench");
  measure(state, [&] {
    benchmark::DoNotOptimize(::send(fd, entry.data(), entry.size(), 0));
  });
  ::close(fd);
}

void BM_JournaldSink(benchmark::State& state) {
  FakeJournal journal;
  tavik::sinks::JournaldOptions options;
  options.socketPath = journal.path;
  options.identifier = "bench";
  tavik::sinks::JournaldSink sink(options);
  const Record record = sample(Fields(kFields));
  measure(state, [&] { sink.write(record); });
}

BENCHMARK(BM_Baseline_Send);
BENCHMARK(BM_JournaldSink);

}  // namespace
}  // namespace tavik::common::bench

BENCHMARK_MAIN();
