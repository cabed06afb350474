#ifndef TAVIK_CAT_FILE_SET_H
#define TAVIK_CAT_FILE_SET_H

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavik::cat {

// One file of a set, and the other name it may have by the time it is
// opened (its .gz, while it is being compressed).
struct SetFile {
  std::filesystem::path path;
  std::filesystem::path compressed;
};

// The files that the library's file sinks make of a base name such as
// app.log, in its folder, oldest first: the dated files of TimedFileSink
// (app.log.2026-12-11, app.log.2026-12-11T15, each maybe .N, by date then
// N), then RotatingFileSink's backups (app.log.N, the highest N first),
// then app.log itself; each plain or .gz (the plain one when both are
// there, as while a file is compressed). Empty, with `error` set, when
// there is neither the file nor any of its set.
std::vector<SetFile> findSet(const std::filesystem::path& base,
                             std::error_code& error);

}  // namespace tavik::cat

#endif  // TAVIK_CAT_FILE_SET_H
