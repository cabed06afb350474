/*
 * Describes a code address as text, by symbol and source line where DbgHelp knows them, otherwise
 * by module and offset. prepareSymbols sets up the symbol handler and records success in ready;
 * describeAddress reads that flag and goes straight to the module lookup while it is false. Each
 * piece of text goes through Out, which cuts it to the caller's buffer. DbgHelp is
 * single-threaded, so calls into it must not overlap.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/symbols.h"

namespace tavik::platform {
namespace {

bool ready = false;

class Out {
 public:
  Out(char* buffer, std::size_t room) : at(buffer), left(room) {}

  // Cuts a part that does not fit: with 3 bytes left, " in " adds 3. No terminating null is
  // written, so the returned size marks the end.
  void text(std::string_view part) noexcept {
    const std::size_t taken = part.size() < left ? part.size() : left;
    std::memcpy(at, part.data(), taken);
    at += taken;
    left -= taken;
    written += taken;
  }

  [[nodiscard]] std::size_t size() const noexcept { return written; }

 private:
  char* at;
  std::size_t left;
  std::size_t written = 0;
};

}  // namespace

bool prepareSymbols() noexcept {
  if (!ready) {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    ready = ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }
  return ready;
}

std::size_t describeAddress(const void* address, bool callSite, char* out,
                            std::size_t room) noexcept {
  // A return address points past its call, perhaps into the next line or function; one byte back
  // lies inside the call, so 0x1005 is looked up as 0x1004.
  const auto pc = reinterpret_cast<DWORD64>(address) - (callSite ? 1 : 0);
  Out text(out, room);
  std::array<char, 64> number{};
  if (ready) {
    // SYMBOL_INFO ends in the start of its name, which runs on into the 512 extra bytes.
    alignas(SYMBOL_INFO) std::array<char, sizeof(SYMBOL_INFO) + 512> storage{};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage.data());
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 512;
    DWORD64 displacement = 0;
    if (::SymFromAddr(::GetCurrentProcess(), pc, &displacement, symbol)) {
      text.text(" in ");
      text.text({symbol->Name, std::strlen(symbol->Name)});
    }
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof line;
    DWORD column = 0;
    if (::SymGetLineFromAddr64(::GetCurrentProcess(), pc, &column, &line) &&
        line.FileName != nullptr) {
      text.text(" at ");
      text.text({line.FileName, std::strlen(line.FileName)});
      const int size =
          std::snprintf(number.data(), number.size(), ":%lu",
                        static_cast<unsigned long>(line.LineNumber));
      text.text({number.data(), static_cast<std::size_t>(size > 0 ? size : 0)});
      // With a source line the module is left out; a name alone still gets it, as in " in run
      // (app.exe+0x1234)".
      return text.size();
    }
  }
  HMODULE module = nullptr;
  std::array<char, MAX_PATH> path{};
  // FROM_ADDRESS makes the second argument an address inside the module instead of a name;
  // UNCHANGED_REFCOUNT means there is no reference to free.
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module) &&
      ::GetModuleFileNameA(module, path.data(),
                           static_cast<DWORD>(path.size())) != 0) {
    const std::string_view full(path.data());
    const std::size_t slash = full.find_last_of("\\/");
    text.text(" (");
    text.text(slash == std::string_view::npos ? full : full.substr(slash + 1));
    const int size =
        std::snprintf(number.data(), number.size(), "+0x%llx)",
                      static_cast<unsigned long long>(
                          reinterpret_cast<std::uintptr_t>(address) -
                          reinterpret_cast<std::uintptr_t>(module)));
    text.text({number.data(), static_cast<std::size_t>(size > 0 ? size : 0)});
  }
  return text.size();
}

}  // namespace tavik::platform
