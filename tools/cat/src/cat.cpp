/*
 * Prints log records from several files or standard input as one stream ordered by time. Each
 * argument is turned into inputs, Merge drains them through the filter and the writer into the
 * Output buffer, and with --follow the followed sources then move to a Follower. The stop flag and
 * a failed write each end the merge early. Sources still held are finished and the buffer flushed
 * before the exit status is taken.
 */
#include "cat.h"

#include <csignal>
#include <queue>
#include <vector>

#include "file_set.h"
#include "follow.h"
#include "output.h"
#include "report.h"
#include "source.h"

namespace tavik::cat {
namespace {

// This type can be written by a signal handler and read by the normal flow without a torn value.
volatile std::sig_atomic_t stopFlag = 0;

std::string displayName(const std::filesystem::path& path) {
  // The copy by iterators works whether u8string() gives a std::string or, from C++20, a
  // std::u8string.
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// A source in the merge, and whether it is followed afterwards.
struct Input {
  // Null for a followed file that could not be opened or does not exist yet.
  std::unique_ptr<Source> source;
  bool followed = false;
  std::filesystem::path path;
};

OutputKind outputKind(const Options& options, const Environment& environment) {
  switch (options.output) {
    case OutputChoice::Raw:
      return OutputKind::Raw;
    case OutputChoice::Color:
      return OutputKind::Color;
    case OutputChoice::Json:
      return OutputKind::Json;
    case OutputChoice::Auto:
      break;
  }
  // Always overrides both the terminal check and NO_COLOR. With Auto, output into a pipe is Raw,
  // and so is a terminal with NO_COLOR set.
  const bool color = options.color == ColorChoice::Always ||
                     (options.color == ColorChoice::Auto &&
                      environment.outputIsTerminal && !environment.noColor);
  // enableColor is called only when colour is wanted; if none was given, the terminal is taken to
  // show colours.
  if (!color || (environment.enableColor && !environment.enableColor())) {
    return OutputKind::Raw;
  }
  return OutputKind::Color;
}

// Opens one file of a set, or the .gz it became since the folder was read.
std::unique_ptr<Source> openMember(const SetFile& file, const std::string& name,
                                   const Options& options, Report& report) {
  std::error_code error;
  std::unique_ptr<Source> source =
      Source::open(file.path, name, options.layout, report, error);
  // The first error is held back while there is a second path to try, since a file compressed in
  // the meantime is no failure.
  if (source == nullptr && !file.compressed.empty()) {
    return Source::open(file.compressed, displayName(file.compressed),
                        options.layout, report);
  }
  if (source == nullptr) {
    report.unreadable(name, error.message());
  }
  return source;
}

// The files of one argument: its set (or the file alone), the newest
// followed with --follow, also when it is not there yet.
void openArgument(const std::string& arg, const Options& options,
                  Report& report, std::vector<Input>& inputs) {
  if (arg == "-") {
    inputs.push_back(
        {Source::standardInput(options.layout, report), false, {}});
    return;
  }
  const std::filesystem::path base(arg);
  // Without wholeSet the list stays at the base alone, so the check for an empty list does not
  // apply.
  std::vector<SetFile> files{{base, {}}};
  std::error_code error;
  if (options.wholeSet) {
    files = findSet(base, error);
  }
  // With --follow a missing file is no error: the loop below has nothing to do and the base is
  // added after it.
  if (files.empty() &&
      !(options.follow && error == std::errc::no_such_file_or_directory)) {
    report.unreadable(arg, error.message());
    return;
  }
  bool baseSeen = false;
  for (const SetFile& file : files) {
    // The base keeps the name as the user typed it; other members are named by their path.
    const bool isBase = file.path == base;
    baseSeen = baseSeen || isBase;
    std::unique_ptr<Source> source = openMember(
        file, isBase ? arg : displayName(file.path), options, report);
    // A followed base that failed to open is kept with a null source, so the Follower still gets
    // its path.
    if (source != nullptr || (isBase && options.follow)) {
      inputs.push_back(
          {std::move(source), isBase && options.follow, file.path});
    }
  }
  if (options.follow && !baseSeen) {
    inputs.push_back({nullptr, true, base});  // followed once it is made
  }
}

// Merges the sources by time, oldest first; of records with one time, the
// source given first (the older file of a set) goes first, and a source's
// own records keep their order.
class Merge {
 public:
  Merge(std::vector<Input>& all, Filter& filter, RecordWriter& writer,
        Output& output)
      : inputs(all), filters(filter), writers(writer), out(output) {}

  void run() {
    // The heap holds at most one head per source, its current record. With times 10, 5 in source 0
    // and 7 in source 1 the output is 7, 10, 5: a source's own order wins over time.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      advance(i);
    }
    while (!heap.empty() && !out.closed() && !stopRequested()) {
      const std::size_t i = heap.top().index;
      heap.pop();
      // This refers to the source's current record, so it must be written before advance(i) moves
      // the source on.
      const Record& record = inputs[i].source->record();
      if (filters.accepts(record)) {
        writers.write(record, out.buffer());
        out.flushIfFull();
      }
      advance(i);
    }
  }

 private:
  struct Head {
    std::int64_t time;
    std::size_t index;
    bool operator<(const Head& other) const noexcept {
      // The queue's top is the greatest: the earliest time, then the
      // earliest source.
      return time != other.time ? time > other.time : index > other.index;
    }
  };

  void advance(std::size_t i) {
    Source* source = inputs[i].source.get();
    if (source == nullptr) {
      return;
    }
    // A followed source that runs dry is left unfinished, because the Follower goes on reading it.
    if (source->next(inputs[i].followed)) {
      heap.push({source->record().time, i});
    } else if (!inputs[i].followed) {
      source->finish();
    }
  }

  std::vector<Input>& inputs;
  Filter& filters;
  RecordWriter& writers;
  Output& out;
  std::priority_queue<Head> heap;
};

}  // namespace

// The flag stays set for the life of the process.
void requestStop() noexcept { stopFlag = 1; }
bool stopRequested() noexcept { return stopFlag != 0; }

void Output::flush() {
  // After a failure the text is dropped unwritten, which also keeps the buffer from growing.
  if (!text.empty() && !failure) {
    failure = write(text);
  }
  text.clear();
}

int run(const Options& options, const Environment& environment) {
  Output out(environment.writeOut);
  // The callback refers to out, so out must be declared first and outlive the report.
  Report report(environment.writeErr, [&out] { out.flush(); });
  const std::unique_ptr<RecordWriter> writer =
      makeWriter(outputKind(options, environment));
  Filter filter(options.filter);

  std::vector<Input> inputs;
  if (options.files.empty()) {
    openArgument("-", options, report, inputs);
  }
  for (const std::string& file : options.files) {
    openArgument(file, options, report, inputs);
  }
  Merge(inputs, filter, *writer, out).run();

  if (options.follow && !out.closed()) {
    Follower follower(options.layout, report, filter, *writer, out);
    for (Input& input : inputs) {
      if (input.followed) {
        // The name is copied before the source is moved away in the add() call.
        const std::string name = input.source != nullptr
                                     ? input.source->name()
                                     : displayName(input.path);
        follower.add(input.path, name, std::move(input.source));
      }
    }
    follower.run(options.poll, stopRequested);
  }
  for (Input& input : inputs) {
    // Sources handed to the Follower are null here. Those a stop or a failed write left unfinished
    // are finished now.
    if (input.source != nullptr) {
      input.source->finish();
    }
  }
  // Writes the rest that never reached the flush size of 1048576 bytes. It comes before the check,
  // as this may be the write that fails.
  out.flush();
  // A broken pipe means the reader has left, as when piping into head, and is not reported.
  if (out.closed() && out.error() != std::errc::broken_pipe) {
    report.unreadable("standard output", out.error().message());
  }
  return report.exitStatus();
}

}  // namespace tavik::cat
