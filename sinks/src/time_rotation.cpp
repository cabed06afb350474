#include "time_rotation.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "period_calendar.h"
#include "platform/file.h"

namespace tavik::sinks::detail {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::int64_t secondsOf(system_clock::time_point time) noexcept {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch())
      .count();
}

// One closed file of the sink: plain, compressed, or both for a moment.
struct ClosedFile {
  std::vector<fs::path> paths;
  std::uint64_t bytes = 0;
  bool plain = false;
};

// Closed files by (label, index), oldest first; a name without .N is
// index 0, the first of its period.
using ClosedFiles = std::map<std::pair<std::uint64_t, unsigned>, ClosedFile>;

// Reads "N" (1 or more, no leading zero) of the ".N" after a date.
bool parseIndex(std::string_view text, unsigned& index) noexcept {
  if (text.empty() || text.size() > 9 || text[0] == '0') {
    return false;
  }
  index = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    index = index * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// The sink's own closed files in the directory of `path`: exactly the file
// name, ".", a date of this calendar, maybe ".N", maybe ".gz".
ClosedFiles listClosed(const fs::path& path, const PeriodCalendar& calendar) {
  ClosedFiles files;
  const fs::path::string_type prefix =
      path.filename().native() + fs::path::value_type('.');
  const fs::path directory =
      path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path::string_type name = it->path().filename().native();
    if (name.size() <= prefix.size() ||
        name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string rest;
    bool ascii = true;
    for (std::size_t i = prefix.size(); i < name.size() && ascii; ++i) {
      const auto code =
          static_cast<std::make_unsigned_t<fs::path::value_type>>(name[i]);
      ascii = code != 0 && code < 0x80;
      rest += static_cast<char>(name[i]);
    }
    if (!ascii) {
      continue;
    }
    const bool gz =
        rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0;
    if (gz) {
      rest.resize(rest.size() - 3);
    }
    const std::size_t dot = rest.find('.');
    std::uint64_t label = 0;
    unsigned index = 0;
    if (!calendar.parse(std::string_view(rest).substr(0, dot), label) ||
        (dot != std::string::npos &&
         !parseIndex(std::string_view(rest).substr(dot + 1), index))) {
      continue;
    }
    std::error_code sizeError;
    const std::uintmax_t bytes = it->file_size(sizeError);
    if (sizeError) {
      continue;  // not a regular file, or gone meanwhile
    }
    ClosedFile& file = files[{label, index}];
    file.paths.push_back(it->path());
    file.bytes += bytes;
    file.plain = file.plain || !gz;
  }
  return files;
}

struct Retention {
  unsigned maxFiles = 0;
  std::int64_t maxAgeSeconds = 0;
  std::uint64_t maxTotalBytes = 0;

  [[nodiscard]] bool any() const noexcept {
    return maxFiles != 0 || maxAgeSeconds > 0 || maxTotalBytes != 0;
  }
};

// Deletes the oldest closed files until every limit holds; a file that
// cannot be deleted stops this run, and is reported.
void applyRetention(const fs::path& path, const PeriodCalendar& calendar,
                    const Retention& limits, std::int64_t now,
                    BackgroundJobs& jobs) {
  ClosedFiles files = listClosed(path, calendar);
  std::uint64_t total = 0;
  for (const auto& entry : files) {
    total += entry.second.bytes;
  }
  while (!files.empty()) {
    const auto oldest = files.begin();
    const bool tooMany = limits.maxFiles != 0 && files.size() > limits.maxFiles;
    const bool tooBig =
        limits.maxTotalBytes != 0 && total > limits.maxTotalBytes;
    const bool tooOld =
        limits.maxAgeSeconds > 0 &&
        calendar.nextBoundary(calendar.startOf(oldest->first.first)) <=
            now - limits.maxAgeSeconds;
    if (!tooMany && !tooBig && !tooOld) {
      return;
    }
    for (const fs::path& file : oldest->second.paths) {
      std::error_code error;
      fs::remove(file, error);
      if (error) {
        jobs.fail(error, "cannot remove the old log file", file);
        return;
      }
    }
    total -= oldest->second.bytes;
    files.erase(oldest);
  }
}

}  // namespace

// Names and moves the files of a file sink rotated by time: the file being
// written belongs to `fileLabel` (which lags behind the sink's period while
// lines wait in the buffer), and is renamed for it when it closes; then the
// background jobs compress it and apply retention. Runs under the sink's
// lock; the jobs touch only closed files, whose names never change.
class PeriodFiles final : public Rotator {
 public:
  PeriodFiles(fs::path filePath, const FileOptions& options,
              BackgroundJobs* background)
      : path(std::move(filePath)),
        calendar(options.rotation.period == Period::Hourly,
                 options.rotation.utc),
        limits{options.retention.maxFiles,
               std::max<std::int64_t>(0, options.retention.maxAge.count()),
               options.retention.maxTotalBytes},
        compress(options.compress),
        jobs(background),
        clock(options.clock) {}

  // The time that decides a record's period: the sink's clock, or the
  // record's own time.
  [[nodiscard]] system_clock::time_point timeOf(const Record& record) const {
    return clock ? clock() : record.time;
  }

  // At the first record of a later period, the next line starts a file of
  // its own. A clock stepped back keeps writing to the file it has.
  void beforeRecord(const Record& record, FileWriter& writer) override {
    const system_clock::time_point now = timeOf(record);
    if (now >= nextBoundary) {
      enterPeriod(now, &writer);
    }
  }

