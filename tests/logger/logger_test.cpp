// tavik::Logger as one system: every asynchronous logger and AsyncSink of
// the process served by one background thread, and the records handed to
// the sinks in runs, each thread's in its order.
#include "tavik/logger/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "record_journal.h"
#include "tavik/sinks/async_sink.h"
#include "thread_count.h"

namespace tavik {
namespace {

using common::LogLevel;
using testing::OwnedRecord;
using testing::RecordJournal;
using testing::threadCount;

// Keeps every record and the size of each run it was handed; the first
// run waits at a gate until the test opens it.
class RunSink final : public Sink {
 public:
  void openGate() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }

  std::vector<std::string> messages() {
    const std::lock_guard<std::mutex> lock(mutex);
    return kept;
  }
  std::vector<std::size_t> runSizes() {
    const std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }

 protected:
  void consume(Records records) override {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    runs.push_back(records.size());
    for (const Record& record : records) {
      kept.emplace_back(record.message);
    }
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> kept;
  std::vector<std::size_t> runs;
};

// Keeps each record's message with its place in the order of delivery
// across every sink that shares `delivered`.
class OrderSink final : public Sink {
 public:
  explicit OrderSink(std::atomic<std::uint64_t>& counter)
      : delivered(counter) {}

  std::vector<std::pair<std::string, std::uint64_t>> kept() {
    const std::lock_guard<std::mutex> lock(mutex);
    return records;
  }

 protected:
  void consume(Records run) override {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const Record& record : run) {
      records.emplace_back(std::string(record.message), delivered++);
    }
  }

 private:
  std::atomic<std::uint64_t>& delivered;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> records;
};

TEST(LoggerTest, SinksChangedWhileThreadsLogGetEachRecordOnceInOrder) {
  // Synchronous, asynchronous, asynchronous again, back to synchronous and
  // asynchronous once more, while four threads log.
  const std::vector<bool> async{false, true, true, false, true};
  constexpr int kThreads = 4;
  std::atomic<std::uint64_t> counter{0};
  std::vector<std::shared_ptr<OrderSink>> sinks;
  sinks.reserve(async.size());
  for (std::size_t i = 0; i < async.size(); ++i) {
    sinks.push_back(std::make_shared<OrderSink>(counter));
  }
  std::atomic<int> logged{0};
  std::atomic<bool> stop{false};
  {
    Logger logger("changing", {sinks[0]}, LoggerOptions{async[0]});
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !stop.load(); ++i) {
          logger.log(LogLevel::Info,
                     std::to_string(t) + " " + std::to_string(i));
          logged.fetch_add(1);
        }
      });
    }
    for (std::size_t config = 1; config < async.size(); ++config) {
      const int before = logged.load();
      while (logged.load() < before + 2000) {
        std::this_thread::yield();
      }
      logger.setSinks({sinks[config]}, LoggerOptions{async[config]});
      // What the changing thread logs next goes to the new sinks.
      logger.log(LogLevel::Info, "changed " + std::to_string(config));
    }
    const int before = logged.load();
    while (logged.load() < before + 2000) {
      std::this_thread::yield();
    }
    stop = true;
    for (std::thread& thread : threads) {
      thread.join();
    }
    logger.flush();
  }
  // Per thread: the next number, the last configuration and delivery seen.
  std::map<int, int> next;
  std::map<int, std::size_t> lastConfig;
  std::map<int, std::uint64_t> lastDelivery;
  std::vector<std::tuple<std::uint64_t, std::size_t, std::string>> all;
  for (std::size_t config = 0; config < sinks.size(); ++config) {
    for (auto& [message, order] : sinks[config]->kept()) {
      all.emplace_back(order, config, message);
    }
  }
  std::sort(all.begin(), all.end());
  for (const auto& [order, config, message] : all) {
    if (message.rfind("changed ", 0) == 0) {
      EXPECT_EQ(std::to_string(config), message.substr(8));
      continue;
    }
    const int thread = std::stoi(message);
    const int number = std::stoi(message.substr(message.find(' ') + 1));
    ASSERT_EQ(number, next[thread]) << "config " << config;
    ++next[thread];
    ASSERT_GE(config, lastConfig[thread]) << message;
    lastConfig[thread] = config;
  }
  int total = 0;
  for (const auto& [thread, count] : next) {
    total += count;
  }
  EXPECT_EQ(total, logged.load());
  EXPECT_EQ(all.size(),
            static_cast<std::size_t>(logged.load()) + async.size() - 1);
}

TEST(LoggerTest, TenAsynchronousLoggersAndAnAsyncSinkShareOneBackgroundThread) {
  auto journal = std::make_shared<RecordJournal>();
  // The background thread runs once one asynchronous logger has logged
  // (and so do the helper threads of a sanitizer's runtime).
  Logger first("first", {journal}, LoggerOptions{true});
  first.log(LogLevel::Info, "first");
  first.flush();
  const std::size_t before = threadCount();
  std::vector<std::unique_ptr<Logger>> loggers;
  loggers.reserve(10);
  for (int i = 0; i < 10; ++i) {
    loggers.push_back(std::make_unique<Logger>("logger" + std::to_string(i),
                                               Logger::SinkList{journal},
                                               LoggerOptions{true}));
  }
  sinks::AsyncSink sink(journal);
  for (const auto& logger : loggers) {
    logger->log(LogLevel::Info, logger->name());
    logger->flush();
  }
  sink.write(LogLevel::Info, "sink");
  sink.flush();
  // No thread more.
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(journal->records().size(), 12U);
}

TEST(LoggerTest, RunsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  auto sink = std::make_shared<RunSink>();
  {
    Logger logger("runs", {sink}, LoggerOptions{true});
    logger.log(LogLevel::Info, "first");  // held at the gate
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kRecords; ++i) {
          logger.log(LogLevel::Info,
                     std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    sink->openGate();
    logger.flush();
  }
  const std::vector<std::string> messages = sink->messages();
  ASSERT_EQ(messages.size(), std::size_t{kThreads} * kRecords + 1);
  EXPECT_EQ(messages.front(), "first");
  std::map<int, int> next;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const int thread = std::stoi(messages[i]);
    const int number = std::stoi(messages[i].substr(2));
    ASSERT_EQ(number, next[thread]) << messages[i];
    ++next[thread];
  }
  // What waited behind the gate went on in runs, not one record at a time.
  const std::vector<std::size_t> runs = sink->runSizes();
  EXPECT_GT(*std::max_element(runs.begin(), runs.end()), 1U);
}

}  // namespace
}  // namespace tavik
