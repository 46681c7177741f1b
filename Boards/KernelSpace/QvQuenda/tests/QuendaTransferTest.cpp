// QvQuendaWdm's transfers in the kernel host on simulated high-speed boards, sent raw: captures read
// by DMA and by programmed reads against the board model's pattern at the trigger (single board,
// chain, single-channel model, single and dual mode), the read-out's limits, trailing bytes, time
// stamps, both averaging paths, the mode checks, the asynchronous path, and the commit's
// resynchronisation of a chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KarstClient.h"
#include "QuendaHostTest.h"
#include "QvArbor.h"
#include "QvSimQuenda.h"
#include "QvSync.h"

namespace qv::kdrv::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000, kProcessed = 0x10, kTimeStamps = 0x2;
constexpr uint8_t kGuard = 0xAB;
constexpr int64_t kDepth = 4096, kSegmentSize = 8192;

class QuendaTransferTest : public QuendaHostTest {
 protected:
  void SetUp() override {
    QuendaHostTest::SetUp();
    if (HasFatalFailure()) return;
    system = std::make_unique<Client>("\\\\.\\QvQUENDADevice0");
    ASSERT_TRUE(system->valid());
    ASSERT_EQ(system->Count(0).Count, 1);
    ASSERT_EQ(system->Init(), 1);
  }
  void TearDown() override {
    system.reset();
    QuendaHostTest::TearDown();
  }
  std::string Machine() const override { return "slot 0 Quenda\n"; }
  uint32_t Boards() const {
    const std::string machine = Machine();
    uint32_t boards = 0;
    for (size_t at = machine.find("slot "); at != std::string::npos; at = machine.find("slot ", at + 1)) ++boards;
    return boards;
  }
  uint32_t ChannelsPerBoard() const { return Machine().find("model=1") != std::string::npos ? 1 : 2; }

  QVACQUISITIONCONFIG Config(uint32_t mode, uint32_t segments, int64_t rate, uint32_t timeStamps = 0) {
    QVACQUISITIONCONFIG acquisition{};
    EXPECT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    acquisition.SampleRate = rate;
    acquisition.Mode = mode;
    acquisition.SegmentCount = segments;
    acquisition.Depth = kDepth;
    acquisition.SegmentSize = kSegmentSize;
    acquisition.TriggerTimeout = 10'000;  // 1 ms: every segment triggers by itself
    acquisition.TimeStampConfig = timeStamps;
    return acquisition;
  }
  void Commit(const QVACQUISITIONCONFIG& acquisition) {
    // The record holds four channels; a larger system keeps its others as they are.
    SystemConfig config(acquisition, std::min(Boards() * ChannelsPerBoard(), 4u));
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  }
  // Commits the configuration and captures it on every board.
  void Capture(uint32_t mode, uint32_t segments, int64_t rate = 500'000'000, uint32_t timeStamps = 0) {
    Commit(Config(mode, segments, rate, timeStamps));
    if (!HasFatalFailure()) Acquire();
  }
  // Captures the committed configuration on every board.
  void Acquire() {
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    uint32_t state = 1;
    for (int poll = 0; poll < 5000 && state != 0; ++poll) {
      ASSERT_TRUE(system->Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4));
    }
    ASSERT_EQ(state, 0u) << "the acquisition ended";
    for (uint32_t board = 1; board < Boards(); ++board) {
      std::string status;
      for (int poll = 0; poll < 5000 && status.find("capture=6") == std::string::npos; ++poll) {
        ASSERT_TRUE(host.control.Ok("model " + std::to_string(board) + " status", &status));
      }
      ASSERT_NE(status.find("capture=6"), std::string::npos) << status;
    }
  }

  Outcome Transfer(uint16_t channel, uint32_t mode, uint32_t segment, int64_t start, int64_t length,
                   std::vector<uint8_t>* bytes) {
    return SendTransfer(*system, channel, mode, segment, start, length, bytes);
  }
  // The board input a system channel reads: channel 1 of a two-input board is input 2, and in
  // single mode every channel reads channel 1's input.
  unsigned InputOf(uint16_t channel, bool single) const {
    if (ChannelsPerBoard() == 1) return 1;
    return single || channel % 2 ? 2 : 1;
  }
  // The bytes from the reported start are the pattern of the channel's board (its slot the seed),
  // sample 0 the trigger sample.
  void ExpectPattern(const std::vector<uint8_t>& bytes, const Outcome& o, uint16_t channel, uint32_t segment,
                     bool single = false) {
    ASSERT_GT(o.result.ActualLength, 0);
    ASSERT_LE(static_cast<uint64_t>(o.result.ActualLength), bytes.size());
    const uint8_t board = static_cast<uint8_t>((channel - 1) / ChannelsPerBoard());
    for (int64_t i = 0; i < o.result.ActualLength; ++i) {
      ASSERT_EQ(bytes[i], sim::quenda::Sample(board, InputOf(channel, single), segment, o.result.ActualStart + i))
          << "sample " << i;
    }
  }
  static bool GuardKept(const std::vector<uint8_t>& bytes, size_t from) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), [](uint8_t b) { return b == kGuard; });
  }

  std::unique_ptr<Client> system;
};

