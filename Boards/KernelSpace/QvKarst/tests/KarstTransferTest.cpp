// QvKarstWdm's transfers in the kernel host on a cabled two-board chain, sent raw: a captured
// acquisition read by DMA (in parts: the host grants two map registers) and by programmed reads,
// checked against the board model's sample pattern from the reported start; the read-out
// arithmetic's limits, time stamps, and the asynchronous path with its result, its -50, its abort
// and a DMA that never ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvSimKarst.h"
#include "QvSync.h"
#include "QvThread.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000;
constexpr uint8_t kGuard = 0xAB;

class KarstTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallFreshKarstPackage());
    std::string error;
    ASSERT_TRUE(host.Start(Machine(), "--map-registers 2", &error)) << error;
    Client control(ControlDevice());
    const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
    ASSERT_EQ(count.Count, 1) << "status " << count.Status;
    system = std::make_unique<Client>(SystemDevice());
    ASSERT_EQ(system->Init(), 1);
  }
  void TearDown() override { EXPECT_TRUE(host.Stop()) << host.Output(); }
  virtual const char* Machine() const { return "slot 0 Karst\n"; }
  virtual const char* SystemDevice() const { return kSystemDevice; }
  virtual const char* ControlDevice() const { return kControlDevice; }

  // Commits segments of depth 4096 in 8192 samples (or those given), dual channel at 200 MS/s,
  // each triggering 1 ms after its arm (or the time-out given, in 100 ns), and captures them; a
  // sample size given is written into the record.
  void Capture(uint32_t segments, uint32_t timeStampConfig = 0, uint32_t mode = 2, int64_t depth = 4096,
               int64_t size = 8192, int64_t timeout = 10'000, std::optional<uint32_t> sampleSize = std::nullopt) {
    Commit(segments, timeStampConfig, mode, depth, size, timeout, sampleSize);
    Acquire();
  }
  void Commit(uint32_t segments, uint32_t timeStampConfig, uint32_t mode, int64_t depth, int64_t size, int64_t timeout,
              std::optional<uint32_t> sampleSize = std::nullopt) {
    QVACQUISITIONCONFIG acquisition{};
    ASSERT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    if (sampleSize) acquisition.SampleSize = *sampleSize;
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = mode;
    acquisition.SegmentCount = segments;
    acquisition.Depth = depth;
    acquisition.SegmentSize = size;
    acquisition.TriggerTimeout = timeout;
    acquisition.TimeStampConfig = timeStampConfig;
    SystemConfig config(acquisition, Boards() * 2);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  }
  // Captures the committed acquisition to its end.
  void Acquire() {
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    uint32_t state = 1;
    for (int poll = 0; poll < 5000 && state != 0; ++poll) {
      ASSERT_TRUE(system->Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4));
    }
    ASSERT_EQ(state, 0u) << "the acquisition ended";
    // The status follows the master; a slave ends at the same virtual time, seen a moment later.
    for (uint32_t board = 1; board < Boards(); ++board) {
      std::string status;
      for (int poll = 0; poll < 5000 && status.find("capture=6") == std::string::npos; ++poll) {
        ASSERT_TRUE(host.control.Ok("model " + std::to_string(board) + " status", &status));
      }
      ASSERT_NE(status.find("capture=6"), std::string::npos) << status;
    }
  }
  uint32_t Boards() const { return std::string(Machine()).find("slot 1") != std::string::npos ? 2 : 1; }

  Outcome Transfer(uint16_t channel, uint32_t mode, uint32_t segment, int64_t start, int64_t length,
                   std::vector<uint8_t>* bytes) {
    return SendTransfer(*system, channel, mode, segment, start, length, bytes);
  }
  // One chunk of channel 1's segment 1 in a transfer in chunks, as the library sends it.
  Outcome SendChunk(int64_t start, int64_t bytes, uint8_t* buffer, bool first, bool last) {
    Outcome o;
    QVDRV_TRANSFER_REQUEST request{};
    request.FirstChunk = request.FirstChunkToo = first;
    request.LastChunk = last;
    request.Channel = 1;
    request.Segment = 1;
    request.StartAddress = start;
    request.Length = bytes;
    request.Buffer = buffer;
    request.Result = &o.result;
    request.Status = &o.status;
    o.sent = system->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, buffer, static_cast<uint32_t>(bytes));
    return o;
  }
  // The samples of a board's channel from the reported start equal the model's pattern.
  static void ExpectPattern(const std::vector<uint8_t>& bytes, const Outcome& o, uint32_t seed, unsigned channel,
                            uint32_t segment, unsigned bits = 12) {
    ASSERT_GT(o.result.ActualLength, 0);
    ASSERT_LE(static_cast<uint64_t>(o.result.ActualLength) * 2, bytes.size());
    for (int64_t i = 0; i < o.result.ActualLength; ++i) {
      uint16_t sample = 0;
      std::memcpy(&sample, &bytes[2 * i], 2);
      ASSERT_EQ(sample, sim::karst::Sample(seed, bits, channel, segment, o.result.ActualStart + i)) << "sample " << i;
    }
  }

  kernelhost::test::TestHost host;
  std::unique_ptr<Client> system;
};

