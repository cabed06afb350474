// TAVIK_LOG read from the environment the program started with (CTest sets
// it: see CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "tavik/config/levels.h"
#include "tavik/config/registry.h"

namespace tavik {
namespace {

using common::LogLevel;

TEST(ConfigEnvTest, GoodSpecSetsTheLevelsAtFirstUse) {
  EXPECT_EQ(logger("app").getLevel(), LogLevel::Warn);
  EXPECT_EQ(logger("net").getLevel(), LogLevel::Debug);
  EXPECT_EQ(logger("net.http.client").getLevel(), LogLevel::Trace);
  // A spec set later replaces the environment's.
  setLevels("error");
  EXPECT_EQ(logger("net").getLevel(), LogLevel::Error);
}

TEST(ConfigEnvTest, BadSpecIsReportedAndIgnored) {
  ::testing::internal::CaptureStderr();
  const LogLevel level = logger("net").getLevel();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(level, LogLevel::Info);
  EXPECT_NE(said.find("TAVIK_LOG ignored"), std::string::npos) << said;
  EXPECT_NE(said.find("net=loud"), std::string::npos) << said;
}

}  // namespace
}  // namespace tavik
