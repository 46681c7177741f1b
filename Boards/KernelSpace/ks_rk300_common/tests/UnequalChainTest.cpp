// Chains whose slave holds half the master's memory, in the kernel host: each board captures the
// segments its own memory holds, so a transfer of the slave's channel reads the slave's last
// captured segment (the model's log tells which) as the page's pattern and answers -53 for the
// next one, which the master still holds. An indexed-kit family (Imber), the direct-kit ones (Jarl,
// Osier) and the Gorse boards that delay their segments (option bits 0 and 22).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QvSimGorse.h"
#include "QvSimImber.h"
#include "QvSimJarl.h"
#include "QvSimOsier.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000;
constexpr uint32_t kSlaveSeed = 5;

class UnequalChainTest : public FamilyHostTest {
 protected:
  UnequalChainTest() : FamilyHostTest("QvImber") {}
  static std::string GorseEeprom(const std::string& name) {
    sim::gorse::EepromContents contents;
    contents.options = 0x400001;  // multiple record, delayed segments
    return " eeprom_image=" + WordsFile(sim::gorse::EepromImage(contents), name);
  }
};

TEST_F(UnequalChainTest, TheSlavesLastCapturedSegmentReadsRightAndTheNextIsRefused) {
  const struct {
    const char* token;
    std::string machine;
    QVACQUISITIONCONFIG acquisition;
    uint16_t slaveChannel;
    uint32_t sampleBytes;
    int64_t start;  // of the transfers, from the segment's trigger
    // The slave's sample of its first input at a position from a segment's trigger.
    std::function<uint32_t(uint32_t segment, int64_t position)> sample;
  } rows[] = {
      {"QvImber",
       "slot 0 Imber role=1 own_id=1 link_id=2 memory=256K trigger_after=100\n"
       "slot 1 Imber role=2 own_id=2 link_id=1 memory=128K seed=5\ncable 0 1\n",
       Acquisition(50'000'000, 2, 1024, 1024, 100), 3, 2, 0,
       [](uint32_t segment, int64_t p) { return uint32_t{static_cast<uint16_t>(sim::imber::PatternSample(kSlaveSeed, 1, p, segment))}; }},
      {"QvJarl",
       "slot 0 Jarl role=1 own_id=1 link_id=2 memory=256K trigger_after=100\n"
       "slot 1 Jarl role=2 own_id=2 link_id=1 memory=128K seed=5\ncable 0 1\n",
       Acquisition(25'000'000, 1, 1024, 1024, 1000), 2, 1, 0,
       [](uint32_t segment, int64_t p) { return sim::jarl::PatternWord(kSlaveSeed, p, segment) & 0xFF; }},
      {"QvOsier",
       "slot 0 Osier board_version=19 role=1 own_id=1 link_id=2 memory=256K trigger_after=100\n"
       "slot 1 Osier board_version=19 role=2 own_id=2 link_id=1 memory=128K seed=5\ncable 0 1\n",
       Acquisition(500'000'000, 1, 2048, 2048, 1000), 2, 1, 0,
       [](uint32_t segment, int64_t p) { return uint32_t{sim::osier::PatternByte(kSlaveSeed, p, segment)}; }},
      // Dual channel at 1 GS/s: 4M and 2M samples an input, segments of 4096 after 256 Ki.
      {"QvGorse",
       "slot 0 Gorse role=1 own_id=1 link_id=2 memory=8M trigger_after=700" + GorseEeprom("master.bin") +
           "\nslot 1 Gorse role=2 own_id=2 link_id=1 memory=4M seed=5" + GorseEeprom("slave.bin") + "\ncable 0 1\n",
       Acquisition(1'000'000'000, 2, 4096, 4096 + (256 << 10), 8), 3, 1, -1024,
       [](uint32_t segment, int64_t p) { return uint32_t{sim::gorse::PatternSample(kSlaveSeed, 1, p, segment)}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    UseFamily(row.token);
    StartHost(row.machine);
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    QVACQUISITIONCONFIG asked = row.acquisition;
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &asked), 1);
    ASSERT_EQ(SetTrigger(system, 1, 1, 0), 1);
    for (unsigned slot : {0u, 1u}) ASSERT_EQ(Model("log clear", slot).substr(0, 2), "ok");
    Acquire(system, false);
    const uint32_t slaves = CapturedSegments(1);
    ASSERT_GT(slaves, 1u);
    ASSERT_LT(slaves, CapturedSegments(0)) << "the master holds no more segments than the slave";
    for (const uint32_t mode : {0u, kProgrammed}) {
      SCOPED_TRACE(mode ? "programmed" : "DMA");
      constexpr uint32_t kCount = 1024;
      std::vector<uint8_t> buffer(size_t{kCount} * row.sampleBytes);
      OUT_PARAMS_TRANSFERDATA result{};
      ASSERT_EQ(system.Transfer(row.slaveChannel, row.start, buffer.data(), static_cast<int64_t>(buffer.size()), &result, mode, slaves), 1);
      ExpectSamples(buffer.data(), row.sampleBytes, result, kCount, [&](int64_t p) { return row.sample(slaves, p); });
      EXPECT_EQ(system.Transfer(row.slaveChannel, row.start, buffer.data(), static_cast<int64_t>(buffer.size()), &result, mode, slaves + 1),
                QV_E_SEGMENT);
      // The master's own segment beyond the slave's is there.
      EXPECT_EQ(system.Transfer(1, row.start, buffer.data(), static_cast<int64_t>(buffer.size()), &result, mode, slaves + 1), 1);
    }
    system.Close();
    TearDown();
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
