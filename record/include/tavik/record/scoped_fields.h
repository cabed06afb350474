#ifndef TAVIK_RECORD_SCOPED_FIELDS_H
#define TAVIK_RECORD_SCOPED_FIELDS_H

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "tavik/record/export.h"
#include "tavik/record/record.h"

namespace tavik {

// Fields for every record that this thread logs through a tavik::Logger
// while the object lives, after the call's own fields:
//
//   ScopedFields request{{"request_id", id}, {"user", name}};
//
// Scopes nest: an inner scope's fields come before an outer one's. Keys and
// text values are copied at construction, so the arguments may go away
// first. A key given more than once (by the call and a scope, or by two
// scopes) stays in the record each time; the layouts and the syslog sink then
// write only the first, so the call's own field wins over its scopes', and an
// inner scope's over an outer one's. Scopes belong to the thread that made
// them and must end on it, innermost first, as automatic objects do; neither
// copyable nor movable.
class TAVIK_RECORD_EXPORT ScopedFields {
 public:
  ScopedFields(std::initializer_list<Field> fields);
  ~ScopedFields();
  ScopedFields(const ScopedFields&) = delete;
  ScopedFields(ScopedFields&&) = delete;
  ScopedFields& operator=(const ScopedFields&) = delete;
  ScopedFields& operator=(ScopedFields&&) = delete;

  [[nodiscard]] Fields fields() const noexcept {
    return {own.data(), own.size()};
  }

  // The calling thread's innermost scope, or nullptr; each scope leads to
  // the one around it.
  static const ScopedFields* innermost() noexcept;

  // Whether any thread has a scope now: one relaxed load, so that callers
  // that only copy their arguments skip looking for scopes that do not
  // exist.
  static bool anyAlive() noexcept {
    return alive.load(std::memory_order_relaxed) != 0;
  }
  [[nodiscard]] const ScopedFields* outer() const noexcept { return around; }

 private:
  static std::atomic<std::size_t> alive;

  std::string text;  // every key and text value, one after the other
  std::vector<Field> own;
  const ScopedFields* around;
};

}  // namespace tavik

#endif  // TAVIK_RECORD_SCOPED_FIELDS_H
