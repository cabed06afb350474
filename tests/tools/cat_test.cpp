// tavik-cat as a real process against files the library's own sinks wrote:
// rotated, dated and gzipped sets read back whole and in time order, the
// filters, follow mode across a rotation and a truncation, and damaged
// input, which is reported by file and line while the rest is still read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cat_support.h"
#include "gzip_reader.h"
#include "strict_json.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/rotating_file_sink.h"
#include "tavik/sinks/timed_file_sink.h"
#include "temp_dir.h"

namespace tavik::testing {
namespace {

using common::LogLevel;
using common::testing::gunzip;
using common::testing::readFile;
using common::testing::TempDir;
namespace fs = std::filesystem;

// Exit statuses as a caller of the program sees them: some input was damaged but the rest was
// read.
constexpr int kExitDamaged = 1;
// The command line was wrong, and nothing was read.
constexpr int kExitUsage = 2;
// A named file could not be opened; the other files are still printed.
constexpr int kExitUnreadable = 3;

// Binary mode keeps "\n" a single byte on Windows too. The stream is a temporary, closed when the
// statement ends, so a process started afterwards finds all the bytes.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Compresses the text in one call to a complete gzip member, which a test can then cut short.
std::string gzip(const std::string& text) {
  z_stream z{};
  // 15 is the largest window, and the 16 added to it asks zlib for a gzip header and trailer in
  // place of its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
               Z_DEFAULT_STRATEGY);
  // deflateBound() needs the initialised stream, since the bound depends on its settings. With
  // that much room a single deflate() with Z_FINISH can write everything, so no loop is needed.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  // next_in may be declared without const, hence the cast; deflate() does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts off the unused rest of the buffer, which would otherwise follow the gzip data as zero
  // bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The messages of tavik-cat's JSON output, each line checked as strict
// JSON.
std::vector<std::string> messagesOf(const std::string& jsonLines) {
  std::vector<std::string> messages;
  for (const std::string& line : linesOf(jsonLines)) {
    messages.push_back(StrictJson::parse(line).at("message").text);
  }
  return messages;
}

// The record only points to the message, the logger's name and the fields, so they have to live
// until it has been written. The callers below pass it straight to write() for that reason. The
// thread is 7 throughout, which a filter case makes use of.
Record recordAt(std::int64_t seconds, LogLevel level, std::string_view message,
                std::string_view logger = "app", Fields fields = {}) {
  Record record;
  record.level = level;
  record.time = at(seconds);
  record.message = message;
  record.threadId = 7;
  record.loggerName = logger;
  record.fields = fields;
  return record;
}

// The text of a set's files, oldest first, as the sinks wrote them.
std::string setText(const std::vector<fs::path>& files) {
  std::string text;
  for (const fs::path& file : files) {
    // Joins the files in the order given, so the caller has to sort them first.
    text += file.extension() == ".gz" ? gunzip(file) : readFile(file);
  }
  return text;
}

// The order is that of the directory, which is unspecified; callers that need one sort the result.
// A prefix ending in a dot, such as "rot.log.", finds the backups but not "rot.log" itself.
std::vector<fs::path> filesStartingWith(const fs::path& dir,
                                        const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // rfind() from position 0 can match only at the very start, so this asks whether the name
    // begins with the prefix.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      files.push_back(entry.path());
    }
  }
  return files;
}

