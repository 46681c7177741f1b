// QvFerroxWdm's transfers in the kernel host on a simulated eight-channel board, sent raw: every
// active channel of a captured acquisition read by polled DMA, interrupt-driven DMA and FIFO reads
// (the host grants two map registers, so DMA runs in parts), checked against the board model's
// sample pattern from the reported start; the window's limits, time stamps, driver-side averaging,
// a DMA that never ends; and what the board sees of an acquisition (its access log): the end's
// mask bit only for an end event, the capture gate closed at the end, a shared line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverHostTest.h"
#include "ExtremeParams.h"
#include "ExtremeRecords.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvArbor.h"
#include "QvSimFerrox.h"
#include "QvSync.h"
#include "QvThread.h"
#include "RequestStateCells.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

constexpr const char* kFirstBoardDevice = "\\\\.\\QvFerroxDevice0";
constexpr const char* kBoard1 = "\\\\.\\QvFerroxDevice1";
constexpr uint32_t kProgrammed = 0x80000000;
constexpr uint32_t kTimeStamps = 0x2;
constexpr uint8_t kGuard = 0xAB;
constexpr int64_t kDepth = 4096, kSegmentSize = 8192;

// The values written to a register of a window (the board's, bar 2, unless told) in an access log.
std::vector<uint32_t> Writes(const std::string& log, uint32_t offset, unsigned bar = 2) {
  std::vector<uint32_t> values;
  std::istringstream lines(log);
  char pattern[32];
  std::snprintf(pattern, sizeof pattern, " W bar%u+0x%x/4 ", bar, offset);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(pattern);
    if (at != std::string::npos) values.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + std::strlen(pattern)), nullptr, 16)));
  }
  return values;
}

class FerroxTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallFerroxPackage());
    std::string error;
    ASSERT_TRUE(host.Start(Machine(), "--map-registers 2", &error)) << error;
    system = std::make_unique<Client>(kFirstBoardDevice);
    ASSERT_EQ(system->Count(1).Count, Boards());
    ASSERT_EQ(system->Init(), 1);
  }
  void TearDown() override {
    std::string status;
    if (host.control.Ok("status", &status)) {
      EXPECT_NE(status.find("violations=0 storms=0"), std::string::npos) << status;
    }
    system.reset();
    EXPECT_TRUE(host.Stop()) << host.Output();
  }
  virtual const char* Machine() const { return "slot 0 Ferrox\n"; }
  virtual uint32_t Boards() const { return 1; }

  static QVACQUISITIONCONFIG Acquisition(uint32_t mode, uint32_t segments, uint32_t timeStampConfig) {
    QVACQUISITIONCONFIG a{};
    a.Size = sizeof a;
    a.SampleRate = 125'000'000;
    a.Mode = mode;
    a.SegmentCount = segments;
    a.Depth = kDepth;
    a.SegmentSize = kSegmentSize;
    a.TriggerTimeout = 10'000;  // 1 ms: every segment triggers by itself, its ring written round
    a.TimeStampConfig = timeStampConfig;
    return a;
  }
  // Commits the acquisition on a system and captures it to its end.
  static void Capture(Client& device, uint32_t mode, uint32_t segments = 3, uint32_t timeStampConfig = 0) {
    QVACQUISITIONCONFIG a = Acquisition(mode, segments, timeStampConfig);
    ASSERT_EQ(device.Set(QV_PARAM_ACQUISITION, &a), 1);
    ASSERT_TRUE(device.Action(IOCTL_QV_START_ACQUISITION));
    uint32_t state = 1;
    for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(device);
    ASSERT_EQ(state, 0u) << "the acquisition ended";
  }
  void Capture(uint32_t mode, uint32_t segments = 3, uint32_t timeStampConfig = 0) {
    Capture(*system, mode, segments, timeStampConfig);
  }
  // Starts the committed acquisition, forces its trigger and waits for its end.
  void ForcedCapture() {
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
    uint32_t state = 1;
    for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*system);
    ASSERT_EQ(state, 0u) << "the acquisition ended";
  }

  Outcome Transfer(uint16_t channel, uint32_t mode, uint32_t segment, int64_t start, int64_t length,
                   std::vector<uint8_t>* bytes, uint32_t bufferLength = 0) {
    return SendTransfer(*system, channel, mode, segment, start, length, bytes, bufferLength);
  }
  // The samples from the reported start equal the model's pattern of the channel's position (an
  // eight-channel board: channel n at position n).
  static void ExpectPattern(const std::vector<uint8_t>& bytes, const Outcome& o, unsigned position, uint32_t segment) {
    ASSERT_GT(o.result.ActualLength, 0);
    ASSERT_LE(static_cast<uint64_t>(o.result.ActualLength) * 2, bytes.size());
    for (int64_t i = 0; i < o.result.ActualLength; ++i) {
      uint16_t sample = 0;
      std::memcpy(&sample, &bytes[2 * i], 2);
      ASSERT_EQ(sample, sim::ferrox::Sample(0, 14, position, segment, o.result.ActualStart + i)) << "sample " << i;
    }
  }
  // The log of board 0's accesses since the last call.
  std::string AccessLog() {
    std::string log;
    EXPECT_TRUE(host.control.Ok("access-log 0", &log));
    EXPECT_TRUE(host.control.Ok("access-log 0 clear"));
    return log;
  }

  kernelhost::test::TestHost host;
  std::unique_ptr<Client> system;
};

TEST_F(FerroxTransferTest, GetRequestsOfIdsAndFieldsAtTheEndsOfTheirTypesAreRefusedOrAnswered) {
  ExpectExtremeParamRequestsRefusedOrAnswered([&](uint32_t id, void* record) { return system->Get(id, record); });
}

TEST_F(FerroxTransferTest, RecordsAndTransfersWithFieldsAtTheEndsOfTheirTypesAreRefusedOrTaken) {
  QVACQUISITIONCONFIG good = Acquisition(8, 1, 0);
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &good), 1);
  ExpectExtremeRecordsRefusedOrTaken([&](uint32_t code, const void* in, uint32_t inLength, void* out,
                                         uint32_t outLength) { return system->Request(code, in, inLength, out, outLength); },
                                     good, false);
}

