// Quill's call, timed by harness.h: a logger of the default frontend
// (quill::Frontend, its default options: an unbounded blocking queue per
// thread, 128 KiB at first) over a quill::FileSink with Quill's default
// pattern, called through LOG_INFO. --variant default starts the backend
// with its default options (it sleeps 100 µs when it finds nothing to do);
// --variant spinning with sleep_duration 0 and no yield, so that it polls
// the queues without pause.
//
//   peer_call_quill [--threads N] [--calls N] [--records N]
//                   [--variant default|spinning]
#include <quill/Backend.h>
#include <quill/Frontend.h>
#include <quill/LogMacros.h>
#include <quill/Logger.h>
#include <quill/sinks/FileSink.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "harness.h"

int main(int argc, char** argv) {
  const peer::Options options =
      peer::parseOptions(argc, argv, {"default", "spinning"});
  try {
    const peer::TempDir dir;
    const auto file = dir.path() / "bench.log";
    quill::BackendOptions backend;
    if (options.variant == "spinning") {
      backend.sleep_duration = std::chrono::nanoseconds{0};
      backend.enable_yield_when_idle = false;
    }
    quill::Backend::start(backend);
    auto sink = quill::Frontend::create_or_get_sink<quill::FileSink>(
        file.string(), quill::FileSinkConfig{}, quill::FileEventNotifier{});
    quill::Logger* logger =
        quill::Frontend::create_or_get_logger("bench", std::move(sink));
    const peer::Result result = peer::run(
        options, file,
        [&](std::int64_t k, std::int64_t i, double d) {
          // The macro names the enclosing function, here the lambda's call
          // operator, which Quill's default pattern does not write.
          // NOLINTNEXTLINE(bugprone-lambda-function-name)
          LOG_INFO(logger, "Logging iteration: {}, message: {}, double: {}", k,
                   i, d);
        },
        [&] { logger->flush_log(); });
    quill::Backend::stop();
    return peer::report("quill", options, result);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "peer_call_quill: %s\n", error.what());
    return 1;
  }
}