TEST_F(QuendaTransferTest, DmaAndProgrammedReadsLandOnThePatternAtTheTrigger) {
  Capture(2, 3);
  if (HasFatalFailure()) return;
  const struct {
    uint16_t channel;
    uint32_t segment;
    int64_t start, samples;
  } requests[] = {
      {1, 1, -1'000'000, 8192},  // before the segment: from its first pre-trigger sample
      {2, 2, -100, 4000},        // mid-record, the other input
      {1, 3, 1000, 2000},        // post-trigger data of the last segment
      {2, 1, 4000, 500},         // past the end: cut at the post-trigger depth
  };
  for (const uint32_t mode : {0u, kProgrammed}) {
    for (const auto& r : requests) {
      SCOPED_TRACE(testing::Message() << "mode " << std::hex << mode << std::dec << " channel " << r.channel
                                      << " start " << r.start);
      std::vector<uint8_t> bytes(r.samples + 16, kGuard);
      const Outcome o = Transfer(r.channel, mode, r.segment, r.start, r.samples, &bytes);
      ASSERT_TRUE(o.sent);
      ASSERT_EQ(o.status, 1);
      if (r.start < -kDepth) {
        EXPECT_LE(o.result.ActualStart, -kDepth);
      }
      EXPECT_LE(o.result.ActualStart + o.result.ActualLength, kDepth);
      ExpectPattern(bytes, o, r.channel, r.segment);
      EXPECT_TRUE(GuardKept(bytes, static_cast<size_t>(r.samples)));
    }
  }
  // Lengths that end 1 to 3 bytes into a FIFO word: the programmed read stores those bytes of
  // its last read (the bridge's DMA moves whole words and fills the rest); the bytes after them
  // stay.
  for (const uint32_t mode : {0u, kProgrammed}) {
    for (const int64_t length : {1001, 1002, 1003}) {
      std::vector<uint8_t> bytes(length + 8, kGuard);
      Outcome o = Transfer(1, mode, 1, 0, length, &bytes);
      ASSERT_EQ(o.status, 1);
      EXPECT_EQ(o.result.ActualLength, length);
      if (mode != kProgrammed) o.result.ActualLength &= ~3;
      ExpectPattern(bytes, o, 1, 1);
      EXPECT_TRUE(GuardKept(bytes, static_cast<size_t>(length))) << mode << " " << length;
    }
  }
  std::vector<uint8_t> bytes(64, kGuard);
  EXPECT_EQ(Transfer(1, 0, 1, kDepth, 64, &bytes).status, QV_E_START_ADDRESS);
  EXPECT_EQ(Transfer(3, 0, 1, 0, 64, &bytes).status, QV_E_CHANNEL_INDEX);
  EXPECT_TRUE(GuardKept(bytes, 0));
}

TEST_F(QuendaTransferTest, ModesAreCheckedAgainstTheProcessingFlags) {
  Capture(2, 3);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> bytes(64, kGuard);
  for (const uint32_t mode : {kProcessed, kProcessed | kProgrammed, 0x20u}) {
    EXPECT_EQ(Transfer(1, mode, 1, 0, 64, &bytes).status, QV_E_TRANSFER_MODE) << std::hex << mode;
  }
  Capture(2 | QV_MODE_HW_AVERAGING, 3);
  if (HasFatalFailure()) return;
  for (const uint32_t mode : {0u, 4u, 8u}) EXPECT_EQ(Transfer(1, mode, 1, 0, 64, &bytes).status, QV_E_TRANSFER_MODE) << mode;
  EXPECT_TRUE(GuardKept(bytes, 0));
  EXPECT_EQ(Transfer(1, kProcessed | kProgrammed, 1, 0, 64, &bytes).status, 1);
}

TEST_F(QuendaTransferTest, SegmentAveragingSumsEachSampleLessMidScale) {
  Capture(2 | QV_MODE_HW_AVERAGING, 3);
  if (HasFatalFailure()) return;
  for (const uint32_t mode : {kProcessed, kProcessed | kProgrammed}) {
    std::vector<uint8_t> bytes(400 + 8, kGuard);
    const Outcome o = Transfer(2, mode, 1, -50, 400, &bytes);
    ASSERT_EQ(o.status, 1);
    ASSERT_EQ(o.result.ActualLength, 100);
    const int64_t from = o.result.ActualStart;
    for (int64_t i = 0; i < 100; ++i) {
      int32_t sum = 0, expected = 0;
      std::memcpy(&sum, &bytes[4 * i], 4);
      for (uint32_t segment = 1; segment <= 3; ++segment) expected += sim::quenda::Sample(0, 1, segment, from + i) - 128;
      ASSERT_EQ(sum, expected) << "word " << i << " mode " << std::hex << mode;
    }
    EXPECT_TRUE(GuardKept(bytes, 400));
  }
}

TEST_F(QuendaTransferTest, AsynchronousTransfersCompleteAndAStuckDmaTimesOut) {
  Capture(2, 1);
  if (HasFatalFailure()) return;
  Client overlapped("\\\\.\\QvQUENDADevice0", os::FILE_FLAG_OVERLAPPED);
  std::vector<uint8_t> bytes(16384, kGuard);
  QVDRV_TRANSFER_REQUEST request{};
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0x7FFFFFFF;
  request.Asynchronous = request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Segment = 1;
  request.StartAddress = -kDepth;
  request.Length = static_cast<int64_t>(bytes.size());
  request.Buffer = bytes.data();
  request.Result = &result;
  request.Status = &status;
  auto send = [&](os::OVERLAPPED& o) {
    return os::DeviceIoControl(overlapped.handle(), IOCTL_QV_TRANSFER_DATA, &request, sizeof request, bytes.data(),
                               static_cast<uint32_t>(bytes.size()), nullptr, &o);
  };
  {
    os::OVERLAPPED o{};
    o.hEvent = os::CreateEvent(true, false);
    ASSERT_FALSE(send(o));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    ASSERT_EQ(os::WaitForSingleObject(o.hEvent, 5000), os::WAIT_OBJECT_0);
    ExpectPattern(bytes, Outcome{1, result, true}, 1, 1);
    os::CloseHandle(o.hEvent);
  }
  // A DMA that never ends: the abort completes the request with the error.
  ASSERT_TRUE(host.control.Ok("model 0 dma stuck on"));
  {
    os::OVERLAPPED o{};
    o.hEvent = os::CreateEvent(true, false);
    ASSERT_FALSE(send(o));
    EXPECT_EQ(os::WaitForSingleObject(o.hEvent, 50), os::WAIT_TIMEOUT);
    ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
    ASSERT_EQ(os::WaitForSingleObject(o.hEvent, 5000), os::WAIT_OBJECT_0) << "after the abort";
    uint16_t channel = 1;
    QVDRV_ASYNC_TRANSFER_RESULT async{};
    ASSERT_TRUE(system->Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &async, sizeof async));
    EXPECT_LT(async.Status, 0);
    os::CloseHandle(o.hEvent);
  }
  // Synchronously: -46 after the virtual clock's 4 s, DMA channel 0 aborted and polled again.
  std::vector<uint8_t> small(256, kGuard);
  EXPECT_EQ(Transfer(1, 0, 1, 0, 256, &small).status, QV_E_TIMEOUT);
  ASSERT_TRUE(host.control.Ok("model 0 dma stuck off"));
  const Outcome o = Transfer(1, 0, 1, 0, 256, &small);
  ASSERT_EQ(o.status, 1);
  ExpectPattern(small, o, 1, 1);
}