// A rotating JSON set and a timed text set, written by the sinks across
// many rotations and compressed: each read back whole in the order
// written, and both merged by time, equal times keeping the order given.
TEST(CatTest, ReadsRotatedDatedAndGzippedSetsWholeAndMergesThemInTimeOrder) {
  TempDir dir;
  constexpr int kRecords = 40;
  // Four records a day, so forty of them cover ten dates and the timed set changes its file by
  // date as well as by size.
  constexpr std::int64_t kStep = std::int64_t{6} * 3600;  // six hours
  std::vector<std::string> messages;
  messages.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    messages.push_back("record " + std::to_string(i) + " of the set");
  }
  {
    // The sink lives in a block of its own, so it is gone before the files are read.
    RotatingFileOptions options;
    // Small enough to rotate after a few records. The limit of 100 backups is above the forty
    // records written, so no rotation can push out an old file and the set stays whole.
    options.maxFileBytes = 700;
    options.maxBackups = 100;
    options.compress = true;
    options.file.layout = Layout::json();
    RotatingFileSink sink(dir / "rot.log", options);
    for (int i = 0; i < kRecords; ++i) {
      const Field fields[] = {{"seq", i}};
      sink.write(
          recordAt(i * kStep, LogLevel::Info, messages[i], "rot", fields));
    }
    sink.flush();
  }
  // The timed sink takes the time from here and not from the system. It is declared outside the
  // block because the sink's clock refers to it for as long as the sink lives.
  std::atomic<std::int64_t> now{0};
  {
    TimedFileOptions options;
    options.utc = true;
    // Fewer bytes than a day's four records need, so that a date gets several numbered files.
    options.maxFileBytes = 200;
    options.compress = true;
    options.clock = [&now] { return at(now.load()); };
    TimedFileSink sink(dir / "timed.log", options);
    for (int i = 0; i < kRecords; ++i) {
      // Every other record at the same time as the rotating set's.
      now = i * kStep + i % 2;
      sink.write(recordAt(now, LogLevel::Warn, messages[i], "timed"));
    }
    sink.flush();
  }
  // These four checks are conditions for the rest: without several rotations and compressed files
  // of both kinds, the comparisons below could pass on a single plain file.
  ASSERT_GE(filesStartingWith(dir.path(), "rot.log.").size(), 4U);
  ASSERT_TRUE(fs::exists(dir / "rot.log.1.gz"));
  ASSERT_TRUE(fs::exists(dir / "timed.log.2026-03-01.1.gz"));
  ASSERT_TRUE(fs::exists(dir / "timed.log.2026-03-02.1.gz"));

  // Just the live file is named; the program has to find the backups that belong to it.
  const CatRun rotated = runCat({(dir / "rot.log").string()}, dir.path());
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  std::vector<fs::path> rotFiles = filesStartingWith(dir.path(), "rot.log.");
  // app.log.N or app.log.N.gz: the highest N is the oldest.
  const auto backupNumber = [](const fs::path& file) {
    // "rot.log.12.gz" loses its ".gz", and what follows the last dot is 12. Comparing numbers
    // matters, because as text "10" would sort before "9". A name without a number, such as
    // "rot.log", would make stoi() throw, which the prefix used above rules out.
    std::string name = file.filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
      name.resize(name.size() - 3);
    }
    return std::stoi(name.substr(name.rfind('.') + 1));
  };
  std::sort(rotFiles.begin(), rotFiles.end(),
            [&](const fs::path& a, const fs::path& b) {
              return backupNumber(a) > backupNumber(b);
            });
  // The live file holds the newest records, so it goes after the sorted backups.
  rotFiles.push_back(dir / "rot.log");
  // Without -o the lines are printed as the sink wrote them, so the output has to equal the joined
  // files byte for byte.
  EXPECT_EQ(rotated.out, setText(rotFiles));
  EXPECT_EQ(messagesOf(rotated.out), messages);

  // This set is in the text layout; asking for JSON lets the same helper read its messages.
  const CatRun timed =
      runCat({(dir / "timed.log").string(), "-o", "json"}, dir.path());
  EXPECT_EQ(timed.status, 0) << timed.err;
  EXPECT_EQ(messagesOf(timed.out), messages);

  const CatRun merged = runCat(
      {(dir / "rot.log").string(), (dir / "timed.log").string(), "-o", "json"},
      dir.path());
  EXPECT_EQ(merged.status, 0) << merged.err;
  // Time, then the place of the set on the command line, then its name. Sorting such tuples gives
  // the order wanted: for i = 2 both times are 43200 and the 0 puts "rot" first, while for i = 1
  // the times are 21600 and 21601.
  std::vector<std::tuple<std::int64_t, int, std::string>> expected;
  for (int i = 0; i < kRecords; ++i) {
    expected.emplace_back(i * kStep, 0, "rot");
    expected.emplace_back(i * kStep + i % 2, 1, "timed");
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> sets;
  for (const std::string& line : linesOf(merged.out)) {
    // The level tells the sets apart, since the rotating sink was given Info and the timed one
    // Warn.
    sets.emplace_back(
        StrictJson::parse(line).at("level").text == "INFO" ? "rot" : "timed");
  }
  ASSERT_EQ(sets.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sets[i], std::get<2>(expected[i])) << "record " << i;
  }
}

