// QvKarstWdm's streams in the kernel host on a cabled two-board chain, sent raw: the result ring of
// the cascade image (registration, the slots' samples and headers, advance, a full ring, release
// while armed) and the MinMax image's segment entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvArbor.h"
#include "QvRegKey.h"
#include "QvSimKarst.h"
#include "QvSync.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

constexpr uint32_t kBlock = QV_RESULT_RING_BOARD_BYTES;
constexpr uint32_t kDataBytes = kBlock - QV_RESULT_RING_HEADER_AREA_BYTES;

class KarstStreamTest : public ::testing::Test {
 protected:
  void Start(const std::string& image, uint32_t debugTrickle = 0) {
    ASSERT_TRUE(InstallKarstPackage());
    if (debugTrickle) {
      os::RegKey parameters;
      ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvKarst\\Parameters"),
                os::ERROR_SUCCESS);
      parameters.WriteDword("DebugTrickle", debugTrickle);
    }
    std::string error;
    const std::string attributes = " image1=" + image + "\n";
    ASSERT_TRUE(host.Start("slot 0 Karst" + attributes + "slot 1 Karst" + attributes + "cable 0 1\n", "", &error))
        << error;
    Client control(kControlDevice);
    ASSERT_EQ(control.Count(0).Count, 1);
    system = std::make_unique<Client>(kSystemDevice);
    ASSERT_EQ(system->Init(), 1);
    for (HANDLE& event : events) event = os::CreateEvent(true, false);
    QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
    end = os::CreateEvent(true, false);
    ASSERT_EQ(system->Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  }
  void TearDown() override {
    system.reset();
    EXPECT_TRUE(host.Stop()) << host.Output();
    for (HANDLE event : events) os::CloseHandle(event);
    if (end != INVALID_HANDLE_VALUE) os::CloseHandle(end);
  }
  // Image 1, dual channel at 200 MS/s; each segment triggers by itself after 1 ms.
  int32_t Commit(uint32_t segments, int64_t size, int64_t depth, int64_t timeout = 10'000) {
    QVACQUISITIONCONFIG acquisition{};
    EXPECT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = 2 | QV_MODE_FLASH_IMAGE_1;
    acquisition.SegmentCount = segments;
    acquisition.Depth = depth;
    acquisition.SegmentSize = size;
    acquisition.TriggerTimeout = timeout;
    SystemConfig config(acquisition, 4);
    return system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record);
  }
  void Acquire() {
    os::ResetEvent(end);
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    ASSERT_EQ(os::WaitForSingleObject(end, 10'000), os::WAIT_OBJECT_0);
  }
  bool Register(void* base, uint32_t size) {
    QVDRV_RESULT_RING_REQUEST request{base, size, 0, events[0], events[1], events[2]};
    int32_t status = 0x7FFFFFFF;
    const bool sent = system->Request(IOCTL_QV_REGISTER_RESULT_RING, &request, sizeof request, &status, sizeof status);
    return sent && status == 1;
  }
  int32_t Advance() { return system->Status(IOCTL_QV_ADVANCE_RESULT_RING, nullptr, 0); }
  // Advances past the next completed slot, waiting for the ring event while none is.
  bool AdvanceWhenReady() {
    for (int tries = 0; tries < 50; ++tries) {
      if (Advance() == 1) return true;
      os::WaitForSingleObject(events[0], 200);
      os::ResetEvent(events[0]);
    }
    return false;
  }
  // The stream's next entry into entry: the read's status.
  int32_t ReadEntry(std::vector<uint8_t>& entry) {
    int32_t status = 0x7FFFFFFF;
    QVDRV_STREAM_READ_INPUT input{&status};
    EXPECT_TRUE(system->Request(IOCTL_QV_STREAM_READ, &input, sizeof input, entry.data(), static_cast<uint32_t>(entry.size())));
    return status;
  }
  std::string Model(unsigned slot, const std::string& control) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " " + control, &reply)) << reply;
    return reply;
  }

  kernelhost::test::TestHost host;
  std::unique_ptr<Client> system;
  HANDLE events[3] = {};  // ring (stream 1), skip (3), overflow (2)
  HANDLE end = INVALID_HANDLE_VALUE;
};

