#include "tavik/record/record.h"

#include <atomic>
#include <mutex>

#include "platform/process.h"

namespace tavik {
namespace {

// Bumped in every child process after fork(), whose threads' ids differ from
// those their parent's threads cached.
std::atomic<std::uint64_t> processGeneration{1};

void newProcess() { processGeneration.fetch_add(1, std::memory_order_relaxed); }

struct CachedId {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
};

}  // namespace

std::uint64_t currentThreadId() noexcept {
  thread_local CachedId cached;
  const std::uint64_t generation =
      processGeneration.load(std::memory_order_relaxed);
  if (cached.generation != generation) {
    static std::once_flag hook;
    try {
      std::call_once(hook,
                     [] { platform::atFork(nullptr, nullptr, newProcess); });
    } catch (...) {
      // Without the hook a forked child reads its id each time; still right.
      return platform::threadId();
    }
    cached.id = platform::threadId();
    cached.generation = processGeneration.load(std::memory_order_relaxed);
  }
  return cached.id;
}

}  // namespace tavik
