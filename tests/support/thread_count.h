#ifndef TAVIK_TESTS_THREAD_COUNT_H
#define TAVIK_TESTS_THREAD_COUNT_H

// The number of threads the process has now, as the OS counts them.

#include <cstddef>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <filesystem>
#endif

namespace tavik::testing {

inline std::size_t threadCount() {
  std::size_t count = 0;
#ifdef _WIN32
  const HANDLE all = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (all == INVALID_HANDLE_VALUE) {
    return 0;
  }
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Thread32First(all, &entry); more;
       more = ::Thread32Next(all, &entry)) {
    count += entry.th32OwnerProcessID == self ? 1 : 0;
  }
  ::CloseHandle(all);
#else
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
#endif
  return count;
}

}  // namespace tavik::testing

#endif  // TAVIK_TESTS_THREAD_COUNT_H
