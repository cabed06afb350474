/*
 * Lists the folder that holds a base name and turns the names that continue it with a dot into an
 * ordered set. Each name loses its prefix and a final .gz, and placeOf() reads the rest as a date
 * or a backup number, or rejects it. The resulting Place is the key of a std::map, so the map does
 * the sorting and brings a plain file and its .gz together in one SetFile. The base itself is
 * appended after the map's files.
 */
#include "file_set.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <type_traits>

namespace tavik::cat {
namespace {

namespace fs = std::filesystem;

// Where a name sits in its set: dated files by (date, N), backups by N.
struct Place {
  int kind = 0;  // 0 dated, 1 backup
  std::string date;
  unsigned long number = 0;

  bool operator<(const Place& other) const {
    if (kind != other.kind) {
      return kind < other.kind;
    }
    if (kind == 1) {
      return number > other.number;  // the highest N is the oldest
    }
    // Date text has a fixed width, so comparing it as text gives time order; a day sorts before
    // its hours: 2026-12-11, then 2026-12-11T15.
    return std::tie(date, number) < std::tie(other.date, other.number);
  }
};

bool allDigits(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// "N" with no leading zero.
bool parseNumber(std::string_view text, unsigned long& number) {
  // allDigits() stops at nine digits, so the value fits a 32-bit unsigned long and std::stoul
  // cannot throw for range. N starts at 1: "0" and "01" are both refused.
  if (!allDigits(text) || text[0] == '0') {
    return false;
  }
  number = std::stoul(std::string(text));
  return true;
}

// "YYYY-MM-DD" or "YYYY-MM-DDTHH".
bool isDate(std::string_view text) noexcept {
  const auto digitsAt = [&](std::size_t at, std::size_t count) {
    return allDigits(text.substr(at, count)) && text.size() >= at + count;
  };
  // Comes before the digitsAt() calls, as substr() throws when its start is past the end.
  if (text.size() != 10 && text.size() != 13) {
    return false;
  }
  return digitsAt(0, 4) && text[4] == '-' && digitsAt(5, 2) && text[7] == '-' &&
         digitsAt(8, 2) &&
         (text.size() == 10 || (text[10] == 'T' && digitsAt(11, 2)));
}

// The place of what follows "base." in a name of the set.
bool placeOf(std::string_view rest, Place& place) {
  if (parseNumber(rest, place.number)) {
    place.kind = 1;
    return true;
  }
  const std::size_t dot = rest.find('.');
  const std::string_view date = rest.substr(0, dot);
  if (!isDate(date)) {
    return false;
  }
  place.kind = 0;
  place.date = std::string(date);
  // No .N counts as 0, which parseNumber() never yields, so app.log.2026-12-11 sorts before
  // app.log.2026-12-11.1.
  place.number = 0;
  return dot == std::string_view::npos ||
         parseNumber(rest.substr(dot + 1), place.number);
}

// The name after the prefix as ASCII text; false when it holds other
// characters, which no name of a set does.
bool asciiRest(const fs::path::string_type& name, std::size_t from,
               std::string& rest) {
  rest.clear();
  for (std::size_t i = from; i < name.size(); ++i) {
    // char may be signed: without the cast a byte such as 0xC3 could be negative and pass the test
    // against 0x80.
    const auto code =
        static_cast<std::make_unsigned_t<fs::path::value_type>>(name[i]);
    if (code == 0 || code >= 0x80) {
      return false;
    }
    rest += static_cast<char>(code);
  }
  return true;
}

}  // namespace

std::vector<SetFile> findSet(const fs::path& base, std::error_code& error) {
  error.clear();
  const fs::path directory =
      base.has_parent_path() ? base.parent_path() : fs::path(".");
  const fs::path::string_type prefix =
      base.filename().native() + fs::path::value_type('.');
  std::map<Place, SetFile> members;
  std::error_code listError;
  for (fs::directory_iterator it(directory, listError), end;
       !listError && it != end; it.increment(listError)) {
    const fs::path::string_type name = it->path().filename().native();
    std::string rest;
    if (name.size() <= prefix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        !asciiRest(name, prefix.size(), rest)) {
      continue;
    }
    const bool gz =
        rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0;
    Place place;
    if (!placeOf(std::string_view(rest).substr(0, rest.size() - (gz ? 3 : 0)),
                 place)) {
      continue;
    }
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) {
      continue;
    }
    const fs::path member = base.has_parent_path()
                                ? base.parent_path() / it->path().filename()
                                : it->path().filename();
    // app.log.1 and app.log.1.gz give equal places, so the second one met fills the other half of
    // the same entry, in whatever order the folder lists them.
    SetFile& file = members[place];
    (gz ? file.compressed : file.path) = member;
  }
  std::vector<SetFile> files;
  files.reserve(members.size() + 1);
  for (auto& entry : members) {
    SetFile& file = entry.second;
    // Only the .gz was found, so it becomes the path to open. A moved-from path has no specified
    // value, hence the clear().
    if (file.path.empty()) {
      file.path = std::move(file.compressed);
      file.compressed.clear();
    }
    files.push_back(std::move(file));
  }
  std::error_code baseError;
  const fs::file_status status = fs::status(base, baseError);
  if (fs::is_directory(status)) {
    error = std::make_error_code(std::errc::is_a_directory);
    return {};
  }
  if (fs::exists(status)) {
    files.push_back({base, {}});
  }
  // A missing base is no error while other files of its set remain.
  if (files.empty()) {
    error = baseError
                ? baseError
                : std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return files;
}

}  // namespace tavik::cat
