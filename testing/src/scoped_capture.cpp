/*
 * Redirects a subtree of the registry's loggers to a capture sink and later puts it back.
 * Construction stores in `before` what overrideSubtree() returns, and the destructor hands that to
 * restoreSubtree() after a last flush.
 */
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavik/config/registry.h"
#include "tavik/testing.h"

namespace tavik {

namespace {

std::shared_ptr<CaptureSink> given(std::shared_ptr<CaptureSink> sink) {
  if (sink == nullptr) {
    throw std::invalid_argument(
        "tavik::ScopedCapture: the CaptureSink is null");
  }
  return sink;
}

// What the destructor cannot throw: said on standard error, as a logger
// says a failure nobody was told of.
void report(const std::string& name, const char* what, const char* reason) {
  std::fprintf(stderr, "tavik: ScopedCapture(\"%s\") %s: %s\n", name.c_str(),
               what, reason);
}

// Call only from within a catch handler: the bare `throw` with no exception in flight ends the
// program.
void reportCurrent(const std::string& name, const char* what) {
  try {
    throw;
  } catch (const std::exception& error) {
    report(name, what, error.what());
  } catch (...) {
    report(name, what, "an exception that is no std::exception");
  }
}

}  // namespace

ScopedCapture::ScopedCapture(std::string_view name, LogLevel level)
    : ScopedCapture(name, std::make_shared<CaptureSink>(), level) {}

ScopedCapture::ScopedCapture(std::string_view name,
                             std::shared_ptr<CaptureSink> sink, LogLevel level)
    : loggerName(name),
      capture(given(std::move(sink))),
      before(detail::overrideSubtree(loggerName, {capture}, level)) {}

ScopedCapture::~ScopedCapture() {
  try {
    flush();
  } catch (...) {
    reportCurrent(loggerName, "flushing its loggers");
  }
  // A separate try, so that a failed flush does not keep the loggers from being restored.
  try {
    detail::restoreSubtree(loggerName, std::move(before));
  } catch (...) {
    reportCurrent(loggerName, "could not restore the loggers");
  }
}

void ScopedCapture::flush() { detail::flushSubtree(loggerName); }

}  // namespace tavik