// The filters, on the same records written in the JSON layout and in a
// pattern with logfmt fields.
TEST(CatTest, FiltersSelectTheRecordsTheySay) {
  TempDir dir;
  // Given both to the sink that writes and to the program that reads, so the two cannot drift
  // apart.
  const std::string pattern =
      "{time} {level} [{logger}/{thread}] {message} {fields}";
  struct Row {
    LogLevel level;
    std::string_view logger;
    std::string_view message;
    std::vector<Field> fields;
  };
  // "app.dbx" is there because it begins with "app.db" without being below it: a filter that
  // compared mere prefixes would let it through. The place of a row also sets its time, so moving
  // one changes what the time filters select.
  const std::vector<Row> rows{
      {LogLevel::Info, "app", "started", {{"user", "ann"}}},
      {LogLevel::Debug, "app.db", "connect db", {{"user", "bob"}, {"try", 1}}},
      {LogLevel::Warn, "app.db.pool", "pool low", {{"size", 2}}},
      {LogLevel::Error, "app.dbx", "other logger", {{"user", "ann"}}},
      {LogLevel::Error,
       "app.db",
       "query \"x\" failed",
       {{"user", "ann"}, {"query", "select 1"}}},
      {LogLevel::Fatal, "app", "going down", {}},
  };
  for (const bool json : {true, false}) {
    FileOptions options;
    options.layout = json ? Layout::json() : Layout::pattern(pattern);
    // Made anew in each pass and destroyed at its end, so both files are closed before the program
    // runs.
    FileSink sink(dir / (json ? "app.jsonl" : "app.txt"), options);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      // Row i is logged i minutes after midnight: "pool low" at 00:02 and "going down" at 00:05.
      sink.write(recordAt(static_cast<std::int64_t>(60 * i), row.level,
                          row.message, row.logger,
                          Fields(row.fields.data(), row.fields.size())));
    }
  }
  // Repeated --logger options widen the choice; repeated --field and -g options narrow it, as do
  // options of different kinds. The span from --since to --until includes its start but not its
  // end: 00:02 is in, 00:05 is out. 01:03 at +01:00 is 00:03 UTC. The quotes in --grep are
  // compared with the decoded message, not with its escaped form in the file.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> messages;
  } cases[] = {
      {{},
       {"started", "connect db", "pool low", "other logger",
        "query \"x\" failed", "going down"}},
      {{"--level", "warn"},
       {"pool low", "other logger", "query \"x\" failed", "going down"}},
      {{"-l", "ERROR"}, {"other logger", "query \"x\" failed", "going down"}},
      {{"--logger", "app.db"},
       {"connect db", "pool low", "query \"x\" failed"}},
      {{"--logger", "app.db", "--logger", "app.dbx"},
       {"connect db", "pool low", "other logger", "query \"x\" failed"}},
      {{"--field", "user=ann"},
       {"started", "other logger", "query \"x\" failed"}},
      {{"--field", "user=ann", "--level", "error"},
       {"other logger", "query \"x\" failed"}},
      {{"--field", "query=select 1"}, {"query \"x\" failed"}},
      {{"--field", "try=1", "--field", "user=bob"}, {"connect db"}},
      {{"--field", "thread=7", "--level", "fatal"}, {"going down"}},
      {{"--since", "2026-03-01T00:02:00Z", "--until", "2026-03-01T00:05:00Z"},
       {"pool low", "other logger", "query \"x\" failed"}},
      {{"--since", "2026-03-01T01:03:00+01:00"},
       {"other logger", "query \"x\" failed", "going down"}},
      {{"--since", "2026-03-02"}, {}},
      {{"--grep", "\"x\""}, {"query \"x\" failed"}},
      {{"-g", "o", "-g", "er"}, {"other logger"}},
  };
  for (const auto& c : cases) {
    for (const bool json : {true, false}) {
      std::vector<std::string> args = c.args;
      args.insert(
          args.end(),
          {"-o", "json", (dir / (json ? "app.jsonl" : "app.txt")).string()});
      // The JSON file is recognised by its lines, but a pattern has to be told.
      if (!json) {
        args.insert(args.end(), {"--pattern", pattern});
      }
      const CatRun run = runCat(args, dir.path());
      const std::string what = ::testing::PrintToString(args);
      // Selecting nothing is no failure: the case that starts on the next day also ends with 0.
      EXPECT_EQ(run.status, 0) << what << run.err;
      EXPECT_EQ(messagesOf(run.out), c.messages) << what;
    }
  }
}