TEST_F(FerroxTransferTest, EveryChannelLandsOnThePatternFromTheReportedStart) {
  const struct {
    uint32_t channelMode;
    std::vector<uint16_t> channels;
  } modes[] = {{8, {1, 4, 8}}, {2, {1, 5}}};
  // Pre-trigger samples held: the record's window (E - segment size = -4096) in both modes.
  constexpr int64_t kPretrigger = kSegmentSize - kDepth;
  // The actual start is the start raised to the segment's first sample, then moved back to its
  // slot's first (4 samples in mode 2); the length is the request's, cut at the segment's end.
  const struct {
    int64_t start, bytes, first;
  } requests[] = {
      {-1'000'000, 2 * 8192, -kPretrigger},
      {-kPretrigger, 2 * 100 + 1, -kPretrigger},
      {0, 2 * 4096, 0},
      {1234, 2 * 1000 + 1, 1234},  // an odd length: the DMA moves dwords, the byte after the samples
      {kDepth - 3, 2 * 100, kDepth - 3},
  };
  for (const auto& m : modes) {
    Capture(m.channelMode);
    for (const uint32_t how : {0u, 1u, 2u}) {  // polled DMA, interrupt-driven DMA, FIFO reads
      for (const uint16_t channel : m.channels) {
        for (const auto& r : requests) {
          SCOPED_TRACE(testing::Message() << "mode " << m.channelMode << " path " << how << " channel " << channel
                                          << " start " << r.start);
          std::vector<uint8_t> bytes(static_cast<size_t>(r.bytes) + 16, kGuard);
          Outcome o;
          if (how == 1) {
            Client overlapped(kFirstBoardDevice, os::FILE_FLAG_OVERLAPPED);
            bytes.resize(static_cast<size_t>(r.bytes));
            AsyncTransfer t(overlapped, channel, r.start, bytes);
            ASSERT_EQ(t.error, os::ERROR_IO_PENDING);
            ASSERT_EQ(os::WaitForSingleObject(t.done, 5000), os::WAIT_OBJECT_0);
            o = {1, t.result, true};
            bytes.resize(bytes.size() + 16, kGuard);
          } else {
            o = Transfer(channel, how == 2 ? kProgrammed : 0, 2, r.start, r.bytes, &bytes);
          }
          ASSERT_TRUE(o.sent);
          ASSERT_EQ(o.status, 1);
          const int64_t perSlot = 8 / m.channelMode, first = r.first - (r.first % perSlot + perSlot) % perSlot;
          EXPECT_EQ(o.result.ActualStart, first);
          EXPECT_EQ(o.result.ActualLength, std::min(r.bytes / 2, kDepth - first));
          ExpectPattern(bytes, o, channel, how == 1 ? 1 : 2);
          EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 16, bytes.end()), std::vector<uint8_t>(16, kGuard));
        }
      }
    }
  }
}

TEST_F(FerroxTransferTest, RefusalsAndARequestWithoutABuffer) {
  Capture(2);
  std::vector<uint8_t> bytes(64, kGuard);
  EXPECT_EQ(Transfer(1, 0, 1, kDepth, 64, &bytes).status, QV_E_START_ADDRESS);
  EXPECT_EQ(Transfer(2, 0, 1, 0, 64, &bytes).status, QV_E_CHANNEL_INDEX) << "not active in mode 2";
  EXPECT_EQ(Transfer(9, 0, 1, 0, 64, &bytes).status, QV_E_CHANNEL_INDEX);
  EXPECT_EQ(Transfer(1, 0x10, 1, 0, 64, &bytes).status, QV_E_TRANSFER_MODE) << "no averaging";
  EXPECT_EQ(Transfer(1, 0, 4, 0, 64, &bytes).status, QV_E_SEGMENT);
  // A length past the locked buffer: refused, nothing written.
  EXPECT_EQ(Transfer(1, 0, 1, 0, 64, &bytes, 32).status, QV_E_LENGTH);
  EXPECT_EQ(Transfer(1, kProgrammed, 1, 0, 64, &bytes, 32).status, QV_E_LENGTH);
  EXPECT_EQ(bytes, std::vector<uint8_t>(64, kGuard)) << "nothing moved";

  // A result record the driver cannot write: -48 in the status word, nothing moved.
  void* readOnly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(readOnly, MAP_FAILED);
  QVDRV_TRANSFER_REQUEST request{};
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Segment = 1;
  request.Length = 64;
  request.Buffer = bytes.data();
  request.Result = static_cast<OUT_PARAMS_TRANSFERDATA*>(readOnly);
  int32_t status = 0x7FFFFFFF;
  request.Status = &status;
  EXPECT_TRUE(system->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, bytes.data(), 64));
  EXPECT_EQ(status, QV_E_INVALID_POINTER);
  EXPECT_EQ(bytes, std::vector<uint8_t>(64, kGuard));
  munmap(readOnly, 4096);

  const Outcome o = Transfer(5, 0, 3, -1'000'000, 16384, nullptr);
  EXPECT_TRUE(o.sent);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.result.ActualStart, -4096);
  EXPECT_EQ(o.result.ActualLength, 8192);
}

TEST_F(FerroxTransferTest, TimeStampsCountSamplesAndTheTriggersPlaceInItsSlot) {
  // Triggers one sample into a slot: mode 2's stamps end in that sample.
  ASSERT_TRUE(host.control.Ok("model 0 capture phase 1"));
  const struct {
    uint32_t mode, config;
    int32_t clock;
    int64_t subSample;  // stamp modulo the slot's samples; -1: unshifted
  } cases[] = {{8, 1, 150'000'000, -1}, {8, 0, 125'000'000, -1}, {2, 0, 125'000'000, 1}, {2, 1, 600'000'000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " config " << c.config);
    Capture(c.mode, 3, c.config);
    std::vector<uint8_t> bytes(40, 0);
    const Outcome o = Transfer(1, kTimeStamps, 2, 0, 40, &bytes);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.result.ActualStart, 2);
    EXPECT_EQ(o.result.ActualLength, 2) << "segments 2 and 3";
    EXPECT_EQ(o.result.LowPart, c.clock);
    int64_t stamps[5] = {};
    std::memcpy(stamps, bytes.data(), sizeof stamps);
    EXPECT_GT(stamps[1], stamps[0]);
    EXPECT_EQ(stamps[2], 0) << "nothing past the last segment";
    if (c.subSample >= 0) {
      EXPECT_EQ(stamps[0] % 4, c.subSample);
      EXPECT_EQ(stamps[1] % 4, c.subSample);
    }
    // Segments 1 ms apart in the reported clock (stamps left in slots would be a quarter of it).
    const double seconds = static_cast<double>(stamps[1] - stamps[0]) / c.clock;
    EXPECT_GT(seconds, 0.9e-3);
    EXPECT_LT(seconds, 1.5e-3);
  }
}

TEST_F(FerroxTransferTest, DriverSideAveragingSumsEverySegment) {
  Capture(8 | QV_MODE_HW_AVERAGING, 3);
  std::vector<uint8_t> bytes(400 + 8, kGuard);
  EXPECT_EQ(Transfer(3, 0, 1, 0, 400, &bytes).status, QV_E_TRANSFER_MODE);
  for (const uint32_t how : {0u, kProgrammed}) {
    const Outcome o = Transfer(3, 0x10 | how, 1, -50, 400, &bytes);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.result.ActualStart, 0) << "no holdoff: no samples before the trigger";
    ASSERT_EQ(o.result.ActualLength, 100);
    for (int64_t i = 0; i < 100; ++i) {
      int32_t sum = 0, expected = 0;
      std::memcpy(&sum, &bytes[4 * i], 4);
      for (uint32_t segment = 1; segment <= 3; ++segment) expected += static_cast<int16_t>(sim::ferrox::Sample(0, 14, 3, segment, i));
      ASSERT_EQ(sum, expected) << "word " << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 400, bytes.end()), std::vector<uint8_t>(8, kGuard));
  }
}

