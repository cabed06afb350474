#include "tavik/backend/lifecycle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tavik::backend {
namespace {

struct Entry {
  Participant* participant;
  Participant::Stage stage;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
  // The part whose exitFinish() runs now, with the mutex released so that
  // other parts may come and go meanwhile (the background thread destroys
  // the sinks a logger replaced while the exit waits for it); withdrawing
  // it waits until that call has returned.
  std::atomic<Participant*> visiting{nullptr};
  std::thread::id visitor;
  std::condition_variable visitEnded;
};

// Never destroyed: parts with static storage may withdraw after every other
// static object has gone.
Registry& registry() {
  static auto* const instance =
      new Registry();  // NOLINT(cppcoreguidelines-owning-memory)
  return *instance;
}

constexpr std::array<Participant::Stage, 4> kStages = {
    Participant::Stage::Logger, Participant::Stage::Queue,
    Participant::Stage::File, Participant::Stage::Background};

template <typename Visit>
void forEach(bool forward, Visit visit) {
  auto& entries = registry().entries;
  if (forward) {
    for (const Participant::Stage stage : kStages) {
      for (const Entry& entry : entries) {
        if (entry.stage == stage) {
          visit(*entry.participant);
        }
      }
    }
    return;
  }
  for (auto stage = kStages.rbegin(); stage != kStages.rend(); ++stage) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (entry->stage == *stage) {
        visit(*entry->participant);
      }
    }
  }
}

// The registry stays locked from prepare to the end of the fork, so that no
// part comes or goes in between.
void prepareForkHook() {
  registry().mutex.lock();
  forEach(true, [](Participant& p) { p.prepareFork(); });
}

void parentForkHook() {
  forEach(false, [](Participant& p) { p.parentAfterFork(); });
  registry().mutex.unlock();
}

void childForkHook() {
  forEach(false, [](Participant& p) { p.childAfterFork(); });
  registry().mutex.unlock();
}

// The most an exit spends on delivering what is queued and writing out the
// files: a collector that no longer answers must not keep the process from
// ending.
constexpr std::chrono::seconds kExitLimit{10};

// At a normal exit (return from main, exit()): every queue delivers what it
// holds and flushes its sinks, then every file writes out what it holds.
// The registry's mutex is not held across a part's exitFinish(): the queue
// waits there for the background thread, which may be destroying sinks that
// withdraw. Parts that withdraw meanwhile are skipped; a part being visited
// cannot withdraw until its call returns.
void exitHook() {
  const CrashContext limit{std::chrono::steady_clock::now() + kExitLimit,
                           false};
  Registry& all = registry();
  if (!lockBefore(all.mutex, limit)) {
    return;
  }
  all.visitor = std::this_thread::get_id();
  for (const Participant::Stage stage : kStages) {
    std::size_t next = 0;
    while (next < all.entries.size()) {
      const Entry entry = all.entries[next];
      if (entry.stage != stage) {
        ++next;
        continue;
      }
      all.visiting.store(entry.participant);
      all.mutex.unlock();
      entry.participant->exitFinish(limit);
      if (!lockBefore(all.mutex, limit)) {
        all.visiting.store(nullptr);
        return;
      }
      all.visiting.store(nullptr);
      all.visitEnded.notify_all();
      // Entries before this one that withdrew meanwhile moved it down; those
      // that enrolled came after it.
      std::size_t at = std::min(next, all.entries.size() - 1);
      while (all.entries[at].participant != entry.participant) {
        --at;
      }
      next = at + 1;
    }
  }
  all.visitor = std::thread::id();
  all.mutex.unlock();
}

// The message of the crash's record, in storage that needs no allocation.
std::array<char, std::size_t{40} * 1024> crashText{};
std::size_t crashSize = 0;
// Set once the text above is complete.
std::atomic<bool> crashing{false};

void append(std::string_view text) noexcept {
  const std::size_t room = crashText.size() - crashSize;
  const std::size_t taken = text.size() < room ? text.size() : room;
  std::memcpy(crashText.data() + crashSize, text.data(), taken);
  crashSize += taken;
}

}  // namespace

void enroll(Participant& participant, Participant::Stage stage) {
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    platform::atFork(prepareForkHook, parentForkHook, childForkHook);
    platform::atProcessExit(exitHook);
  });
  const std::lock_guard<std::mutex> lock(registry().mutex);
  registry().entries.push_back({&participant, stage});
}

void withdraw(Participant& participant) noexcept {
  Registry& all = registry();
  std::unique_lock<std::mutex> lock(all.mutex);
  // Timed, since the exit may give up on the mutex before it can say the
  // visit has ended.
  while (all.visiting.load() == &participant &&
         all.visitor != std::this_thread::get_id()) {
    all.visitEnded.wait_for(lock, std::chrono::milliseconds(10));
  }
  auto& entries = all.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const Entry& entry) {
                                 return entry.participant == &participant;
                               }),
                entries.end());
}

bool lockBefore(std::mutex& mutex, const CrashContext& crash) noexcept {
  for (;;) {
    if (mutex.try_lock()) {
      return true;
    }
    if (crash.expired()) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool isCrashRecord(const Record& record) noexcept {
  return crashing.load(std::memory_order_acquire) &&
         record.level == common::LogLevel::Fatal &&
         record.message.size() == crashSize &&
         std::memcmp(record.message.data(), crashText.data(), crashSize) == 0;
}

// The reason and the trace are the platform layer's two texts.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::size_t crashAll(std::string_view reason, std::string_view trace,
                     const CrashContext& crash, Record& record,
                     const common::ILogSink** sinks,
                     std::size_t capacity) noexcept {
  crashSize = 0;
  append(reason);
  // The platforms end each frame's line with a newline; the record does not
  // end with one.
  while (!trace.empty() && trace.back() == '\n') {
    trace.remove_suffix(1);
  }
  if (!trace.empty()) {
    append("\nstack trace:\n");
    append(trace);
  }
  crashing.store(true, std::memory_order_release);
  record = Record{};
  record.level = common::LogLevel::Fatal;
  record.time = std::chrono::system_clock::now();
  record.message = std::string_view(crashText.data(), crashSize);
  record.threadId = currentThreadId();

  Registry& all = registry();
  if (!lockBefore(all.mutex, crash)) {
    return 0;
  }
  std::size_t count = 0;
  forEach(true, [&](Participant& p) {
    count += p.ownSinks(sinks + count, capacity - count);
  });
  forEach(true, [&](Participant& p) {
    if (!crash.expired()) {
      p.crashDeliver(record, crash);
    }
  });
  forEach(true, [&](Participant& p) {
    if (!crash.expired()) {
      p.crashFinish(record, crash);
    }
  });
  all.mutex.unlock();
  return count;
}

}  // namespace tavik::backend