// The ring's memory: page-aligned blocks, one per board.
struct Ring {
  explicit Ring(uint32_t boards) : size(boards * kBlock), bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {
    std::memset(bytes, 0xEE, size);
  }
  ~Ring() { std::free(bytes); }
  QVDRV_RESULT_HEADER Header(uint32_t board, uint32_t slot) const {
    QVDRV_RESULT_HEADER h;
    std::memcpy(&h, bytes + board * kBlock + kDataBytes + slot * sizeof h, sizeof h);
    return h;
  }
  uint16_t Sample(uint32_t board, uint32_t slot, uint32_t channel, uint32_t segmentSize, uint32_t i) const {
    uint16_t s;
    std::memcpy(&s, bytes + board * kBlock + (slot * 2 + channel - 1) * segmentSize * 2 + i * 2, 2);
    return s;
  }
  uint32_t size;
  uint8_t* bytes;
};

TEST_F(KarstStreamTest, CascadeSlotsHoldEveryBoardsSamplesAndTheirHeaders) {
  Start("0x131:0x8");
  Ring ring(2);
  EXPECT_FALSE(Register(ring.bytes, kBlock)) << "one block for two boards";
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(Register(ring.bytes, ring.size));
  ASSERT_EQ(Commit(4, 1024, 512), 1);
  Acquire();
  ASSERT_EQ(os::WaitForSingleObject(events[0], 5000), os::WAIT_OBJECT_0) << "the ring event";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(AdvanceWhenReady()) << "slot " << i << Model(0, "stream state");
  EXPECT_EQ(Advance(), QV_E_INVALID_REQUEST) << "empty";
  for (uint32_t slot = 0; slot < 4; ++slot) {
    for (uint32_t board = 0; board < 2; ++board) {
      const QVDRV_RESULT_HEADER h = ring.Header(board, slot);
      EXPECT_EQ(h.Segment, slot + 1) << board;
      EXPECT_EQ(h.SampleCount, 984u);
      EXPECT_EQ(h.TriggerAddress, ring.Header(0, slot).TriggerAddress);
      EXPECT_EQ(h.TimeStamp, ring.Header(0, slot).TimeStamp);
      for (uint32_t channel = 1; channel <= 2; ++channel) {
        // The slot holds the pattern from TriggerOffset samples before the trigger on.
        const int64_t first = -static_cast<int64_t>(h.TriggerOffset);
        for (uint32_t i = 0; i < 984; i += 41) {
          ASSERT_EQ(ring.Sample(board, slot, channel, 1024, i), sim::karst::Sample(board, 12, channel, slot + 1, first + i))
              << "board " << board << " slot " << slot << " channel " << channel << " sample " << i;
        }
      }
    }
    EXPECT_GT(ring.Header(0, slot).TimeStamp, slot ? ring.Header(0, slot - 1).TimeStamp : 0);
  }
  EXPECT_EQ(ring.Header(0, 4).Segment, 0xEEEEEEEEu) << "nothing past the acquisition";
  EXPECT_EQ(os::WaitForSingleObject(events[1], 0), os::WAIT_TIMEOUT) << "nothing skipped";
}

TEST_F(KarstStreamTest, AFullRingSkipsSegmentsAndReleaseStopsAnArmedCapture) {
  Start("0x131:0x8");
  Ring ring(2);
  ASSERT_TRUE(Register(ring.bytes, ring.size));
  // 8192-sample segments in dual mode: four slots.
  EXPECT_EQ(Commit(6, 1000, 512), QV_E_SEGMENT_SIZE) << "the cascade image's sizes only";
  ASSERT_EQ(Commit(6, 8192, 4096), 1);
  Acquire();
  ASSERT_EQ(os::WaitForSingleObject(events[1], 5000), os::WAIT_OBJECT_0) << "skipped";
  EXPECT_EQ(ring.Header(0, 3).Segment, 4u);
  EXPECT_EQ(ring.Header(0, 0).Segment, 1u) << "no slot overwritten";
  EXPECT_EQ(Advance(), 1);

  // Armed without a trigger, the release stops the capture before the pages go.
  ASSERT_EQ(Commit(6, 8192, 4096, -1), 1);
  for (unsigned slot : {0u, 1u}) Model(slot, "capture input off");
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_TRUE(system->Action(IOCTL_QV_RELEASE_RESULT_RING));
  for (unsigned slot : {0u, 1u}) EXPECT_NE(Model(slot, "status").find("capture=0"), std::string::npos) << slot;
  Model(0, "capture trigger");
  EXPECT_EQ(Advance(), QV_E_INVALID_REQUEST) << "no ring";
}