// A board whose flash image 1 is the averaging image.
class FerroxAveragingImageTest : public FerroxTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Ferrox option_word=2\n"; }
};

TEST_F(FerroxAveragingImageTest, TheAveragedRecordIsReadFromTheReportedStart) {
  QVACQUISITIONCONFIG wanted = Acquisition(8 | QV_MODE_FLASH_IMAGE_1, 3, 0);
  wanted.SegmentSize = kDepth;
  SystemConfig whole(wanted, 4);
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  uint32_t state = 1;
  for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*system);
  ASSERT_EQ(state, 0u);
  std::vector<uint8_t> bytes(400 + 8, kGuard);
  EXPECT_EQ(Transfer(3, 0, 1, 0, 400, &bytes).status, QV_E_TRANSFER_MODE);
  EXPECT_EQ(Transfer(3, 0x10, 1, kDepth, 400, &bytes).status, QV_E_START_ADDRESS);
  AccessLog();
  // The board's record read-outs (processor command 0x610000) since the log was last read.
  auto readouts = [this] {
    const std::vector<uint32_t> commands = Writes(AccessLog(), 0x4);
    return std::count(commands.begin(), commands.end(), 0x610000u);
  };
  for (const uint32_t how : {0u, kProgrammed}) {
    // No samples before the trigger without a holdoff: the start is raised to 0, which the record
    // (from 2 samples before the trigger in mode 8) holds at its third word.
    const Outcome o = Transfer(3, 0x10 | how, 1, -2, 400, &bytes);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.result.ActualStart, 0);
    ASSERT_EQ(o.result.ActualLength, 100);
    for (int64_t i = 0; i < 100; ++i) {
      int32_t sum = 0, expected = 0;
      std::memcpy(&sum, &bytes[4 * i], 4);
      for (uint32_t segment = 1; segment <= 3; ++segment) {
        expected += static_cast<int16_t>(sim::ferrox::Sample(0, 14, 3, segment, o.result.ActualStart + i)) >> 2;
      }
      ASSERT_EQ(sum, expected) << "word " << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 400, bytes.end()), std::vector<uint8_t>(8, kGuard));
  }
  EXPECT_EQ(readouts(), 1) << "one read-out of the record for both requests of the capture";
  // Words beyond those read come from the board; the next capture's record is read anew.
  EXPECT_EQ(Transfer(3, 0x10, 1, 2000, 400, &bytes).status, 1);
  EXPECT_EQ(readouts(), 1);
  EXPECT_EQ(Transfer(3, 0x10, 1, 2000, 400, &bytes).status, 1);
  EXPECT_EQ(readouts(), 0);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  state = 1;
  for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*system);
  ASSERT_EQ(state, 0u);
  AccessLog();
  EXPECT_EQ(Transfer(3, 0x10, 1, 0, 400, &bytes).status, 1);
  EXPECT_EQ(readouts(), 1);
}

// A 14-bit and a 12-bit board whose flash image 1 is the averaging image.
class FerroxAveragingModesTest : public FerroxTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Ferrox option_word=2\nslot 1 Ferrox option_word=2 bits=12\n"; }
  uint32_t Boards() const override { return 2; }
};

// In every channel mode and at both sample widths, the commit sets the averaging image's control
// bits (register 0x10: the mode's code in bits 16-17, 0x8000 on 12 bits, 0x4000), and the record
// of the mode's last channel read from unaligned starts holds the model's sums of three segments.
TEST_F(FerroxAveragingModesTest, EveryModesControlBitsAndRecord) {
  Client second(kBoard1);
  ASSERT_EQ(second.Init(), 1);
  const struct {
    Client* board;
    uint32_t slot, bits;
  } boards[] = {{system.get(), 0, 14}, {&second, 1, 12}};
  const struct {
    uint32_t mode, code;
  } modes[] = {{1, 3}, {2, 2}, {4, 1}, {8, 0}};
  for (const auto& b : boards) {
    for (const auto& m : modes) {
      SCOPED_TRACE(testing::Message() << b.bits << " bits, mode " << m.mode);
      QVACQUISITIONCONFIG wanted = Acquisition(m.mode | QV_MODE_FLASH_IMAGE_1, 3, 0);
      wanted.SegmentSize = kDepth;
      SystemConfig whole(wanted, 1);
      ASSERT_TRUE(host.control.Ok("access-log " + std::to_string(b.slot) + " clear"));
      ASSERT_EQ(b.board->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
      std::string log;
      ASSERT_TRUE(host.control.Ok("access-log " + std::to_string(b.slot), &log));
      const std::vector<uint32_t> control = Writes(log, 0x10);
      ASSERT_FALSE(control.empty());
      EXPECT_EQ(control.back() & 0x3C000u, m.code << 16 | (b.bits == 12 ? 0x8000u : 0) | 0x4000u);
      ASSERT_TRUE(b.board->Action(IOCTL_QV_START_ACQUISITION));
      uint32_t state = 1;
      for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*b.board);
      ASSERT_EQ(state, 0u);
      const uint16_t channel = static_cast<uint16_t>(9 - 8 / m.mode);
      for (const int64_t start : {3, 1001}) {
        std::vector<uint8_t> bytes(400 + 8, kGuard);
        const Outcome o = SendTransfer(*b.board, channel, 0x10, 1, start, 400, &bytes);
        ASSERT_EQ(o.status, 1) << start;
        ASSERT_GT(o.result.ActualLength, 0);
        EXPECT_LE(o.result.ActualStart, start);
        EXPECT_GT(o.result.ActualStart, start - 8 / static_cast<int64_t>(m.mode));
        for (int64_t i = 0; i < o.result.ActualLength; ++i) {
          int32_t sum = 0, expected = 0;
          std::memcpy(&sum, &bytes[4 * i], 4);
          for (uint32_t segment = 1; segment <= 3; ++segment) {
            const uint16_t sample = sim::ferrox::Sample(b.slot, b.bits, channel, segment, o.result.ActualStart + i);
            expected += static_cast<int16_t>(sample) >> (16 - b.bits);
          }
          ASSERT_EQ(sum, expected) << "start " << start << " word " << i;
        }
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 400, bytes.end()), std::vector<uint8_t>(8, kGuard));
      }
    }
  }
}

// The option word of the active image as the capture geometry reports it.
uint32_t ActiveImageOptions(Client& system) {
  QVDRV_CAPTURE_GEOMETRY g{};
  g.Size = sizeof g;
  EXPECT_TRUE(system.Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &g, sizeof g, &g, sizeof g));
  return g.ImageOptions;
}

