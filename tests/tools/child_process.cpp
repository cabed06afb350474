/*
 * Starts a program as a child process with empty input and with its output and errors sent to
 * files, once for Windows and once for POSIX. The constructor either leaves a started child in
 * handle or throws std::system_error. After that the waited flag rules: wait() collects the child
 * once, keeps its status and sets the flag, and later calls return the kept status. terminate()
 * does nothing once the flag is set, so the destructor can call both whatever happened before.
 */
#include "child_process.h"

#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;  // NOLINT(readability-redundant-declaration)
#endif

namespace tavik::testing {

#ifdef _WIN32

namespace {

// One argument as the C runtime's parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  // Backslashes are counted and held back until the next character shows what they mean. Before a
  // quote they are doubled, plus one to escape the quote, so one backslash and a quote become
  // three backslashes and a quote; elsewhere they stay as they are.
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes end up before the closing quote, so they are doubled to keep it a closing
  // quote: one becomes two.
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

HANDLE inheritable(const std::filesystem::path& path, DWORD access,
                   DWORD disposition) {
  // TRUE makes the handle inheritable; without it the child could not use the handle, even though
  // CreateProcessW is told to pass handles on.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  const HANDLE file =
      ::CreateFileW(path.c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()),
                            std::system_category(), path.string());
  }
  return file;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& output,
                           const std::filesystem::path& errors) {
  std::wstring line = quoted(program.wstring());
  for (const std::string& arg : args) {
    line += L' ' + quoted(std::filesystem::path(arg).wstring());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  startup.hStdOutput = inheritable(output, GENERIC_WRITE, CREATE_ALWAYS);
  startup.hStdError = inheritable(errors, GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, so it gets the string's own mutable buffer.
  const BOOL made =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &startup, &process);
  // Read before the CloseHandle calls, which could replace the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(startup.hStdInput);
  ::CloseHandle(startup.hStdOutput);
  ::CloseHandle(startup.hStdError);
  if (made == 0) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "CreateProcess " + program.string());
  }
  ::CloseHandle(process.hThread);
  handle = reinterpret_cast<long long>(process.hProcess);
}

int ChildProcess::wait() {
  if (!waited) {
    const auto process = reinterpret_cast<HANDLE>(handle);
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    status = static_cast<int>(code);
    // The process handle is closed by now, and the flag keeps later calls from using it.
    waited = true;
  }
  return status;
}

void ChildProcess::terminate() const {
  // Exit code 143 is 128 + 15, the status the POSIX wait() gives for a child ended by SIGTERM.
  if (!waited) {
    ::TerminateProcess(reinterpret_cast<HANDLE>(handle), 143);
  }
}

#else

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& output,
                           const std::filesystem::path& errors) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into words, so words must not change until the spawn is done.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opens take place in the child, so the parent has no descriptors of its own to close.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = -1;
  // posix_spawn returns its error number instead of setting errno, and takes argv[0] as a path
  // without searching PATH.
  const int error =
      ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "posix_spawn " + program.string());
  }
  handle = child;
}

int ChildProcess::wait() {
  if (!waited) {
    int raw = 0;
    // A signal handled in this process can interrupt the wait, which then starts over.
    while (::waitpid(static_cast<pid_t>(handle), &raw, 0) < 0 &&
           errno == EINTR) {
    }
    // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    waited = true;
  }
  return status;
}

void ChildProcess::terminate() const {
  // Once the child is collected its pid may belong to another process, which must not get the
  // signal.
  if (!waited) {
    ::kill(static_cast<pid_t>(handle), SIGTERM);
  }
}

#endif

ChildProcess::~ChildProcess() {
  // The wait has no time limit, so a child still running is told to end first.
  terminate();
  wait();
}

}  // namespace tavik::testing
