#ifndef TAVIK_PLATFORM_CRASH_H
#define TAVIK_PLATFORM_CRASH_H

#include <chrono>
#include <string_view>
#include <thread>

namespace tavik::platform {

// What runs on the crashing thread: the crash's reason and stack trace as
// text that lives until the process ends.
using CrashCallback = void (*)(std::string_view reason,
                               std::string_view trace) noexcept;

// Hooks the OS's crash signals (POSIX) or unhandled exceptions (Windows):
// each claims the crash, bounds what follows by `timeout` (after which the
// crash goes on regardless), calls `onCrash`, then restores what was there
// before and lets the crash go on as it would have. Sets up an alternate
// signal stack for the calling thread where there are signals.
void installCrashHooks(bool terminationSignals,
                       std::chrono::milliseconds timeout,
                       CrashCallback onCrash);
void uninstallCrashHooks() noexcept;

// For a crash found elsewhere (std::terminate): claims it for the calling
// thread, so that a signal it raises later is passed on at once; false when
// one is already claimed. A crash on another thread while one is handled
// stops that thread for good (the first crash ends the process); only a
// fault of the handling thread itself ends the process at once.
bool claimCrash() noexcept;

// Whether this thread has been stopped by a crash of its own while another
// crash was being handled: it will never run again, so nobody may wait for
// it.
bool haltedByCrash(std::thread::id thread) noexcept;

// Bounds the handling of a crash found elsewhere: past the timeout, the
// process ends as abort() would end it. disarm() stops the count.
void armAbortWatchdog() noexcept;
void disarmWatchdog() noexcept;

// The calling thread's stack, one frame a line, each ending in a newline:
// "#N 0xADDR", then the function (demangled) and its file and line where
// the binary has symbols and debug information (see symbols.h). Starts at
// `fault`, the instruction that faulted, when it is given and found; the
// handler's own frames before it are left out.
std::string_view captureTrace(const void* fault = nullptr) noexcept;

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_CRASH_H