// --follow prints new records as they come, across the sink's rotation
// (the file renamed and a new one made) and a truncation, each record once
// and in order, and ends cleanly on SIGTERM.
TEST(CatTest, FollowsTheNewestFileAcrossRotationAndTruncation) {
  TempDir dir;
  RotatingFileOptions options;
  // Room for about a dozen lines, so the thirty written below rotate the file more than once.
  options.maxFileBytes = 400;
  options.maxBackups = 3;
  options.file.maxDelay =
      std::chrono::milliseconds(0);  // every line out at once
  // Leaves "[INFO] message" as the whole line, which can be compared without knowing the time.
  options.file.timestamps = false;
  // Held by pointer so that it can be closed in the middle of the test, before the file is
  // emptied.
  auto sink = std::make_unique<RotatingFileSink>(dir / "app.log", options);
  sink->write(LogLevel::Info, "before the follower");

  // Started after the first record is in the file, so the follower has to print what is already
  // there as well as what comes.
  ChildProcess cat(catProgram(),
                   {"-F", "--poll", "20", (dir / "app.log").string()},
                   dir / "follow.out", dir / "follow.err");
  // Reads the file afresh at each call, as the process is still writing to it.
  const auto output = [&] { return readFile(dir / "follow.out"); };
  const auto arrived = [&](const std::string& line) {
    // The newline is part of what is looked for: without it, "followed 1" would be found in
    // "followed 12", and a line written in part could count as there.
    return waitFor(
        [&] { return output().find(line + "\n") != std::string::npos; });
  };
  ASSERT_TRUE(arrived("[INFO] before the follower")) << output();

  std::vector<std::string> expected{"[INFO] before the follower"};
  for (int i = 0; i < 30; ++i) {  // about three rotations
    const std::string message = "written while followed " + std::to_string(i);
    sink->write(LogLevel::Info, message);
    expected.push_back("[INFO] " + message);
    // Waits after records 9, 19 and 29. Ten lines of some 33 bytes are less than a file of 400, so
    // the writer never gets more than one rotation ahead and no backup is dropped before it has
    // been followed.
    if (i % 10 == 9) {
      ASSERT_TRUE(arrived(expected.back())) << output();
    }
  }
  // A second backup shows that the file was rotated at least twice while it was followed.
  ASSERT_TRUE(fs::exists(dir / "app.log.2"));
  ASSERT_TRUE(arrived(expected.back())) << output();

  // Emptied in place (as copytruncate does), then written again from the
  // start.
  sink.reset();
  // Unlike a rotation this leaves the same file under the name, with just its size going back to
  // 0.
  fs::resize_file(dir / "app.log", 0);
  FileOptions plain;
  plain.maxDelay = std::chrono::milliseconds(0);
  plain.timestamps = false;
  FileSink again(dir / "app.log", plain);
  again.write(LogLevel::Warn, "after the truncation");
  expected.emplace_back("[WARN] after the truncation");
  ASSERT_TRUE(arrived(expected.back())) << output();

  cat.terminate();
  const int status = cat.wait();
#ifndef _WIN32
  EXPECT_EQ(status, 0) << readFile(dir / "follow.err");
#else
  static_cast<void>(status);  // TerminateProcess gives the program no say
#endif
  // The waits above asked whether a line was there at all. This compares the whole output, so a
  // record printed twice, lost or out of order fails here.
  EXPECT_EQ(linesOf(output()), expected);
  // Neither a rotation nor a truncation counts as damage, so nothing may be reported.
  EXPECT_EQ(readFile(dir / "follow.err"), "");
}

