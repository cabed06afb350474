// tavik's asynchronous call, timed by harness.h: a tavik::Logger with
// LoggerOptions{.async = true} (its other options left as they are) over a
// FileSink with the default text layout, called through tavik::info
// (--variant function) or TAVIK_INFO (--variant macro). Uses only the
// public API.
//
//   peer_call_tavik [--threads N] [--calls N] [--records N]
//                   [--variant function|macro]
#include <tavik/tavik.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>

#include "harness.h"

namespace {

template <typename Call>
int measure(const peer::Options& options, Call call) {
  const peer::TempDir dir;
  const auto file = dir.path() / "bench.log";
  peer::Result result;
  {
    tavik::Logger logger("bench", {std::make_shared<tavik::FileSink>(file)},
                         tavik::LoggerOptions{.async = true});
    result = peer::run(
        options, file,
        [&](std::int64_t k, std::int64_t i, double d) {
          call(logger, k, i, d);
        },
        [&] { logger.flush(); });
  }
  return peer::report("tavik", options, result);
}

}  // namespace

int main(int argc, char** argv) {
  const peer::Options options =
      peer::parseOptions(argc, argv, {"function", "macro"});
  try {
    if (options.variant == "function") {
      return measure(options, [](tavik::Logger& logger, std::int64_t k,
                                 std::int64_t i, double d) {
        tavik::info(logger, "Logging iteration: {}, message: {}, double: {}", k,
                    i, d);
      });
    }
    return measure(options, [](tavik::Logger& logger, std::int64_t k,
                               std::int64_t i, double d) {
      TAVIK_INFO(logger, "Logging iteration: {}, message: {}, double: {}", k, i,
                 d);
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "peer_call_tavik: %s\n", error.what());
    return 1;
  }
}
