// JournaldSink beside one send() of the same entry, formatted in advance, on
// the same kind of socket: a Unix datagram socket the benchmark binds and
// drains on a thread of its own, standing in for the journal's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    // The reader never sleeps, and takes many datagrams a call so that it
    // outpaces any sender: a reader woken for each datagram, or a queue
    // full, would charge the benchmark's own socket to one of the senders.
    reader = std::thread([this] {
      constexpr std::size_t kBatch = 64;
      static char buffers[kBatch][1 << 12];
      static iovec pieces[kBatch];
      static mmsghdr messages[kBatch];
      for (std::size_t i = 0; i < kBatch; ++i) {
        pieces[i] = {buffers[i], sizeof buffers[i]};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stopping.load(std::memory_order_relaxed)) {
        if (::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          break;
        }
      }
    });
  }
  ~FakeJournal() {
    stopping.store(true, std::memory_order_relaxed);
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
  std::atomic<bool> stopping{false};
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
  sink.write(record);  // sizes the sink's entry buffer
  measure(state, [&] { sink.write(record); });
}

BENCHMARK(BM_Baseline_Send);
BENCHMARK(BM_JournaldSink);

}  // namespace
}  // namespace tavik::common::bench

BENCHMARK_MAIN();
