#include "tavik/record/field_keys.h"

namespace tavik {

bool FieldKeys::repeatsAmongMore(std::string_view key) noexcept {
  for (const Span& earlier : more) {
    if (earlier.size == key.size() &&
        std::string_view(earlier.data, earlier.size) == key) {
      return true;
    }
  }
  try {
    more.push_back({key.data(), key.size()});
    ++count;
  } catch (...) {
    // Without room to remember it, the key may come again: the line stays
    // whole, if not free of repeats.
  }
  return false;
}

}  // namespace tavik
