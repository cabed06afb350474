// What threads that have each logged once cost in memory: 1,000 threads
// (or the number given) each log one record through an asynchronous
// logger, then wait, all alive, while the process's resident memory is
// read; beside the same threads that do not log, started in the same
// process first. Prints both, and the difference per thread; exits 1 when
// the logging threads' process holds more than 100 MB in all.
//
//   thread_memory [THREADS]
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavik/logger/logger.h"
#include "tavik/record/sink.h"

namespace {

class NullSink final : public tavik::Sink {
 protected:
  void consume(tavik::Records /*records*/) override {}
};

// The resident set, in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

// Starts `count` threads that each run `work` once, reads the resident set
// while all of them are alive, and lets them end.
long residentWhileAlive(int count, void (*work)(tavik::Logger&),
                        tavik::Logger& logger) {
  std::barrier done(count + 1);
  std::barrier release(count + 1);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      work(logger);
      done.arrive_and_wait();
      release.arrive_and_wait();
    });
  }
  done.arrive_and_wait();
  logger.flush();
  const long kib = residentKiB();
  release.arrive_and_wait();
  for (std::thread& thread : threads) {
    thread.join();
  }
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  tavik::LoggerOptions options;
  options.async = true;
  tavik::Logger logger("memory", {std::make_shared<NullSink>()}, options);
  logger.log(tavik::LogLevel::Info, "the background thread is running");
  logger.flush();
  const long idle = residentWhileAlive(
      count, [](tavik::Logger& /*unused*/) {}, logger);
  const long logging = residentWhileAlive(
      count,
      [](tavik::Logger& target) {
        target.log(tavik::LogLevel::Info, "one record from this thread");
      },
      logger);
  std::printf(
      "%d threads alive: %ld KiB resident without logging, %ld KiB "
      "after each logged once: %.1f KiB per thread for logging "
      "(budget: 100 MB in all)\n",
      count, idle, logging, static_cast<double>(logging - idle) / count);
  return logging <= 100L * 1000 * 1000 / 1024 ? 0 : 1;
}