// Single-channel mode at 2 GS/s: channel 1's input interleaved, 16 samples a capture word.
TEST_F(QuendaTransferTest, SingleModeReadsChannelOnesInputAndStampsTheSegments) {
  Capture(1, 10, 2'000'000'000, 1);
  if (HasFatalFailure()) return;
  for (const uint32_t mode : {0u, kProgrammed}) {
    std::vector<uint8_t> bytes(3001 + 8, kGuard);
    Outcome o = Transfer(1, mode, 4, -777, 3001, &bytes);
    ASSERT_EQ(o.status, 1);
    if (mode != kProgrammed) o.result.ActualLength &= ~3;
    ExpectPattern(bytes, o, 1, 4, true);
    EXPECT_TRUE(GuardKept(bytes, 3001));
  }
  std::vector<uint8_t> bytes(80, 0);
  const Outcome o = Transfer(1, kTimeStamps, 1, 0, 80, &bytes);
  ASSERT_EQ(o.status, 1);
  EXPECT_EQ(o.result.ActualLength, 10);
  EXPECT_EQ(static_cast<uint32_t>(o.result.LowPart), 2'400'000'000u);
  int64_t stamps[10] = {};
  std::memcpy(stamps, bytes.data(), sizeof stamps);
  for (int i = 1; i < 10; ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << i;
}

// A holdoff of all the samples a segment keeps before its depth: at 1 MS/s they take 65 ms, far
// longer than the board takes to trigger by itself, and it writes them all before it triggers. A
// read from the segment's start gets every one, the page's pattern from the reported start.
TEST_F(QuendaTransferTest, TheHoldoffKeepsEveryPreTriggerSampleAskedFor) {
  constexpr int64_t kBefore = 65536;
  for (const uint32_t mode : {2u, 1u}) {
    SCOPED_TRACE(mode);
    QVACQUISITIONCONFIG acquisition = Config(mode, 2, 1'000'000);
    acquisition.SegmentSize = kDepth + kBefore;
    acquisition.TriggerHoldoff = kBefore;
    Commit(acquisition);
    if (HasFatalFailure()) return;
    Acquire();
    if (HasFatalFailure()) return;
    for (uint32_t segment = 1; segment <= 2; ++segment) {
      std::vector<uint8_t> bytes(kBefore + kDepth + 8, kGuard);
      const Outcome o = Transfer(1, 0, segment, -kBefore, kBefore + kDepth, &bytes);
      ASSERT_EQ(o.status, 1) << segment;
      EXPECT_EQ(o.result.ActualStart, -kBefore) << segment;
      EXPECT_EQ(o.result.ActualLength, kBefore + kDepth) << segment;
      ExpectPattern(bytes, o, 1, segment, mode == 1);
      EXPECT_TRUE(GuardKept(bytes, kBefore + kDepth));
    }
  }
}

// A segment-averaging read of a request that asks for more than the intermediate buffer holds.
TEST_F(QuendaTransferTest, ASegmentAveragingReadStaysInsideTheIntermediateBuffer) {
  QVACQUISITIONCONFIG acquisition = Config(2 | QV_MODE_HW_AVERAGING, 2, 500'000'000);
  acquisition.Depth = acquisition.SegmentSize = 0x40000;
  Commit(acquisition);
  if (HasFatalFailure()) return;
  Acquire();
  if (HasFatalFailure()) return;
  std::vector<uint8_t> bytes(4 * 0x40000 + 64, kGuard);
  const Outcome o = Transfer(1, kProcessed, 1, 0, 4 * 0x40000, &bytes);
  ASSERT_EQ(o.status, 1);
  EXPECT_LE(o.result.ActualLength, 0x40000);
  EXPECT_TRUE(GuardKept(bytes, 4 * 0x40000));
}

// A two-board chain: each board's channels come from it.
class QuendaChainTransferTest : public QuendaTransferTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda\nslot 1 Quenda\ncable 0 1\n"; }
  // The master/slave words a board's processor was sent.
  std::vector<uint32_t> MsWords(unsigned slot) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " log nios", &reply));
    std::vector<uint32_t> words;
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("0x810901 ");
      if (at != std::string::npos) words.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 9), nullptr, 16)));
    }
    return words;
  }
};

TEST_F(QuendaChainTransferTest, EveryBoardsChannelsLandOnItsPattern) {
  Capture(2, 2);
  if (HasFatalFailure()) return;
  for (const uint16_t channel : {1, 2, 3, 4}) {
    for (const uint32_t mode : {0u, kProgrammed}) {
      std::vector<uint8_t> bytes(4096, kGuard);
      const Outcome o = Transfer(channel, mode, 2, -500, 4096, &bytes);
      ASSERT_EQ(o.status, 1) << channel;
      ExpectPattern(bytes, o, channel, 2);
    }
  }
  EXPECT_EQ(Transfer(5, 0, 1, 0, 64, nullptr).status, QV_E_CHANNEL_INDEX);
}

