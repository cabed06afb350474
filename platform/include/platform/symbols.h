#ifndef TAVIK_PLATFORM_SYMBOLS_H
#define TAVIK_PLATFORM_SYMBOLS_H

#include <cstddef>

namespace tavik::platform {

// Names the code at an address for a crash's stack trace: the function,
// demangled, and its file and line where the binary has the debug
// information for them, else the module and the offset in it. Built on
// elfutils' libdwfl on Linux and DbgHelp on Windows; elsewhere (or when
// they fail) nothing is known. For a crash handler: prepareSymbols() does
// what may be done beforehand, describeAddress() reads the binaries, may
// allocate and takes some milliseconds, which the handler's watchdog
// bounds. Not thread-safe: one crash at a time.

// Gets ready at installation; false when frames cannot be named.
bool prepareSymbols() noexcept;

// Writes " in FUNCTION at FILE:LINE", " in FUNCTION (MODULE+0xOFF)" or
// " (MODULE+0xOFF)", as much as is known, for the code at `address`, into
// `out` (no NUL); returns the bytes written, 0 when nothing is known.
// `callSite` says the address is a return address, whose call is the
// instruction before it.
std::size_t describeAddress(const void* address, bool callSite, char* out,
                            std::size_t room) noexcept;

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_SYMBOLS_H