  // The period of `now` is the current one; with a writer, a boundary is
  // marked when it is later than the last.
  void enterPeriod(system_clock::time_point now, FileWriter* writer) {
    const std::int64_t second = secondsOf(now);
    const std::uint64_t current = calendar.labelAt(second);
    nextBoundary = system_clock::time_point(
        std::chrono::seconds(calendar.nextBoundary(second)));
    if (current > label) {
      if (label != 0 && writer != nullptr) {
        writer->markBoundary(current);
      }
      label = current;
    }
  }

  // Before the writer opens the path: a file last written in an earlier
  // period is closed for that period, then leftovers are compressed and
  // retention applied. Throws std::system_error naming the path.
  void start(std::int64_t now) {
    const std::uint64_t nowLabel = calendar.labelAt(now);
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (!error && size != 0) {
      const auto modified = fs::last_write_time(path, error);
      if (!error) {
        // The file clock's epoch may differ from the system clock's.
        const auto since = modified - fs::file_time_type::clock::now();
        const std::int64_t written = secondsOf(
            system_clock::now() +
            std::chrono::duration_cast<system_clock::duration>(since));
        const std::uint64_t writtenLabel = calendar.labelAt(written);
        if (writtenLabel < nowLabel) {
          setFile(writtenLabel);
          const fs::path closed = closedName(false);
          if (const std::error_code moved =
                  platform::renameReplacing(path, closed)) {
            throw std::system_error(
                moved, "cannot rotate \"" + platform::displayPath(path) + '"');
          }
        }
      }
    }
    setFile(nowLabel);
    if (compress) {
      for (const auto& entry : listClosed(path, calendar)) {
        for (const fs::path& file : entry.second.paths) {
          if (file.extension() != ".gz") {
            postCompression(file);
          }
        }
      }
    }
    postRetention(now);
  }

  std::error_code rotate(std::uint64_t tag,
                         bool& /*truncate*/) noexcept override {
    try {
      std::error_code error;
      if (!fs::exists(path, error)) {
        // Moved away by someone else: nothing to close.
        if (tag != kSizeLimit) {
          setFile(tag);
        }
        return error;
      }
      const fs::path closed = closedName(tag == kSizeLimit);
      if (const std::error_code moved =
              platform::renameReplacing(path, closed)) {
        return moved;
      }
      if (tag != kSizeLimit) {
        setFile(tag);
      }
      if (compress) {
        postCompression(closed);
      }
      postRetention();
      return {};
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  }

  void adopt(std::uint64_t tag) noexcept override { setFile(tag); }

 private:
  // The file now belongs to this period; the .N of its closed files go on
  // from those already there.
  void setFile(std::uint64_t label) {
    fileLabel = label;
    nextIndex = 1;
    for (const auto& entry : listClosed(path, calendar)) {
      if (entry.first.first == label) {
        nextIndex = std::max(nextIndex, entry.first.second + 1);
      }
    }
  }

  [[nodiscard]] static bool taken(const fs::path& name) {
    std::error_code error;
    return fs::exists(name, error) ||
           fs::exists(withSuffix(name, ".gz"), error);
  }

  // path.DATE for a period closed whole; path.DATE.N once the size limit
  // has closed a file of it, counting on, past any name already taken.
  fs::path closedName(bool sizeLimit) {
    fs::path dated = withSuffix(path, "." + calendar.text(fileLabel));
    if (!sizeLimit && nextIndex == 1 && !taken(dated)) {
      nextIndex = 2;
      return dated;
    }
    for (;; ++nextIndex) {
      fs::path numbered = withSuffix(dated, "." + std::to_string(nextIndex));
      if (!taken(numbered)) {
        ++nextIndex;
        return numbered;
      }
    }
  }

  void postCompression(const fs::path& file) noexcept {
    post([jobs = jobs, file] {
      fs::path failed;
      if (const std::error_code error = gzipFile(file, failed)) {
        jobs->fail(error, "cannot compress", failed);
      }
    });
  }

  // After a rotation, at the time the sink's clock tells.
  void postRetention() noexcept {
    if (!limits.any()) {
      return;
    }
    system_clock::time_point now = system_clock::now();
    if (clock) {
      try {
        now = clock();
      } catch (...) {
        // The sink's caller hears of its clock's failure at the next write.
      }
    }
    postRetention(secondsOf(now));
  }

  void postRetention(std::int64_t now) noexcept {
    if (!limits.any()) {
      return;
    }
    post([jobs = jobs, path = path, calendar = calendar, limits = limits, now] {
      applyRetention(path, calendar, limits, now, *jobs);
    });
  }

  void post(std::function<void()> job) noexcept {
    try {
      jobs->post(std::move(job));
    } catch (const std::exception&) {
      jobs->fail(
          std::make_error_code(std::errc::resource_unavailable_try_again),
          "cannot start the background work for", path);
    }
  }

  fs::path path;
  PeriodCalendar calendar;
  Retention limits;
  bool compress;
  BackgroundJobs* jobs;
  std::function<system_clock::time_point()> clock;
  std::uint64_t fileLabel = 0;
  // The .N the next closed file of fileLabel's period gets (path.DATE
  // itself counts as the first).
  unsigned nextIndex = 1;
  // The period of the latest record, and when the next one starts.
  std::uint64_t label = 0;
  system_clock::time_point nextBoundary;
};

std::unique_ptr<Rotator> makeTimeRotation(const std::filesystem::path& path,
                                          const FileOptions& options,
                                          BackgroundJobs& jobs) {
  auto rotator = std::make_unique<PeriodFiles>(path, options, &jobs);
  const system_clock::time_point now =
      options.clock ? options.clock() : system_clock::now();
  rotator->start(secondsOf(now));
  rotator->enterPeriod(now, nullptr);
  return rotator;
}

}  // namespace tavik::sinks::detail
