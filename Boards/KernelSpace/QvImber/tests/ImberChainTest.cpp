// QvImberWdm's trigger addresses and transfers beyond a single board's plain record, in the kernel
// host: every board of a chain, the offset tables by mode, rate, role and EEPROM, multiple records
// (also of the alternate image) and averaging, asynchronous transfers, a bus master that never
// finishes.
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ImberHost.h"
#include "QvRoot.h"
#include "QvSimImber.h"

namespace qv::kdrv::rk300::imber::test {
namespace {

constexpr const char* kChain = "slot 0 Imber role=1 own_id=1 link_id=2 trigger_after=2001 eeprom_image=@\n"
                               "slot 1 Imber role=2 own_id=2 link_id=1 seed=5 eeprom_image=@\ncable 0 1\n";

class ImberChainTest : public ImberHostTest {
 protected:
  // A board EEPROM with calibration off (the offset tests need no calibration), the given offset
  // tables and options; its path.
  static std::string Eeprom(uint32_t options, const std::array<uint8_t, 32>& tables, const std::string& name) {
    sim::imber::EepromContents contents;
    contents.options = options | 0x8000 | 0x1;
    contents.offsetTables = tables;
    const auto words = sim::imber::EepromImage(contents);
    const auto path = (os::RootDir() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
    return path;
  }
  static std::string WithEeprom(std::string machine, const std::string& path) {
    for (size_t at; (at = machine.find('@')) != std::string::npos;) machine.replace(at, 1, path);
    return machine;
  }
  // count samples of a channel from start against the pattern of its board and input.
  void Check(Client& system, uint16_t channel, uint32_t seed, int64_t start, uint32_t count, uint32_t mode = 0) {
    std::vector<int16_t> buffer(count);
    OUT_PARAMS_TRANSFERDATA result{};
    ASSERT_EQ(system.Transfer(channel, start, buffer.data(), int64_t{count} * 2, &result, mode), 1);
    const unsigned input = channel % 2 ? 1 : 2;
    for (int64_t i = 0; i < std::min<int64_t>(result.ActualLength, count); ++i) {
      const int16_t expected = sim::imber::PatternSample(seed, input, result.ActualStart + i, 1);
      ASSERT_EQ(buffer[i], expected) << "channel " << channel << " sample " << i << " at " << result.ActualStart + i;
    }
  }
};

TEST_F(ImberChainTest, TriggerAddressesOfEveryBoardByModeRateAndTable) {
  std::array<uint8_t, 32> none{};
  std::array<uint8_t, 32> own{};
  for (unsigned i = 0; i < 32; ++i) own[i] = static_cast<uint8_t>(3 + i % 5);
  const struct {
    const char* name;
    uint32_t options;
    const std::array<uint8_t, 32>& tables;
  } variants[] = {{"defaults", 0, none}, {"second-chain-table", 0x40000000, none}, {"eeprom-tables", 0, own}};
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.name);
    StartHost(WithEeprom(kChain, Eeprom(variant.options, variant.tables, std::string(variant.name) + ".eeprom")));
    Client control(ControlDevice());
    ASSERT_EQ(control.Count(0).Count, 1);
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    const struct {
      uint32_t mode;
      int64_t rate;
    } rows[] = {{1, 100'000'000}, {1, 50'000'000},  {1, 5'000'000},          {2, 50'000'000},
                {2, 25'000'000},  {2, 10'000'000},  {2, 1'000'000},          {1 | 0x200, 50'000'000},
                {2 | 0x200, 25'000'000}};
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message() << row.rate << " mode " << std::hex << row.mode);
      const bool single = (row.mode & 1) != 0;
      ASSERT_EQ(Configure(system, Acquisition(row.rate, row.mode, 1024, 1224), single ? 3 : 4), 1);
      Acquire(system, false);
      Check(system, 1, 0, -40, 101);
      Check(system, 3, 5, -40, 101);
      if (!single) Check(system, 4, 5, 13, 64, 0x80000000);
    }
    system.Close();
    host.Stop();
  }
}

