#include "relp_window.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "relp_frame.h"

namespace tavik::sinks::detail {
namespace {

constexpr std::string_view kCommand = " syslog ";
// Room in front of each kept record for "TXNR syslog DATALEN ": nine
// digits, the command, twenty digits and a space. All but the number is
// written when the record is kept, the number when it is sent.
constexpr std::size_t kSlot = 9 + kCommand.size() + 20 + 1;

}  // namespace

RelpWindow::RelpWindow(std::size_t capacity) : frames(capacity) {
  bytes.resize(std::min<std::size_t>(capacity, 64) * 512);
}

void RelpWindow::keep(RecordBytes record) {
  const std::size_t need = kSlot + record.size + 1;
  if (bytes.size() - bytesEnd < need) {
    makeRoom(need);
  }
  // " syslog DATALEN " goes in now, right before the record; only the
  // transaction number is left for when the frame is sent.
  char* const data = bytes.data() + bytesEnd + kSlot;
  char* header = putDecimalBefore(data - 1, record.size);
  data[-1] = ' ';
  header -= kCommand.size();
  std::memcpy(header, kCommand.data(), kCommand.size());
  std::memcpy(data, record.data, record.size);
  data[record.size] = '\n';
  frameAt(kept) = {bytesEnd, static_cast<std::size_t>(header - bytes.data()),
                   record.size, 0, false};
  bytesEnd += need;
  ++kept;
}

// Moves the kept records to the front of the buffer, and grows it so that
// at least half of it is free after that: each byte kept is then moved
// about once, however full the window runs.
void RelpWindow::makeRoom(std::size_t need) {
  const std::size_t live = bytesEnd - bytesStart;
  if (bytesStart != 0) {
    std::memmove(bytes.data(), bytes.data() + bytesStart, live);
    for (std::size_t i = 0; i < kept; ++i) {
      Frame& frame = frameAt(i);
      frame.offset -= bytesStart;
      frame.header -= bytesStart;
    }
    bytesStart = 0;
    bytesEnd = live;
  }
  if (bytes.size() < 2 * (live + need)) {
    bytes.resize(std::max(bytes.size() * 2, 2 * (live + need)));
  }
}

std::size_t RelpWindow::frameUnsent(std::uint32_t& nextTxnr,
                                    std::size_t maxBytes, std::string& out) {
  std::size_t framed = 0;
  for (std::size_t at = sent;
       at < kept && nextTxnr <= kRelpMaxTxnr && out.size() < maxBytes;
       ++at, ++framed) {
    Frame& frame = frameAt(at);
    frame.txnr = nextTxnr++;
    // An answer that came out of order on a session since broken does not
    // count for the new one, which carries the record again.
    frame.answered = false;
    char* const header = bytes.data() + frame.header;
    const char* const start = putDecimalBefore(header, frame.txnr);
    const char* const end =
        bytes.data() + frame.offset + kSlot + frame.size + 1;
    out.append(start, static_cast<std::size_t>(end - start));
  }
  return framed;
}

bool RelpWindow::answer(std::uint32_t txnr) noexcept {
  if (sent == 0) {
    return false;
  }
  const std::uint32_t oldest = frameAt(0).txnr;
  if (txnr == oldest) {  // answers come in order, as a rule
    frameAt(0).answered = true;
    release();
    return true;
  }
  if (txnr < oldest || txnr - oldest >= sent ||
      frameAt(txnr - oldest).answered) {
    return false;
  }
  frameAt(txnr - oldest).answered = true;
  return true;
}

// Drops answered records from the front of the window.
void RelpWindow::release() noexcept {
  while (kept != 0 && frameAt(0).answered) {
    const Frame& frame = frameAt(0);
    bytesStart = frame.offset + kSlot + frame.size + 1;
    first = first + 1 == frames.size() ? 0 : first + 1;
    --kept;
    --sent;
  }
  if (kept == 0) {
    bytesStart = 0;
    bytesEnd = 0;
  }
}

}  // namespace tavik::sinks::detail
