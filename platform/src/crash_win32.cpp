/*
 * Turns a fatal exception or signal into one call of the registered callback, with a reason and a
 * stack trace, and then hands over to whatever handled the crash before. The exception filter and
 * the signal handler both claim the crash through CrashThreads, so one thread reports while other
 * crashing threads are parked. A watchdog thread bounds the time a report may take. The callback,
 * the limit, the earlier handlers and the trace buffer are globals shared by these paths, so the
 * hooks go in only after the callback and limit are set.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/crash.h"
#include "platform/crash_threads.h"
#include "platform/symbols.h"

namespace tavik::platform {
namespace {

CrashCallback callback = nullptr;
std::chrono::milliseconds limit{2000};
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
bool filterInstalled = false;

using SignalHandler = void (*)(int);
struct Hooked {
  int signal;
  const char* name;
  SignalHandler previous;
  bool installed;
};
std::array<Hooked, 3> hooked{{
    {SIGABRT, "SIGABRT (abort)", nullptr, false},
    {SIGTERM, "SIGTERM (termination request)", nullptr, false},
    {SIGINT, "SIGINT (interrupt)", nullptr, false},
}};

// Static, so a trace needs no heap and stays readable after captureTrace returns; the next capture
// overwrites it.
std::array<char, 16384> traceText{};

// Ends the process after the timeout with `code`, as the crash would have,
// if the handler has not finished by then.
DWORD watchdogCode = 3;  // abort()'s exit code
// Manual-reset event, created at the first start and then reused. Once set, it stays set until the
// next startWatchdog.
HANDLE watchdogCancel = nullptr;

// Kills the process only when the wait times out; a set event lets the thread end quietly.
DWORD WINAPI watchdog(LPVOID /*unused*/) {
  if (::WaitForSingleObject(
          watchdogCancel, static_cast<DWORD>(limit.count())) == WAIT_TIMEOUT) {
    ::TerminateProcess(::GetCurrentProcess(), watchdogCode);
  }
  return 0;
}

// The code is stored and the event reset before the thread starts: an event still set by an
// earlier disarm would end the new watchdog at once.
void startWatchdog(DWORD code) noexcept {
  watchdogCode = code;
  if (watchdogCancel == nullptr) {
    watchdogCancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ::ResetEvent(watchdogCancel);
  const HANDLE thread =
      ::CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
  // Closing the handle only gives up the reference; the thread runs on.
  if (thread != nullptr) {
    ::CloseHandle(thread);
  }
}

const char* exceptionName(DWORD code) noexcept {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR:
      return "page error";
    default:
      return "unhandled exception";
  }
}

// Packs both arguments behind one pointer, since a thread procedure takes just one.
struct CrashJob {
  const char* reason;
  const void* fault;
};

// Has the signature of a thread procedure, so onException can call it directly or start it on a
// new thread.
DWORD WINAPI runCallback(LPVOID job) {
  const auto* crash = static_cast<CrashJob*>(job);
  callback(crash->reason, captureTrace(crash->fault));
  return 0;
}

// Another thread crashed while the crash is handled: it stops here until
// the first crash ends the process.
[[noreturn]] void waitForTheEnd() noexcept {
  CrashThreads::halt();
  for (;;) {
    ::Sleep(INFINITE);
  }
}

// The first claim reports. A later crash on another thread parks, and one with handling() true
// skips the report and goes straight to the previous filter, so a crash inside the callback cannot
// start a second report.
LONG WINAPI onException(EXCEPTION_POINTERS* info) {
  const bool first = CrashThreads::claim();
  if (!first && !CrashThreads::handling()) {
    waitForTheEnd();
  }
  if (first && callback != nullptr) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    startWatchdog(code);
    std::array<char, 96> reason{};
    // An access violation gives "fatal exception 0xC0000005 (access violation)"; a longer text
    // would be cut to fit.
    std::snprintf(reason.data(), reason.size(), "fatal exception 0x%08lX (%s)",
                  static_cast<unsigned long>(code), exceptionName(code));
    CrashJob job{reason.data(), info->ExceptionRecord->ExceptionAddress};
    if (code == EXCEPTION_STACK_OVERFLOW) {
      // No stack is left here: the work runs on a thread of its own.
      const HANDLE thread =
          ::CreateThread(nullptr, 0, runCallback, &job, 0, nullptr);
      if (thread != nullptr) {
        ::WaitForSingleObject(thread, static_cast<DWORD>(limit.count()));
        ::CloseHandle(thread);
      }
    } else {
      runCallback(&job);
    }
    // Disarmed before the previous filter runs, so that the limit covers the report alone.
    disarmWatchdog();
  }
  // Without an earlier filter the search goes on, and the system ends the process as for an
  // unhandled exception.
  return previousFilter != nullptr ? previousFilter(info)
                                   : EXCEPTION_CONTINUE_SEARCH;
}

