// spdlog's asynchronous call, timed by harness.h: an async_logger made by
// spdlog::async_factory (the default thread pool: one thread and a queue of
// 8,192 messages shared by all callers, which block when it is full) over a
// basic_file_sink_mt with spdlog's default pattern, called through
// logger->info. spdlog's flush is itself queued and not waited for, so the
// drain asks for it and then waits until the pool's queue is empty: every
// record before it has then been written, and the flush is under way.
//
//   peer_call_spdlog [--threads N] [--calls N] [--records N]
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <thread>

#include "harness.h"

int main(int argc, char** argv) {
  const peer::Options options = peer::parseOptions(argc, argv, {"async"});
  try {
    const peer::TempDir dir;
    const auto file = dir.path() / "bench.log";
    auto logger =
        spdlog::basic_logger_mt<spdlog::async_factory>("bench", file.string());
    auto pool = spdlog::thread_pool();
    const peer::Result result = peer::run(
        options, file,
        [&](std::int64_t k, std::int64_t i, double d) {
          logger->info("Logging iteration: {}, message: {}, double: {}", k, i,
                       d);
        },
        [&] {
          logger->flush();
          while (pool->queue_size() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
        });
    spdlog::shutdown();
    return peer::report("spdlog", options, result);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "peer_call_spdlog: %s\n", error.what());
    return 1;
  }
}
