#ifndef TAVIK_SINKS_CRASH_HANDLER_H
#define TAVIK_SINKS_CRASH_HANDLER_H

#include <chrono>
#include <memory>
#include <vector>

#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"

namespace tavik {

struct CrashOptions {
  // Also handle SIGTERM and SIGINT (POSIX; on Windows, the C library's
  // SIGTERM and SIGINT), as crashes: what is queued is delivered, then the
  // signal ends the process as it would have.
  bool terminationSignals = false;
  // Sync the files to the storage device (fsync, FlushFileBuffers) after
  // writing them out.
  bool syncFiles = false;
  // The most the handler spends; then the crash goes on regardless.
  std::chrono::milliseconds timeout{2000};
  // Sinks of the program's own to take part: each gets the crash's record,
  // then is flushed. The library's AsyncSinks, asynchronous loggers and file
  // sinks take part without being listed.
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Makes a crash lose nothing that was logged. The handler covers, on POSIX,
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (and SIGTERM and SIGINT with
// terminationSignals), an uncaught exception (std::terminate), and on
// Windows unhandled structured exceptions and SIGABRT. On a crash, on the
// crashing thread, it logs one Fatal record that names the signal or the
// exception, with a stack trace where the platform gives one, then delivers
// everything every AsyncSink and asynchronous logger holds (the record after
// it), gives the record to every file sink that has not had it, writes out
// every file sink (and syncs it, with syncFiles), and flushes the sinks of
// `options`; then it restores what was handling the crash before and lets
// the crash go on, so that the exit status, a core dump and any outer
// handler are as they would have been. It gives up after `timeout`, and a
// second fault while it runs ends the process at once. A sink whose lock
// another thread (or the crashing call itself) holds past the timeout is
// left out. On POSIX the handler runs on an alternate signal stack of the
// thread that installs it, so that a stack overflow there is covered.
// Installing again replaces the options. Not thread-safe: install at start.
TAVIK_SINKS_EXPORT void installCrashHandler(CrashOptions options = {});

// Restores the handlers that were there before installCrashHandler().
TAVIK_SINKS_EXPORT void uninstallCrashHandler() noexcept;

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::CrashOptions;
using tavik::currentThreadId;
using tavik::Field;
using tavik::Fields;
using tavik::FieldValue;
using tavik::installCrashHandler;
using tavik::Record;
using tavik::recordNow;
using tavik::SourceLocation;
using tavik::uninstallCrashHandler;
using IFlushableSink = tavik::Sink;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_CRASH_HANDLER_H
