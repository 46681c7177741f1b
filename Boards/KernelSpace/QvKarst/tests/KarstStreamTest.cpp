// QvKarstWdm's streams in the kernel host on a cabled two-board chain, sent raw: the result ring of
// the cascade image (registration, the slots' samples and headers, advance, a full ring, release
// while armed) and the MinMax image's segment entries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DriverHostTest.h"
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
    ASSERT_TRUE(InstallFreshKarstPackage());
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
  // Image 1, dual channel (or the mode's) at 200 MS/s; each segment triggers by itself after 1 ms.
  int32_t Commit(uint32_t segments, int64_t size, int64_t depth, int64_t timeout = 10'000, uint32_t mode = 2) {
    QVACQUISITIONCONFIG acquisition{};
    EXPECT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = mode | QV_MODE_FLASH_IMAGE_1;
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
  // The system's capture geometry as the driver answers it.
  QVDRV_CAPTURE_GEOMETRY Geometry() {
    QVDRV_CAPTURE_GEOMETRY geometry{};
    geometry.Size = sizeof geometry;
    EXPECT_TRUE(system->Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &geometry, sizeof geometry, &geometry, sizeof geometry));
    return geometry;
  }
  // A MinMax entry holds the segment's extremes of every board's channels (dual: both of each;
  // single: channel 1) and their positions, as the model's pattern has them in the segment's ring
  // (from segment size - depth before the trigger on; the ring written round before the trigger).
  static void ExpectEntryOfSegment(const std::vector<uint8_t>& entry, uint32_t segment,
                                   const QVDRV_CAPTURE_GEOMETRY& geometry, bool dual) {
    const int64_t ring = geometry.CircularSlots, first = geometry.TriggerPositionBase - ring;
    const uint32_t shift = dual ? 1 : 2, records = dual ? 4 : 2;
    for (uint32_t record = 0; record < records; ++record) {
      const uint32_t board = dual ? record / 2 : record, channel = dual ? record % 2 + 1 : 1;
      const auto at = [&](int64_t j) { return static_cast<int16_t>(sim::karst::Sample(board, 12, channel, segment, first + j)); };
      int64_t low = 0, high = 0;
      for (int64_t i = 1; i < ring; ++i) {
        if (at(i) < at(low)) low = i;
        if (at(i) >= at(high)) high = i;
      }
      int16_t values[2];
      int64_t positions[2];
      std::memcpy(values, entry.data() + 24 + 24 * record, 4);
      std::memcpy(positions, entry.data() + 24 + 24 * record + 8, 16);
      const std::string where = "segment " + std::to_string(segment) + " board " + std::to_string(board) + " channel " +
                                std::to_string(channel);
      EXPECT_EQ(values[0], static_cast<int16_t>(at(low) & ~3)) << where;
      EXPECT_EQ(values[1], static_cast<int16_t>(at(high) & ~3)) << where;
      EXPECT_EQ(positions[0], (low >> shift) << shift) << where;
      EXPECT_EQ(positions[1], (high >> shift) << shift) << where;
    }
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

// The MinMax entries of an acquisition of N segments, against the model's pattern: entry k holds
// segment k of every board (dual: both channels of each; single: channel 1), its extremes and their
// positions as the board finds them in the segment's samples, the trigger word of the trigger's
// memory word and the time stamp of segment k; the capture runs to segment N.
TEST_F(KarstStreamTest, MinMaxEntriesHoldEverySegmentsExtremesFromTheFirstOn) {
  Start("0x131:0x4");
  constexpr uint32_t kSegments = 4;
  QVDRV_STREAM_START_REQUEST start{events[0], events[2], events[1], 16, 1, 0};
  ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  for (const uint32_t mode : {2u, 1u}) {
    SCOPED_TRACE(mode == 2 ? "dual" : "single");
    const bool dual = mode == 2;
    ASSERT_EQ(Commit(kSegments, 2048, 2048, 10'000, mode), 1);
    // Each segment triggers 1 ms, 200,000 samples, after its arm: its ring wrapped.
    const QVDRV_CAPTURE_GEOMETRY geometry = Geometry();
    const int64_t ring = geometry.CircularSlots;
    const uint32_t samplesPerWord = dual ? 4 : 8;
    Model(0, "log capture clear");
    Acquire();
    std::vector<uint8_t> entry(24 * ((dual ? 4 : 2) + 1));
    int64_t lastStamp = 0;
    for (uint32_t segment = 1; segment <= kSegments; ++segment) {
      SCOPED_TRACE(testing::Message() << "entry " << segment);
      ASSERT_EQ(ReadEntry(entry), 1);
      uint32_t words[5];
      std::memcpy(words, entry.data(), sizeof words);
      EXPECT_EQ(words[0], 48u);
      EXPECT_EQ(words[1], dual ? 4u : 2u) << "the system's channels, or its boards";
      EXPECT_EQ(words[4], static_cast<uint32_t>(200'000 % ring / samplesPerWord)) << "the trigger's memory word";
      int64_t stamp = 0;
      std::memcpy(&stamp, entry.data() + 8, 8);
      // In sample times (the counter runs at half the rate in dual mode, a quarter in single
      // mode; the header keeps it / 4 in dual mode): consecutive triggers lie the segment's
      // post-trigger samples (the depth, padded by the window to a few words more) and the next
      // trigger's 1 ms apart.
      if (segment > 1) {
        EXPECT_NEAR(static_cast<double>(stamp - lastStamp), 2048 + 200'000, 64);
      }
      lastStamp = stamp;
      ExpectEntryOfSegment(entry, segment, geometry, dual);
    }
    EXPECT_EQ(ReadEntry(entry), QV_STATUS_MINMAX_QUEUE_EMPTY);
    const std::string log = Model(0, "log capture");
    EXPECT_NE(log.find("segment " + std::to_string(kSegments) + " triggered"), std::string::npos) << log;
  }
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_STOP, nullptr, 0), QV_E_INVALID_REQUEST) << "MinMax still selected";
}

// A ring of two entries, the segments triggered one by one: the first two are stored, the third
// finds the ring full and is dropped for every board (the skip event), and the acquisition goes
// on; once an entry is read the fourth is stored again, and being the configured count's last it
// ends the acquisition. The entries read are segments 1, 2 and 4, by their extremes.
TEST_F(KarstStreamTest, AFullRingDropsEntriesOfEveryBoardAndStoresAgainOnceOneIsRead) {
  Start("0x131:0x4");
  QVDRV_STREAM_START_REQUEST start{events[0], events[2], events[1], 2, 1, 0};
  ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  ASSERT_EQ(Commit(4, 2048, 2048, -1), 1);
  const QVDRV_CAPTURE_GEOMETRY geometry = Geometry();
  for (unsigned slot : {0u, 1u}) Model(slot, "capture input off");
  os::ResetEvent(end);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  // A segment's trigger, then the stream event it signals. The ring event is no proof that the
  // segment before has ended (any interrupt's DPC sets it while unread entries remain), and a board
  // not yet armed again ignores a trigger: it is given again until the board's log shows it taken.
  uint32_t triggered = 0;
  auto segment = [&](HANDLE signalled) {
    os::ResetEvent(signalled);
    const std::string taken = "segment " + std::to_string(++triggered) + " triggered";
    for (int tries = 0; tries < 5000; ++tries) {
      Model(0, "capture trigger");
      if (Model(0, "log capture").find(taken) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return os::WaitForSingleObject(signalled, 5000) == os::WAIT_OBJECT_0;
  };
  ASSERT_TRUE(segment(events[0])) << "entry 1";
  ASSERT_TRUE(segment(events[0])) << "entry 2";
  ASSERT_TRUE(segment(events[1])) << "segment 3 dropped on the full ring";
  EXPECT_EQ(os::WaitForSingleObject(end, 0), os::WAIT_TIMEOUT) << "the acquisition goes on";
  EXPECT_NE(SystemState(*system), 0u) << "armed or triggered, as the next segment finds it";
  std::vector<uint8_t> entry(120);
  ASSERT_EQ(ReadEntry(entry), 1);
  ExpectEntryOfSegment(entry, 1, geometry, true);
  ASSERT_TRUE(segment(end)) << "the fourth segment ends the acquisition";
  for (const uint32_t stored : {2u, 4u}) {
    ASSERT_EQ(ReadEntry(entry), 1) << stored;
    ExpectEntryOfSegment(entry, stored, geometry, true);
  }
  EXPECT_EQ(ReadEntry(entry), QV_STATUS_MINMAX_QUEUE_EMPTY);
  EXPECT_EQ(system->Status(IOCTL_QV_STREAM_ACKNOWLEDGE, nullptr, 0), 1);
}

// While the MinMax stream runs its headers own the FIFO and DMA channel 0: a transfer is refused
// (-7) with nothing started, the armed state and the waiting header DMA as they were, and the
// acquisition goes on to its entries and its end.
TEST_F(KarstStreamTest, ATransferWhileTheMinMaxStreamRunsIsRefused) {
  Start("0x131:0x4");
  QVDRV_STREAM_START_REQUEST start{events[0], events[2], events[1], 16, 1, 0};
  ASSERT_EQ(system->Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  ASSERT_EQ(Commit(2, 2048, 2048, -1), 1);
  for (unsigned slot : {0u, 1u}) Model(slot, "capture input off");
  os::ResetEvent(end);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_EQ(SystemState(*system), 1u);
  for (unsigned slot : {0u, 1u}) EXPECT_EQ(Model(slot, "dma state"), "ok waiting") << slot;
  std::vector<uint8_t> bytes(256, 0xAB);
  for (const uint32_t mode : {0u, 0x80000000u}) {
    const Outcome o = SendTransfer(*system, 1, mode, 1, 0, 256, &bytes);
    ASSERT_TRUE(o.sent);
    EXPECT_EQ(o.status, QV_E_INVALID_REQUEST) << std::hex << mode;
  }
  EXPECT_EQ(bytes, std::vector<uint8_t>(256, 0xAB));
  EXPECT_EQ(SystemState(*system), 1u) << "still armed";
  for (unsigned slot : {0u, 1u}) EXPECT_EQ(Model(slot, "dma state"), "ok waiting") << slot;
  // Each segment's trigger: its entry; the second ends the acquisition.
  Model(0, "capture trigger");
  ASSERT_EQ(os::WaitForSingleObject(events[0], 5000), os::WAIT_OBJECT_0);
  Model(0, "capture trigger");
  ASSERT_EQ(os::WaitForSingleObject(end, 5000), os::WAIT_OBJECT_0);
  std::vector<uint8_t> entry(120);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadEntry(entry), 1) << i;
  EXPECT_EQ(ReadEntry(entry), QV_STATUS_MINMAX_QUEUE_EMPTY);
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
