#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h: winpthreads, under std::thread.
#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/per_thread.h"
#include "platform/process.h"

namespace tavik::platform {
namespace {

std::string toUtf8(const wchar_t* text, int size) {
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0,
                                          nullptr, nullptr);
  if (bytes <= 0) {
    return {};
  }
  std::string result(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, size, result.data(), bytes, nullptr,
                        nullptr);
  return result;
}

}  // namespace

std::string programName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(),
                                            static_cast<DWORD>(path.size()));
    if (size == 0) {
      return {};
    }
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::wstring stem = std::filesystem::path(path).stem().wstring();
  return toUtf8(stem.data(), static_cast<int>(stem.size()));
}

std::string hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 ||
      ::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) == 0) {
    return {};
  }
  return toUtf8(name.data(), static_cast<int>(size));
}

std::string processId() { return std::to_string(::GetCurrentProcessId()); }

std::uint64_t threadId() noexcept { return ::GetCurrentThreadId(); }

bool localCalendarTime(std::time_t time, std::tm& out) noexcept {
  return ::localtime_s(&out, &time) == 0;
}

void atFork(void (* /*prepare*/)(), void (* /*parent*/)(),
            void (* /*child*/)()) noexcept {}

bool threadHasEnded(std::thread& thread) noexcept {
  if (!thread.joinable()) {
    return true;
  }
  // std::thread is a winpthreads thread here, which knows its Win32 handle.
  const HANDLE handle = pthread_gethandle(thread.native_handle());
  return handle == nullptr || ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

bool exitEndsThreadsMidway() noexcept { return true; }

namespace {

void (*exitHook)() = nullptr;

int __cdecl runExitHook() {
  exitHook();
  return 0;
}

// Whether this code is in a DLL rather than in the program itself.
bool inDll() noexcept {
  HMODULE self = nullptr;
  return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&runExitHook),
                              &self) != 0 &&
         self != ::GetModuleHandleW(nullptr);
}

}  // namespace

void atProcessExit(void (*hook)()) noexcept {
  // A DLL's own atexit list runs when the DLL is detached, which is after
  // ExitProcess has ended every other thread wherever it was: too late to
  // hand on what they queued. The C runtime's list, which exit() runs first,
  // is the program's. The DLL is pinned, so the hook's code stays loaded.
  using OnExit = _onexit_t(__cdecl*)(_onexit_t);
  if (inDll()) {
    HMODULE pinned = nullptr;
    const HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
    const auto onexit =
        crt == nullptr
            ? nullptr
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
            : reinterpret_cast<OnExit>(reinterpret_cast<void (*)()>(
                  ::GetProcAddress(crt, "_onexit")));
    if (onexit != nullptr &&
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&runExitHook),
                             &pinned) != 0) {
      exitHook = hook;
      if (onexit(&runExitHook) != nullptr) {
        return;
      }
    }
  }
  std::atexit(hook);
}

// A fiber-local slot's callback runs at the exit of every thread whose
// value is not null; a program without fibers has one fiber per thread.
ThreadExitSlot::ThreadExitSlot(void (*release)(void*)) {
  const DWORD made = ::FlsAlloc(release);
  if (made == FLS_OUT_OF_INDEXES) {
    throw std::system_error(static_cast<int>(::GetLastError()),
                            std::system_category(),
                            "cannot make a fiber-local slot");
  }
  key = made;
}

void* ThreadExitSlot::get() const noexcept {
  return ::FlsGetValue(static_cast<DWORD>(key));
}

void ThreadExitSlot::set(void* value) {
  if (::FlsSetValue(static_cast<DWORD>(key), value) == 0) {
    throw std::system_error(static_cast<int>(::GetLastError()),
                            std::system_category(),
                            "cannot set a fiber-local value");
  }
}

}  // namespace tavik::platform