// Damaged input is reported with the file and line, and everything else,
// in that file and in the others, is still printed.
TEST(CatTest, ReportsDamagedInputByFileAndLineAndReadsTheRest) {
  TempDir dir;
  std::string manyLines;
  for (int i = 0; i < 200; ++i) {
    // Seconds are padded to two digits, so 7 gives "07", and start again from "00" after 59. All
    // the times stay within one minute of March 1, before that of the file read after it.
    manyLines += "2026-03-01T00:00:" + std::string(i % 60 < 10 ? "0" : "") +
                 std::to_string(i % 60) + ".000000Z [INFO] line " +
                 std::to_string(i) + " of a file long enough to be cut\n";
  }
  const std::string zipped = gzip(manyLines);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(42);
  std::string garbage(300, '\0');
  for (char& c : garbage) {
    c = static_cast<char>(random() % 256);
    // A newline would split the garbage and shift the numbers of the lines after it. Replaced, the
    // garbage is one line, the second of its file, as the expected report says.
    c = c == '\n' ? '\x01' : c;
  }
  const std::string good = "2026-03-01T00:00:00.000000Z [INFO] good\n";
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> reports;  // each a part of a line of stderr
    int status;
    std::size_t atLeastLines;  // printed from the damaged file
  } cases[] = {
      {"damaged-json.log",
       "{\"time\":\"2026-03-01T00:00:01Z\",\"level\":\"INFO\",\"message\":"
       "\"one\"}\n"
       "{\"time\":\"2026-03-01T00:00:02Z\",\"level\":\"INFO\",\"message\":"
       "\"tw\n"
       "{\"time\":\"2026-03-01T00:00:03Z\",\"level\":\"INFO\",\"message\":"
       "\"three\"}\n",
       {"damaged-json.log:2: not valid JSON"},
       kExitDamaged,
       2},
      {"truncated.log.gz",
       zipped.substr(0, zipped.size() * 2 / 3),
       {"truncated.log.gz: truncated gzip data"},
       kExitDamaged,
       50},
      {"unknown.log",
       std::string(20, 'x') + "\nno layout here\nnor here\n" +
           std::string(16, '\n') +
           [] {
             // Twenty lines with neither a time nor a level, so that nothing in the file hints at
             // a layout.
             std::string prose;
             for (int i = 0; i < 20; ++i) {
               prose += "just prose, line " + std::to_string(i) + "\n";
             }
             return prose;
           }(),
       {"unknown.log: unknown layout"},
       kExitDamaged,
       0},
      {"garbage.log",
       good + garbage + "\n" + good,
       {"garbage.log:2: a control byte"},
       kExitDamaged,
       2},
      {"missing.log", "", {"missing.log: "}, kExitUnreadable, 0},
  };
  // Dated a day later than anything in the damaged files, so in time order its line comes last.
  writeFile(dir / "after.log",
            "2026-03-02T00:00:00.000000Z [INFO] the file after\n");
  for (const auto& c : cases) {
    // This one is left out on purpose: a file that does not exist is the case being tested.
    if (c.name != "missing.log") {
      writeFile(dir / c.name, c.bytes);
    }
    const CatRun run = runCat(
        {"--no-set", (dir / c.name).string(), (dir / "after.log").string()},
        dir.path());
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    for (const std::string& report : c.reports) {
      EXPECT_NE(run.err.find(report), std::string::npos)
          << c.name << ": no \"" << report << "\" in\n"
          << run.err;
    }
    const std::vector<std::string> lines = linesOf(run.out);
    // Has to stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "2026-03-02T00:00:00.000000Z [INFO] the file after")
        << c.name;
    // One line is taken off for the file after, which is not part of the damaged one.
    EXPECT_GE(lines.size() - 1, c.atLeastLines) << c.name << "\n" << run.out;
    // What is printed of the damaged file is whole lines of it.
    const std::string source =
        c.name == "truncated.log.gz" ? manyLines : c.bytes;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      // Looking for the newline too means that a last line cut off by the damage would not be
      // found, and so may not be printed.
      EXPECT_NE(source.find(lines[i] + "\n"), std::string::npos)
          << c.name << ": " << lines[i];
    }
  }
}

// A wrong command line says what is wrong and reads nothing.
TEST(CatTest, AWrongCommandLineIsAUsageError) {
  TempDir dir;
  writeFile(dir / "app.log", "2026-03-01T00:00:00.000000Z [INFO] x\n");
  // `says` is the text expected right after "tavik-cat: ", and may be just the start of the
  // message.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--no-such-option"}, "unknown option --no-such-option"},
      {{"--level", "loud"}, "--level: unknown level \"loud\""},
      {{"--since", "yesterday"}, "--since: not an ISO 8601 time"},
      {{"--field", "novalue"}, "--field: expected KEY=VALUE"},
      {{"--pattern", "{message"},
       "--pattern: pattern \"{message\": unbalanced '{'"},
      {{"--pattern", "{level:<5x}"},
       "--pattern: pattern \"{level:<5x}\": {level:<5x}: a spec tavik-cat "
       "cannot read back"},
      {{"--layout", "xml"}, "--layout: expected text, json or logfmt"},
      {{"--follow"}, "--follow needs a FILE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The other cases get a readable file, so the option is the one thing wrong with them. For
    // --follow the missing file is itself the mistake.
    if (c.args.front() != "--follow") {
      args.push_back((dir / "app.log").string());
    }
    const CatRun run = runCat(args, dir.path());
    EXPECT_EQ(run.status, kExitUsage) << c.says;
    // The file holds a good record, so any output would mean that it was read in spite of the
    // error.
    EXPECT_EQ(run.out, "") << c.says;
    EXPECT_NE(run.err.find("tavik-cat: " + c.says), std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace tavik::testing