TEST_F(QuendaChainTransferTest, ANewDecimationResynchronisesTheChainOnce) {
  Commit(Config(2, 1, 500'000'000));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(host.control.Ok("model 0 log clear"));
  Commit(Config(2, 1, 250'000'000));
  Commit(Config(2, 1, 250'000'000));
  const std::vector<uint32_t> words = MsWords(0);
  EXPECT_EQ(std::count_if(words.begin(), words.end(), [](uint32_t w) { return w & 0x1; }), 1);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back() & 0x1, 0u) << "the pulse ends";
}

TEST_F(QuendaChainTransferTest, BoardsThatDisagreeOnTheTriggerSampleFailTheAlignmentUntilTheyAgree) {
  ASSERT_TRUE(host.control.Ok("model 1 capture phase 3"));
  ASSERT_TRUE(system->Action(IOCTL_QV_RESET_SYSTEM));
  // The reset's alignment failed: the next commit aligns again, and fails the same way.
  SystemConfig config(Config(2, 1, 500'000'000), 4);
  EXPECT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), -304);
  ASSERT_TRUE(host.control.Ok("model 1 capture phase 0"));
  EXPECT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
}

// The external trigger misses the first calibration edge: the commit measures its delay again in
// a second pass, after aligning the chain again.
TEST_F(QuendaChainTransferTest, AFailedExternalTriggerDelayIsMeasuredAgainAfterTheChainIsAlignedAgain) {
  SystemConfig config(Config(2, 1, 1'000'000'000), 4);
  config.triggers.rows[0].Source = -1;
  ASSERT_TRUE(host.control.Ok("model 0 ext-edge miss 1"));
  ASSERT_TRUE(host.control.Ok("model 0 log clear"));
  EXPECT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  std::vector<std::string> board;
  for (const auto& [time, text] : Events(0, "board")) board.push_back(text);
  const auto count = [&board](const std::string& text) { return std::count(board.begin(), board.end(), "board " + text); };
  EXPECT_EQ(count("the external trigger misses the calibration edge"), 1);
  // The first pass found the chain aligned; the second aligned it again (its synchronisation
  // pulse) after the missed edge, before the delay was measured.
  EXPECT_EQ(count("synchronisation pulse"), 1);
  const auto at = [&board](const std::string& text) { return std::find(board.begin(), board.end(), "board " + text) - board.begin(); };
  EXPECT_LT(at("the external trigger misses the calibration edge"), at("synchronisation pulse"));
}

// A chain whose master's external trigger sees the calibration edge 20 samples late: 40 half
// samples, beyond the alignment word's reach, which NoAdjExtTrigFail leaves alone.
class QuendaExtTriggerOutOfReachTest : public QuendaChainTransferTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda ext_delay=20\nslot 1 Quenda\ncable 0 1\n"; }
  bool InstallPackage() override {
    os::RegKey key;
    return QuendaChainTransferTest::InstallPackage() &&
           key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvQuenda\\Parameters") == os::ERROR_SUCCESS &&
           key.WriteDword("NoAdjExtTrigFail", 1) == os::ERROR_SUCCESS;
  }
};

// The delay out of reach is measured once: logged once, not written, and the commit goes on; the
// same record committed again has nothing left to measure.
TEST_F(QuendaExtTriggerOutOfReachTest, IsLoggedOnceLeftUnwrittenAndNotMeasuredAgain) {
  SystemConfig config(Config(2, 1, 1'000'000'000), 4);
  config.triggers.rows[0].Source = -1;
  for (const char* clear : {"model 0 log clear", "model 1 log clear"}) ASSERT_TRUE(host.control.Ok(clear));
  const size_t logged = Count(DriverTexts(), "-40");
  EXPECT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  EXPECT_EQ(Count(DriverTexts(), "-40"), logged + 1);
  size_t pulses = 0;
  for (const auto& [time, text] : Events(0, "board")) pulses += text == "board synchronisation pulse";
  EXPECT_LE(pulses, 1u) << "one alignment at most";
  for (unsigned slot = 0; slot < 2; ++slot) {
    const std::vector<uint32_t> words = CommandValues(slot, 0x815501);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0u), static_cast<std::ptrdiff_t>(words.size()))
        << "board " << slot << ": only the measurement's clearing";
  }
  for (const char* clear : {"model 0 log clear", "model 1 log clear"}) ASSERT_TRUE(host.control.Ok(clear));
  EXPECT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  for (unsigned slot = 0; slot < 2; ++slot) EXPECT_TRUE(CommandValues(slot, 0x310000).empty()) << "board " << slot;
  EXPECT_EQ(Count(DriverTexts(), "-40"), logged + 1);
}

// Two boards whose front ends are calibrated, their offset DACs twice as strong as by default, so
// that a DC offset of half the range is within the DAC's reach.
class QuendaCalibratedChainTest : public QuendaChainTransferTest {
 protected:
  bool CalibrateFrontEnds() const override { return true; }
  std::string Machine() const override {
    return "slot 0 Quenda offset_steps=8\nslot 1 Quenda offset_steps=8\ncable 0 1\n";
  }
  // The calibration path's square wave and edge (processor command 0x810401).
  static constexpr uint32_t kSquareWave = 79, kEdge = 63;
  // Engine 1's sensitivity word in force at each arm of a board while the calibration path
  // carried the source, in the order the board's processor took the commands.
  std::vector<uint32_t> SensitivitiesAtArms(unsigned slot, uint32_t source) {
    std::vector<uint32_t> inForce;
    uint32_t selected = 0, sensitivity = 0;
    for (const auto& [time, text] : Events(slot, "nios")) {
      std::istringstream words(text);
      std::string topic, command, value;
      if (!(words >> topic >> command >> value) || command.rfind("0x", 0) != 0) continue;
      const auto code = std::stoul(command, nullptr, 16);
      const auto word = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
      if (code == 0x810401) selected = word;
      if (code == 0x816101) sensitivity = word;
      if (code == 0x310000 && selected == source) inForce.push_back(sensitivity);
    }
    return inForce;
  }
};

// Channels at +-half their range move the calibration square wave and edge off the mid-scale
// their edges are found at: the alignment and the external trigger's delay are measured with the
// offsets at 0, engine 1 most sensitive, and everything set back afterwards.
TEST_F(QuendaCalibratedChainTest, AlignmentAndExternalTriggerDelayAreMeasuredWithoutTheChannelsDcOffsets) {
  constexpr int32_t kHalfRange = 500;  // of the 1000 mV range
  size_t arms[2][2] = {};               // by board, square wave and edge
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external);
    SystemConfig config(Config(2, 1, 1'000'000'000), 4);
    for (uint32_t i = 0; i < 4; ++i) config.channels.rows[i].DcOffset = i % 2 ? -kHalfRange : kHalfRange;
    if (external) config.triggers.rows[0].Source = -1;
    for (const char* clear : {"model 0 log clear", "model 1 log clear"}) ASSERT_TRUE(host.control.Ok(clear));
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
    // Engine 1's sensitivity: 3 at every arm of the square wave's and the edge's captures, on
    // every board, in the order its processor took the commands; the configuration's 10 after.
    for (unsigned slot = 0; slot < 2; ++slot) {
      for (const uint32_t source : {kSquareWave, kEdge}) {
        const std::vector<uint32_t> inForce = SensitivitiesAtArms(slot, source);
        EXPECT_EQ(std::count(inForce.begin(), inForce.end(), 0x8003u), static_cast<std::ptrdiff_t>(inForce.size()))
            << "board " << slot << " source " << source;
        arms[slot][source == kEdge] += inForce.size();
      }
      EXPECT_EQ(LastCommand(slot, 0x816101), 0x800Au) << slot;
    }
  }
  // Both boards captured the square wave; the master captured the edge (the slave never does).
  EXPECT_GT(arms[0][0], 0u);
  EXPECT_GT(arms[1][0], 0u);
  EXPECT_GT(arms[0][1], 0u);
  EXPECT_EQ(arms[1][1], 0u);
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[4];
  } channels{4, {}};
  for (uint32_t i = 0; i < 4; ++i) channels.rows[i] = {32, i + 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(system->Get(QV_PARAM_CHANNELS, &channels), 1);
  // The offsets are back on the front ends: each channel's square wave (routed by id 47) lies 128
  // codes (the offset's half range) below or above its levels 48 and 208.
  for (uint16_t channel = 1; channel <= 4; ++channel) {
    EXPECT_EQ(channels.rows[channel - 1].DcOffset, channel % 2 ? kHalfRange : -kHalfRange) << channel;
    struct {
      uint32_t size;
      uint16_t channel, reserved;
      uint32_t kind, reserved2;
    } route{16, channel, 0, 4, 0};
    ASSERT_EQ(system->Set(47, &route), 1);
  }
  Acquire();
  if (HasFatalFailure()) return;
  for (uint16_t channel = 1; channel <= 4; ++channel) {
    std::vector<uint8_t> bytes(1024, kGuard);
    const Outcome o = Transfer(channel, 0, 1, 0, 1024, &bytes);
    ASSERT_EQ(o.status, 1) << channel;
    const auto [low, high] = std::minmax_element(bytes.begin(), bytes.end());
    if (channel % 2) {
      EXPECT_EQ(*low, 0) << channel;
      EXPECT_NEAR(*high, 208 - 128, 2) << channel;
    } else {
      EXPECT_NEAR(*low, 48 + 128, 2) << channel;
      EXPECT_EQ(*high, 255) << channel;
    }
  }
}

// A chain of three boards whose data lie 0, 3 and -2 samples behind the signal.
class QuendaSkewTest : public QuendaChainTransferTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Quenda\nslot 1 Quenda skew=3\nslot 2 Quenda skew=-2\ncable 0 1 2\n";
  }
};

