// tavik-cat: reads the files tavik's sinks write. The work is in
// tavik_cat_core (src/); this is its command line and its streams.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console.h"
#include "src/cat.h"
#include "src/options.h"
#include "src/report.h"

namespace {

using tavik::platform::StandardStream;

// Does no more than set the stop flag, as little else is allowed in a signal handler; the loops in
// run() look at the flag between records.
extern "C" void onStopSignal(int /*signal*/) { tavik::cat::requestStop(); }

void writeError(std::string_view text) {
  // The result is dropped because a failure on standard error has nowhere left to be reported.
  static_cast<void>(tavik::platform::writeStandard(StandardStream::Error,
                                                   text.data(), text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. With argc 0 both ends are argv, so the list is empty instead of
  // starting past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tavik::cat::Options options;
  std::string error;
  if (!tavik::cat::parseOptions(args, options, error)) {
    writeError("tavik-cat: " + error + "\n");
    return tavik::cat::kExitUsage;
  }
  if (options.help) {
    const std::string_view text = tavik::cat::usage();
    static_cast<void>(tavik::platform::writeStandard(StandardStream::Output,
                                                     text.data(), text.size()));
    return tavik::cat::kExitOk;
  }
  if (options.version) {
    const std::string text = "tavik-cat " TAVIK_CAT_VERSION "\n";
    static_cast<void>(tavik::platform::writeStandard(StandardStream::Output,
                                                     text.data(), text.size()));
    return tavik::cat::kExitOk;
  }
  // Without --follow the signals keep the handling they had, and the run ends with its input.
  if (options.follow) {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
  }
  const char* noColor = std::getenv("NO_COLOR");
  tavik::cat::Environment environment;
  // The error code goes back to Output, which stops writing after the first failure.
  environment.writeOut = [](std::string_view text) {
    return tavik::platform::writeStandard(StandardStream::Output, text.data(),
                                          text.size());
  };
  environment.writeErr = writeError;
  environment.outputIsTerminal =
      tavik::platform::isTerminal(StandardStream::Output);
  // A NO_COLOR that is set but empty counts as not set.
  environment.noColor = noColor != nullptr && *noColor != '\0';
  // Passed as a function so that the terminal is touched only if run() settles on colour by the
  // automatic choice.
  environment.enableColor = [] {
    return tavik::platform::enableColorCodes(StandardStream::Output);
  };
  return tavik::cat::run(options, environment);
}
