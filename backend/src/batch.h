#ifndef TAVIK_BACKEND_BATCH_H
#define TAVIK_BACKEND_BATCH_H

#include <array>
#include <cstddef>
#include <vector>

#include "merge.h"
#include "tavik/backend/destination.h"
#include "tavik/backend/producer.h"

namespace tavik::backend {

// The records read back for one destination, delivered together: a run of
// consecutive entries with the same destination, at most kCapacity. Each
// record's texts point into its entry (still in its ring) or into a buffer
// of the batch's, reused from run to run, so a warm batch allocates
// nothing. A drop that an entry reports becomes a Warn record before it.
// Failures of the destination are kept for it. The background thread's (or
// the crashing thread's).
class Batch {
 public:
  static constexpr std::size_t kCapacity = 64;

  Batch();

  // Whether `entry`, for `destination`, can join the batch as it stands;
  // if not, deliver() first.
  [[nodiscard]] bool takes(const Destination& destination) const noexcept {
    return count == 0 || (current == &destination && count + 2 <= kCapacity);
  }

  // Reads an entry back into the batch; its EntryHead says how.
  void add(const Merge::Entry& entry, const EntryHead& head);

  // A record made elsewhere (a crash's, a drop notice at a flush).
  void addRecord(Destination& destination, const Record& record);

  // Hands the records to their destination and empties the batch. While
  // `crashing`, notes on the destination that the crash's record reached
  // it.
  void deliver(bool crashing = false) noexcept;

  // Forgets the records read (a fork() child, a crash that took over).
  void forget() noexcept {
    count = 0;
    current = nullptr;
    flight = Records();
  }

  [[nodiscard]] bool empty() const noexcept { return count == 0; }
  [[nodiscard]] Destination* destination() const noexcept { return current; }

  // The records of the batch in delivery now, for a crash inside it: those
  // after the record being written when it came.
  [[nodiscard]] Records inFlight() const noexcept { return flight; }

 private:
  Decoded& next(Destination& destination);

  std::vector<Decoded> slots;
  std::vector<Record> records;
  // The text of a drop notice in each slot.
  std::vector<std::array<char, Destination::kNoticeBytes>> notices;
  std::size_t count = 0;
  Destination* current = nullptr;
  Records flight;
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_BATCH_H