TEST_F(QuendaSkewTest, TheMeasuredSkewsAreTakenOutOfTransfersUntilIdFiftyFour) {
  Capture(2, 1, 1'000'000'000);
  if (HasFatalFailure()) return;
  const int32_t skews[] = {0, 3, -2};
  for (const bool corrected : {true, false}) {
    for (uint8_t board = 0; board < 3; ++board) {
      const auto channel = static_cast<uint16_t>(2 * board + 1);
      std::vector<uint8_t> bytes(10, kGuard);
      const Outcome o = Transfer(channel, kProgrammed, 1, 0, 10, &bytes);
      ASSERT_EQ(o.status, 1);
      const int64_t from = o.result.ActualStart - (corrected ? 0 : skews[board]);
      for (int64_t i = 0; i < o.result.ActualLength; ++i) {
        ASSERT_EQ(bytes[i], sim::quenda::Sample(board, 2, 1, from + i)) << "board " << int(board) << " corrected " << corrected;
      }
    }
    uint32_t record[4] = {16};
    ASSERT_EQ(system->Set(54, record), 1);
  }
  // Id 53's first step: a transfer answers the last alignment capture, the square wave's levels.
  uint32_t record[4] = {16};
  ASSERT_EQ(system->Set(53, record), 1);
  std::vector<uint8_t> capture(4096 + 8, kGuard);
  ASSERT_EQ(Transfer(3, 0, 1, 0, 4096, &capture).status, 1);
  EXPECT_TRUE(GuardKept(capture, 4096));
  const auto low = std::count_if(capture.begin(), capture.begin() + 4096, [](uint8_t b) { return b < 64; });
  const auto high = std::count_if(capture.begin(), capture.begin() + 4096, [](uint8_t b) { return b > 192; });
  EXPECT_EQ(low + high, 4096);
  EXPECT_GT(low, 1500);
}

// A board whose external trigger sees the calibration edge 6 samples late.
class QuendaExtTriggerTest : public QuendaTransferTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda ext_delay=6\n"; }
};