TEST_F(KarstTransferTest, DmaAndProgrammedReadsGiveThePatternFromTheReportedStart) {
  Capture(3);
  const struct {
    uint16_t channel;
    uint32_t segment;
    int64_t start, samples;
  } requests[] = {
      {1, 1, -1'000'000, 8192},  // before the segment: from its first pre-trigger sample
      {2, 2, -100, 4000},        // mid-record, the second channel
      {1, 3, 1000, 2000},        // post-trigger data of the last segment
      {2, 1, 4000, 500},         // past the end: cut at the post-trigger depth
  };
  for (const uint32_t mode : {0u, kProgrammed}) {
    for (const auto& r : requests) {
      SCOPED_TRACE(testing::Message() << "mode " << std::hex << mode << std::dec << " channel " << r.channel
                                      << " start " << r.start);
      std::vector<uint8_t> bytes(r.samples * 2 + 16, kGuard);
      const Outcome o = Transfer(r.channel, mode, r.segment, r.start, r.samples * 2, &bytes);
      ASSERT_TRUE(o.sent);
      ASSERT_EQ(o.status, 1);
      // From the window's first sample exactly: the read-out's samples before it are dropped.
      if (r.start < -4096) {
        EXPECT_EQ(o.result.ActualStart, -4096);
      }
      EXPECT_LE(o.result.ActualStart + o.result.ActualLength, 4096);
      ExpectPattern(bytes, o, (r.channel - 1) / 2, (r.channel - 1) % 2 + 1, r.segment);
      EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 16, bytes.end()), std::vector<uint8_t>(16, kGuard));
    }
  }
  // The programmed path reads the FIFO and leaves DMA channel 0 alone.
  {
    std::string log;
    ASSERT_TRUE(host.control.Ok("access-log 0 clear", &log));
    std::vector<uint8_t> bytes(64, kGuard);
    ASSERT_EQ(Transfer(1, kProgrammed, 1, 0, 64, &bytes).status, 1);
    ASSERT_TRUE(host.control.Ok("access-log 0", &log));
    EXPECT_NE(log.find("R bar2+0x200/4"), std::string::npos) << "FIFO reads";
    EXPECT_EQ(log.find("bar0+0xa8"), std::string::npos) << "no DMA";
  }
  // An odd length: the byte after it stays.
  for (const uint32_t mode : {0u, kProgrammed}) {
    std::vector<uint8_t> bytes(1001 + 8, kGuard);
    const Outcome o = Transfer(1, mode, 1, 0, 1001, &bytes);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.result.ActualLength, 500);
    ExpectPattern(bytes, o, 0, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1001, bytes.end()), std::vector<uint8_t>(8, kGuard)) << mode;
  }
}

// A record above the host's lock limit moves in chunks of 4 MiB as the library sends them: each
// from the last one's start plus its actual length less its leading samples, into the buffer after
// the bytes delivered. Wherever the window begins in its memory word (the trigger's phase), the
// first chunk starts at the window's first sample, and the record is the model's pattern from the
// reported start on.
TEST_F(KarstTransferTest, AChunkedRecordStartsAtTheWindowAndFollowsThePattern) {
  constexpr int64_t kDepth = 2'000'000, kSize = 2'200'000, kChunk = 4 << 20;
  ASSERT_TRUE(host.control.Ok("lock-limit " + std::to_string(kChunk)));
  for (const unsigned phase : {1u, 2u}) {
    ASSERT_TRUE(host.control.Ok("model 0 capture phase " + std::to_string(phase)));
    // The trigger 15 ms after the arm: the ring has wrapped.
    Capture(1, 0, 2, kDepth, kSize, 150'000);
    for (const int64_t asked : {kDepth - kSize, int64_t{-3'000'000}}) {
      SCOPED_TRACE(testing::Message() << "phase " << phase << " start " << asked);
      std::vector<uint8_t> bytes(kSize * 2, kGuard);
      EXPECT_FALSE(Transfer(1, 0, 1, asked, kSize * 2, &bytes).sent) << "above the lock limit";
      Outcome record;  // the first chunk's start, the chunks' lengths
      int64_t start = asked, remaining = kSize * 2;
      size_t offset = 0;
      for (int i = 0; i < 3 && remaining > 0; ++i) {
        const Outcome chunk = SendChunk(start, std::min(remaining, kChunk), bytes.data() + offset, i == 0, remaining <= kChunk);
        ASSERT_TRUE(chunk.sent);
        ASSERT_EQ(chunk.status, 1);
        if (i == 0) record.result.ActualStart = chunk.result.ActualStart;
        record.result.ActualLength += chunk.result.ActualLength;
        offset += static_cast<size_t>(chunk.result.ActualLength) * 2;
        remaining -= chunk.result.ActualLength * 2;
        start += chunk.result.ActualLength - chunk.result.HighPart;
      }
      EXPECT_EQ(record.result.ActualStart, kDepth - kSize) << "the window's first sample";
      EXPECT_EQ(record.result.ActualLength, kSize);
      ExpectPattern(bytes, record, 0, 1, 1);
    }
  }
}

// A buffer at 2 modulo 4 over many pages gets every sample of the pattern (a FIFO word would
// otherwise straddle a page's end), as one at a multiple of 4 does.
TEST_F(KarstTransferTest, ABufferAtTwoModuloFourOverManyPagesGetsEverySample) {
  constexpr int64_t kSamples = 8192;  // the whole segment: five pages at most
  Capture(1);
  for (const size_t shift : {0u, 2u}) {
    SCOPED_TRACE(testing::Message() << "at " << shift << " modulo 4");
    std::vector<uint8_t> memory(kSamples * 2 + 8, kGuard);
    const Outcome o = SendChunk(-4096, kSamples * 2, memory.data() + shift, true, true);
    ASSERT_TRUE(o.sent);
    ASSERT_EQ(o.status, 1);
    ExpectPattern(std::vector<uint8_t>(memory.begin() + shift, memory.end()), o, 0, 1, 1);
  }
}

TEST_F(KarstTransferTest, RefusalsAndARequestWithoutABuffer) {
  Capture(3);
  std::vector<uint8_t> bytes(64, kGuard);
  EXPECT_EQ(Transfer(1, 0, 1, 4096, 64, &bytes).status, QV_E_START_ADDRESS);
  EXPECT_EQ(bytes, std::vector<uint8_t>(64, kGuard)) << "nothing moved";
  EXPECT_EQ(Transfer(3, 0, 1, 0, 64, &bytes).status, QV_E_CHANNEL_INDEX);
  EXPECT_EQ(Transfer(1, 0x10, 1, 0, 64, &bytes).status, QV_E_TRANSFER_MODE) << "no processing mode";
  EXPECT_EQ(Transfer(1, 0x20, 1, 0, 64, &bytes).status, QV_E_TRANSFER_MODE);
  EXPECT_EQ(Transfer(1, 0, 4, 0, 64, &bytes).status, QV_E_SEGMENT);
  EXPECT_EQ(bytes, std::vector<uint8_t>(64, kGuard));

  // Without a buffer only the start and length come back.
  const Outcome o = Transfer(1, 0, 2, -1'000'000, 16384, nullptr);
  EXPECT_TRUE(o.sent);
  EXPECT_EQ(o.status, 1);
  EXPECT_LE(o.result.ActualStart, -4096);
  EXPECT_GT(o.result.ActualLength, 8000);

  // Result and status pointers are probed before anything is written.
  QVDRV_TRANSFER_REQUEST request{};
  request.Channel = 1;
  request.Segment = 1;
  request.Length = 64;
  request.Result = reinterpret_cast<OUT_PARAMS_TRANSFERDATA*>(uintptr_t{16});
  int32_t status = 0x7FFFFFFF;
  request.Status = &status;
  EXPECT_FALSE(system->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, nullptr, 0));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(status, 0x7FFFFFFF);
}

