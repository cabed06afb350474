// CaptureSink: the copy it keeps of each record, and waiting for records of
// an asynchronous logger; ScopedCapture: what it routes, and that it puts
// back exactly what the registry had.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavik/config/registry.h"
#include "tavik/logger/logger.h"
#include "tavik/record/record.h"
#include "tavik/testing.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Longer than the test's own time limit: a wait that is never woken fails
// the test by its timeout rather than passing late.
constexpr auto kPatience = 120s;

LoggerOptions asynchronous() {
  LoggerOptions options;
  options.async = true;
  return options;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(CaptureSinkTest, KeepsItsOwnCopyOfEveryPartOfARecord) {
  auto capture = std::make_shared<CaptureSink>();
  Logger logger("shop.checkout", {capture}, LoggerOptions{});
  const auto time = std::chrono::system_clock::now();
  {
    // Every text the record points to is gone, or changed, once it is
    // logged.
    std::string message = "paid";
    std::string file = "checkout.cpp";
    std::string function = "pay";
    std::string key = "user";
    std::string user = "ann";
    const Field fields[] = {{key, FieldValue(user)},
                            {"ok", FieldValue(true)},
                            {"delta", FieldValue(std::int64_t{-3})},
                            {"items", FieldValue(std::uint64_t{7})},
                            {"amount", FieldValue(12.5)}};
    logger.log(Record{LogLevel::Warn,
                      time,
                      message,
                      SourceLocation{file, function, 42},
                      99,
                      {},
                      Fields(fields)});
    for (std::string* text : {&message, &file, &function, &key, &user}) {
      text->assign(text->size(), '#');
    }
  }
  logger.log(LogLevel::Info, "second");

  ASSERT_EQ(capture->size(), 2U);
  const std::vector<CapturedRecord> records = capture->records();
  const CapturedRecord& first = records[0];
  EXPECT_EQ(first.level, LogLevel::Warn);
  EXPECT_EQ(first.time, time);
  EXPECT_EQ(first.message, "paid");
  EXPECT_EQ(first.source.file, "checkout.cpp");
  EXPECT_EQ(first.source.function, "pay");
  EXPECT_EQ(first.source.line, 42U);
  EXPECT_EQ(first.threadId, 99U);
  EXPECT_EQ(first.logger, "shop.checkout");
  const std::vector<CapturedField> expected{{"user", std::string("ann")},
                                            {"ok", true},
                                            {"delta", std::int64_t{-3}},
                                            {"items", std::uint64_t{7}},
                                            {"amount", 12.5}};
  EXPECT_EQ(first.fields, expected);
  ASSERT_NE(first.field("items"), nullptr);
  EXPECT_EQ(first.field("items")->index(),
            static_cast<std::size_t>(FieldValue::Type::UInt));
  EXPECT_EQ(first.field("missing"), nullptr);
  // The logger fills in what the caller left out.
  EXPECT_EQ(records[1].threadId, currentThreadId());
  EXPECT_NE(records[1].time, std::chrono::system_clock::time_point{});

  std::ostringstream shown;
  shown << first;
  EXPECT_EQ(shown.str(),
            "WARN shop.checkout \"paid\" {user=\"ann\", ok=true, delta=-3, "
            "items=7, amount=12.5}");

  EXPECT_EQ(capture->messages(), (std::vector<std::string>{"paid", "second"}));
  EXPECT_TRUE(capture->contains("ec"));
  EXPECT_FALSE(capture->contains("third"));
  capture->clear();
  EXPECT_EQ(capture->size(), 0U);
  EXPECT_FALSE(capture->contains("paid"));
}

TEST(CaptureSinkTest, WaitsForTheRecordsOfAnAsynchronousLoggerFromThreads) {
  auto capture = std::make_shared<CaptureSink>();
  Logger logger("jobs", {capture}, asynchronous());
  constexpr std::size_t kEach = 300;

  // A waiter that starts before anything is logged is woken by the
  // records: it has no deadline (a timeout too long for the clock).
  bool waited = false;
  std::thread waiter(
      [&] { waited = capture->waitFor(2 * kEach, std::chrono::hours::max()); });
  std::vector<std::thread> threads;
  for (const char* name : {"a", "b"}) {
    threads.emplace_back([&logger, name] {
      for (std::size_t i = 0; i < kEach; ++i) {
        logger.log(LogLevel::Info, std::string(name) + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  waiter.join();
  ASSERT_TRUE(waited);

  // Each thread's records in its order, every one once.
  const std::vector<CapturedRecord> records = capture->records();
  ASSERT_EQ(records.size(), 2 * kEach);
  std::vector<std::string> a;
  std::vector<std::string> b;
  for (const CapturedRecord& record : records) {
    EXPECT_EQ(record.logger, "jobs");
    (record.message[0] == 'a' ? a : b).push_back(record.message.substr(1));
  }
  ASSERT_EQ(a.size(), kEach);
  ASSERT_EQ(b.size(), kEach);
  for (std::size_t i = 0; i < kEach; ++i) {
    EXPECT_EQ(a[i], std::to_string(i));
    EXPECT_EQ(b[i], std::to_string(i));
  }

  // A deadline that has passed gives the answer at once; clear() starts the
  // count again.
  EXPECT_FALSE(
      capture->waitFor(2 * kEach + 1, std::chrono::steady_clock::now()));
  EXPECT_TRUE(capture->waitFor(2 * kEach, std::chrono::steady_clock::now()));
  capture->clear();
  EXPECT_FALSE(capture->waitFor(1, 0s));
  logger.log(LogLevel::Error, "after clear");
  ASSERT_TRUE(capture->waitFor(1, kPatience));
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"after clear"});
}

// A tree of the registry's loggers under `top`, each kind of entry once:
// `top` with its own sinks (synchronous) and level, `top.db` with its own
// asynchronous sinks and level, `top.web` with nothing of its own, and
// `topx` (a sibling by name, not a child) with its own sinks.
struct Tree {
  explicit Tree(const std::string& name)
      : top(name),
        db(name + ".db"),
        web(name + ".web"),
        sibling(name + "x"),
        topSink(std::make_shared<CaptureSink>()),
        dbSink(std::make_shared<CaptureSink>()),
        siblingSink(std::make_shared<CaptureSink>()) {
    logger(top).setSinks({topSink});
    logger(top).setLevel(LogLevel::Warn);
    logger(db).setSinks({dbSink}, asynchronous());
    logger(db).setLevel(LogLevel::Error);
    logger(web);
    logger(sibling).setSinks({siblingSink});
  }

  std::string top, db, web, sibling;
  std::shared_ptr<CaptureSink> topSink, dbSink, siblingSink;
};

TEST(ScopedCaptureTest, RoutesALoggerAndEveryOneBelowItAtTheLevelGiven) {
  const Tree tree("routed");
  std::vector<std::string> expected;
  {
    ScopedCapture capture(tree.top);
    const std::string made = tree.web + ".new";  // made in the scope
    for (const std::string* name : {&tree.top, &tree.db, &tree.web, &made}) {
      logger(*name).log(LogLevel::Trace, "trace from " + *name);
      expected.push_back("trace from " + *name);
    }
    logger(tree.sibling).log(LogLevel::Warn, "not below");
    // Each is served as before.
    EXPECT_TRUE(logger(tree.db).async());
    EXPECT_FALSE(logger(tree.web).async());
    capture.flush();
    EXPECT_EQ(sorted(capture.sink().messages()), sorted(expected));
  }
  {
    // A level of its own, and a sink's level, hold back what is below.
    ScopedCapture capture(tree.top, LogLevel::Info);
    capture.sink().setLevel(LogLevel::Warn);
    logger(tree.db).log(LogLevel::Debug, "below the scope's level");
    logger(tree.web).log(LogLevel::Info, "below the sink's level");
    logger(tree.web).log(LogLevel::Warn, "kept");
    capture.flush();
    EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{"kept"});
  }
  EXPECT_EQ(tree.topSink->size(), 0U);
  EXPECT_EQ(tree.dbSink->size(), 0U);
  EXPECT_EQ(tree.siblingSink->messages(),
            std::vector<std::string>{"not below"});
}

TEST(ScopedCaptureTest, PutsBackTheRegistrysOwnEntriesAndInheritanceExactly) {
  const Tree tree("restored");
  const std::string made = tree.web + ".new";
  {
    ScopedCapture capture(tree.top);
    logger(made);
    // What the code under test sets for these names ends with the scope.
    logger(tree.web).setLevel(LogLevel::Fatal);
    logger(tree.web).setSinks({std::make_shared<CaptureSink>()});
    logger(tree.db).setLevel(LogLevel::Trace);
  }
  const Logger::SinkList topSinks{tree.topSink};
  const Logger::SinkList dbSinks{tree.dbSink};
  struct Expected {
    const std::string* name;
    LogLevel level;
    const Logger::SinkList* sinks;
    bool async;
  };
  const auto check = [&](const std::vector<Expected>& cases, const char* when) {
    for (const Expected& c : cases) {
      const Logger& each = logger(*c.name);
      EXPECT_EQ(each.getLevel(), c.level) << *c.name << ", " << when;
      EXPECT_EQ(each.sinks(), *c.sinks) << *c.name << ", " << when;
      EXPECT_EQ(each.async(), c.async) << *c.name << ", " << when;
    }
  };
  check({{&tree.top, LogLevel::Warn, &topSinks, false},
         {&tree.db, LogLevel::Error, &dbSinks, true},
         {&tree.web, LogLevel::Warn, &topSinks, false},
         {&made, LogLevel::Warn, &topSinks, false}},
        "after the scope");

  // Those that had nothing of their own inherit again, and those that had
  // keep theirs.
  auto newer = std::make_shared<CaptureSink>();
  const Logger::SinkList newerSinks{newer};
  logger(tree.top).setLevel(LogLevel::Debug);
  logger(tree.top).setSinks({newer});
  check({{&tree.db, LogLevel::Error, &dbSinks, true},
         {&tree.web, LogLevel::Debug, &newerSinks, false},
         {&made, LogLevel::Debug, &newerSinks, false}},
        "after the top logger changed");
}

TEST(ScopedCaptureTest, NestedScopesAndTheRootEndInReverseOrder) {
  const Logger::SinkList rootSinks = root().sinks();
  const LogLevel rootLevel = root().getLevel();
  const std::string inside = "nested.a";
  const std::string outside = "unnested";
  {
    ScopedCapture everything;  // the root, and so every logger
    logger(inside).log(LogLevel::Debug, "one");
    {
      ScopedCapture nested("nested");
      logger(inside).log(LogLevel::Debug, "two");
      logger(outside).log(LogLevel::Debug, "three");
      EXPECT_EQ(nested.sink().messages(), std::vector<std::string>{"two"});
    }
    logger(inside).log(LogLevel::Debug, "four");
    EXPECT_EQ(everything.sink().messages(),
              (std::vector<std::string>{"one", "three", "four"}));
  }
  EXPECT_EQ(root().sinks(), rootSinks);
  EXPECT_EQ(root().getLevel(), rootLevel);
  EXPECT_EQ(logger(inside).sinks(), rootSinks);
  EXPECT_EQ(logger(inside).getLevel(), rootLevel);
}

TEST(ScopedCaptureTest, AnAsynchronousLoggersRecordsAreAllInTheSinkWhenItEnds) {
  auto own = std::make_shared<CaptureSink>();
  Logger& jobs = logger("queued");
  jobs.setSinks({own}, asynchronous());
  auto capture = std::make_shared<CaptureSink>();
  constexpr int kCount = 500;
  {
    ScopedCapture scope("queued", capture);
    for (int i = 0; i < kCount; ++i) {
      jobs.log(LogLevel::Info, std::to_string(i));
    }
  }
  // No wait: the scope flushed the logger before it ended.
  EXPECT_EQ(capture->size(), std::size_t{kCount});
  jobs.log(LogLevel::Info, "after");
  jobs.flush();
  EXPECT_EQ(own->messages(), std::vector<std::string>{"after"});
  EXPECT_EQ(capture->size(), std::size_t{kCount});

  EXPECT_THROW(ScopedCapture("queued", nullptr), std::invalid_argument);
  EXPECT_EQ(jobs.sinks(), Logger::SinkList{own});
}

}  // namespace
}  // namespace tavik