TEST_F(FerroxAveragingImageTest, TheFilterWaitsForItsImageAndCleanupReturnsToTheBaseImage) {
  QVACQUISITIONCONFIG wanted = Acquisition(8 | QV_MODE_FLASH_IMAGE_1, 1, 0);
  wanted.SegmentSize = kDepth;
  SystemConfig whole(wanted, 4);
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  EXPECT_EQ(ActiveImageOptions(*system), 2u);
  uint8_t fir[56] = {};
  EXPECT_EQ(system->Set(8, fir), QV_E_INVALID_REQUEST) << "the averaging image has no filter";
  const uint32_t handle = 0x40000;
  ASSERT_TRUE(system->Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0));
  ASSERT_EQ(system->Init(), 1);
  EXPECT_EQ(ActiveImageOptions(*system), 0u) << "the base image runs";
}

TEST_F(FerroxAveragingImageTest, AResetRunsTheBaseImageAndTheImageIsLoadedAgainWhenAskedFor) {
  QVACQUISITIONCONFIG wanted = Acquisition(8 | QV_MODE_FLASH_IMAGE_1, 1, 0);
  wanted.SegmentSize = kDepth;
  SystemConfig whole(wanted, 4);
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  ASSERT_EQ(ActiveImageOptions(*system), 2u);
  uint32_t status = 0;
  ASSERT_TRUE(system->Request(IOCTL_QV_RESET_SYSTEM, nullptr, 0, &status, sizeof status));
  EXPECT_EQ(ActiveImageOptions(*system), 0u) << "the reset loaded the base image";
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  EXPECT_EQ(ActiveImageOptions(*system), 2u);
}

class FerroxFilterImageTest : public FerroxTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Ferrox option_word=1 image1=0x213:1\n"; }
};

TEST_F(FerroxFilterImageTest, TheFilterIsSetOnceItsImageRuns) {
  // The filter record: size 56, off, forward order, a multiplier of 4.
  uint32_t fir[14] = {56, 0, 0, 4};
  EXPECT_EQ(system->Set(8, fir), QV_E_INVALID_REQUEST);
  SystemConfig whole(Acquisition(8 | QV_MODE_FLASH_IMAGE_1, 1, 0), 4);
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  EXPECT_EQ(ActiveImageOptions(*system), 1u);
  EXPECT_EQ(system->Set(8, fir), 1);
}

// Forced captures through the FIR image in modes 8 and 2, with the filter off, on in the reverse
// and on in the forward coefficient order: from every start of the window the samples are the
// model's pattern from the reported start, wherever the trigger fell in the segment's ring.
TEST_F(FerroxFilterImageTest, TransfersThroughTheFilterImageLandOnThePattern) {
  const struct {
    uint32_t enable, reverse;
  } filters[] = {{0, 0}, {1, 1}, {1, 0}};
  for (const uint32_t mode : {8u, 2u}) {
    QVACQUISITIONCONFIG wanted = Acquisition(mode | QV_MODE_FLASH_IMAGE_1, 1, 0);
    wanted.TriggerTimeout = -1;
    SystemConfig whole(wanted, 1);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
    for (const auto& f : filters) {
      uint32_t fir[14] = {56, f.enable, f.reverse, 4};
      ASSERT_EQ(system->Set(8, fir), 1);
      for (int capture = 0; capture < 3; ++capture) {
        ForcedCapture();
        for (int64_t start = -4000; start <= 4000; start += 250) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << " filter " << f.enable << " reverse " << f.reverse
                                          << " capture " << capture << " start " << start);
          std::vector<uint8_t> bytes(400, kGuard);
          const Outcome o = Transfer(1, 0, 1, start, 400, &bytes);
          ASSERT_EQ(o.status, 1);
          ExpectPattern(bytes, o, 1, 1);
        }
      }
    }
  }
}

// The filter delays a capture's data from its start: a set-up while the capture is armed or
// triggered waits for its end (-50), and one made after the end leaves that capture's transfers as
// they were (the next capture runs with it).
TEST_F(FerroxFilterImageTest, TheFilterWaitsForTheCaptureWhoseTransfersKeepItsFilter) {
  QVACQUISITIONCONFIG wanted = Acquisition(8 | QV_MODE_FLASH_IMAGE_1, 1, 0);
  wanted.TriggerTimeout = -1;
  SystemConfig whole(wanted, 1);
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  uint32_t reverse[14] = {56, 1, 1, 4}, forward[14] = {56, 1, 0, 4};
  ASSERT_EQ(system->Set(8, reverse), 1);
  ASSERT_TRUE(host.control.Ok("model 0 capture busy stuck"));
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(system->Set(8, forward), QV_E_ASYNC_PENDING) << "armed";
  ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
  uint32_t state = 1;
  for (int poll = 0; poll < 5000 && state != 2; ++poll) state = SystemState(*system);
  ASSERT_EQ(state, 2u);
  EXPECT_EQ(system->Set(8, forward), QV_E_ASYNC_PENDING) << "triggered";
  ASSERT_TRUE(host.control.Ok("model 0 capture busy normal"));
  for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*system);
  ASSERT_EQ(state, 0u);
  for (const bool switched : {false, true}) {
    if (switched) {
      ASSERT_EQ(system->Set(8, forward), 1);
    }
    for (const int64_t start : {-4000, -17, 0, 3000}) {
      SCOPED_TRACE(testing::Message() << "switched " << switched << " start " << start);
      std::vector<uint8_t> bytes(2000, kGuard);
      const Outcome o = Transfer(1, 0, 1, start, 2000, &bytes);
      ASSERT_EQ(o.status, 1);
      ExpectPattern(bytes, o, 1, 1);
    }
  }
}

// An image load starts the filter off: the filter set before a reset is set again when a commit
// selects its image again, and the data line up with it.
TEST_F(FerroxFilterImageTest, TheFilterIsSetAgainWhenItsImageIsSelectedAgain) {
  QVACQUISITIONCONFIG wanted = Acquisition(8 | QV_MODE_FLASH_IMAGE_1, 1, 0);
  wanted.TriggerTimeout = -1;
  SystemConfig whole(wanted, 4);
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  uint32_t fir[14] = {56, 1, 1, 4};
  ASSERT_EQ(system->Set(8, fir), 1);
  int32_t status = 0;
  ASSERT_TRUE(system->Request(IOCTL_QV_RESET_SYSTEM, nullptr, 0, &status, sizeof status));
  ASSERT_EQ(status, 1);
  ASSERT_EQ(ActiveImageOptions(*system), 0u);
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  ASSERT_EQ(ActiveImageOptions(*system), 1u);
  ForcedCapture();
  for (const int64_t start : {-4000, -17, 0, 3000}) {
    std::vector<uint8_t> bytes(400, kGuard);
    const Outcome o = Transfer(1, 0, 1, start, 400, &bytes);
    ASSERT_EQ(o.status, 1) << start;
    ExpectPattern(bytes, o, 1, 1);
  }
}