// Segments that trigger 10 us after their arm: 2,000 samples at 200 MS/s written before the
// trigger (docs/sim/Karst.md), fewer than the window's 4,096 pre-trigger samples.
class KarstEarlyTriggerTransferTest : public KarstTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Karst trigger_period=10\n"; }
};

TEST_F(KarstEarlyTriggerTransferTest, AskingForMorePretriggerSamplesThanWereWrittenStartsAtTheFirstOne) {
  Capture(2);
  for (const int64_t start : {int64_t{-1'000'000}, int64_t{-4096}, int64_t{-2001}}) {
    SCOPED_TRACE(start);
    std::vector<uint8_t> bytes(8192 * 2, kGuard);
    const Outcome o = Transfer(2, 0, 2, start, 8192 * 2, &bytes);
    ASSERT_TRUE(o.sent);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.result.ActualStart, -2000);
    EXPECT_EQ(o.result.ActualLength, 2000 + 4096);
    ExpectPattern(bytes, o, 0, 2, 2);
  }
}

// A processing-result read opens the whole memory as one segment and closes it again: the
// acquisition's own window is back for the transfers that follow.
TEST_F(KarstTransferTest, AProcessingResultReadRestoresTheAcquisitionsWindow) {
  Capture(2);
  // The window words the board was last given (commands 0x210009 to 0x21000C).
  const auto window = [this] {
    std::string log;
    EXPECT_TRUE(host.control.Ok("model 0 log nios", &log));
    std::vector<std::string> words;
    for (const char* command : {"0x210009 ", "0x21000A ", "0x21000B ", "0x21000C "}) {
      const size_t at = log.rfind(command);
      words.push_back(at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at));
    }
    return words;
  };
  const auto acquisitionWindow = window();
  std::vector<uint8_t> results(4096, kGuard);
  const Outcome read = SendTransfer(*system, 1, 0, 1, 8, 4096, &results, 0, true);
  ASSERT_TRUE(read.sent);
  ASSERT_EQ(read.status, 1);
  EXPECT_EQ(read.result.ActualStart, 8);
  EXPECT_NE(results, std::vector<uint8_t>(4096, kGuard));
  EXPECT_EQ(window(), acquisitionWindow);
  for (const uint32_t mode : {0u, kProgrammed}) {
    std::vector<uint8_t> bytes(3000 * 2, kGuard);
    const Outcome o = Transfer(2, mode, 2, -500, 3000 * 2, &bytes);
    ASSERT_EQ(o.status, 1);
    ExpectPattern(bytes, o, 0, 2, 2);
  }
}

// A processing-result read gives the memory's raw words from its start's word on, as the model
// holds them (read here directly from the model, docs/sim/Karst.md "Capture and read-out"): both
// channels' samples whatever the channel asked, across a segment's record into the next, whose
// start the capture geometry gives; by DMA and by programmed reads, in dual and single mode.
TEST_F(KarstTransferTest, AProcessingResultReadGivesTheMemorysWords) {
  constexpr int64_t kWords = 600;
  for (const uint32_t acquisitionMode : {2u, 1u}) {
    Capture(2, 0, acquisitionMode);
    QVDRV_CAPTURE_GEOMETRY g{};
    g.Size = sizeof g;
    ASSERT_TRUE(system->Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &g, sizeof g, &g, sizeof g));
    const auto record = static_cast<int64_t>(g.SlotsPerSegment);
    for (const int64_t start : {int64_t{8}, record - 19}) {
      std::string reply;
      ASSERT_TRUE(host.control.Ok("model 0 capture memory " + std::to_string(start / 8) + " " + std::to_string(kWords), &reply));
      std::vector<uint32_t> memory;
      std::istringstream words(reply.substr(reply.find(' ') + 1));
      for (uint32_t word; words >> std::hex >> word;) memory.push_back(word);
      ASSERT_EQ(memory.size(), size_t{kWords} * 4);
      if (start != 8) {
        EXPECT_NE(memory[3 * 4 + 1], 0u) << "the next segment's first word";
        EXPECT_EQ(memory[2 * 4 + 3], 0u) << "the last of the record's two words after the ring";
      }
      for (const uint16_t channel : {1, 2}) {
        for (const uint32_t mode : {0u, kProgrammed}) {
          SCOPED_TRACE(testing::Message() << (acquisitionMode == 2 ? "dual" : "single") << " start " << start << " channel "
                                          << channel << (mode ? " programmed" : " DMA"));
          std::vector<uint8_t> bytes(kWords * 16, kGuard);
          const Outcome o = SendTransfer(*system, channel, mode, 1, start, kWords * 16, &bytes, 0, true);
          ASSERT_TRUE(o.sent);
          ASSERT_EQ(o.status, 1);
          EXPECT_EQ(o.result.ActualStart, start / 8 * 8);
          EXPECT_EQ(o.result.HighPart, start % 8);
          ASSERT_EQ(o.result.ActualLength, kWords * 8);
          for (size_t i = 0; i < memory.size(); ++i) {
            uint32_t word;
            std::memcpy(&word, &bytes[4 * i], 4);
            ASSERT_EQ(word, memory[i]) << "32-bit word " << i;
          }
        }
      }
    }
  }
}