TEST_F(KarstStreamTest, TheSequenceCheckRaisesTheOverflowEventOnTriggerWordsThatDoNotCount) {
  Start("0x131:0x8", 1);
  Ring ring(2);
  ASSERT_TRUE(Register(ring.bytes, ring.size));
  ASSERT_EQ(Commit(3, 1024, 512), 1);
  for (unsigned slot : {0u, 1u}) Model(slot, "stream sequence on");
  Acquire();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AdvanceWhenReady()) << i;
  EXPECT_EQ(ring.Header(0, 2).TriggerAddress, 3u);
  EXPECT_EQ(os::WaitForSingleObject(events[2], 0), os::WAIT_TIMEOUT) << "1, 2, 3";
  // Real trigger addresses are no count.
  for (unsigned slot : {0u, 1u}) Model(slot, "stream sequence off");
  Acquire();
  EXPECT_EQ(os::WaitForSingleObject(events[2], 5000), os::WAIT_OBJECT_0);
}

TEST_F(KarstStreamTest, MinMaxEntriesCarryTheMastersStampAndEveryChannel) {
  Start("0x131:0x4");
  QVDRV_STREAM_START_REQUEST start{events[0], events[2], events[1], 2, 1, 0};
  ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  ASSERT_EQ(Commit(4, 4096, 4096), 1);
  // Header DMAs far slower than the segments: the capture ends before the last headers arrive,
  // and the acquisition ends only with the last entry.
  for (unsigned slot : {0u, 1u}) Model(slot, "dma rate 4000");
  Acquire();
  EXPECT_EQ(os::WaitForSingleObject(events[0], 0), os::WAIT_OBJECT_0) << "entries";
  EXPECT_EQ(os::WaitForSingleObject(events[1], 0), os::WAIT_OBJECT_0) << "a full ring dropped entries";
  std::vector<uint8_t> entry(120);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ReadEntry(entry), 1) << i;
    uint32_t words[5];
    std::memcpy(words, entry.data(), sizeof words);
    EXPECT_EQ(words[0], 48u);
    EXPECT_EQ(words[1], 4u) << "the system's channels";
    EXPECT_EQ(words[4] & ~0x1FFFFFFu, 0u) << "a 25-bit trigger address";
    int64_t stamp = 0;
    std::memcpy(&stamp, entry.data() + 8, 8);
    EXPECT_EQ(stamp & 7, 0) << "shifted left by 3";
    for (int record = 0; record < 4; ++record) {
      int16_t values[2];
      int64_t positions[2];
      std::memcpy(values, entry.data() + 24 + 24 * record, 4);
      std::memcpy(positions, entry.data() + 24 + 24 * record + 8, 16);
      EXPECT_EQ(values[0] & 3, 0) << "low bits cleared";
      EXPECT_LE(values[0], values[1]) << "minimum, then maximum";
      EXPECT_EQ(positions[0] & 1, 0) << "positions shifted left by 1";
    }
  }
  EXPECT_EQ(ReadEntry(entry), QV_STATUS_MINMAX_QUEUE_EMPTY);
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), QV_E_INVALID_REQUEST) << "MinMax still selected";
}

// A header queue that overflows (0x100000) ends the acquisition with the overflow event; once the
// entries that came are read, a read answers -67 instead of "empty".
TEST_F(KarstStreamTest, AHeaderOverflowEndsTheStreamAndThenReadsAnswer67) {
  Start("0x131:0x4");
  QVDRV_STREAM_START_REQUEST start{events[0], events[2], events[1], 2, 1, 0};
  ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  ASSERT_EQ(Commit(8, 4096, 4096), 1);
  for (unsigned slot : {0u, 1u}) {
    Model(slot, "dma rate 4000");
    Model(slot, "stream depth 1");
  }
  Acquire();
  EXPECT_EQ(os::WaitForSingleObject(events[2], 0), os::WAIT_OBJECT_0) << "the overflow event";
  std::vector<uint8_t> entry(120);
  int32_t status = 1;
  for (int read = 0; read < 8 && status == 1; ++read) status = ReadEntry(entry);
  EXPECT_EQ(status, QV_E_FIFO_OVERFLOW);
}

}  // namespace
}  // namespace qv::kdrv::test
