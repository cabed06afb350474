#include "flusher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/wakeup.h"
#include "tavik/backend/lifecycle.h"

namespace tavik::sinks::detail {

using Clock = Flushable::Clock;

// The flusher's state, made with the first client and never destroyed, so
// that sinks with static storage may withdraw at any point of the exit.
// The thread sleeps in `wakeup` until the earliest deadline among the
// clients, or until schedule() brings one forward, or wakeAll() is called.
// It calls clients without holding `mutex`; `active` names the one it is
// calling, for withdraw() to wait on. Around fork() the forking thread holds
// `mutex`; the child has no thread and starts one when it next needs it.
class FlusherState final : public backend::Participant {
 public:
  FlusherState() { backend::enroll(*this, Stage::Background); }

  void addClient(Flushable& client) {
    const std::lock_guard<std::mutex> lock(mutex);
    ensureRunning();
    clients.push_back(&client);
  }

  void removeClient(Flushable& client) noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    clients.erase(std::remove(clients.begin(), clients.end(), &client),
                  clients.end());
    idle.wait(lock, [&] { return active != &client; });
  }

  void schedule(Flushable& client, Clock::time_point due) {
    const std::lock_guard<std::mutex> lock(mutex);
    ensureRunning();
    if (due < client.due) {
      client.due = due;
      if (due < plannedWake) {
        plannedWake = due;
        wakeup.notify();
      }
    }
  }

  void wakeAll() noexcept {
    poked.store(true);
    wakeup.notify();
  }

 private:
  void ensureRunning() {
    if (running) {
      return;
    }
    if (renewNeeded) {
      wakeup.renew();
      renewNeeded = false;
    }
    thread = std::thread([this] { run(); });
    running = true;
  }

  [[noreturn]] void run() noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const bool wasPoked = poked.exchange(false);
      if (wasPoked) {
        ++round;
      }
      serve(lock, Clock::now(), wasPoked);
      Clock::time_point next = Clock::time_point::max();
      for (const Flushable* client : clients) {
        next = std::min(next, client->due);
      }
      plannedWake = next;
      lock.unlock();
      std::chrono::milliseconds timeout(-1);
      if (next != Clock::time_point::max()) {
        // Rounded up, so the thread never wakes just before a deadline.
        timeout = std::max(
            std::chrono::milliseconds(0),
            std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()));
      }
      wakeup.wait(timeout);
      lock.lock();
    }
  }

  // Calls every client whose deadline has come, and, after wakeAll(), every
  // client's woken(), one at a time and without the lock.
  void serve(std::unique_lock<std::mutex>& lock, Clock::time_point now,
             bool wasPoked) noexcept {
    for (;;) {
      Flushable* target = nullptr;
      bool due = false;
      bool wake = false;
      for (Flushable* client : clients) {
        due = client->due <= now;
        wake = wasPoked && client->wokenRound != round;
        if (due || wake) {
          target = client;
          break;
        }
      }
      if (target == nullptr) {
        return;
      }
      if (due) {
        target->due = Clock::time_point::max();
      }
      target->wokenRound = round;
      active = target;
      lock.unlock();
      if (wake) {
        target->woken();
      }
      const Clock::time_point again =
          due ? target->flushDue(now) : Clock::time_point::max();
      lock.lock();
      active = nullptr;
      // A client withdrawn meanwhile is still alive: withdraw() waits for
      // `active` to change, under this lock.
      target->due = std::min(target->due, again);
      idle.notify_all();
    }
  }

  void prepareFork() noexcept override { mutex.lock(); }
  void parentAfterFork() noexcept override { mutex.unlock(); }
  void childAfterFork() noexcept override {
    // The objects still describe the parent's thread and waiters; they are
    // replaced without being destroyed, as there is nothing to join or wake.
    new (&thread) std::thread();
    new (&idle) std::condition_variable();
    running = false;
    renewNeeded = true;
    active = nullptr;
    plannedWake = Clock::time_point::max();
    poked.store(false);
    for (Flushable* client : clients) {
      client->due = Clock::time_point::max();
    }
    mutex.unlock();
  }

  std::mutex mutex;
  std::condition_variable idle;
  std::vector<Flushable*> clients;
  Flushable* active = nullptr;
  std::thread thread;
  bool running = false;
  bool renewNeeded = false;
  // When the thread will look at the deadlines next (max: not until woken).
  Clock::time_point plannedWake = Clock::time_point::max();
  // How many times wakeAll() has been served; a client's wokenRound says
  // whether it has been woken in the current one.
  std::uint64_t round = 0;
  std::atomic<bool> poked{false};
  platform::Wakeup wakeup;
};

namespace {

// Set once the state exists, for wakeAll(), which a signal handler may call
// and so cannot run a static's initialisation.
std::atomic<FlusherState*> instance{nullptr};

FlusherState& state() {
  static FlusherState* const made = [] {
    auto* created =
        new FlusherState();  // NOLINT(cppcoreguidelines-owning-memory)
    instance.store(created);
    return created;
  }();
  return *made;
}

}  // namespace

void Flusher::enroll(Flushable& client) { state().addClient(client); }

void Flusher::withdraw(Flushable& client) noexcept {
  if (FlusherState* const made = instance.load()) {
    made->removeClient(client);
  }
}

void Flusher::schedule(Flushable& client, Flushable::Clock::time_point due) {
  state().schedule(client, due);
}

void Flusher::wakeAll() noexcept {
  if (FlusherState* const made = instance.load()) {
    made->wakeAll();
  }
}

}  // namespace tavik::sinks::detail
