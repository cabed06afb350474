#ifndef TAVIK_RECORD_FIELD_KEYS_H
#define TAVIK_RECORD_FIELD_KEYS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tavik/record/export.h"

namespace tavik {

// The keys of the fields written so far on one line, as written (escaped),
// so that of two fields with the same key only the first is written. Keeps
// the first 32 keys in place and allocates only for more; a key it cannot
// remember for want of memory counts as new, so the line stays whole. Not
// thread-safe: part of one formatter.
class TAVIK_RECORD_EXPORT FieldKeys {
 public:
  // Forgets every key, for a new line.
  void clear() noexcept {
    count = 0;
    hints = 0;
    more.clear();
  }

  // Whether the key just written, `size` bytes at `key`, repeats one written
  // before on the line; if not, remembers it. The bytes must stay in place
  // until clear().
  bool repeats(const char* key, std::size_t size) noexcept {
    // A key whose length and end bytes no earlier key shares is new: most
    // are, and need no comparison at all.
    const unsigned hint =
        (static_cast<unsigned>(size) * 31U +
         (size == 0 ? 0U : static_cast<unsigned char>(key[size - 1]))) &
        63U;
    const std::uint64_t bit = std::uint64_t{1} << hint;
    const bool maybeSeen = (hints & bit) != 0;
    hints |= bit;
    const std::string_view text(key, size);
    if (maybeSeen) {
      const std::size_t inPlace = count < kInPlace ? count : kInPlace;
      for (std::size_t i = 0; i < inPlace; ++i) {
        if (spans[i].size == size &&
            std::string_view(spans[i].data, size) == text) {
          return true;
        }
      }
    }
    if (count < kInPlace) {
      spans[count++] = {key, size};
      return false;
    }
    return repeatsAmongMore(text);
  }

 private:
  struct Span {
    const char* data;
    std::size_t size;
  };
  static constexpr std::size_t kInPlace = 32;

  bool repeatsAmongMore(std::string_view key) noexcept;

  std::array<Span, kInPlace> spans{};
  std::size_t count = 0;
  std::uint64_t hints = 0;  // one bit per length and last byte seen
  std::vector<Span> more;
};

}  // namespace tavik

#endif  // TAVIK_RECORD_FIELD_KEYS_H