// Processing results are the memory's samples, 0 to the `memory` attribute's bytes / 2 (256 MB
// here; docs/sim/Karst.md "Memory"): a start before the first reads from the first word, one at or
// past the last is refused (-17) with nothing written, and a read that reaches the end stops
// there. The words are the model's, across the first segment's record into the next.
TEST_F(KarstTransferTest, AProcessingResultReadStaysInsideTheMemory) {
  constexpr int64_t kMemorySamples = (int64_t{256} << 20) / 2;
  constexpr int64_t kWords = 2100;
  Capture(2);
  const auto memory = [this](int64_t word, int64_t words) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model 0 capture memory " + std::to_string(word) + " " + std::to_string(words), &reply));
    std::vector<uint32_t> values;
    std::istringstream in(reply.substr(reply.find(' ') + 1));
    for (uint32_t value; in >> std::hex >> value;) values.push_back(value);
    return values;
  };
  // The buffer's first words equal the memory's (the first that differs named).
  const auto expectWords = [](const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& memory) {
    for (size_t i = 0; i < memory.size(); ++i) {
      uint32_t word;
      std::memcpy(&word, &bytes[4 * i], 4);
      ASSERT_EQ(word, memory[i]) << "32-bit word " << i;
    }
  };
  const std::vector<uint32_t> head = memory(0, kWords);
  ASSERT_EQ(head.size(), size_t{kWords} * 4);
  for (const int64_t start : {int64_t{-5}, int64_t{-8}, INT64_MIN}) {
    for (const uint32_t mode : {0u, kProgrammed}) {
      SCOPED_TRACE(testing::Message() << "start " << start << (mode ? " programmed" : " DMA"));
      std::vector<uint8_t> bytes(kWords * 16 + 16, kGuard);
      const Outcome o = SendTransfer(*system, 1, mode, 1, start, kWords * 16, &bytes, kWords * 16, true);
      ASSERT_EQ(o.status, 1);
      EXPECT_EQ(o.result.ActualStart, 0);
      EXPECT_EQ(o.result.HighPart, 0);
      ASSERT_EQ(o.result.ActualLength, kWords * 8);
      expectWords(bytes, head);
      EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 16, bytes.end()), std::vector<uint8_t>(16, kGuard));
    }
  }
  for (const int64_t start : {kMemorySamples, kMemorySamples + 8, (int64_t{1} << 35) + 8, INT64_MAX}) {
    std::vector<uint8_t> bytes(64, kGuard);
    const Outcome o = SendTransfer(*system, 1, 0, 1, start, 64, &bytes, 0, true);
    EXPECT_EQ(o.status, QV_E_START_ADDRESS) << start;
    EXPECT_EQ(bytes, std::vector<uint8_t>(64, kGuard)) << start;
  }
  // 64 samples asked from 13 before the end: the last two words, from the start's word.
  std::vector<uint8_t> bytes(128, kGuard);
  const Outcome o = SendTransfer(*system, 1, kProgrammed, 1, kMemorySamples - 13, 128, &bytes, 0, true);
  ASSERT_EQ(o.status, 1);
  EXPECT_EQ(o.result.ActualStart, kMemorySamples - 16);
  EXPECT_EQ(o.result.HighPart, 3);
  EXPECT_EQ(o.result.ActualLength, 16);
  expectWords(bytes, memory(kMemorySamples / 8 - 2, 2));
}

// The sample's bytes of a record the caller wrote are not the board's: the system keeps its two
// bytes, as the record reads back, and a transfer whose read-out drops samples before the window
// (the trigger's phase puts it inside a memory word) counts them in its own bytes, ends and
// delivers the pattern.
TEST_F(KarstTransferTest, ARecordsSampleSizeDoesNotChangeWhatATransferMoves) {
  for (const uint32_t sampleSize : {1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "sample size " << sampleSize);
    ASSERT_TRUE(host.control.Ok("model 0 capture phase 1"));
    Capture(1, 0, 2, 4096, 8192, 10'000, sampleSize);
    QVACQUISITIONCONFIG kept{};
    ASSERT_EQ(system->Get(QV_PARAM_ACQUISITION, &kept), 1);
    EXPECT_EQ(kept.SampleSize, 2u);
    std::vector<uint8_t> bytes(8192 * 2, kGuard);
    const Outcome o = Transfer(1, 0, 1, -1'000'000, 8192 * 2, &bytes);
    ASSERT_EQ(o.status, 1);
    ASSERT_EQ(o.result.ActualStart, -4096);
    ASSERT_EQ(o.result.ActualLength, 8192);
    ExpectPattern(bytes, o, 0, 1, 1);
  }
}

TEST_F(KarstTransferTest, TimeStampsOfConsecutiveSegments) {
  for (const auto& [config, clock] : {std::pair{0u, 100'000'000}, {1u, 133'000'000}}) {
    Capture(10, config);
    std::vector<uint8_t> bytes(80, 0);
    Outcome o = Transfer(1, 2, 5, 0, 80, &bytes);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.result.ActualStart, 5);
    EXPECT_EQ(o.result.ActualLength, 6) << "segments 5 to 10";
    EXPECT_EQ(o.result.LowPart, clock);
    EXPECT_EQ(o.result.HighPart, 0);
    int64_t stamps[10] = {};
    std::memcpy(stamps, bytes.data(), sizeof stamps);
    for (int i = 1; i < 6; ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << i;
    EXPECT_EQ(stamps[6], 0) << "nothing past the last segment";
    EXPECT_EQ(Transfer(1, 2, 0, 0, 80, &bytes).status, QV_E_SEGMENT);
    EXPECT_EQ(Transfer(1, 2, 11, 0, 80, &bytes).status, QV_E_SEGMENT);
  }
}

TEST_F(KarstTransferTest, HardwareAveragingSumsTheSegmentsInTheDriver) {
  Capture(3, 0, 2 | QV_MODE_HW_AVERAGING);
  std::vector<uint8_t> bytes(400 + 8, kGuard);
  EXPECT_EQ(Transfer(1, 0, 1, 0, 400, &bytes).status, QV_E_TRANSFER_MODE);
  const Outcome o = Transfer(1, 0x10, 1, -50, 400, &bytes);
  ASSERT_EQ(o.status, 1);
  EXPECT_EQ(o.result.ActualStart, 0) << "no holdoff: no samples before the trigger";
  ASSERT_EQ(o.result.ActualLength, 100);
  for (int64_t i = 0; i < 100; ++i) {
    int32_t sum = 0, expected = 0;
    std::memcpy(&sum, &bytes[4 * i], 4);
    for (uint32_t segment = 1; segment <= 3; ++segment) expected += sim::karst::Sample(0, 12, 1, segment, i);
    ASSERT_EQ(sum, expected) << "word " << i;
  }
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 400, bytes.end()), std::vector<uint8_t>(8, kGuard));
}