TEST_F(QuendaExtTriggerTest, TheCommitMeasuresTheExternalTriggersDelayAndIdFiftyFiveShowsItsCaptures) {
  SystemConfig config(Config(2, 1, 1'000'000'000), 2);
  config.triggers.rows[0].Source = -1;
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log nios", &log));
  // Without interleaving the alignment word counts half samples: -12 as 6 bits, written last.
  const size_t last = log.rfind("0x815501 ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(log.substr(last, 14), "0x815501 0x34\n");
  // Id 55's first step: a transfer answers the captures, the channel trigger's edge on step 1's
  // channel 32 samples in, the external trigger's 6 samples earlier on the other step's.
  uint32_t record[4] = {16};
  ASSERT_EQ(system->Set(55, record), 1);
  int32_t edges[2] = {};
  for (const uint16_t channel : {1, 2}) {
    std::vector<uint8_t> capture(4096 + 8, kGuard);
    ASSERT_EQ(Transfer(channel, 0, 1, 0, 4096, &capture).status, 1);
    EXPECT_TRUE(GuardKept(capture, 4096));
    const auto rise = std::find_if(capture.begin(), capture.begin() + 4096, [](uint8_t b) { return b >= 128; });
    ASSERT_NE(rise, capture.begin() + 4096) << channel;
    edges[channel - 1] = static_cast<int32_t>(rise - capture.begin());
  }
  EXPECT_EQ(edges[0] - edges[1], 6);
}

// The one-input model: one channel a board.
class QuendaSingleInputTransferTest : public QuendaTransferTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda model=1\n"; }
};

TEST_F(QuendaSingleInputTransferTest, TheOnlyChannelIsTheBoardsInput) {
  Capture(1, 2, 1'000'000'000);
  if (HasFatalFailure()) return;
  for (const uint32_t mode : {0u, kProgrammed}) {
    std::vector<uint8_t> bytes(2048, kGuard);
    const Outcome o = Transfer(1, mode, 2, -300, 2048, &bytes);
    ASSERT_EQ(o.status, 1);
    ExpectPattern(bytes, o, 1, 2, true);
  }
  EXPECT_EQ(Transfer(2, 0, 1, 0, 64, nullptr).status, QV_E_CHANNEL_INDEX);
}

// The FIR image as image 1: its data path delays the samples unless the filter runs with the
// reversed coefficient order.
class QuendaFirImageTest : public QuendaTransferTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda image1=0x20105:0x1\n"; }
  // Id 8: the filter on with a coefficient order and decimation factor 4.
  void SetUpFilter(bool reverseOrder) {
    struct {
      uint32_t size, enable, reverseOrder, decimationFactor;
      int16_t coefficients[20];
    } fir{56, 1, reverseOrder ? 1u : 0u, 4, {1, 2, 3}};
    ASSERT_EQ(system->Set(8, &fir), 1);
  }
  void ExpectBothChannels() {
    for (const uint16_t channel : {1, 2}) {
      std::vector<uint8_t> bytes(1000, kGuard);
      const Outcome o = Transfer(channel, kProgrammed, 1, -200, 1000, &bytes);
      ASSERT_EQ(o.status, 1);
      ExpectPattern(bytes, o, channel, 1);
    }
  }
};

TEST_F(QuendaFirImageTest, TransfersLandOnThePatternWithAndWithoutAFilterAndAfterTheImageComesBack) {
  Capture(2 | QV_MODE_FLASH_IMAGE_1, 1);
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("no filter set up");
    ExpectBothChannels();
  }
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reversed order" : "forward order");
    SetUpFilter(reverse);
    Acquire();
    if (HasFatalFailure()) return;
    ExpectBothChannels();
  }
  // Image 0, then the FIR image again: its kept set-up (reversed order) goes to it.
  Capture(2, 1);
  if (HasFatalFailure()) return;
  ExpectBothChannels();
  Capture(2 | QV_MODE_FLASH_IMAGE_1, 1);
  if (HasFatalFailure()) return;
  SCOPED_TRACE("the FIR image again");
  ExpectBothChannels();
}

// The result ring of the decimating image (image 1) on a chain of two one-input boards, each
// board's block in the ring.
class QuendaResultRingTest : public QuendaTransferTest {
 protected:
  static constexpr uint32_t kBlock = QV_RESULT_RING_BOARD_BYTES;
  static constexpr uint32_t kDataBytes = kBlock - QV_RESULT_RING_HEADER_AREA_BYTES;
  static constexpr uint32_t kRingBytes = 2 * kBlock;
  std::string Machine() const override {
    return "slot 0 Quenda model=1 image1=0x20405:0x8\nslot 1 Quenda model=1 image1=0x20405:0x8\ncable 0 1\n";
  }
  void TearDown() override {
    system.reset();
    for (HANDLE event : events) os::CloseHandle(event);
    QuendaTransferTest::TearDown();
  }
  void Register() {
    for (HANDLE& event : events) event = os::CreateEvent(true, false);
    std::memset(ring.get(), 0xEE, kRingBytes);
    QVDRV_RESULT_RING_REQUEST request{ring.get(), kRingBytes, 0, events[0], events[1], events[2]};
    int32_t status = 0;
    ASSERT_TRUE(system->Request(IOCTL_QV_REGISTER_RESULT_RING, &request, sizeof request, &status, sizeof status));
    ASSERT_EQ(status, 1);
  }
  // Advances past the next completed slot, waiting for the ring event while none is.
  bool AdvanceWhenReady() {
    for (int tries = 0; tries < 50; ++tries) {
      if (system->Status(IOCTL_QV_ADVANCE_RESULT_RING, nullptr, 0) == 1) return true;
      os::WaitForSingleObject(events[0], 200);
      os::ResetEvent(events[0]);
    }
    return false;
  }
  QVDRV_RESULT_HEADER Header(uint32_t board, uint32_t slot) const {
    QVDRV_RESULT_HEADER h;
    std::memcpy(&h, ring.get() + board * kBlock + kDataBytes + slot * sizeof h, sizeof h);
    return h;
  }
  // A sample of a board's slot: segments of 1024 samples (512 after the trigger), one channel a
  // slot.
  static constexpr int64_t kSlotSamples = 1024;
  uint8_t SlotSample(uint32_t board, uint32_t slot, uint32_t i) const {
    return ring.get()[board * kBlock + slot * kSlotSamples + i];
  }

