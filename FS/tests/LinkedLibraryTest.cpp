// The library as it ships, linked as an application links it: its exports reach the API library.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "QvFs.h"
#include "QvTestSupport.h"
#include "RawBuffers.h"

namespace {

TEST(QvFsLibrary, PassesTheApisRefusalThroughAndCreatesNoFile) {
  const auto path = qv::test::Root() / "result.fft";
  // No QvInitialize: the API refuses the first call.
  EXPECT_EQ(QvFftTransferAndSave(0x2000B, path.c_str(), 1, 1, 1, 0.0, 1024.0, 0, 0), QV_E_NOT_INITIALIZED);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(QvFsLibrary, ExtractsAChannel) {
  qv::fs::test::RawLayout layout;
  layout.NoTriggerPosition();
  const auto raw = qv::fs::test::BuildRawBuffer(layout);
  std::vector<uint32_t> out(2);
  int64_t timeStamp = 0, start = 0, length = 0;
  ASSERT_EQ(QvRetrieveChannelFromRawBuffer(raw.data(), raw.size(), 1, 1, 0, 2, out.data(), &timeStamp, &start, &length),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint32_t>{qv::fs::test::SampleCode(1, 1, 0), qv::fs::test::SampleCode(1, 1, 1)}));
  EXPECT_EQ(timeStamp, qv::fs::test::TailTimeStamp(1, 1));
}

}  // namespace