TEST_F(ImberChainTest, MultipleRecordsAndAveraging) {
  StartHost("slot 0 Imber trigger_after=500\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024, 4), 2), 1);
  Acquire(system, false);
  for (uint32_t segment = 1; segment <= 4; ++segment) {
    std::vector<int16_t> buffer(200);
    OUT_PARAMS_TRANSFERDATA result{};
    ASSERT_EQ(system.Transfer(1, 0, buffer.data(), 400, &result, 0, segment), 1);
    EXPECT_EQ(result.ActualStart, 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(buffer[i], sim::imber::PatternSample(0, 1, i, segment)) << segment << " " << i;
  }
  // The 64-extra-samples image: longer segments, each trigger where the driver looks, in both modes.
  for (const uint32_t mode : {2u | 0x200, 1u | 0x200}) {
    ASSERT_EQ(Configure(system, Acquisition(50'000'000, mode, 1024, 1024, 3), mode & 1 ? 1 : 2), 1);
    Acquire(system, false);
    for (uint32_t segment = 1; segment <= 3; ++segment) {
      std::vector<int16_t> buffer(300);
      OUT_PARAMS_TRANSFERDATA result{};
      ASSERT_EQ(system.Transfer(1, -20, buffer.data(), 600, &result, 0, segment), 1);
      for (int i = 0; i < result.ActualLength; ++i) {
        ASSERT_EQ(buffer[i], sim::imber::PatternSample(0, 1, result.ActualStart + i, segment)) << mode << " " << segment << " " << i;
      }
    }
  }
  // Averaging: the 32-bit sums of the four segments, by DMA and by programmed reads.
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2 | 0x1000, 1024, 1024, 4), 2), 1);
  Acquire(system, false);
  for (const uint32_t mode : {0x10u, 0x80000010u}) {
    std::vector<int32_t> sums(300);
    OUT_PARAMS_TRANSFERDATA result{};
    ASSERT_EQ(system.Transfer(2, 0, sums.data(), 1200, &result, mode), 1);
    for (int i = 0; i < 300; ++i) {
      int32_t expected = 0;
      for (uint32_t k = 1; k <= 4; ++k) expected += sim::imber::PatternSample(0, 2, i, k);
      ASSERT_EQ(sums[i], expected) << std::hex << mode << std::dec << " " << i;
    }
    std::vector<int16_t> plain(16);
    EXPECT_EQ(system.Transfer(2, 0, plain.data(), 32, &result, 0), QV_E_TRANSFER_MODE);
  }
}

TEST_F(ImberChainTest, AlternateControlImagePutsTheTriggerAtTheOffset) {
  StartHost("slot 0 Imber trigger_after=777\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const uint32_t mode : {2u | 0x20, 1u | 0x20}) {
    ASSERT_EQ(Configure(system, Acquisition(50'000'000, mode, 1024, 1224), mode & 1 ? 1 : 2), 1);
    EXPECT_NE(Model("log").find("configured with image 10"), std::string::npos);
    Acquire(system, false);
    Check(system, 1, 0, -150, 301);
  }
}

// The alternate image stores a segment in d + 2 samples (d + 1 in dual-channel mode): three
// segments in each mode, every one read around its own trigger.
TEST_F(ImberChainTest, AlternateImageSegmentsAroundTheirTriggers) {
  StartHost("slot 0 Imber trigger_after=300\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const uint32_t mode : {2u | 0x20, 1u | 0x20}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Configure(system, Acquisition(50'000'000, mode, 1024, 1024, 3), mode & 1 ? 1 : 2), 1);
    Acquire(system, false);
    for (uint32_t segment = 1; segment <= 3; ++segment) {
      for (const uint32_t transfer : {0x80000000u, 0u}) {
        SCOPED_TRACE(std::to_string(segment) + (transfer ? " programmed" : " DMA"));
        FamilyHostTest::ReadAndCheck(system, 1, 0, 1000, transfer, segment, [&](int64_t position) {
          return static_cast<uint16_t>(sim::imber::PatternSample(0, 1, position, segment));
        });
      }
    }
  }
}