TEST_F(FerroxTransferTest, AWindowOverrideWhoseGeometryFailsReportsItInTheStatus) {
  Capture(8);
  std::vector<uint8_t> bytes(64, kGuard);
  ASSERT_TRUE(host.control.Ok("model 0 nios fail 0x210009"));
  const Outcome refused = SendTransfer(*system, 1, 0, 1, 0, 64, &bytes, 0, true);
  EXPECT_TRUE(refused.sent) << "the request itself completes";
  EXPECT_EQ(refused.status, QV_E_FW_COMMAND);
  ASSERT_TRUE(host.control.Ok("model 0 nios fail none"));
  EXPECT_EQ(SendTransfer(*system, 1, 0, 1, 0, 64, &bytes, 0, true).status, 1);
}

TEST_F(FerroxTransferTest, AsynchronousResultsAndADmaThatNeverEnds) {
  Capture(8);
  Client overlapped(kFirstBoardDevice, os::FILE_FLAG_OVERLAPPED);
  std::vector<uint8_t> bytes(16384, kGuard);
  {
    AsyncTransfer t(overlapped, 1, -4096, bytes);
    ASSERT_EQ(t.error, os::ERROR_IO_PENDING);
    ASSERT_EQ(os::WaitForSingleObject(t.done, 5000), os::WAIT_OBJECT_0);
    uint32_t moved = 1;
    ASSERT_TRUE(os::GetOverlappedResult(overlapped.handle(), &t.overlapped, &moved, true));
    uint16_t channel = 1;
    QVDRV_ASYNC_TRANSFER_RESULT result{};
    ASSERT_TRUE(system->Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &result, sizeof result));
    EXPECT_EQ(result.Status, 1);
    EXPECT_EQ(result.TransferCount, 16384);
  }
  ASSERT_TRUE(host.control.Ok("model 0 dma stuck on"));
  {
    AsyncTransfer t(overlapped, 2, 0, bytes);
    ASSERT_EQ(t.error, os::ERROR_IO_PENDING);
    // The queue starts the request when it has let the last one go.
    uint32_t state = 0;
    for (int poll = 0; poll < 5000 && state != 3; ++poll) state = SystemState(*system);
    ASSERT_EQ(state, 3u);
    EXPECT_EQ(Transfer(3, 0, 1, 0, 64, nullptr).status, QV_E_ASYNC_PENDING) << "the board's transfer runs";
    EXPECT_EQ(os::WaitForSingleObject(t.done, 50), os::WAIT_TIMEOUT);
    AccessLog();
    ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
    ASSERT_EQ(os::WaitForSingleObject(t.done, 5000), os::WAIT_OBJECT_0) << "completed by the abort";
    EXPECT_NE(AccessLog().find("0x710000"), std::string::npos) << "the read-out stopped";
    EXPECT_EQ(SystemState(*system), 0u);
    ASSERT_TRUE(system->Action(IOCTL_QV_ABORT)) << "nothing left to complete";
  }
  // Synchronously: -46 after the 4 s of the virtual clock, the read-out stopped, the system idle.
  std::vector<uint8_t> small(256, kGuard);
  AccessLog();
  EXPECT_EQ(Transfer(1, 0, 1, 0, 256, &small).status, QV_E_TIMEOUT);
  EXPECT_NE(AccessLog().find("0x710000"), std::string::npos) << "the read-out stopped";
  EXPECT_EQ(SystemState(*system), 0u);
  ASSERT_TRUE(host.control.Ok("model 0 dma stuck off"));
  const Outcome o = Transfer(1, 0, 1, 0, 256, &small);
  EXPECT_EQ(o.status, 1);
  ExpectPattern(small, o, 1, 1);
}

// ---- what the board sees of an acquisition ----

HANDLE RegisterEvent(Client& system, uint32_t type) {
  HANDLE event = os::CreateEvent(false, false);
  QVDRV_EVENT_REGISTRATION registration{type, 1, {}, &event};
  EXPECT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  return event;
}

TEST_F(FerroxTransferTest, TheEndCauseIsUnmaskedOnlyForAnEndEventAndTheGateClosesAtTheEnd) {
  QVACQUISITIONCONFIG a = Acquisition(8, 1, 0);
  a.TriggerTimeout = -1;
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  constexpr uint32_t kEndCause = 0x200, kMaskRegister = 0x2C;
  for (const bool endEvent : {false, true}) {
    SCOPED_TRACE(endEvent ? "with an end event" : "polled");
    HANDLE end = endEvent ? RegisterEvent(*system, QVDRV_EVENT_END_OF_ACQUISITION) : INVALID_HANDLE_VALUE;
    AccessLog();
    ASSERT_TRUE(host.control.Ok("model 0 log board clear"));
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    EXPECT_EQ(SystemState(*system), 1u);
    ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
    if (endEvent) {
      ASSERT_EQ(os::WaitForSingleObject(end, 5000), os::WAIT_OBJECT_0);
    }
    uint32_t state = 1;
    for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*system);
    EXPECT_EQ(state, 0u);
    bool unmasked = false;
    for (const uint32_t mask : Writes(AccessLog(), kMaskRegister)) unmasked |= (mask & kEndCause) != 0;
    EXPECT_EQ(unmasked, endEvent);
    std::string events;
    ASSERT_TRUE(host.control.Ok("model 0 log board", &events));
    const size_t opened = events.find("capture gate bits 0x3C"), closed = events.rfind("capture gate bits 0x0");
    ASSERT_NE(opened, std::string::npos) << events;
    ASSERT_NE(closed, std::string::npos) << events;
    EXPECT_GT(closed, opened) << "closed at the end";
    if (endEvent) os::CloseHandle(end);
  }
}

TEST_F(FerroxTransferTest, AStartClearsTheEventsTheLastCaptureLeftSignalled) {
  QVACQUISITIONCONFIG a = Acquisition(8, 1, 0);
  a.TriggerTimeout = -1;
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  HANDLE trigger = RegisterEvent(*system, QVDRV_EVENT_TRIGGER), end = RegisterEvent(*system, QVDRV_EVENT_END_OF_ACQUISITION);
  // As the DPC of a capture whose end a status read found first leaves them.
  os::SetEvent(trigger);
  os::SetEvent(end);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(os::WaitForSingleObject(trigger, 0), os::WAIT_TIMEOUT);
  EXPECT_EQ(os::WaitForSingleObject(end, 0), os::WAIT_TIMEOUT);
  ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
  EXPECT_EQ(os::WaitForSingleObject(end, 5000), os::WAIT_OBJECT_0);
  os::CloseHandle(trigger);
  os::CloseHandle(end);
}

