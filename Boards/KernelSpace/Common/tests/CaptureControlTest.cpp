// Capture control on simulated boards: the arming order of a chain, the trigger-address
// arithmetic checked against the model's own trigger (a read-out from the computed address,
// its leading samples dropped, starts with the pattern's sample at the requested offset), and
// the state word a trigger's DPC leaves.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>

#include "BoardFixture.h"
#include "QvBoardRegisters.h"
#include "QvCalibrationBlock.h"
#include "QvDrvMessages.h"
#include "QvFirmwareTool.h"
#include "QvKarstDevice.h"
#include "QvSimKarst.h"

namespace qv::kdrv::test {
namespace {

constexpr uint32_t kCmdArm = 0x310000, kCmdPositionWord = 0xE00000;

class CaptureControlTest : public BoardTest {
 protected:
  explicit CaptureControlTest(const BoardFamily& family = karst::kKarstFamily) : BoardTest(family) {}
  // An acquisition of 3 segments of depth 4096 in a segment of 8192 samples, captured.
  void Capture(CBoardDevice& board, int64_t rate, uint32_t mode) {
    QVACQUISITIONCONFIG r = {};
    r.Size = sizeof r;
    r.SampleRate = rate;
    r.Mode = mode;
    r.SegmentCount = 3;
    r.Depth = 4096;
    r.SegmentSize = 8192;
    r.TriggerTimeout = -1;
    ASSERT_EQ(board.ApplyAcquisitionConfig(&r), 1);
    board.StartSystemCapture();
    for (int i = 0; i < 200 && (board.ReadBusyStatus() & 0xFFFF); ++i) machine.clock().Advance(10 * sim::kMillisecond);
    ASSERT_EQ(board.ReadBusyStatus() & 0xFFFF, 0u) << "the capture ended";
  }
  // The samples of a segment's read-out from an offset, the leading ones dropped.
  uint16_t FirstSample(CBoardDevice& board, uint32_t segment, int64_t offset, uint16_t channel) {
    uint32_t address = 0, sub = 0;
    const int64_t lead = -board.ComputeTransferStart(segment, offset, &address, &sub);
    EXPECT_GE(lead, 0);
    EXPECT_EQ(board.SetupCaptureWithTrigger(board.acquisition().Mode, segment, channel, address), 1);
    uint16_t samples[64];
    board.ReadDataFifo(samples, 64);
    return samples[lead];
  }
};

struct Case {
  const char* name;
  const char* attributes;
  int64_t rate;
  uint32_t mode;
  std::vector<int64_t> offsets;
};

class TriggerAddressTest : public CaptureControlTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TriggerAddressTest, TheReadOutStartsAtTheRequestedSample) {
  const Case& c = GetParam();
  CBoardDevice& board = Start(0, c.attributes);
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  Capture(board, c.rate, c.mode);
  const bool dual = c.mode & 2;
  for (uint32_t segment = 1; segment <= 3; ++segment) {
    for (int64_t offset : c.offsets) {
      const uint16_t channel = 1;
      EXPECT_EQ(FirstSample(board, segment, offset, dual ? channel : 0), sim::karst::Sample(0, 12, channel, segment, offset))
          << "segment " << segment << " offset " << offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, TriggerAddressTest,
    ::testing::Values(Case{"Dual200", "", 200'000'000, 2, {0, -100, -4095, 1, 1000, 4000}},
                      Case{"Single200", "", 200'000'000, 1, {0, -3, 7, 2000}},
                      Case{"Decimated", "", 500'000, 2, {0, -10, 33}},
                      Case{"DecimatedFromTheReference", "", 500'000, 0x402, {0, -10, 33}},
                      Case{"WideAddresses", "fpga=0x129:0x80000000", 200'000'000, 2, {0, -50, 123}},
                      Case{"FirImage", "fpga=0x129:0x1", 200'000'000, 2, {0, -20, 77}},
                      Case{"Interleaved", "", 400'000'000, 1, {0, 5, -6}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A calibration file whose block is not what the firmware-file tool wrote (random bytes behind a
// valid header, with or without their checksum, or one changed table under the checksum of
// another) is refused and logged: the trigger-address offsets stay the defaults, and the
// read-out starts at the trigger's sample.
TEST_F(CaptureControlTest, ACalibrationFileWithAForeignBlockIsRefusedAndTheDataLandAtTheTrigger) {
  std::mt19937 random(67);
  std::vector<uint8_t> noise(CAL_BLOCK_SIZE);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
  std::memcpy(noise.data() + offsetof(CAL_BLOCK, valid), &kCalValidBits, sizeof kCalValidBits);
  CAL_BLOCK shifted{};
  for (const CalTable table : kCalTables) SetCalTableDefaults(shifted, table, kGenerationCalDefaults, false);
  shifted.valid = kCalValidBits;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&shifted);
  const auto written = tools::firmware::CalibrationFile("t", 15, {bytes, sizeof shifted});
  std::memset(shifted.trigAddrOffsets, 9, sizeof shifted.trigAddrOffsets);
  auto changed = written;
  std::memcpy(changed.data() + sizeof(CAL_FILE_HEADER), &shifted, sizeof shifted);
  auto withoutChecksum = tools::firmware::CalibrationFile("t", 15, noise);
  std::memset(withoutChecksum.data() + offsetof(CAL_FILE_HEADER, blockCrc), 0, sizeof(uint32_t));
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    const char* logged;
  } cases[] = {
      {"random, no checksum", withoutChecksum, "QvKarst.cal: references out of range"},
      {"random, its checksum", tools::firmware::CalibrationFile("t", 15, noise), "QvKarst.cal: references out of range"},
      {"changed under the checksum", changed, "QvKarst.cal: calibration block CRC-32 wrong"},
  };
  CBoardDevice& board = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallFile("QvKarst.cal", c.file);
    Restart(board);
    ASSERT_EQ(driver->CountSystems(0).Count, 1);
    EXPECT_FALSE(board.calibrationFromFile());
    EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, c.logged));
    Capture(board, 200'000'000, 2);
    for (const int64_t offset : {0, 100}) {
      EXPECT_EQ(FirstSample(board, 1, offset, 1), sim::karst::Sample(0, 12, 1, 1, offset)) << offset;
    }
  }
}

TEST_F(CaptureControlTest, ZeroTrigAddressReadsNoPositionWord) {
  SetParameter("ZeroTrigAddress", 1);
  CBoardDevice& board = Start();
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  Capture(board, 200'000'000, 2);
  Model()->events().Clear();
  uint32_t sub = 0;
  const uint32_t first = board.ComputeTriggerAddress(0, 1, &sub);
  EXPECT_TRUE(CommandValues(kCmdPositionWord).empty());
  EXPECT_EQ(board.ComputeTriggerAddress(0, 2, &sub), first) << "the address follows the window only";
  EXPECT_EQ(board.ComputeTriggerAddress(8, 2, &sub), first + 2);
}

TEST_F(CaptureControlTest, ADecimatedTriggerScalesItsFinePosition) {
  CBoardDevice& board = Start();
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  Capture(board, 500'000, 0x402);  // the 200 MHz path: decimation 400, fine position shifted left by 2
  ASSERT_EQ(board.decimation(), 400u);
  uint32_t sub = 0;
  board.ComputeTriggerAddress(0, 1, &sub);
  const TRIGGER_POSITION& p = board.triggerPosition();
  EXPECT_EQ(p.fine % 4, 0u);
  EXPECT_EQ(p.late, p.fine >= 200 ? 1u : 0u);
}

TEST_F(CaptureControlTest, SlavesAreArmedBeforeTheMaster) {
  std::string error;
  ASSERT_TRUE(machine.cables().AddChain({0, 1}, &error)) << error;
  CBoardDevice& master = Start(0);
  Start(1);
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  // A slave whose processor never answers holds the arm up for the mailbox's time-out: the
  // master's arm comes after it.
  Model(0)->events().Clear();
  Control("nios hung", 1);
  const sim::Time started = Now();
  master.StartSystemCapture();
  sim::Time masterArm = 0;
  for (const auto& e : Model(0)->events().Events("nios")) {
    if (e.text.rfind("0x310000", 0) == 0) masterArm = e.time;
  }
  EXPECT_GE(masterArm, started + 100 * sim::kMillisecond);
  Control("nios normal", 1);
  master.AbortSystemCapture();
}

// A board whose DPCs wait while the test holds them.
class HeldDpcDevice final : public karst::CKarstDevice {
 public:
  using CKarstDevice::CKarstDevice;
  void InterruptDpc() override {
    ++entered;
    while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CKarstDevice::InterruptDpc();
    ++ran;
  }
  std::atomic<bool> held{false};
  std::atomic<int> entered{0}, ran{0};
};

class HeldDpcTest : public CaptureControlTest {
 protected:
  HeldDpcTest() : CaptureControlTest(FamilyMaking<HeldDpcDevice>(karst::kKarstFamily)) {}
  ~HeldDpcTest() override {
    // No DPC may stay held when the boards go.
    for (HeldDpcDevice* board : started) board->held = false;
  }
  HeldDpcDevice& StartHeld() {
    auto& board = static_cast<HeldDpcDevice&>(Start());
    started.push_back(&board);
    return board;
  }
  std::vector<HeldDpcDevice*> started;
};

TEST_F(HeldDpcTest, ATriggerMovesOnlyAnArmedSystemToTriggered) {
  // The trigger's DPC runs after the capture ended: while the system is still armed it reports
  // the trigger; once a status read found the acquisition ended (idle), or a transfer has begun,
  // the state word stays as it is, and the trigger is signalled all the same.
  const struct {
    KERNEL_SYSTEM_STATE before, after;
  } cases[] = {{kSystemArmed, kSystemTriggered}, {kSystemIdle, kSystemIdle}, {kSystemTransfer, kSystemTransfer}};
  HeldDpcDevice& board = StartHeld();
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  KERNEL_SYSTEM_RECORD& record = *board.systemRecord();
  ASSERT_TRUE(board.interrupt().connected());
  int dpcs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    {
      qv::kernel::SpinLockGuard guard(record.systemLock);
      record.state = kSystemArmed;
      record.triggerSignalled = 0;
      record.endSignalled = true;  // the end's step, which the interrupt may carry too, is not looked at here
    }
    board.held = true;
    board.EnableBoardInterruptMask(board::kCauseTrigger);
    Capture(board, 200'000'000, 2);
    ASSERT_TRUE(Reaches(board.entered, dpcs + 1)) << "the trigger interrupted";
    {
      qv::kernel::SpinLockGuard guard(record.systemLock);
      record.state = c.before;
    }
    board.held = false;
    ASSERT_TRUE(Reaches(board.ran, ++dpcs));
    EXPECT_EQ(record.state, c.after);
    EXPECT_EQ(record.triggerSignalled, c.before == kSystemTransfer ? 0u : 1u);
    dpcs = board.entered;
  }
}

}  // namespace
}  // namespace qv::kdrv::test