QVDRV_ASYNC_TRANSFER_RESULT AsyncResult(Client& device, uint16_t channel) {
  QVDRV_ASYNC_TRANSFER_RESULT result{};
  EXPECT_TRUE(device.Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &result, sizeof result));
  return result;
}

// A board whose image 1 is the shipped library's averaging image: the board sums its segments itself.
class KarstAveragingImageTransferTest : public KarstTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Karst image1=0x132:0x2\n"; }
  // Each 32-bit word from the reported start (at most words of them) is the signed sum over the
  // acquisition's segments of the sample's code (the signed 16-bit sample >> 4, docs/sim/Karst.md).
  static void ExpectSums(const std::vector<uint8_t>& bytes, const Outcome& o, uint16_t channel, uint32_t segments,
                         int64_t words) {
    ASSERT_GT(o.result.ActualLength, 0);
    for (int64_t i = 0; i < std::min(o.result.ActualLength, words); ++i) {
      int32_t sum = 0;
      for (uint32_t segment = 1; segment <= segments; ++segment) {
        sum += static_cast<int16_t>(sim::karst::Sample(0, 12, channel, segment, o.result.ActualStart + i)) >> 4;
      }
      int32_t word;
      std::memcpy(&word, &bytes[4 * i], 4);
      ASSERT_EQ(word, sum) << "word " << i;
    }
  }
};

// Each 32-bit word is the signed sum over the acquisition's segments of the sample's code (the
// signed 16-bit sample >> 4, docs/sim/Karst.md) at the reported start and on, from starts off the image's groups
// of samples, for each channel in dual mode and for channel 1 in single mode.
TEST_F(KarstAveragingImageTransferTest, TheSumsAreTheSegmentsCodesAddedFromTheReportedStart) {
  constexpr uint32_t kSegments = 5;
  constexpr int64_t kWords = 300;
  for (const uint32_t mode : {2u, 1u}) {
    SCOPED_TRACE(mode == 2 ? "dual" : "single");
    Capture(kSegments, 0, mode | QV_MODE_FLASH_IMAGE_1, 4096, 4096);
    for (const uint16_t channel : mode == 2 ? std::vector<uint16_t>{1, 2} : std::vector<uint16_t>{1}) {
      for (const int64_t start : {int64_t{0}, int64_t{7}, int64_t{1001}}) {
        SCOPED_TRACE(testing::Message() << "channel " << channel << " start " << start);
        std::vector<uint8_t> bytes(kWords * 4, kGuard);
        EXPECT_EQ(Transfer(channel, 0, 1, start, kWords * 4, &bytes).status, QV_E_TRANSFER_MODE);
        const Outcome o = Transfer(channel, 0x10, 1, start, kWords * 4, &bytes);
        ASSERT_TRUE(o.sent);
        ASSERT_EQ(o.status, 1);
        EXPECT_LE(o.result.ActualStart, start);
        EXPECT_GT(o.result.ActualStart + o.result.ActualLength, start);
        ASSERT_NO_FATAL_FAILURE(ExpectSums(bytes, o, channel, kSegments, kWords));
      }
    }
  }
}

// A commit of the base image frees the results' buffer and the next averaging commit takes a new
// one: a transfer then reads the board's sums again, never the new buffer's unwritten words.
TEST_F(KarstAveragingImageTransferTest, AResultsBufferACommitReplacedIsReadFromTheBoardAgain) {
  constexpr uint32_t kSegments = 5;
  constexpr int64_t kWords = 300;
  Capture(kSegments, 0, 2 | QV_MODE_FLASH_IMAGE_1, 4096, 4096);
  std::vector<uint8_t> bytes(kWords * 4, kGuard);
  ASSERT_EQ(Transfer(1, 0x10, 1, 0, kWords * 4, &bytes).status, 1);
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  for (const uint32_t mode : {2u, 2u | QV_MODE_FLASH_IMAGE_1}) {
    acquisition.Mode = mode;
    SystemConfig config(acquisition, 2);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  }
  std::fill(bytes.begin(), bytes.end(), kGuard);
  const Outcome o = Transfer(1, 0x10, 1, 0, kWords * 4, &bytes);
  ASSERT_EQ(o.status, 1);
  ASSERT_NO_FATAL_FAILURE(ExpectSums(bytes, o, 1, kSegments, kWords));
}

// A board whose image 1 is the processing unit, its decimating FIR off: a transfer in that image's
// mode reads the plain samples, on the pattern from the reported start (the unit's pipeline delays
// them by the 2 or 4 samples the driver's trigger-address offset takes back), in dual and single
// mode, by DMA and by programmed reads.
class KarstProcessingUnitTransferTest : public KarstTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Karst image1=0x131:0x20\n"; }
};

TEST_F(KarstProcessingUnitTransferTest, WithTheFilterOffTheSamplesAreThePattern) {
  for (const uint32_t acquisitionMode : {2u, 1u}) {
    Capture(2, 0, acquisitionMode | QV_MODE_FLASH_IMAGE_1);
    for (const uint32_t mode : {0u, kProgrammed}) {
      for (const uint16_t channel : acquisitionMode == 2 ? std::vector<uint16_t>{1, 2} : std::vector<uint16_t>{1}) {
        SCOPED_TRACE(testing::Message() << (acquisitionMode == 2 ? "dual" : "single") << " mode " << std::hex << mode
                                        << std::dec << " channel " << channel);
        std::vector<uint8_t> bytes(3000 * 2, kGuard);
        const Outcome o = Transfer(channel, mode, 2, -777, 3000 * 2, &bytes);
        ASSERT_TRUE(o.sent);
        ASSERT_EQ(o.status, 1);
        EXPECT_LE(o.result.ActualStart, -777);
        ExpectPattern(bytes, o, 0, channel, 2);
      }
    }
  }
  std::vector<uint8_t> bytes(64, kGuard);
  EXPECT_EQ(Transfer(1, 0x10, 2, 0, 64, &bytes).status, QV_E_TRANSFER_MODE) << "no processed data with the filter off";
}

