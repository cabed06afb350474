#ifndef TAVIK_PLATFORM_CONSOLE_H
#define TAVIK_PLATFORM_CONSOLE_H

#include <cstddef>
#include <system_error>

namespace tavik::platform {

enum class StandardStream { Output, Error };

// Whether the stream is a terminal (a console on Windows).
bool isTerminal(StandardStream stream) noexcept;

// Makes the terminal interpret ANSI SGR codes: on Windows turns on virtual
// terminal processing for the console, which older consoles refuse; elsewhere
// terminals always do. Returns whether colour codes will be shown as colour.
bool enableColorCodes(StandardStream stream) noexcept;

// Writes the bytes to the stream's descriptor or handle, bypassing any stdio
// buffer, with one system call unless the OS takes fewer bytes than offered.
std::error_code writeStandard(StandardStream stream, const char* data,
                              std::size_t size) noexcept;

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_CONSOLE_H
