#ifndef TAVIK_SINKS_TIME_ROTATION_H
#define TAVIK_SINKS_TIME_ROTATION_H

#include <filesystem>
#include <memory>

#include "archive.h"
#include "file_writer.h"
#include "tavik/sinks/file_options.h"

namespace tavik::sinks::detail {

// The rotation by time (FileRotation::ByTime): at the first record of a
// later period the file is closed and renamed for the period its lines
// belong to (path.DATE, path.DATE.N within a period with a size limit);
// the background jobs compress closed files and apply retention to the
// sink's own (real dates only). Before the writer opens the path: a file
// last written in an earlier period is closed for that period, leftovers
// are compressed and retention applied; throws std::system_error naming the
// path when the file cannot be moved.
std::unique_ptr<Rotator> makeTimeRotation(const std::filesystem::path& path,
                                          const FileOptions& options,
                                          BackgroundJobs& jobs);

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_TIME_ROTATION_H
