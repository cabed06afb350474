/*
 * Keeps one process-wide list of participants under a mutex and visits it stage by stage, forwards
 * or exactly backwards. Around a fork, the prepare hook takes that mutex and the parent and child
 * hooks each release their copy, so those walks run under a lock held across the hooks. A crash
 * takes the same mutex by polling until its deadline, then walks the list three times.
 */
#include "registry.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tavik::sinks::detail {
namespace {

struct Entry {
  Participant* participant;
  Participant::Stage stage;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
};

// Never destroyed: sinks with static storage may withdraw after every other
// static object has gone.
Registry& registry() {
  static auto* const instance =
      new Registry();  // NOLINT(cppcoreguidelines-owning-memory)
  return *instance;
}

// Takes no lock itself: the caller must hold the mutex, and a visit that enrolls or withdraws
// would wait on it forever. With File a, Queue b, File c enrolled in that order, forward visits b,
// a, c and backward c, a, b.
template <typename Visit>
void forEach(bool forward, Visit visit) {
  auto& entries = registry().entries;
  const auto stages = {Participant::Stage::Logger, Participant::Stage::Queue,
                       Participant::Stage::File,
                       Participant::Stage::Background};
  if (forward) {
    for (const Participant::Stage stage : stages) {
      for (const Entry& entry : entries) {
        if (entry.stage == stage) {
          visit(*entry.participant);
        }
      }
    }
    return;
  }
  for (auto stage = std::rbegin(stages); stage != std::rend(stages); ++stage) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (entry->stage == *stage) {
        visit(*entry->participant);
      }
    }
  }
}

// The registry stays locked from prepare to the end of the fork, so that no
// sink comes or goes in between.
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

}  // namespace

void enroll(Participant& participant, Participant::Stage stage) {
  static std::once_flag hooks;
  // If registration throws, the flag stays unset and the next enroll tries again.
  std::call_once(hooks, [] {
    platform::atFork(prepareForkHook, parentForkHook, childForkHook);
  });
  const std::lock_guard<std::mutex> lock(registry().mutex);
  // Only the address is kept, so the participant must withdraw before it is destroyed.
  registry().entries.push_back({&participant, stage});
}

bool lockBefore(std::mutex& mutex, const CrashContext& crash) noexcept {
  for (;;) {
    // Tried before the deadline is looked at, so a free mutex is taken even when time is already
    // up.
    if (mutex.try_lock()) {
      return true;
    }
    if (crash.expired()) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::size_t crashParticipants(const Record& record, const CrashContext& crash,
                              const common::ILogSink** sinks,
                              std::size_t capacity) noexcept {
  Registry& all = registry();
  if (!lockBefore(all.mutex, crash)) {
    return 0;
  }
  std::size_t count = 0;
  forEach(true, [&](Participant& p) {
    if (const common::ILogSink* own = p.sink();
        own != nullptr && count < capacity) {
      sinks[count++] = own;
    }
  });
  forEach(true, [&](Participant& p) {
    if (!crash.expired()) {
      p.crashDeliver(record, crash);
    }
  });
  // A separate pass, so that queues have handed their records on before a file finishes.
  forEach(true, [&](Participant& p) {
    if (!crash.expired()) {
      p.crashFinish(record, crash);
    }
  });
  all.mutex.unlock();
  return count;
}

void withdraw(Participant& participant) noexcept {
  const std::lock_guard<std::mutex> lock(registry().mutex);
  auto& entries = registry().entries;
  // The remaining entries keep their order, which the walks depend on; an unknown participant
  // changes nothing.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const Entry& entry) {
                                 return entry.participant == &participant;
                               }),
                entries.end());
}

}  // namespace tavik::sinks::detail
