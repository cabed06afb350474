// TAVIK_LOG read from the environment the program started with (CTest sets
// it: see CMakeLists.txt).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tavik/config/configure.h"
#include "tavik/config/levels.h"
#include "tavik/config/registry.h"
#include "temp_dir.h"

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

TEST(ConfigEnvTest, BadSpecIsReportedOnceAndIgnored) {
  ::testing::internal::CaptureStderr();
  const LogLevel level = logger("net").getLevel();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(level, LogLevel::Info);
  EXPECT_NE(said.find("TAVIK_LOG ignored"), std::string::npos) << said;
  EXPECT_NE(said.find("net=loud"), std::string::npos) << said;
  EXPECT_EQ(said.find("TAVIK_LOG ignored"), said.rfind("TAVIK_LOG ignored"))
      << said;
  // A configuration file reads it again, and says nothing more.
  const common::testing::TempDir dir;
  std::ofstream(dir / "tavik.toml") << "[root]\nlevel = \"warn\"\n";
  ::testing::internal::CaptureStderr();
  configure(dir / "tavik.toml");
  configure(dir / "tavik.toml");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(logger("net").getLevel(), LogLevel::Warn);
}

}  // namespace
}  // namespace tavik
