#ifndef TAVIK_TESTS_TOOLS_CHILD_PROCESS_H
#define TAVIK_TESTS_TOOLS_CHILD_PROCESS_H

#include <filesystem>
#include <string>
#include <vector>

namespace tavik::testing {

// A program run as a real process, its standard output and error going to
// files, its standard input empty. The destructor ends it if it still runs
// and waits for it. POSIX (posix_spawn) and Win32 (CreateProcess).
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program,
               const std::vector<std::string>& args,
               const std::filesystem::path& output,
               const std::filesystem::path& errors);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int wait();
  // Asks it to end: SIGTERM on POSIX, TerminateProcess on Windows.
  void terminate() const;

 private:
  long long handle = -1;
  bool waited = false;
  int status = -1;
};

}  // namespace tavik::testing

#endif  // TAVIK_TESTS_TOOLS_CHILD_PROCESS_H
