/*
 * Formats each problem as one line for the writer and raises the exit status to match the worst
 * kind seen so far.
 */
#include "report.h"

#include <algorithm>

namespace tavik::cat {

void Report::say(std::string_view place, std::string_view what) {
  if (before) {
    before();
  }
  text.assign("tavik-cat: ");
  text.append(place);
  text.append(": ");
  text.append(what);
  text += '\n';
  writer(text);
}

void Report::damagedLine(std::string_view file, std::uint64_t line,
                         std::string_view what) {
  say(std::string(file) + ':' + std::to_string(line), what);
  // The statuses grow with severity, so max keeps a 3 from an unreadable file when damaged lines
  // follow.
  status = std::max(status, kExitDamaged);
}

void Report::damagedFile(std::string_view file, std::string_view what) {
  say(file, what);
  status = std::max(status, kExitDamaged);
}

void Report::unreadable(std::string_view file, std::string_view what) {
  say(file, what);
  status = std::max(status, kExitUnreadable);
}

}  // namespace tavik::cat