  HANDLE events[3] = {};  // ring, skip, overflow
  // Page-aligned blocks, one per board.
  std::unique_ptr<uint8_t, decltype(&std::free)> ring{static_cast<uint8_t*>(std::aligned_alloc(4096, kRingBytes)), &std::free};
};

TEST_F(QuendaResultRingTest, EveryBoardsReadTakesItsOnlyChannel) {
  Register();
  if (HasFatalFailure()) return;
  QVACQUISITIONCONFIG acquisition = Config(0x1 | QV_MODE_FLASH_IMAGE_1, 4, 500'000'000);
  acquisition.Depth = kSlotSamples / 2;
  acquisition.SegmentSize = kSlotSamples;
  Commit(acquisition);
  if (!HasFatalFailure()) Acquire();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(AdvanceWhenReady()) << "slot " << i;
  // Each board's slot holds its one input's samples, from TriggerOffset before the trigger on.
  for (uint32_t slot = 0; slot < 4; ++slot) {
    for (uint32_t board = 0; board < 2; ++board) {
      const QVDRV_RESULT_HEADER h = Header(board, slot);
      ASSERT_EQ(h.Segment, slot + 1) << "board " << board;
      ASSERT_GT(h.SampleCount, h.TriggerOffset);
      for (uint32_t i = 0; i < h.SampleCount; ++i) {
        ASSERT_EQ(SlotSample(board, slot, i), sim::quenda::Sample(board, 1, slot + 1, int64_t{i} - h.TriggerOffset))
            << "board " << board << " slot " << slot << " sample " << i;
      }
    }
  }
}

class QuendaAveragingImageTest : public QuendaTransferTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda image1=0x20205:0x2\n"; }
  // Captures segments of 4096 samples with the averaging image in a channel mode.
  void CaptureSums(uint32_t mode, uint32_t segments) {
    QVACQUISITIONCONFIG acquisition = Config(mode | QV_MODE_FLASH_IMAGE_1, segments, 500'000'000);
    acquisition.Depth = acquisition.SegmentSize = 4096;
    Commit(acquisition);
    if (!HasFatalFailure()) Acquire();
  }
  // Each word from the reported start is the sum over the segments of the pattern's samples less
  // mid-scale, sample 0 the trigger sample.
  void ExpectSums(const std::vector<uint8_t>& bytes, const Outcome& o, uint16_t channel, uint32_t segments, bool single) {
    const uint8_t board = static_cast<uint8_t>((channel - 1) / ChannelsPerBoard());
    for (int64_t i = 0; i < o.result.ActualLength; ++i) {
      int32_t sum = 0, expected = 0;
      std::memcpy(&sum, &bytes[4 * i], 4);
      for (uint32_t segment = 1; segment <= segments; ++segment) {
        expected += sim::quenda::Sample(board, InputOf(channel, single), segment, o.result.ActualStart + i) - 128;
      }
      ASSERT_EQ(sum, expected) << "channel " << channel << " word " << i;
    }
  }
};

TEST_F(QuendaAveragingImageTest, EachWordIsTheSegmentsSumOfThePatternFromTheReportedStart) {
  for (const uint32_t mode : {2u, 1u}) {
    SCOPED_TRACE(mode == 2 ? "dual" : "single");
    CaptureSums(mode, 4);
    if (HasFatalFailure()) return;
    const bool single = mode == 1;
    for (const uint16_t channel : single ? std::vector<uint16_t>{1} : std::vector<uint16_t>{1, 2}) {
      // Segments of depth samples after the trigger and none before it.
      for (const int64_t start : {-100, 0, 37, 3000}) {
        std::vector<uint8_t> bytes(4 * 300 + 16, kGuard);
        const Outcome o = Transfer(channel, kProcessed, 1, start, 4 * 300, &bytes);
        ASSERT_EQ(o.status, 1);
        EXPECT_LE(o.result.ActualStart, std::max<int64_t>(start, 0));
        EXPECT_GT(o.result.ActualStart + o.result.ActualLength, start);
        ExpectSums(bytes, o, channel, 4, single);
        EXPECT_TRUE(GuardKept(bytes, static_cast<size_t>(4 * o.result.ActualLength))) << channel;
      }
    }
  }
}

TEST_F(QuendaAveragingImageTest, ReadsWriteExactlyTheWordsAskedAndStayInsideTheBuffer) {
  CaptureSums(2, 4);
  if (HasFatalFailure()) return;
  for (const uint16_t channel : {1, 2}) {
    std::vector<uint8_t> bytes(6 * 4 + 16, kGuard);
    const Outcome o = Transfer(channel, kProcessed, 1, 0, 6 * 4, &bytes);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.result.ActualLength, 6);
    EXPECT_TRUE(GuardKept(bytes, 6 * 4)) << channel;
    ExpectSums(bytes, o, channel, 4, false);
  }
  // A request far larger than the board's results: clamped to what the buffer holds.
  std::vector<uint8_t> bytes(4 * 0x20000 + 64, kGuard);
  const Outcome o = Transfer(2, kProcessed, 1, 0, 4 * 0x20000, &bytes);
  ASSERT_EQ(o.status, 1);
  EXPECT_LE(o.result.ActualLength, 0xFF40 / 2);
  EXPECT_TRUE(GuardKept(bytes, static_cast<size_t>(4 * o.result.ActualLength)));
}