// With the processing unit's decimating FIR on, a sample is a 32-bit word: a request of 1,000
// bytes is 250 samples (the sample clock undecimated), and DMA and programmed reads deliver the
// same 1,000 bytes and nothing past them. The filter's output is not modelled: the words hold the
// read-out's 16-bit samples, the page's pattern from a position near the reported start. The
// segment's window (1,024 samples before the trigger, 1,024 after) is shorter than the pattern's
// period, so a window shifted by one period shows.
TEST_F(KarstProcessingUnitTransferTest, WithTheDecimatingFirBothPathsDeliverTheRequestsWords) {
  struct FirRecord {
    uint32_t size, enable, orderFlag, factor;
    int16_t coefficients[20];
  };
  Capture(1, 0, 2 | QV_MODE_FLASH_IMAGE_1, 1024, 2048);
  FirRecord fir{56, 1, 0, 16, {}};
  ASSERT_EQ(system->Set(8, &fir), 1);
  constexpr size_t kBytes = 1000;
  // A length that is not whole sample pairs: 17 samples asked, 16 reported, and both paths fill the
  // buffer's 68 bytes alike.
  {
    constexpr size_t kOdd = 68;
    std::vector<uint8_t> dma(kOdd + 16, kGuard), programmed(kOdd + 16, kGuard);
    const Outcome d = SendTransfer(*system, 1, 0x10, 1, 0, kOdd, &dma, kOdd);
    const Outcome p = SendTransfer(*system, 1, 0x10 | kProgrammed, 1, 0, kOdd, &programmed, kOdd);
    ASSERT_EQ(d.status, 1);
    ASSERT_EQ(p.status, 1);
    EXPECT_EQ(d.result.ActualLength, 16);
    EXPECT_EQ(p.result.ActualLength, 16);
    EXPECT_EQ(programmed, dma);
    EXPECT_EQ(std::vector<uint8_t>(dma.begin() + kOdd, dma.end()), std::vector<uint8_t>(16, kGuard));
  }
  for (const int64_t start : {int64_t{-1000}, int64_t{0}, int64_t{500}}) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    std::vector<uint8_t> dma(kBytes + 16, kGuard), programmed(kBytes + 16, kGuard);
    const Outcome d = SendTransfer(*system, 1, 0x10, 1, start, kBytes, &dma, kBytes);
    const Outcome p = SendTransfer(*system, 1, 0x10 | kProgrammed, 1, start, kBytes, &programmed, kBytes);
    ASSERT_EQ(d.status, 1);
    ASSERT_EQ(p.status, 1);
    EXPECT_EQ(d.result.ActualLength, 250);
    EXPECT_EQ(p.result.ActualLength, 250);
    EXPECT_EQ(d.result.ActualStart, p.result.ActualStart);
    EXPECT_GE(d.result.ActualStart, -1024);
    EXPECT_LE(d.result.ActualStart, start);
    EXPECT_EQ(programmed, dma);
    EXPECT_EQ(std::vector<uint8_t>(dma.begin() + kBytes, dma.end()), std::vector<uint8_t>(16, kGuard));
    std::vector<uint16_t> samples(kBytes / 2);
    std::memcpy(samples.data(), dma.data(), kBytes);
    int64_t from = INT64_MIN;
    for (int64_t t = d.result.ActualStart - 64; t <= d.result.ActualStart + 64 && from == INT64_MIN; ++t) {
      if (samples[0] == sim::karst::Sample(0, 12, 1, 1, t)) from = t;
    }
    ASSERT_NE(from, INT64_MIN) << "the first sample near the reported start";
    for (size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(samples[i], sim::karst::Sample(0, 12, 1, 1, from + static_cast<int64_t>(i))) << "sample " << i;
    }
  }
}

TEST_F(KarstTransferTest, AsynchronousTransfersCompleteFromTheInterruptPath) {
  Capture(3);
  // The owner's second handle, opened for overlapped requests.
  Client overlapped(kSystemDevice, os::FILE_FLAG_OVERLAPPED);
  std::vector<uint8_t> bytes(16384, kGuard);
  {
    AsyncTransfer t(overlapped, 1, -4096, bytes);
    ASSERT_FALSE(t.sent);
    ASSERT_EQ(t.error, os::ERROR_IO_PENDING);
    ASSERT_EQ(os::WaitForSingleObject(t.done, 5000), os::WAIT_OBJECT_0);
    uint32_t moved = 1;
    ASSERT_TRUE(os::GetOverlappedResult(overlapped.handle(), &t.overlapped, &moved, true));
    EXPECT_EQ(moved, 0u);
    ExpectPattern(bytes, Outcome{1, t.result, true}, 0, 1, 1);
    const QVDRV_ASYNC_TRANSFER_RESULT result = AsyncResult(*system, 1);
    EXPECT_EQ(result.Status, 1);
    EXPECT_EQ(result.TransferCount, 16384);
    EXPECT_EQ(SystemState(*system), 0u);
  }

  // A DMA that never ends: the board's next request answers -50, the abort completes the first
  // once and its result reports the error.
  ASSERT_TRUE(host.control.Ok("model 0 dma stuck on"));
  {
    AsyncTransfer t(overlapped, 2, 0, bytes);
    ASSERT_EQ(t.error, os::ERROR_IO_PENDING);
    EXPECT_EQ(SystemState(*system), 3u);
    EXPECT_EQ(Transfer(1, 0, 1, 0, 64, nullptr).status, QV_E_ASYNC_PENDING);
    uint32_t calibrate = 0;
    EXPECT_EQ(system->Status(IOCTL_QV_CALIBRATE, &calibrate, 0), QV_E_ASYNC_PENDING);
    EXPECT_EQ(os::WaitForSingleObject(t.done, 50), os::WAIT_TIMEOUT);
    ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
    ASSERT_EQ(os::WaitForSingleObject(t.done, 5000), os::WAIT_OBJECT_0) << "after the abort";
    uint32_t moved = 1;
    ASSERT_TRUE(os::GetOverlappedResult(overlapped.handle(), &t.overlapped, &moved, true));
    EXPECT_LT(AsyncResult(*system, 2).Status, 0);
    EXPECT_EQ(SystemState(*system), 0u);
    ASSERT_TRUE(system->Action(IOCTL_QV_ABORT)) << "nothing left to complete";
  }

  // The same stuck DMA synchronously: -46 after the 4 s of the virtual clock, the system idle.
  std::vector<uint8_t> small(256, kGuard);
  EXPECT_EQ(Transfer(1, 0, 1, 0, 256, &small).status, QV_E_TIMEOUT);
  EXPECT_EQ(SystemState(*system), 0u);
  ASSERT_TRUE(host.control.Ok("model 0 dma stuck off"));
  const Outcome o = Transfer(1, 0, 1, 0, 256, &small);
  EXPECT_EQ(o.status, 1);
  ExpectPattern(small, o, 0, 1, 1);
}