// The owner's cleanup request during an armed acquisition: the acquisition ends (its end event),
// the board's interrupt causes are masked and the bridge passes none on, and the end event goes
// with the owner: the next owner's acquisition without one leaves the end cause masked.
TEST_F(FerroxTransferTest, TheCleanupRequestDisablesTheInterruptsAndForgetsTheEndEvent) {
  constexpr uint32_t kMaskRegister = 0x2C, kEndCause = 0x200;
  constexpr uint32_t kBridgeInterrupts = 0x68, kPciEnable = 0x100, kLocalEnable = 0x800;
  QVACQUISITIONCONFIG a = Acquisition(8, 1, 0);
  a.TriggerTimeout = -1;
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  HANDLE end = RegisterEvent(*system, QVDRV_EVENT_END_OF_ACQUISITION);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  AccessLog();
  const uint32_t handle = 0x40000;
  ASSERT_TRUE(system->Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0));
  EXPECT_EQ(os::WaitForSingleObject(end, 0), os::WAIT_OBJECT_0) << "the acquisition's end";
  os::CloseHandle(end);
  const std::string log = AccessLog();
  const std::vector<uint32_t> masks = Writes(log, kMaskRegister), bridge = Writes(log, kBridgeInterrupts, 0);
  ASSERT_FALSE(masks.empty()) << log;
  EXPECT_EQ(masks.back(), 0u);
  ASSERT_FALSE(bridge.empty()) << log;
  EXPECT_EQ(bridge.back() & (kPciEnable | kLocalEnable), 0u);
  EXPECT_EQ(SystemState(*system), 0u);

  ASSERT_EQ(system->Init(), 1);
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  for (const uint32_t mask : Writes(AccessLog(), kMaskRegister)) EXPECT_EQ(mask & kEndCause, 0u);
  ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
}

// Two boards on one interrupt line: each board's service routine claims only its own board's.
class FerroxSharedLineTest : public FerroxTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Ferrox irq=20\nslot 1 Ferrox irq=20\n"; }
  uint32_t Boards() const override { return 2; }
};

TEST_F(FerroxSharedLineTest, ABoardDoesNotClaimTheOtherBoardsInterrupt) {
  Client other(kBoard1);
  ASSERT_EQ(other.Init(), 1);
  Client* boards[] = {system.get(), &other};
  HANDLE ends[2];
  for (int i = 0; i < 2; ++i) {
    QVACQUISITIONCONFIG a = Acquisition(8, 1, 0);
    a.TriggerTimeout = -1;
    ASSERT_EQ(boards[i]->Set(QV_PARAM_ACQUISITION, &a), 1);
    ends[i] = RegisterEvent(*boards[i], QVDRV_EVENT_END_OF_ACQUISITION);
  }
  // Whichever board's routine the line calls first, the other board's end still arrives.
  for (const int triggered : {1, 0}) {
    SCOPED_TRACE(triggered);
    const int idle = 1 - triggered;
    for (Client* b : boards) ASSERT_TRUE(b->Action(IOCTL_QV_START_ACQUISITION));
    ASSERT_TRUE(boards[triggered]->Action(IOCTL_QV_FORCE_TRIGGER));
    ASSERT_EQ(os::WaitForSingleObject(ends[triggered], 5000), os::WAIT_OBJECT_0);
    EXPECT_EQ(SystemState(*boards[triggered]), 0u);
    EXPECT_EQ(os::WaitForSingleObject(ends[idle], 0), os::WAIT_TIMEOUT);
    EXPECT_EQ(SystemState(*boards[idle]), 1u) << "still armed";
    ASSERT_TRUE(boards[idle]->Action(IOCTL_QV_ABORT));
    ASSERT_EQ(os::WaitForSingleObject(ends[idle], 5000), os::WAIT_OBJECT_0);
  }
  for (HANDLE end : ends) os::CloseHandle(end);
}

// ---- the stream object's requests ----

// Descriptors the kernel host holds open.
size_t HostDescriptors(pid_t host) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host) + "/fd")) ++count;
  return count;
}
// The kernel host's descriptors without those a moment opens and closes again (a log write, a
// close finishing on another thread): the fewest seen over 100 ms. A descriptor left open stays.
size_t SettledHostDescriptors(pid_t host) {
  size_t fewest = HostDescriptors(host);
  for (int poll = 0; poll < 10; ++poll) {
    os::Sleep(10);
    fewest = std::min(fewest, HostDescriptors(host));
  }
  return fewest;
}

// The kernel host's descriptors of a kind: the callers' events it took over ("anon_inode:[eventfd]"),
// the callers it knows ("anon_inode:[pidfd]").
size_t HostDescriptors(pid_t host, const std::string& kind) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host) + "/fd")) {
    std::error_code error;
    count += std::filesystem::read_symlink(entry.path(), error) == kind;
  }
  return count;
}
size_t HostEvents(pid_t host) { return HostDescriptors(host, "anon_inode:[eventfd]"); }

// Waits until the kernel host has let every caller go: it does so once it sees their connections
// end, a little after the caller closed them.
bool HostWithoutCallers(pid_t host) {
  for (int poll = 0; poll < 500; ++poll) {
    if (HostDescriptors(host, "anon_inode:[pidfd]") == 0) return true;
    os::Sleep(10);
  }
  return false;
}

TEST_F(FerroxTransferTest, StreamRequests) {
  HANDLE events[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
  auto start = [&](HANDLE pending, uint32_t slots) {
    QVDRV_STREAM_START_REQUEST request{events[0], events[1], pending, slots, 0, 0};
    return system->Status(IOCTL_QV_STREAM_START, &request, sizeof request);
  };
  auto read = [&](uint32_t bytes) {
    int32_t status = 0x7FFFFFFF;
    std::vector<uint8_t> slot(bytes);
    QVDRV_STREAM_READ_INPUT input{&status};
    EXPECT_TRUE(system->Request(IOCTL_QV_STREAM_READ, &input, sizeof input, slot.data(), bytes));
    return status;
  };
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_ACKNOWLEDGE, nullptr, 0), QV_E_INVALID_REQUEST) << "no stream";
  EXPECT_EQ(read(216), QV_E_INVALID_REQUEST);
  const size_t before = HostDescriptors(host.pid());
  EXPECT_EQ(start(system->handle(), 4), QV_E_EVENT_TYPE) << "a handle that is no event";
  EXPECT_EQ(HostDescriptors(host.pid()), before) << "no event kept";
  EXPECT_EQ(start(events[2], 0), QV_E_INVALID_REQUEST);
  EXPECT_EQ(start(events[2], 1u << 31), QV_E_INVALID_REQUEST);
  EXPECT_EQ(HostDescriptors(host.pid()), before);
  ASSERT_EQ(start(events[2], 4), 1);
  // Eight channels of one board: slots of 9 entries.
  EXPECT_EQ(read(215), QV_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(read(216), QV_STATUS_MINMAX_QUEUE_EMPTY);
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_ACKNOWLEDGE, nullptr, 0), 1);
  std::vector<uint8_t> bytes(64, kGuard);
  EXPECT_EQ(Transfer(1, 0, 1, 0, 64, &bytes).status, QV_E_INVALID_REQUEST) << "while streaming";
  // Not stopped while a capture runs.
  QVACQUISITIONCONFIG a = Acquisition(8, 1, 0);
  a.TriggerTimeout = -1;
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), QV_E_INVALID_REQUEST);
  ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
  EXPECT_EQ(HostDescriptors(host.pid()), before) << "the stream's events released";
  EXPECT_EQ(Transfer(1, 0, 1, 0, 64, nullptr).status, 1);
  for (HANDLE event : events) os::CloseHandle(event);
}

