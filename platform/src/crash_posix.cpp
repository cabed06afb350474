#include <execinfo.h>
#include <fcntl.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/crash.h"
#include "platform/crash_threads.h"
#include "platform/symbols.h"

namespace tavik::platform {
namespace {

struct Hooked {
  int signal;
  const char* name;
  struct sigaction previous;
  bool installed;
};

// Every signal the handler may take; the termination signals only when
// asked for.
std::array<Hooked, 7> hooked{{
    {SIGSEGV, "SIGSEGV (segmentation fault)", {}, false},
    {SIGBUS, "SIGBUS (bus error)", {}, false},
    {SIGILL, "SIGILL (illegal instruction)", {}, false},
    {SIGFPE, "SIGFPE (arithmetic exception)", {}, false},
    {SIGABRT, "SIGABRT (abort)", {}, false},
    {SIGTERM, "SIGTERM (termination request)", {}, false},
    {SIGINT, "SIGINT (interrupt)", {}, false},
}};
constexpr std::size_t kTerminationFirst = 5;

CrashCallback callback = nullptr;
std::chrono::milliseconds limit{2000};
volatile std::sig_atomic_t crashSignal = SIGABRT;
struct sigaction previousAlarm {};

// The stack the handler runs on, so that a stack overflow can be handled.
constexpr std::size_t kAltStackBytes = std::size_t{256} * 1024;
alignas(16) std::array<char, kAltStackBytes> altStack;

// Without symbols, backtrace_symbols_fd() writes into this pipe, made
// beforehand, and the text is read back into a buffer that needs no
// allocation.
int tracePipe[2] = {-1, -1};
std::array<char, 32768> traceText{};
bool symbolsReady = false;

// The instruction that faulted, from the signal's context.
const void* faultAddress(void* context) noexcept {
  if (context == nullptr) {
    return nullptr;
  }
  const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the register holds an address
  return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the register holds an address
  return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the register holds an address
  return reinterpret_cast<const void*>(state->uc_mcontext.pc);
#else
  static_cast<void>(state);
  return nullptr;
#endif
}

Hooked* find(int signal) noexcept {
  for (Hooked& hook : hooked) {
    if (hook.signal == signal) {
      return &hook;
    }
  }
  return nullptr;
}

void restore(int signal) noexcept {
  if (Hooked* hook = find(signal); hook != nullptr && hook->installed) {
    ::sigaction(signal, &hook->previous, nullptr);
  }
}

// Gives the signal to whatever handled it before: the default action (the
// same exit status, a core dump) or an outer handler.
void passOn(int signal) noexcept {
  restore(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::raise(signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// The time is up: the crash goes on, whatever holds the handler up.
void onWatchdog(int /*signal*/) {
  const int signal = crashSignal;
  passOn(signal);
  // An outer handler that returned: end as the default action would.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  ::_exit(128 + signal);
}

void armWatchdog(int signal) noexcept {
  crashSignal = signal;
  struct sigaction alarm {};
  alarm.sa_handler = onWatchdog;
  sigemptyset(&alarm.sa_mask);
  ::sigaction(SIGALRM, &alarm, &previousAlarm);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) {
    timer.it_value.tv_usec = 1;
  }
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// Another thread crashed while the crash is handled: it stops here, with
// every signal but the watchdog's blocked, until the first crash ends the
// process.
[[noreturn]] void waitForTheEnd() noexcept {
  CrashThreads::halt();
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGALRM);
  for (;;) {
    ::sigsuspend(&all);
  }
}

void onSignal(int signal, siginfo_t* info, void* context) {
  if (!CrashThreads::claim()) {
    if (!CrashThreads::handling()) {
      waitForTheEnd();
    }
    // A fault inside the handler, or the signal a handled crash raised: at
    // once.
    passOn(signal);
    return;
  }
  const int savedErrno = errno;
  armWatchdog(signal);
  const Hooked* hook = find(signal);
  char reason[96] = "fatal signal ";
  std::strncat(reason, hook != nullptr ? hook->name : "?",
               sizeof reason - std::strlen(reason) - 1);
  if (callback != nullptr) {
    callback(reason, captureTrace(faultAddress(context)));
  }
  disarmWatchdog();
  restore(signal);
  errno = savedErrno;
  // A signal sent by kill() or raise() is sent again, to be taken as
  // before once this handler returns; a fault of the CPU happens again
  // when the instruction is retried.
  if (info == nullptr || info->si_code <= 0) {
    ::raise(signal);
  }
}

}  // namespace

void installCrashHooks(bool terminationSignals,
                       std::chrono::milliseconds timeout,
                       CrashCallback onCrash) {
  uninstallCrashHooks();
  callback = onCrash;
  limit = timeout;
  CrashThreads::reset();
  // backtrace() loads what it needs on its first call, which must not be
  // in a signal handler.
  std::array<void*, 4> warmUp{};
  ::backtrace(warmUp.data(), static_cast<int>(warmUp.size()));
  symbolsReady = prepareSymbols();
  if (tracePipe[0] < 0 && ::pipe(tracePipe) == 0) {
    for (const int fd : tracePipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
  }
  stack_t stack{};
  stack.ss_sp = altStack.data();
  stack.ss_size = altStack.size();
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const Hooked& hook : hooked) {
    sigaddset(&action.sa_mask, hook.signal);
  }
  for (std::size_t i = 0; i < hooked.size(); ++i) {
    if (i >= kTerminationFirst && !terminationSignals) {
      continue;
    }
    Hooked& hook = hooked[i];
    hook.installed = ::sigaction(hook.signal, &action, &hook.previous) == 0;
  }
}

void uninstallCrashHooks() noexcept {
  for (Hooked& hook : hooked) {
    if (hook.installed) {
      ::sigaction(hook.signal, &hook.previous, nullptr);
      hook.installed = false;
    }
  }
  callback = nullptr;
}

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

void armAbortWatchdog() noexcept { armWatchdog(SIGABRT); }

void disarmWatchdog() noexcept {
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previousAlarm, nullptr);
}

namespace {

// The frames of the stack, written one a line, as "#N 0xADDR" and what the
// symbols say of it; without symbols, as backtrace_symbols_fd() writes them.
std::string_view describeFrames(void* const* frames, int count,
                                const void* fault) noexcept {
  if (!symbolsReady) {
    if (tracePipe[1] < 0) {
      return {};
    }
    ::backtrace_symbols_fd(frames, count, tracePipe[1]);
    std::size_t size = 0;
    for (;;) {
      const ssize_t got = ::read(tracePipe[0], traceText.data() + size,
                                 traceText.size() - size);
      if (got <= 0) {
        break;
      }
      size += static_cast<std::size_t>(got);
    }
    return {traceText.data(), size};
  }
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t room = traceText.size() - size;
    if (room < 64) {
      break;
    }
    const int head =
        std::snprintf(traceText.data() + size, room, "#%d %p", i, frames[i]);
    if (head <= 0 || static_cast<std::size_t>(head) >= room) {
      break;
    }
    size += static_cast<std::size_t>(head);
    // The frame that faulted stopped at its instruction; every other one
    // is a return address.
    size +=
        describeAddress(frames[i], frames[i] != fault, traceText.data() + size,
                        traceText.size() - size - 1);
    traceText[size++] = '\n';
  }
  return {traceText.data(), size};
}

}  // namespace

std::string_view captureTrace(const void* fault) noexcept {
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  if (count <= 0) {
    return {};
  }
  // The handler's own frames are left out: the trace starts at the fault
  // when it is found, else after this function.
  int first = 1;
  for (int i = 0; fault != nullptr && i < count; ++i) {
    if (frames[static_cast<std::size_t>(i)] == fault) {
      first = i;
      break;
    }
  }
  if (first >= count) {
    first = 0;
  }
  return describeFrames(frames.data() + first, count - first, fault);
}

}  // namespace tavik::platform
