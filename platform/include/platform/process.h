#ifndef TAVIK_PLATFORM_PROCESS_H
#define TAVIK_PLATFORM_PROCESS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

namespace tavik::platform {

// Facts about the running process that log records name it by, as UTF-8.
// Each returns "" when the OS cannot tell.

// The program's file name without its directory (and, on Windows, without
// ".exe"), as the C library's syslog() names a program.
std::string programName();

// The machine's name as the OS reports it.
std::string hostName();

// The process id in decimal.
std::string processId();

// The OS's id of the calling thread (gettid, GetCurrentThreadId). A system
// call on Linux: callers cache it.
std::uint64_t threadId() noexcept;

// The calendar time of a moment in the process's time zone; false when the
// OS cannot convert it. Thread-safe.
bool localCalendarTime(std::time_t time, std::tm& out) noexcept;

// Whether a thread (not joined yet) has ended: at a normal exit, Windows
// ends a process's other threads before it runs a DLL's exit handlers.
// POSIX ends none before exit handlers, so there it is false.
bool threadHasEnded(std::thread& thread) noexcept;

// Whether the OS ends a process's other threads wherever they are once the
// exit handlers have run, so that one holding a lock can leave what runs
// after them (a thread's or a DLL's exit code) waiting forever. Windows
// does; POSIX ends the process without running anything more.
bool exitEndsThreadsMidway() noexcept;

// Has `hook` run at a normal exit (return from main, exit()) while the
// process's other threads still run, as std::atexit does in the program
// itself. For the one exit hook of the library: call it once.
void atProcessExit(void (*hook)()) noexcept;

// Has the three functions called around every fork() of the process: prepare
// in the forking thread before it, parent and child after it in each
// process. Does nothing where there is no fork() (Windows).
void atFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_PROCESS_H
