#ifndef TAVIK_PLATFORM_HANGUP_H
#define TAVIK_PLATFORM_HANGUP_H

namespace tavik::platform {

// Runs `run` on a thread of its own each time the process gets SIGHUP
// (several signals close together may run it once). The first call installs
// the signal's handler and starts the thread; a later call only replaces
// `run`. A fork() child gets a pipe and a thread of its own at the fork, so
// that each process reloads on its own signal only. Throws std::system_error
// when the handler cannot be installed, and on Windows, which has no SIGHUP
// (function_not_supported).
void onHangup(void (*run)() noexcept);

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_HANGUP_H