// Aborts that meet an interrupt-driven DMA in its middle (its first part moved, the next not yet
// started), round after round: each abort completes the request with a failure, no DMA runs after
// it, not a byte of the buffer changes once it returned, and the calibration after it finds the
// model's offset codes. (A buffer off a word goes by programmed reads, which the abort stops at
// their next block.)
TEST_F(KarstTransferTest, AnAbortMidDmaLeavesNothingRunningAndTheNextCalibrationFindsTheModelsCodes) {
  constexpr int64_t kDepth = 65536;
  constexpr uint32_t kBytes = 4 * kDepth;  // the segment's samples of channel 1
  constexpr int kRounds = 20;
  Capture(1, 0, 2, kDepth, 2 * kDepth);
  Client overlapped(kSystemDevice, os::FILE_FLAG_OVERLAPPED);
  std::vector<uint8_t> storage(kBytes);
  uint8_t* buffer = storage.data();
  // The first part: the two pages of the host's two map registers.
  const uint32_t firstPart = 8192 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer) % 4096);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::fill(storage.begin(), storage.end(), kGuard);
    // The last round's calibration captured into the memory: the acquisition again.
    if (round) Acquire();
    // A part takes 8 s of the clock: the abort meets the first one for sure.
    ASSERT_TRUE(host.control.Ok("model 0 dma rate 1000"));
    AsyncTransfer t(overlapped, 1, -kDepth, buffer, kBytes);
    ASSERT_EQ(t.error, os::ERROR_IO_PENDING);
    bool moved = false;
    for (int poll = 0; poll < 5000 && !moved; ++poll) {
      moved = std::any_of(buffer, buffer + 16, [](uint8_t b) { return b != kGuard; });
      if (!moved) os::Sleep(1);
    }
    ASSERT_TRUE(moved) << "the first part";
    ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
    const std::vector<uint8_t> afterAbort = storage;
    ASSERT_EQ(os::WaitForSingleObject(t.done, 5000), os::WAIT_OBJECT_0);
    EXPECT_LT(AsyncResult(*system, 1).Status, 0);
    EXPECT_EQ(SystemState(*system), 0u);
    std::string dma;
    ASSERT_TRUE(host.control.Ok("model 0 dma state 0", &dma));
    EXPECT_EQ(dma.rfind("ok idle", 0), 0u) << dma;
    EXPECT_TRUE(std::all_of(buffer + firstPart, buffer + kBytes, [](uint8_t b) { return b == kGuard; }))
        << "nothing after the first part";

    ASSERT_TRUE(host.control.Ok("model 0 dma rate 100000000"));
    ASSERT_TRUE(host.control.Ok("model 0 log clear"));
    ASSERT_EQ(system->Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);
    // The model's ideal offset codes of converters A and B (within the search's few codes).
    EXPECT_NEAR(LastDacCode(host, 0, 5), 1898, 16);
    EXPECT_NEAR(LastDacCode(host, 0, 7), 2273, 16);
    EXPECT_TRUE(storage == afterAbort) << "the buffer changed after the abort returned";
    if (HasFailure()) break;
  }
}

// A board of 16 MB whose image 1 is the FIR image and image 2 the processing unit.
class KarstImageTransferTest : public KarstTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Karst memory=16M image1=0x131:0x1 image2=0x131:0x20\n"; }
};

