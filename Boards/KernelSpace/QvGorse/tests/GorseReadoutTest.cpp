// QvGorseWdm's capture and programmed readout in the kernel host: for every board type, single and
// dual, the samples around the trigger equal the model's pattern; counters and chains.
#include <string>
#include <vector>

#include "GorseHost.h"

namespace qv::kdrv::rk300::gorse::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000;

class GorseReadoutTest : public GorseHostTest {
 protected:
  // Reads count samples of a channel from start; checks them against the model's pattern of the
  // input at the result's start.
  OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, unsigned input, int64_t start, uint32_t count,
                                       uint32_t mode = kProgrammed, uint32_t segment = 1) {
    std::vector<uint8_t> buffer(count + 32, 0xA5);
    OUT_PARAMS_TRANSFERDATA result{};
    EXPECT_EQ(system.Transfer(channel, start, buffer.data() + 16, count, &result, mode, segment), 1);
    const int64_t valid = std::min<int64_t>(result.ActualLength, count);
    EXPECT_GT(valid, 0);
    for (int64_t i = 0; i < valid; ++i) {
      const uint8_t expected = model::PatternSample(0, input, result.ActualStart + i, segment);
      if (buffer[16 + i] != expected) {
        ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << " at " << result.ActualStart + i << ": "
                      << int(buffer[16 + i]) << " != " << int(expected);
        break;
      }
    }
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(buffer[i], 0xA5);
      EXPECT_EQ(buffer[16 + count + i], 0xA5);
    }
    return result;
  }
};

TEST_F(GorseReadoutTest, ProgrammedReadsOfEveryTypeAndModeEqualThePattern) {
  for (unsigned revision : {256u, 272u, 288u, 304u}) {
    for (uint32_t mode : {1u, 2u}) {
      SCOPED_TRACE("type " + std::to_string(revision) + " mode " + std::to_string(mode));
      StartHost("slot 0 Gorse trigger_after=5000" + Eeprom(revision) + "\n");
      Client system(BoardDevice(0));
      ASSERT_EQ(system.Init(), 1);
      const int64_t rate = mode == 1 ? 2'000'000'000 : 1'000'000'000;
      ASSERT_EQ(SetAcquisition(system, rate, mode, 4096, 0, 1, 4096 + 512), 1);
      ASSERT_EQ(SetTrigger(system, 1, 0), 1);
      Acquire(system, false);
      EXPECT_EQ(FrontEnd()["counter0"], 4096 / (mode == 1 ? 256 : 128));
      for (uint16_t channel : {uint16_t{1}, uint16_t{2}}) {
        const unsigned input = mode == 1 ? 1 : channel;
        const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, channel, input, -512, 4096 + 512);
        EXPECT_EQ(r.ActualStart, -512);
        if (mode == 1) break;
      }
      system.Close();
      host.Stop();
    }
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::gorse::test
