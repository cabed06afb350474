#include "relp_window.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "relp_frame.h"

namespace tavik::sinks::detail {
namespace {

constexpr std::string_view kCommand = " syslog ";
// Room in front of each kept record for "TXNR syslog DATALEN ", written when
// the record is sent: nine digits, the command, twenty digits and a space.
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
  Frame& frame = frameAt(kept);
  frame = {bytesEnd, record.size, 0, false};
  std::memcpy(bytes.data() + bytesEnd + kSlot, record.data, record.size);
  bytes[bytesEnd + kSlot + record.size] = '\n';
  bytesEnd += need;
  ++kept;
}

// Moves the kept records to the front of the buffer, and grows it when that
// leaves less than `need` free.
void RelpWindow::makeRoom(std::size_t need) {
  const std::size_t live = bytesEnd - bytesStart;
  if (bytesStart != 0) {
    std::memmove(bytes.data(), bytes.data() + bytesStart, live);
    for (std::size_t i = 0; i < kept; ++i) {
      frameAt(i).offset -= bytesStart;
    }
    bytesStart = 0;
    bytesEnd = live;
  }
  if (bytes.size() - live < need) {
    bytes.resize(std::max(bytes.size() * 2, live + need));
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
    char* const slotEnd = bytes.data() + frame.offset + kSlot;
    char* start = putDecimalBefore(slotEnd - 1, frame.size);
    slotEnd[-1] = ' ';
    start -= kCommand.size();
    std::memcpy(start, kCommand.data(), kCommand.size());
    start = putDecimalBefore(start, frame.txnr);
    out.append(start,
               static_cast<std::size_t>(slotEnd - start) + frame.size + 1);
  }
  return framed;
}

bool RelpWindow::answer(std::uint32_t txnr) noexcept {
  const std::uint32_t oldest = sent == 0 ? 0 : frameAt(0).txnr;
  if (sent == 0 || txnr < oldest || txnr - oldest >= sent ||
      frameAt(txnr - oldest).answered) {
    return false;
  }
  frameAt(txnr - oldest).answered = true;
  release();
  return true;
}

// Drops answered records from the front of the window.
void RelpWindow::release() noexcept {
  while (kept != 0 && frameAt(0).answered) {
    const Frame& frame = frameAt(0);
    bytesStart = frame.offset + kSlot + frame.size + 1;
    first = (first + 1) % frames.size();
    --kept;
    --sent;
  }
  if (kept == 0) {
    bytesStart = 0;
    bytesEnd = 0;
  }
}

}  // namespace tavik::sinks::detail