// A capture that ended while nothing reported its end (no end event: the state word stays as its
// trigger left it, as it does for a finite stream until its end's DPC runs): the stream's start
// and stop judge by what the board shows, and find no capture running.
TEST_F(FerroxTransferTest, TheStreamRequestsJudgeByTheBoardAnEndNobodyPolled) {
  HANDLE events[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
  QVACQUISITIONCONFIG a = Acquisition(8, 1, 0);
  a.TriggerTimeout = -1;
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  QVDRV_STREAM_START_REQUEST request{events[0], events[1], events[2], 4, 0, 0};
  for (const uint32_t code : {IOCTL_QV_STREAM_START, IOCTL_QV_STREAM_STOP}) {
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
    ASSERT_TRUE(WaitBoardCapture(host, 0, kBoardFinished));
    EXPECT_EQ(system->Status(code, &request, code == IOCTL_QV_STREAM_START ? sizeof request : 0), 1) << std::hex << code;
    EXPECT_EQ(SystemState(*system), 0u);
  }
  for (HANDLE event : events) os::CloseHandle(event);
}

// A board whose flash image 2 is the streaming image, and a stream of slots of 9 entries (eight
// channels of one board) with its data, stop and pending events.
class FerroxStreamingImageTest : public FerroxTransferTest {
 protected:
  static constexpr uint32_t kSlotBytes = 9 * 24;
  const char* Machine() const override { return "slot 0 Ferrox option_word=4\n"; }
  void TearDown() override {
    for (HANDLE event : events) os::CloseHandle(event);
    FerroxTransferTest::TearDown();
  }
  // The stream started with its slots and the streaming image committed for the segments (of the
  // record's window, or as deep as they are long).
  void StartStream(uint32_t slots, uint32_t segments, uint32_t channelMode = 8, bool wholeDepth = false) {
    QVDRV_STREAM_START_REQUEST request{events[0], events[1], events[2], slots, 0, 0};
    ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &request, sizeof request), 1);
    SystemConfig whole(Acquisition(channelMode | QV_MODE_STREAMING | QV_MODE_FLASH_IMAGE_2, segments, 0), 4);
    if (wholeDepth) whole.acquisition.SegmentSize = whole.acquisition.Depth;
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  }
  // One slot read: the request's status word.
  int32_t ReadSlot(std::vector<uint8_t>* slot) {
    int32_t status = 0x7FFFFFFF;
    slot->assign(kSlotBytes, kGuard);
    QVDRV_STREAM_READ_INPUT input{&status};
    EXPECT_TRUE(system->Request(IOCTL_QV_STREAM_READ, &input, sizeof input, slot->data(), kSlotBytes));
    return status;
  }

  HANDLE events[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
};

// A streaming capture of 3 segments into a ring of 2 slots: the data event, the first two segments'
// slots (entry 0's 48 and channel count, later segments later in time, each channel's maximum at
// or above its minimum), the third dropped on the full ring with the pending event, an empty ring
// once the capture ended, and the stream stopped afterwards.
TEST_F(FerroxStreamingImageTest, AStreamingCaptureFillsTheRingUntilItIsFull) {
  StartStream(2, 3);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_EQ(os::WaitForSingleObject(events[0], 5000), os::WAIT_OBJECT_0) << "data";
  ASSERT_EQ(os::WaitForSingleObject(events[2], 5000), os::WAIT_OBJECT_0) << "the third segment found the ring full";
  uint32_t state = 1;
  for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*system);
  ASSERT_EQ(state, 0u) << "the acquisition ended";
  EXPECT_EQ(os::WaitForSingleObject(events[1], 0), os::WAIT_TIMEOUT) << "no overflow stop";
  auto at = [](const std::vector<uint8_t>& bytes, size_t offset, auto value) {
    std::memcpy(&value, &bytes[offset], sizeof value);
    return value;
  };
  std::vector<uint8_t> slots[2];
  for (auto& slot : slots) ASSERT_EQ(ReadSlot(&slot), 1);
  for (const auto& slot : slots) {
    EXPECT_EQ(at(slot, 0, uint32_t{}), 48u);
    EXPECT_EQ(at(slot, 4, uint32_t{}), 8u);
    for (size_t entry = 24; entry < kSlotBytes; entry += 24) {
      EXPECT_GE(at(slot, entry, int16_t{}), at(slot, entry + 2, int16_t{})) << entry;
    }
  }
  EXPECT_LT(at(slots[0], 8, uint64_t{}), at(slots[1], 8, uint64_t{})) << "later segments later in time";
  std::vector<uint8_t> empty;
  EXPECT_EQ(ReadSlot(&empty), QV_STATUS_MINMAX_QUEUE_EMPTY);
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_ACKNOWLEDGE, nullptr, 0), 1);
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log board", &log));
  EXPECT_NE(log.find("streaming start"), std::string::npos) << log;
}

