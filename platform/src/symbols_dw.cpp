#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/symbols.h"

namespace tavik::platform {
namespace {

// The session that reads the process's modules, made at installation and
// kept for the crash; a module loaded later is found by reporting the
// modules again at the crash.
Dwfl* session = nullptr;
char* debugInfoPath = nullptr;
Dwfl_Callbacks callbacks{};

// The demangler's buffer: made with malloc beforehand, as __cxa_demangle
// may realloc it for a long name.
char* demangled = nullptr;
std::size_t demangledSize = 0;

// Appends to a bounded buffer, keeping count of what fits.
class Out {
 public:
  Out(char* buffer, std::size_t room) : at(buffer), left(room) {}

  void text(std::string_view part) noexcept {
    const std::size_t taken = part.size() < left ? part.size() : left;
    std::memcpy(at, part.data(), taken);
    at += taken;
    left -= taken;
    written += taken;
  }

  void number(const char* format, std::uintmax_t value) noexcept {
    char digits[32];
    const int size = std::snprintf(digits, sizeof digits, format, value);
    if (size > 0) {
      text({digits, static_cast<std::size_t>(size)});
    }
  }

  [[nodiscard]] std::size_t size() const noexcept { return written; }

 private:
  char* at;
  std::size_t left;
  std::size_t written = 0;
};

std::string_view baseName(const char* path) noexcept {
  const std::string_view name(path);
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The name a C++ programmer wrote, where the symbol is a mangled one.
std::string_view readable(const char* symbol) noexcept {
  if (symbol[0] != '_' || symbol[1] != 'Z' || demangled == nullptr) {
    return symbol;
  }
  int status = 0;
  std::size_t size = demangledSize;
  char* result = abi::__cxa_demangle(symbol, demangled, &size, &status);
  if (status != 0 || result == nullptr) {
    return symbol;
  }
  demangled = result;
  demangledSize = size > demangledSize ? size : demangledSize;
  return result;
}

// The line of an address found by asking each compile unit whether it
// holds the address: for binaries without .debug_aranges (clang's), which
// dwfl_module_getsrc() relies on in elfutils before 0.189.
void lineOfCompileUnits(Dwfl_Module* module, Dwarf_Addr pc, const char*& file,
                        int& lineNumber) noexcept {
  Dwarf_Addr bias = 0;
  for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias);
       unit != nullptr; unit = dwfl_module_nextcu(module, unit, &bias)) {
    if (dwarf_haspc(unit, pc - bias) > 0) {
      if (Dwarf_Line* line = dwarf_getsrc_die(unit, pc - bias)) {
        file = dwarf_linesrc(line, nullptr, nullptr);
        dwarf_lineno(line, &lineNumber);
      }
      return;
    }
  }
}

}  // namespace

bool prepareSymbols() noexcept {
  if (session != nullptr) {
    return true;
  }
  callbacks.find_elf = dwfl_linux_proc_find_elf;
  callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  callbacks.debuginfo_path = &debugInfoPath;
  session = dwfl_begin(&callbacks);
  if (session == nullptr) {
    return false;
  }
  dwfl_report_begin(session);
  if (dwfl_linux_proc_report(session, ::getpid()) != 0 ||
      dwfl_report_end(session, nullptr, nullptr) != 0) {
    dwfl_end(session);
    session = nullptr;
    return false;
  }
  demangledSize = 4096;
  demangled = static_cast<char*>(std::malloc(demangledSize));
  return true;
}

std::size_t describeAddress(const void* address, bool callSite, char* out,
                            std::size_t room) noexcept {
  if (session == nullptr) {
    return 0;
  }
  // The call, not the instruction after it, names the right line.
  const auto pc = reinterpret_cast<Dwarf_Addr>(address) - (callSite ? 1 : 0);
  Dwfl_Module* module = dwfl_addrmodule(session, pc);
  if (module == nullptr) {
    // Loaded after the installation: report the modules again.
    dwfl_report_begin_add(session);
    dwfl_linux_proc_report(session, ::getpid());
    dwfl_report_end(session, nullptr, nullptr);
    module = dwfl_addrmodule(session, pc);
    if (module == nullptr) {
      return 0;
    }
  }
  Out text(out, room);
  if (const char* function = dwfl_module_addrname(module, pc)) {
    text.text(" in ");
    text.text(readable(function));
  }
  int lineNumber = 0;
  const char* file = nullptr;
  if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
    file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr);
  } else {
    lineOfCompileUnits(module, pc, file, lineNumber);
  }
  if (file != nullptr && lineNumber > 0) {
    text.text(" at ");
    text.text(file);
    text.number(":%ju", static_cast<std::uintmax_t>(lineNumber));
    return text.size();
  }
  Dwarf_Addr start = 0;
  const char* moduleName = dwfl_module_info(module, nullptr, &start, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  if (moduleName != nullptr) {
    text.text(" (");
    text.text(baseName(moduleName));
    text.number("+0x%jx",
                static_cast<std::uintmax_t>(pc + (callSite ? 1 : 0) - start));
    text.text(")");
  }
  return text.size();
}

}  // namespace tavik::platform
