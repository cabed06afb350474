#include "tavik/record/scoped_fields.h"

namespace tavik {

std::atomic<std::size_t> ScopedFields::alive{0};

namespace {
thread_local const ScopedFields* innermostScope = nullptr;
}  // namespace

ScopedFields::ScopedFields(std::initializer_list<Field> fields)
    : around(innermostScope) {
  std::size_t size = 0;
  for (const Field& field : fields) {
    size += field.key.size();
    if (field.value.type() == FieldValue::Type::String) {
      size += field.value.asString().size();
    }
  }
  // Reserved first, so that the views taken below stay valid.
  text.reserve(size);
  own.reserve(fields.size());
  for (const Field& field : fields) {
    const std::size_t keyAt = text.size();
    text.append(field.key);
    Field copy{std::string_view(text).substr(keyAt, field.key.size()),
               field.value};
    if (field.value.type() == FieldValue::Type::String) {
      const std::size_t valueAt = text.size();
      text.append(field.value.asString());
      copy.value = std::string_view(text).substr(valueAt);
    }
    own.push_back(copy);
  }
  innermostScope = this;
  alive.fetch_add(1, std::memory_order_relaxed);
}

ScopedFields::~ScopedFields() {
  alive.fetch_sub(1, std::memory_order_relaxed);
  innermostScope = around;
}

const ScopedFields* ScopedFields::innermost() noexcept {
  return innermostScope;
}

}  // namespace tavik