// The board's results are 0xFF40 words, in dual mode 32,672 positions of each input from 16
// samples and the trigger pipeline's 4 (docs/sim/Quenda.md) before the trigger sample: a record of
// the largest dual-mode segment ends at 32,652 with the last sum read, and every word delivered is
// a sum of the segments.
TEST_F(QuendaAveragingImageTest, TheLargestDualRecordEndsWithTheLastSumRead) {
  constexpr int64_t kSegment = 0xFF40 / 2;
  QVACQUISITIONCONFIG acquisition = Config(2 | QV_MODE_FLASH_IMAGE_1, 2, 500'000'000);
  acquisition.Depth = acquisition.SegmentSize = kSegment;
  Commit(acquisition);
  if (!HasFatalFailure()) Acquire();
  if (HasFatalFailure()) return;
  for (const uint16_t channel : {1, 2}) {
    std::vector<uint8_t> bytes(4 * kSegment + 16, kGuard);
    const Outcome o = Transfer(channel, kProcessed, 1, 0, 4 * kSegment, &bytes);
    ASSERT_EQ(o.status, 1);
    EXPECT_LE(o.result.ActualStart, 0);
    EXPECT_GT(o.result.ActualStart, -4);
    EXPECT_EQ(o.result.ActualStart + o.result.ActualLength, kSegment - 20) << channel;
    ExpectSums(bytes, o, channel, 2, false);
    EXPECT_TRUE(GuardKept(bytes, static_cast<size_t>(4 * o.result.ActualLength))) << channel;
  }
}

// The averaging image on a chain: the alignment captures its sums, so every commit answers 1.
class QuendaChainAveragingImageTest : public QuendaAveragingImageTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Quenda image1=0x20205:0x2\nslot 1 Quenda image1=0x20205:0x2\ncable 0 1\n";
  }
};

TEST_F(QuendaChainAveragingImageTest, EveryCommitAlignsTheChainOnItsSums) {
  QVACQUISITIONCONFIG acquisition = Config(2 | QV_MODE_FLASH_IMAGE_1, 2, 500'000'000);
  acquisition.Depth = acquisition.SegmentSize = 4096;
  for (int commit = 0; commit < 2; ++commit) {
    SystemConfig config(acquisition, 4);
    EXPECT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1) << "commit " << commit;
  }
  Acquire();
  if (HasFatalFailure()) return;
  // The slave's sums: its channel 1 (input 2), its seed its slot.
  std::vector<uint8_t> bytes(4 * 64 + 16, kGuard);
  const Outcome o = Transfer(3, kProcessed, 1, 0, 4 * 64, &bytes);
  ASSERT_EQ(o.status, 1);
  for (int64_t i = 0; i < o.result.ActualLength; ++i) {
    int32_t sum = 0;
    std::memcpy(&sum, &bytes[4 * i], 4);
    const int64_t t = o.result.ActualStart + i;
    ASSERT_EQ(sum, sim::quenda::Sample(1, 2, 1, t) + sim::quenda::Sample(1, 2, 2, t) - 256) << i;
  }
}

// The averaging image with the external trigger: its delay is measured on the sums.
class QuendaAveragingExtTriggerTest : public QuendaTransferTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda ext_delay=6 image1=0x20205:0x2\n"; }
};

TEST_F(QuendaAveragingExtTriggerTest, TheCommitMeasuresTheExternalTriggersDelayOnTheSums) {
  QVACQUISITIONCONFIG acquisition = Config(2 | QV_MODE_FLASH_IMAGE_1, 1, 1'000'000'000);
  acquisition.Depth = acquisition.SegmentSize = 4096;
  SystemConfig config(acquisition, 2);
  config.triggers.rows[0].Source = -1;
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log nios", &log));
  // Without interleaving the alignment word counts half samples: -12 as 6 bits, written last.
  const size_t last = log.rfind("0x815501 ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(log.substr(last, 14), "0x815501 0x34\n");
}

// The committed record tells the 32-bit output's format, and register 0x10 carries the 32-bit code
// (64) and the dual bit.
TEST_F(QuendaAveragingImageTest, TheCommitSelectsTheThirtyTwoBitOutput) {
  ASSERT_TRUE(host.control.Ok("access-log 0 clear"));
  CaptureSums(2, 2);
  if (HasFatalFailure()) return;
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  EXPECT_EQ(acquisition.SampleSize, 4u);
  EXPECT_EQ(acquisition.SampleResolution, -2'097'152);
  EXPECT_EQ(acquisition.SampleOffset, -16'384);
  std::string log;
  ASSERT_TRUE(host.control.Ok("access-log 0", &log));
  uint32_t control = 0xDEAD;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" W bar2+0x10/4 ");
    if (at != std::string::npos) control = static_cast<uint32_t>(std::stoul(line.substr(at + 15), nullptr, 16));
  }
  EXPECT_EQ(control & 0x1FF00, 0x10000u | 64u << 8) << std::hex << control;
}

// Register 0x10's low bits choose the time stamps' clock: the 32-bit output's data path leaves them.
TEST_F(QuendaAveragingImageTest, TheThirtyTwoBitOutputKeepsTheTimeStampClock) {
  CaptureSums(2, 4);
  if (HasFatalFailure()) return;
  std::vector<uint8_t> bytes(4 * 8, 0);
  const Outcome o = Transfer(1, kTimeStamps, 1, 0, 4 * 8, &bytes);
  ASSERT_EQ(o.status, 1);
  ASSERT_EQ(o.result.ActualLength, 4);
  EXPECT_EQ(static_cast<uint32_t>(o.result.LowPart), 500'000'000u);
  // Segments about 1 ms apart (the trigger time-out): some 500,000 samples of the sample clock,
  // where the 150 MHz counter would count 1.2 million.
  int64_t stamps[4] = {};
  std::memcpy(stamps, bytes.data(), sizeof stamps);
  for (int i = 1; i < 4; ++i) {
    EXPECT_GT(stamps[i] - stamps[i - 1], 450'000) << i;
    EXPECT_LT(stamps[i] - stamps[i - 1], 560'000) << i;
  }
}

}  // namespace
}  // namespace qv::kdrv::test