Hooked* find(int signal) noexcept {
  for (Hooked& hook : hooked) {
    if (hook.signal == signal) {
      return &hook;
    }
  }
  return nullptr;
}

void onSignal(int signal) {
  Hooked* hook = find(signal);
  const bool first = CrashThreads::claim();
  if (!first && !CrashThreads::handling()) {
    waitForTheEnd();
  }
  if (first && callback != nullptr) {
    startWatchdog(3);
    std::array<char, 96> reason{};
    std::snprintf(reason.data(), reason.size(), "fatal signal %s",
                  hook != nullptr ? hook->name : "?");
    callback(reason.data(), captureTrace());
    disarmWatchdog();
  }
  if (hook != nullptr) {
    // The earlier handler must be back before the raise below, which then delivers the signal to
    // it or to the default action.
    std::signal(signal, hook->previous != SIG_ERR ? hook->previous : SIG_DFL);
    hook->installed = false;
  }
  std::raise(signal);
}

}  // namespace

void installCrashHooks(bool terminationSignals,
                       std::chrono::milliseconds timeout,
                       CrashCallback onCrash) {
  // Removing old hooks first keeps a second install from recording onException or onSignal as its
  // own predecessor, which would make the handler call itself.
  uninstallCrashHooks();
  callback = onCrash;
  limit = timeout;
  CrashThreads::reset();
  prepareSymbols();
  previousFilter = ::SetUnhandledExceptionFilter(onException);
  filterInstalled = true;
  for (Hooked& hook : hooked) {
    // SIGABRT is hooked in any case, the other two only on request.
    if (hook.signal != SIGABRT && !terminationSignals) {
      continue;
    }
    hook.previous = std::signal(hook.signal, onSignal);
    // A refused signal() leaves this false, so uninstalling does not restore a handler that was
    // never replaced.
    hook.installed = hook.previous != SIG_ERR;
  }
}

void uninstallCrashHooks() noexcept {
  if (filterInstalled) {
    ::SetUnhandledExceptionFilter(previousFilter);
    filterInstalled = false;
  }
  for (Hooked& hook : hooked) {
    if (hook.installed) {
      std::signal(hook.signal, hook.previous);
      hook.installed = false;
    }
  }
  callback = nullptr;
}

// True means the caller must report the crash; false means a report is already under way on this
// thread. Any other thread does not return.
bool claimCrash() noexcept {
  if (CrashThreads::claim()) {
    return true;
  }
  if (!CrashThreads::handling()) {
    waitForTheEnd();
  }
  return false;
}

bool haltedByCrash(std::thread::id thread) noexcept {
  return CrashThreads::isHalted(thread);
}

void armAbortWatchdog() noexcept { startWatchdog(3); }

void disarmWatchdog() noexcept {
  if (watchdogCancel != nullptr) {
    ::SetEvent(watchdogCancel);
  }
}

std::string_view captureTrace(const void* fault) noexcept {
  std::array<void*, 62> frames{};
  const USHORT count = ::CaptureStackBackTrace(
      0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  // The handler's own frames are left out: the trace starts at the fault
  // when it is found, else after this function.
  USHORT first = count > 1 ? 1 : 0;
  // With 20 frames and the fault at index 7, first becomes 7 and that frame is printed as #0.
  for (USHORT i = 0; fault != nullptr && i < count; ++i) {
    if (frames[i] == fault) {
      first = i;
      break;
    }
  }
  std::size_t size = 0;
  for (USHORT i = first; i < count; ++i) {
    const std::size_t room = traceText.size() - size;
    // Too little room for another entry ends the trace early, after a whole line.
    if (room < 64) {
      break;
    }
    const int head = std::snprintf(traceText.data() + size, room, "#%u %p",
                                   static_cast<unsigned>(i - first), frames[i]);
    if (head <= 0 || static_cast<std::size_t>(head) >= room) {
      break;
    }
    size += static_cast<std::size_t>(head);
    // One byte is held back for the newline, so describeAddress must return no more than the room
    // it is given. The flag is false only for the fault address itself.
    size +=
        describeAddress(frames[i], frames[i] != fault, traceText.data() + size,
                        traceText.size() - size - 1);
    traceText[size++] = '\n';
  }
  // The size marks the end of the text: no terminator is written, and bytes of a longer, earlier
  // trace may follow.
  return {traceText.data(), size};
}

}  // namespace tavik::platform
