// QvGorseWdm's bus-master readout and interrupt path in the kernel host: DMA into buffers at every
// offset within a group, synchronous and queued, a bus master that never finishes, and the user
// events of interrupt mode (type 304) at the capture's end.
#include <string>
#include <vector>

#include "GorseHost.h"
#include "QvSync.h"

namespace qv::kdrv::rk300::gorse::test {
namespace {

class GorseInterruptTest : public GorseHostTest {
 protected:
  // A queued transfer of count samples into a buffer at offset; its completion and the result.
  void ReadQueued(Client& system, uint16_t channel, unsigned input, int64_t start, uint32_t count, unsigned offset) {
    std::vector<uint8_t> buffer(count + 32 + offset, 0xA5);
    uint8_t* data = buffer.data() + 16 + offset;
    OUT_PARAMS_TRANSFERDATA result{};
    EXPECT_EQ(QueuedTransfer(0, channel, start, data, count, &result), 1);
    QVDRV_ASYNC_TRANSFER_RESULT async{};
    ASSERT_TRUE(system.Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &async, sizeof async));
    EXPECT_EQ(async.Status, 1);
    EXPECT_EQ(async.TransferCount, count);
    CheckSamples(data, std::min<int64_t>(result.ActualLength, count), input, result.ActualStart, 1);
    for (unsigned i = 0; i < 16 + offset; ++i) EXPECT_EQ(buffer[i], 0xA5) << "guard before, byte " << i;
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(data[count + i], 0xA5) << "guard after, byte " << i;
  }
};

// Whole groups go straight into the buffer where it keeps their alignment (one offset of every
// group), the rest through the common buffer: at every offset within a group, with heads and tails
// of every length, the samples are the model's and no byte outside the buffer changes.
TEST_F(GorseInterruptTest, DmaIntoEveryOffsetSynchronousAndQueued) {
  for (unsigned revision : {288u, 304u}) {
    for (uint32_t mode : {1u, 2u}) {
      SCOPED_TRACE("type " + std::to_string(revision) + " mode " + std::to_string(mode));
      StartHost("slot 0 Gorse trigger_after=5003" + Eeprom(revision) + "\n");
      Client system(BoardDevice(0));
      ASSERT_EQ(system.Init(), 1);
      ASSERT_EQ(SetAcquisition(system, mode == 1 ? 2'000'000'000 : 1'000'000'000, mode, 8192, 0, 1, 8192 + 1024), 1);
      ASSERT_EQ(SetTrigger(system, 1, 0), 1);
      Acquire(system, false);
      const uint16_t channel = mode == 1 ? 1 : 2;
      const unsigned input = mode == 1 ? 1 : 2;
      for (unsigned offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        ReadAndCheck(system, channel, input, -1000, 6000 + offset, 0, 1, offset);
      }
      for (unsigned offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE("queued, offset " + std::to_string(offset));
        ReadQueued(system, channel, input, -7, 9000 + offset, offset);
      }
      EXPECT_NE(Model("log").find("stream of input " + std::to_string(input)), std::string::npos);
      system.Close();
      host.Stop();
    }
  }
}

// A bus master that never finishes an element: the 2 s wait answers -46, for the queued result too.
TEST_F(GorseInterruptTest, AStuckBusMasterAnswersTimeout) {
  StartHost("slot 0 Gorse trigger_after=100" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 1'000'000'000, 2, 2048), 1);
  Acquire(system, false);
  ASSERT_EQ(Model("master stuck on"), "ok");
  std::vector<uint8_t> buffer(1024);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 1024, &result, 0), QV_E_TIMEOUT);
  uint16_t channel = 1;
  QVDRV_ASYNC_TRANSFER_RESULT async{};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &async, sizeof async));
  EXPECT_EQ(async.Status, QV_E_TIMEOUT);
  // Programmed reads do not need the bus master.
  ASSERT_EQ(Model("master stuck off"), "ok");
  ReadAndCheck(system, 1, 1, 0, 1024);
}

// Interrupt mode on type 304: the trigger event and then the end event, once each per acquisition,
// the end once the capture ended.
TEST_F(GorseInterruptTest, UserEventsOncePerAcquisitionAfterTheEnd) {
  StartHost("slot 0 Gorse trigger_after=20000" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2, 8192), 1);
  ASSERT_EQ(SetTrigger(system, 1, 0), 1);
  HANDLE trigger = RegisterEvent(system, QVDRV_EVENT_TRIGGER);
  HANDLE end = RegisterEvent(system, QVDRV_EVENT_END_OF_ACQUISITION);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    os::ResetEvent(trigger);
    os::ResetEvent(end);
    ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
    ASSERT_TRUE(Signalled(end, 20000));
    EXPECT_TRUE(Signalled(trigger));
    // The capture had ended: the board is idle and its samples are there.
    EXPECT_EQ(system.State(), 0u);
    ReadAndCheck(system, 1, 1, -100, 4096, 0);
    // Nothing signals them again until the next start.
    os::ResetEvent(trigger);
    os::ResetEvent(end);
    host.control.Command("clock-advance 10000000");
    EXPECT_FALSE(Signalled(trigger));
    EXPECT_FALSE(Signalled(end));
  }
  os::CloseHandle(trigger);
  os::CloseHandle(end);
}

}  // namespace
}  // namespace qv::kdrv::rk300::gorse::test
