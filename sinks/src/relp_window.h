#ifndef TAVIK_SINKS_RELP_WINDOW_H
#define TAVIK_SINKS_RELP_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "syslog_format.h"

namespace tavik::sinks::detail {

// The records a RELP client keeps until the collector acknowledges them,
// oldest first, at most `capacity` of them: the oldest sentCount() are sent
// on the current session, the rest wait to be. Each record's bytes lie in
// one buffer with room in front for its frame's header, so that a frame goes
// out in one piece. Allocates only to grow; not thread-safe.
class RelpWindow {
 public:
  explicit RelpWindow(std::size_t capacity);

  [[nodiscard]] std::size_t capacity() const noexcept { return frames.size(); }
  [[nodiscard]] std::size_t count() const noexcept { return kept; }
  [[nodiscard]] std::size_t sentCount() const noexcept { return sent; }

  // Copies the record in behind the others, unsent. The window must not be
  // full.
  void keep(RecordBytes record);

  // Every record is unsent again, as when the session that carried them has
  // gone: each goes out again, in order, on the next.
  void unsend() noexcept { sent = 0; }

  // Appends to `out` the frames of unsent records, oldest first, numbered
  // from nextTxnr on (which it advances), while out is shorter than maxBytes
  // and numbers up to kRelpMaxTxnr are left. Returns how many it framed; a
  // caller that got them out says so with markSent().
  std::size_t frameUnsent(std::uint32_t& nextTxnr, std::size_t maxBytes,
                          std::string& out);
  void markSent(std::size_t framed) noexcept { sent += framed; }

  // Takes the collector's answer to transaction txnr, and drops answered
  // records from the front. False when no record sent awaits that answer.
  bool answer(std::uint32_t txnr) noexcept;

 private:
  struct Frame {
    std::size_t offset = 0;  // of its slot in `bytes`
    std::size_t header = 0;  // where " syslog DATALEN " starts in `bytes`
    std::size_t size = 0;    // of the record
    std::uint32_t txnr = 0;  // in the current session, once sent
    bool answered = false;
  };

  Frame& frameAt(std::size_t index) noexcept {
    const std::size_t at = first + index;
    return frames[at < frames.size() ? at : at - frames.size()];
  }
  void makeRoom(std::size_t need);
  void release() noexcept;

  // A ring of frames, `kept` of them from `first`; their bytes lie in order
  // in bytes[bytesStart, bytesEnd).
  std::vector<Frame> frames;
  std::size_t first = 0;
  std::size_t kept = 0;
  std::size_t sent = 0;
  std::vector<char> bytes;
  std::size_t bytesStart = 0;
  std::size_t bytesEnd = 0;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_RELP_WINDOW_H
