#ifndef TAVIK_CAT_FOLLOW_H
#define TAVIK_CAT_FOLLOW_H

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cat.h"
#include "filter.h"
#include "output.h"
#include "platform/file.h"
#include "source.h"

namespace tavik::cat {

// Follows files by name, as `tail -F` does, polling (no inotify, so that it
// works alike everywhere): new lines of the file, then, when the name comes
// to stand for another file (rotated: renamed and made anew; reopened) or
// the file shrinks (truncated), the rest of the old file and the new one
// from its start. Records are printed as they come. Not thread-safe.
class Follower {
 public:
  Follower(LayoutChoice layout, Report& report, Filter& filter,
           RecordWriter& writer, Output& output)
      : choice(std::move(layout)),
        reports(&report),
        filters(&filter),
        writers(&writer),
        out(&output) {}

  // A file to follow, and its source when it is open already (read to its
  // end); null when it is not there yet.
  void add(std::filesystem::path path, std::string name,
           std::unique_ptr<Source> source);

  // Polls every `interval` until `stop` says so or the output is closed.
  void run(std::chrono::milliseconds interval,
           const std::function<bool()>& stop);

 private:
  struct Target {
    std::filesystem::path path;
    std::string name;
    std::unique_ptr<Source> source;
    platform::FileId id;
    std::string lastError;
  };

  void poll(Target& target);
  void drain(Source& source, bool live);
  void reopen(Target& target);

  LayoutChoice choice;
  Report* reports;
  Filter* filters;
  RecordWriter* writers;
  Output* out;
  std::vector<Target> targets;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_FOLLOW_H