// Each channel's maximum and minimum in the slots of a streaming capture in modes 8, 2 and 1 (one
// segment as deep as it is long): the last largest and the first smallest of the segment's samples
// (the page's pattern as signed 16-bit codes, from the recorded trigger, 2 samples after the trigger
// sample in mode 8), each code's two low bits cleared and its place in samples from the segment's
// first; the channel entries in the order of their positions (docs/sim/Ferrox.md).
TEST_F(FerroxStreamingImageTest, EachChannelsExtremesAndTheirPlacesFillItsSlotEntry) {
  auto at = [](const std::vector<uint8_t>& bytes, size_t offset, auto value) {
    std::memcpy(&value, &bytes[offset], sizeof value);
    return value;
  };
  const struct {
    uint32_t mode;
    int64_t first;  // the segment's first sample, from the trigger sample
  } modes[] = {{8, 2}, {2, 0}, {1, 0}};
  for (const auto& m : modes) {
    SCOPED_TRACE(testing::Message() << "mode " << m.mode);
    StartStream(2, 2, m.mode, true);
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    uint32_t state = 1;
    for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*system);
    ASSERT_EQ(state, 0u);
    for (uint32_t segment = 1; segment <= 2; ++segment) {
      // The last block's slot may follow the capture's end a moment later.
      std::vector<uint8_t> slot;
      int32_t read = QV_STATUS_MINMAX_QUEUE_EMPTY;
      for (int poll = 0; poll < 5000 && read == QV_STATUS_MINMAX_QUEUE_EMPTY; ++poll) {
        read = ReadSlot(&slot);
        if (read == QV_STATUS_MINMAX_QUEUE_EMPTY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(read, 1) << segment;
      ASSERT_EQ(at(slot, 4, uint32_t{}), m.mode);
      for (uint32_t j = 0; j < m.mode; ++j) {
        const unsigned position = 1 + j * (8 / m.mode);
        int16_t highest = INT16_MIN, lowest = INT16_MAX;
        int64_t high = 0, low = 0;
        for (int64_t i = 0; i < kDepth; ++i) {
          const auto v = static_cast<int16_t>(sim::ferrox::Sample(0, 14, position, segment, m.first + i));
          if (v >= highest) highest = v, high = i;
          if (v < lowest) lowest = v, low = i;
        }
        // Places count 4 samples in mode 1 and 2 in mode 2 on the board: the slot has them in samples.
        const unsigned unit = m.mode == 1 ? 4 : m.mode == 2 ? 2 : 1;
        const size_t entry = 24 * (j + 1);
        EXPECT_EQ(at(slot, entry, uint16_t{}), static_cast<uint16_t>(highest) & 0xFFFC) << "position " << position;
        EXPECT_EQ(at(slot, entry + 2, uint16_t{}), static_cast<uint16_t>(lowest) & 0xFFFC) << "position " << position;
        EXPECT_EQ(at(slot, entry + 8, uint64_t{}), static_cast<uint64_t>(high / unit * unit)) << "position " << position;
        EXPECT_EQ(at(slot, entry + 16, uint64_t{}), static_cast<uint64_t>(low / unit * unit)) << "position " << position;
      }
    }
    ASSERT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
  }
}

// The owner's cleanup, its close and its death each release the stream's three events, which the
// kernel host holds from the stream's start.
TEST_F(FerroxStreamingImageTest, CleanupCloseAndTheOwnersDeathReleaseTheStream) {
  ASSERT_EQ(HostEvents(host.pid()), 0u);
  StartStream(4, 3);
  ASSERT_EQ(HostEvents(host.pid()), 3u);
  const uint32_t handle = 0x40000;
  ASSERT_TRUE(system->Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0));
  EXPECT_EQ(HostEvents(host.pid()), 0u) << "after the cleanup";

  ASSERT_EQ(system->Init(), 1);
  StartStream(4, 3);
  system.reset();
  ASSERT_TRUE(HostWithoutCallers(host.pid()));
  EXPECT_EQ(HostEvents(host.pid()), 0u) << "after the close";
  const size_t unused = SettledHostDescriptors(host.pid());

  // An owner killed while its endless stream runs.
  EXPECT_EQ(InSecondProcess([] {
              Client owner(kFirstBoardDevice);
              HANDLE events[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
              QVDRV_STREAM_START_REQUEST request{events[0], events[1], events[2], 8, 0, 0};
              SystemConfig whole(Acquisition(8 | QV_MODE_STREAMING | QV_MODE_FLASH_IMAGE_2, 0x2000000, 0), 4);
              if (owner.Init() != 1 || owner.Status(IOCTL_QV_STREAM_START, &request, sizeof request) != 1 ||
                  owner.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record) != 1 || !owner.Action(IOCTL_QV_START_ACQUISITION)) {
                return 1;
              }
              kill(getpid(), SIGKILL);
              return 2;
            }),
            -1);
  // The host runs the dead owner's close when it sees the connection go.
  ASSERT_TRUE(HostWithoutCallers(host.pid()));
  EXPECT_EQ(HostEvents(host.pid()), 0u) << "after the owner's death";
  EXPECT_EQ(SettledHostDescriptors(host.pid()), unused);
}

// While an endless streaming capture runs (at 100 kS/s: a segment in some 80 ms), a commit of the
// base image and a calibration are refused (-50) and the stream cannot be stopped (-7): the board
// goes on capturing and no end is signalled; the capture's segments still arrive as slots, and the
// abort ends it.
TEST_F(FerroxStreamingImageTest, AStreamingCaptureKeepsItsImageUntilItEnds) {
  QVDRV_STREAM_START_REQUEST request{events[0], events[1], events[2], 8, 0, 0};
  ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &request, sizeof request), 1);
  SystemConfig streaming(Acquisition(8 | QV_MODE_STREAMING | QV_MODE_FLASH_IMAGE_2, 0x2000000, 0), 4);
  streaming.acquisition.SampleRate = 100'000;
  ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &streaming.record), 1);
  HANDLE end = RegisterEvent(*system, QVDRV_EVENT_END_OF_ACQUISITION);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  SystemConfig base(Acquisition(8, 1, 0), 4);
  EXPECT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &base.record), QV_E_ASYNC_PENDING);
  EXPECT_EQ(system->Status(IOCTL_QV_CALIBRATE, nullptr, 0), QV_E_ASYNC_PENDING);
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), QV_E_INVALID_REQUEST);
  EXPECT_EQ(os::WaitForSingleObject(end, 0), os::WAIT_TIMEOUT);
  const uint32_t state = SystemState(*system);
  EXPECT_TRUE(state == 1 || state == 2) << state;
  std::string status;
  ASSERT_TRUE(host.control.Ok("model 0 status", &status));
  EXPECT_TRUE(status.find("capture=3") != std::string::npos || status.find("capture=5") != std::string::npos) << status;
  ASSERT_EQ(os::WaitForSingleObject(events[0], 5000), os::WAIT_OBJECT_0) << "a segment's slot";
  std::vector<uint8_t> slot;
  EXPECT_EQ(ReadSlot(&slot), 1);
  ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
  EXPECT_EQ(os::WaitForSingleObject(end, 5000), os::WAIT_OBJECT_0);
  EXPECT_EQ(SystemState(*system), 0u);
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
  os::CloseHandle(end);
}

// A board whose DMA is far slower than its segments, with room for one finished block.
class FerroxStreamOverflowTest : public FerroxStreamingImageTest {
 protected:
  const char* Machine() const override { return "slot 0 Ferrox option_word=4 streamqueue=1 dma_rate=4000\n"; }
};

// An endless streaming capture stops once a block found the board's queue full: the stop event,
// the end of the acquisition, the slots stored before it, then -67 in place of an empty ring.
TEST_F(FerroxStreamOverflowTest, AnOverflowStopsAnEndlessCaptureAtTheNextSlot) {
  StartStream(8, 0x2000000);
  HANDLE end = RegisterEvent(*system, QVDRV_EVENT_END_OF_ACQUISITION);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_EQ(os::WaitForSingleObject(events[1], 10000), os::WAIT_OBJECT_0) << "stop";
  ASSERT_EQ(os::WaitForSingleObject(end, 10000), os::WAIT_OBJECT_0) << "the acquisition ended";
  EXPECT_EQ(SystemState(*system), 0u);
  os::CloseHandle(end);
  std::vector<uint8_t> slot;
  int32_t status = 1;
  int stored = -1;
  for (; stored < 8 && status == 1; ++stored) status = ReadSlot(&slot);
  EXPECT_EQ(status, QV_E_FIFO_OVERFLOW);
  EXPECT_GE(stored, 1) << "the slot that found the stop was stored";
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
}

}  // namespace
}  // namespace qv::kdrv::test
