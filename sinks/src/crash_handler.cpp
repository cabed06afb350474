#include "tavik/sinks/crash_handler.h"

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "platform/crash.h"
#include "tavik/backend/lifecycle.h"

namespace tavik {
namespace {

// What installCrashHandler() was given; never freed, as a crash may come at
// any time until the process ends.
CrashOptions& installed() {
  static auto* const options =
      new CrashOptions();  // NOLINT(cppcoreguidelines-owning-memory)
  return *options;
}

std::terminate_handler previousTerminate = nullptr;

// The crash itself: the record, then every participant and the program's
// own sinks, on the crashing thread, within the timeout. Its signature is
// the platform layer's callback, hence the two adjacent string views.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void onCrash(std::string_view reason, std::string_view trace) noexcept {
  const CrashOptions& options = installed();
  backend::CrashContext crash{
      std::chrono::steady_clock::now() + options.timeout, options.syncFiles};
  crash.haltedByCrash = platform::haltedByCrash;
  Record record;
  std::array<const common::ILogSink*, 256> libraryOwn{};
  const std::size_t count = backend::crashAll(
      reason, trace, crash, record, libraryOwn.data(), libraryOwn.size());
  for (const auto& sink : options.sinks) {
    bool own = false;
    for (std::size_t i = 0; i < count; ++i) {
      own = own || libraryOwn[i] == sink.get();
    }
    if (sink == nullptr || own || crash.expired()) {
      continue;
    }
    try {
      sink->write(record);
      sink->flush();
    } catch (...) {
      // Nobody is left to report to.
    }
  }
}

[[noreturn]] void onTerminate() {
  if (platform::claimCrash()) {
    platform::armAbortWatchdog();
    std::string reason = "uncaught exception";
    try {
      if (const std::exception_ptr current = std::current_exception()) {
        std::rethrow_exception(current);
      }
      reason = "std::terminate called without an exception";
    } catch (const std::exception& e) {
      reason += ": ";
      reason += e.what();
    } catch (...) {
      reason += " that is no std::exception";
    }
    onCrash(reason, platform::captureTrace());
    platform::disarmWatchdog();
  }
  // What would have run without the handler: usually a message and abort(),
  // whose SIGABRT is then passed on at once.
  if (previousTerminate != nullptr) {
    std::set_terminate(previousTerminate);
    previousTerminate();
  }
  std::abort();
}

}  // namespace

void installCrashHandler(CrashOptions options) {
  uninstallCrashHandler();
  installed() = std::move(options);
  platform::installCrashHooks(installed().terminationSignals,
                              installed().timeout, onCrash);
  previousTerminate = std::set_terminate(onTerminate);
}

void uninstallCrashHandler() noexcept {
  platform::uninstallCrashHooks();
  if (previousTerminate != nullptr) {
    std::set_terminate(previousTerminate);
    previousTerminate = nullptr;
  }
}

}  // namespace tavik
