#ifndef TAVIK_SINKS_SIZE_ROTATION_H
#define TAVIK_SINKS_SIZE_ROTATION_H

#include <filesystem>
#include <memory>

#include "archive.h"
#include "file_writer.h"
#include "tavik/sinks/file_options.h"

namespace tavik::sinks::detail {

// The rotation by size (FileRotation::BySize): path moves to path.1,
// path.1 to path.2, and so on, keeping maxBackups (with none, the file is
// emptied instead), and with compression and a total size, the background
// jobs gzip the backups and keep them within the size. Throws
// std::invalid_argument for a size of 0 or too many backups. `jobs` is
// needed with compress or a total size only.
std::unique_ptr<Rotator> makeSizeRotation(const std::filesystem::path& path,
                                          const FileOptions& options,
                                          BackgroundJobs* jobs);

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_SIZE_ROTATION_H
