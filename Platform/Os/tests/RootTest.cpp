#include "QvRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Root, AreasLieBelowTheRootNamedByTheEnvironment) {
  const std::filesystem::path root = std::getenv("QV_ROOT");
  EXPECT_EQ(qv::os::RootDir(), root);
  EXPECT_EQ(qv::os::RunDir(), root / "run");
  EXPECT_TRUE(std::filesystem::is_directory(qv::os::RegistryDir()));
  EXPECT_TRUE(std::filesystem::is_directory(qv::os::LogDir()));
}