// At most (ring - 8) / segment length segments fit the alternate image, which keeps each segment
// in d + 2 samples (d + 1 dual) beside 8 free ones. A 64 KB board holds 16384 samples in dual mode
// and 32768 in single mode: 127 segments of 128 (dual) or 256 (single) samples fill it to within 8
// samples, so 126 fit. A commit counts no more than fit, its register 0x90 takes the count itself
// and the record reads back that count; every captured segment reads its own samples around its
// own trigger (programmed and by DMA), and a segment beyond them is refused.
TEST_F(ImberChainTest, AlternateImageSegmentsUpToThoseThatFit) {
  StartHost("slot 0 Imber memory=64K trigger_after=300\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  constexpr uint32_t kFit = 126;
  const struct {
    uint32_t mode;
    int64_t depth;
  } rows[] = {{2 | 0x20, 128}, {1 | 0x20, 256}};
  for (const auto& row : rows) {
    for (const uint32_t count : {kFit - 1, kFit, kFit + 1}) {
      SCOPED_TRACE(testing::Message() << "mode " << std::hex << row.mode << std::dec << " count " << count);
      const uint32_t captured = std::min(count, kFit);
      QVACQUISITIONCONFIG asked = Acquisition(50'000'000, row.mode, row.depth, row.depth, count);
      EXPECT_EQ(CheckAcquisition(system, asked).maximum, kFit);
      ASSERT_EQ(Configure(system, asked, row.mode & 1 ? 1 : 2), 1);
      EXPECT_EQ(ReadAcquisition(system).SegmentCount, captured);
      Acquire(system, false);
      for (uint32_t segment = 1; segment <= captured; ++segment) {
        for (const uint32_t transfer : {0x80000000u, 0u}) {
          SCOPED_TRACE(std::to_string(segment) + (transfer ? " programmed" : " DMA"));
          FamilyHostTest::ReadAndCheck(system, 1, 0, 100, transfer, segment, [&](int64_t position) {
            return static_cast<uint16_t>(sim::imber::PatternSample(0, 1, position, segment));
          });
        }
      }
      std::vector<int16_t> buffer(64);
      OUT_PARAMS_TRANSFERDATA result{};
      EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 128, &result, 0x80000000, captured + 1), QV_E_SEGMENT);
    }
  }
}

TEST_F(ImberChainTest, AsynchronousTransferAndAStuckBusMaster) {
  StartHost("slot 0 Imber trigger_after=100\n");
  Client system(BoardDevice(0)), queued(BoardDevice(0), true);
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 65536, 65536), 2), 1);
  Acquire(system, false);
  // A slow bus master keeps the queued transfer pending.
  ASSERT_EQ(Model("master rate 10000"), "ok");
  std::vector<int16_t> buffer(20000);
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0;
  QVDRV_TRANSFER_REQUEST request{};
  request.Asynchronous = request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Segment = 1;
  request.Length = 40000;
  request.Buffer = buffer.data();
  request.Result = &result;
  request.Status = &status;
  os::OVERLAPPED overlapped{};
  overlapped.hEvent = os::CreateEvent(true, false);
  uint32_t bytes = 0;
  ASSERT_FALSE(os::DeviceIoControl(queued.handle(), IOCTL_QV_TRANSFER_DATA, &request, sizeof request, buffer.data(), 40000, &bytes,
                                   &overlapped));
  ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
  std::vector<int16_t> other(16);
  EXPECT_EQ(system.Transfer(1, 0, other.data(), 32, &result), QV_E_ASYNC_PENDING);
  ASSERT_EQ(Model("master rate 0"), "ok");
  host.control.Command("clock-advance 100000000");
  ASSERT_TRUE(os::GetOverlappedResult(queued.handle(), &overlapped, &bytes, true));
  os::CloseHandle(overlapped.hEvent);
  uint16_t channel = 1;
  QVDRV_ASYNC_TRANSFER_RESULT async{};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &async, sizeof async));
  EXPECT_EQ(async.Status, 1);
  EXPECT_EQ(async.TransferCount, 40000);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(buffer[i], sim::imber::PatternSample(0, 1, i, 1)) << i;
  // A bus master that never finishes an element: -46, also for the asynchronous result.
  ASSERT_EQ(Model("master stuck on"), "ok");
  EXPECT_EQ(system.Transfer(1, 0, other.data(), 32, &result), QV_E_TIMEOUT);
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &async, sizeof async));
  EXPECT_EQ(async.Status, QV_E_TIMEOUT);
}

// The start leaves no latch of the previous capture on a slave: the second acquisition's end
// waits for the slave's own end, here never (it is off its cable), not for the one it latched
// at the first.
TEST_F(ImberChainTest, ASlavesPreviousEndEndsNoLaterCapture) {
  StartHost("slot 0 Imber role=1 own_id=1 link_id=2 trigger_after=1000\n"
            "slot 1 Imber role=2 own_id=2 link_id=1 seed=5\ncable 0 1\n",
            1, "--manual-clock");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(1'000'000, 2, 8192, 8192), 4), 1);
  ExpectNoEndFromASlavesPreviousCapture(system, 100'000, 1);
}

}  // namespace
}  // namespace qv::kdrv::rk300::imber::test
