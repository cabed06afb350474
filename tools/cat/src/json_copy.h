#ifndef TAVIK_CAT_JSON_COPY_H
#define TAVIK_CAT_JSON_COPY_H

#include <string>
#include <string_view>

namespace tavik::cat {

// Appends a JSON value that the JSON layout's decoder found valid (a field's
// number, literal, object or array), its strings' UTF-8 made well-formed
// and, of an object's members whose keys come out the same, only the first,
// so that what is written is strict JSON whatever the line held.
void appendJsonCopy(std::string_view json, std::string& out);

}  // namespace tavik::cat

#endif  // TAVIK_CAT_JSON_COPY_H