// On every image a segment's ring is the window's segment size (the FIR image's with its filter's
// 48 samples once, docs/sim/Karst.md): small and near-full segments whose trigger came after the
// ring wrapped, in dual and single mode, read by DMA and by programmed reads from before the
// window, from its middle, in its last 2,000 samples and across the place where the ring wrapped,
// deliver the page's pattern from the reported start.
TEST_F(KarstImageTransferTest, EveryImageReadsThePatternOnBothSidesOfTheRingsWrap) {
  struct FirRecord {
    uint32_t size, enable, orderFlag, factor;
    int16_t coefficients[20];
  };
  constexpr int64_t kSamples = 2000;
  const struct {
    const char* image;
    uint32_t imageMode;
    bool filter;
    uint32_t mode;
    int64_t size;
  } rows[] = {
      {"plain", 0, false, 2, 8192},
      {"plain", 0, false, 1, 8'000'000},
      {"FIR", QV_MODE_FLASH_IMAGE_1, false, 2, 8192},
      {"FIR", QV_MODE_FLASH_IMAGE_1, false, 2, 4'000'000},
      {"FIR", QV_MODE_FLASH_IMAGE_1, false, 1, 8192},
      {"FIR", QV_MODE_FLASH_IMAGE_1, false, 1, 8'000'000},
      {"FIR", QV_MODE_FLASH_IMAGE_1, true, 2, 4'000'000},
      {"FIR", QV_MODE_FLASH_IMAGE_1, true, 1, 8192},
      {"processing unit", QV_MODE_FLASH_IMAGE_2, false, 2, 4'000'000},
      {"processing unit", QV_MODE_FLASH_IMAGE_2, false, 1, 8192},
  };
  // Only the time-out triggers.
  ASSERT_TRUE(host.control.Ok("model 0 capture input off"));
  for (const auto& row : rows) {
    const int64_t depth = row.size / 2;
    SCOPED_TRACE(testing::Message() << row.image << (row.filter ? " (filter on)" : "") << (row.mode == 2 ? " dual" : " single")
                                    << " segment " << row.size);
    // The trigger due after twice the ring less a quarter segment: the ring wrapped a quarter
    // segment after the trigger (the window's padding makes the ring a little longer).
    const int64_t written = 2 * (row.size + 200) - row.size / 4;
    ASSERT_NO_FATAL_FAILURE(Commit(1, 0, row.mode | row.imageMode, depth, row.size, written / 20));
    if (row.filter) {
      FirRecord fir{56, 1, 0, 4, {}};
      ASSERT_EQ(system->Set(8, &fir), 1);
    }
    ASSERT_TRUE(host.control.Ok("model 0 log clear"));
    ASSERT_NO_FATAL_FAILURE(Acquire());
    // Where the ring wrapped, from the samples the segment wrote before its trigger.
    std::string log;
    ASSERT_TRUE(host.control.Ok("model 0 log capture", &log));
    const size_t at = log.find("triggered after ");
    ASSERT_NE(at, std::string::npos) << log;
    QVDRV_CAPTURE_GEOMETRY g{};
    g.Size = sizeof g;
    ASSERT_TRUE(system->Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &g, sizeof g, &g, sizeof g));
    const int64_t ring = g.CircularSlots;
    int64_t wrap = ring - std::stoll(log.substr(at + 16)) % ring;
    while (wrap >= depth) wrap -= ring;
    ASSERT_GT(wrap, depth - row.size + kSamples) << "the ring wrapped inside the window";
    for (const int64_t start : {-row.size - 100, (depth - row.size) / 2, depth - kSamples, wrap - kSamples / 2}) {
      for (const uint32_t transferMode : {0u, kProgrammed}) {
        SCOPED_TRACE(testing::Message() << "start " << start << (transferMode ? " programmed" : " DMA"));
        std::vector<uint8_t> bytes(kSamples * 2 + 16, kGuard);
        const Outcome o = Transfer(1, transferMode, 1, start, kSamples * 2, &bytes);
        ASSERT_TRUE(o.sent);
        ASSERT_EQ(o.status, 1);
        EXPECT_LE(o.result.ActualStart, std::max(start, depth - row.size));
        ASSERT_NO_FATAL_FAILURE(ExpectPattern(bytes, o, 0, 1, 1));
      }
    }
  }
}

// The chain: a slave's channels are its board's, its requests its own.
class KarstChainTransferTest : public KarstTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Karst\nslot 1 Karst\ncable 0 1\n"; }
};

TEST_F(KarstChainTransferTest, TheSlavesChannelsComeFromTheSlave) {
  Capture(1);
  for (const uint16_t channel : {3, 4}) {
    for (const uint32_t mode : {0u, kProgrammed}) {
      std::vector<uint8_t> bytes(4096, kGuard);
      const Outcome o = Transfer(channel, mode, 1, -500, 4096, &bytes);
      ASSERT_EQ(o.status, 1);
      ExpectPattern(bytes, o, 1, channel - 2, 1);
    }
  }
  EXPECT_EQ(Transfer(5, 0, 1, 0, 64, nullptr).status, QV_E_CHANNEL_INDEX);
  // A board's running transfer holds only that board.
  ASSERT_TRUE(host.control.Ok("model 0 dma stuck on"));
  Client overlapped(kSystemDevice, os::FILE_FLAG_OVERLAPPED);
  std::vector<uint8_t> bytes(4096, kGuard);
  AsyncTransfer t(overlapped, 1, 0, bytes);
  ASSERT_EQ(t.error, os::ERROR_IO_PENDING);
  EXPECT_EQ(Transfer(2, 0, 1, 0, 64, nullptr).status, QV_E_ASYNC_PENDING);
  EXPECT_EQ(Transfer(3, 0, 1, 0, 64, nullptr).status, 1);
  ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
  EXPECT_EQ(os::WaitForSingleObject(t.done, 5000), os::WAIT_OBJECT_0);
}

// The 14-bit model on QvKarstWdm (PCI device 0x204): its samples stay 14 bits with offset -4
// through the system's initialisation and a commit, its trigger levels count 14 bits, and its
// transfers give the model's 14-bit ramp.
class KarstFourteenBitTransferTest : public KarstTransferTest {
 protected:
  const char* Machine() const override { return "slot 0 Karst device=0x204\n"; }
  const char* SystemDevice() const override { return "\\\\.\\QvMedraxDevice0"; }
  const char* ControlDevice() const override { return "\\\\.\\QvMedraxDrv"; }
  void ExpectFourteenBits() {
    QVSYSTEMINFO info{};
    ASSERT_TRUE(system->Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_EQ(info.SampleBits, 14u);
    QVACQUISITIONCONFIG acquisition{};
    ASSERT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    EXPECT_EQ(acquisition.SampleBits, 14u);
    EXPECT_EQ(acquisition.SampleOffset, -4);
    EXPECT_EQ(acquisition.SampleResolution, -0x8000);
  }
};

TEST_F(KarstFourteenBitTransferTest, SamplesStayFourteenBitsFromInitToTransfer) {
  {
    SCOPED_TRACE("after the initialisation");
    ExpectFourteenBits();
  }
  ASSERT_TRUE(host.control.Ok("model 0 log clear"));
  Capture(2);
  {
    SCOPED_TRACE("after the commit");
    ExpectFourteenBits();
  }
  // The trigger on channel 1 at 10 %: 10 x 2^14 / 200.
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log nios", &log));
  EXPECT_NE(log.find("0x811601 0x8333"), std::string::npos) << log.substr(0, 4000);
  for (const uint16_t channel : {1, 2}) {
    for (const uint32_t mode : {0u, kProgrammed}) {
      std::vector<uint8_t> bytes(4000 * 2, kGuard);
      const Outcome o = Transfer(channel, mode, 2, -1000, 4000 * 2, &bytes);
      ASSERT_EQ(o.status, 1);
      ExpectPattern(bytes, o, 0, channel, 2, 14);
    }
  }
}

}  // namespace
}  // namespace qv::kdrv::test
