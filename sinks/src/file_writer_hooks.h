#ifndef TAVIK_SINKS_FILE_WRITER_HOOKS_H
#define TAVIK_SINKS_FILE_WRITER_HOOKS_H

#include <cstddef>

#include "flusher.h"
#include "tavik/backend/lifecycle.h"

namespace tavik::sinks::detail {

class FileWriter;

// A file writer's part in what the process does to every file at once, and
// the flusher's calls to it. Around fork() the sink's lock is held and the
// buffer written out; the child forgets the parent's lines. On a crash the
// crash's record is written unless it already was, then everything kept;
// at exit, everything kept. The flusher writes the lines out by their
// deadline and serves reopen requests. Each takes the sink's lock itself,
// as the sink's own calls do not come; none throws.
class FileWriterHooks final : public backend::Participant, public Flushable {
 public:
  explicit FileWriterHooks(FileWriter& writer) noexcept : writer(writer) {}
  ~FileWriterHooks() override = default;
  FileWriterHooks(const FileWriterHooks&) = delete;
  FileWriterHooks(FileWriterHooks&&) = delete;
  FileWriterHooks& operator=(const FileWriterHooks&) = delete;
  FileWriterHooks& operator=(FileWriterHooks&&) = delete;

  void prepareFork() noexcept override;
  void parentAfterFork() noexcept override;
  void childAfterFork() noexcept override;
  void crashFinish(const Record& record,
                   const backend::CrashContext& crash) noexcept override;
  void exitFinish(const backend::CrashContext& limit) noexcept override;
  std::size_t ownSinks(const common::ILogSink** out,
                       std::size_t capacity) const noexcept override;
  Clock::time_point flushDue(Clock::time_point now) noexcept override;
  void woken() noexcept override;

 private:
  // Reopens the file when the sink asked for it; a failure is kept for the
  // sink's next call to throw.
  void serveReopen() noexcept;

  FileWriter& writer;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_FILE_WRITER_HOOKS_H
