#ifndef TAVIK_CAT_LOGFMT_H
#define TAVIK_CAT_LOGFMT_H

#include <cstddef>
#include <string_view>
#include <vector>

#include "record.h"

namespace tavik::cat {

// Reads logfmt, "key=value key="quoted value" ...", as the pattern's
// {fields} writes it and as other programs do: pairs separated by spaces, a
// key of bytes up to '=' (no space or '"'), a bare value up to the next
// space, or a quoted one up to its closing '"' (with \" and the text line's
// escapes inside). Appends each pair to `out` when given (views into text).
// Returns npos when all of text is pairs, else the offset where it stops
// being so. Empty text is no pairs, and valid.
std::size_t parseLogfmt(std::string_view text, std::vector<Field>* out);

}  // namespace tavik::cat

#endif  // TAVIK_CAT_LOGFMT_H
