// QvKarstWdm's requests in the kernel host on a cabled two-board chain, sent raw by this process
// and by a second one: lengths, parameter records and their bounds, ownership of the system, the
// events of an acquisition: trigger and end from the interrupt path, both on an abort.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QvArbor.h"
#include "QvDevice.h"
#include "QvDriverIoctl.h"
#include "QvError.h"
#include "QvSync.h"
#include "DriverHostTest.h"
#include "ExtremeParams.h"
#include "ExtremeRecords.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

class KarstRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallFreshKarstPackage());
    std::string error;
    ASSERT_TRUE(host.Start("slot 0 Karst\nslot 1 Karst\ncable 0 1\n", "", &error)) << error;
    Client control(kControlDevice);
    ASSERT_TRUE(control.valid());
    const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
    ASSERT_EQ(count.Status, 1);
    ASSERT_EQ(count.Count, 1);
  }
  void TearDown() override { EXPECT_TRUE(host.Stop()) << host.Output(); }
  // A configuration's acquisition record: 4,096 samples after the trigger in 8,192-sample segments.
  static QVACQUISITIONCONFIG Acquisition(QVACQUISITIONCONFIG record, int64_t rate, uint32_t mode, uint32_t segments) {
    record.SampleRate = rate;
    record.Mode = mode;
    record.SegmentCount = segments;
    record.Depth = 4096;
    record.SegmentSize = 8192;
    return record;
  }
  // The captures a board armed since it was built.
  uint64_t Acquisitions(unsigned slot) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " acquisitions", &reply));
    return std::stoull(reply.substr(reply.find_last_of(' ') + 1));
  }

  kernelhost::test::TestHost host;
};

TEST_F(KarstRequestTest, WrongLengthsAndUnknownCodesAreRefusedBeforeAnything) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  uint8_t in[80] = {}, out[160] = {};
  const struct {
    uint32_t code, inLength, outLength;
  } refused[] = {
      {IOCTL_QV_GET_SYSTEM_COUNT, 2, 4},          {IOCTL_QV_GET_SYSTEM_COUNT, 0, 8},
      {IOCTL_QV_GET_SYSTEM_INFO, 0, 80},          {IOCTL_QV_GET_PARAMS, 16, 4},
      {IOCTL_QV_SET_PARAMS, 24, 8},               {IOCTL_QV_GET_ACQUISITION_STATUS, 0, 8},
      {IOCTL_QV_REGISTER_EVENT, 12, 4},           {IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, 1, 16},
      {IOCTL_QV_SYSTEM_INIT, 0, 4},               {IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, 8, 4},
      {IOCTL_QV_CALIBRATE, 0, 2},                 {IOCTL_QV_AUTO_FIRMWARE_UPDATE, 0, 8},
      {IOCTL_QV_CHECK_ACQUISITION_CONFIG, 80, 24}, {IOCTL_QV_REGISTER_STREAM_BUFFERS, 24, 4},
      {IOCTL_QV_RELEASE_STREAM_BUFFERS, 1, 0},    {QV_CTL_CODE(0x8FF, QV_METHOD_BUFFERED), 0, 0},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(system.Request(row.code, in, row.inLength, out, row.outLength)) << std::hex << row.code;
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER) << std::hex << row.code;
  }
  // Two input bytes and eight output bytes make a count; count 1 always rebuilds, 0 repeated not.
  Client control(kControlDevice);
  EXPECT_EQ(control.Count(1).Count, 2);
  EXPECT_EQ(control.Count(0).Count, 1);
  EXPECT_EQ(control.Count(0).Count, 1);
  // Boards information of 2^30 + 1 rows: the length does not fit, refused before any access.
  uint32_t rows = (1u << 30) + 1;
  EXPECT_FALSE(control.Request(IOCTL_QV_GET_BOARDS_INFO, &rows, sizeof rows, out, 80));
}

TEST_F(KarstRequestTest, ParameterRecordsAreBoundedAndProbed) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  uint32_t scratch[64] = {};
  EXPECT_EQ(system.Get(99, scratch), QV_E_PARAMETER_ID);
  EXPECT_EQ(system.Set(99, scratch), QV_E_PARAMETER_ID);
  EXPECT_EQ(system.Get(QV_PARAM_ACQUISITION, reinterpret_cast<void*>(uintptr_t{16})), QV_E_INVALID_POINTER);

  // Counts above the system's channels and triggers, before the rows are read.
  uint32_t huge = (1u << 30) + 1;
  EXPECT_EQ(system.Set(QV_PARAM_CHANNELS, &huge), QV_E_CHANNEL_INDEX);
  EXPECT_EQ(system.Get(QV_PARAM_CHANNELS, &huge), QV_E_CHANNEL_INDEX);
  uint32_t five = 5;
  EXPECT_EQ(system.Set(QV_PARAM_TRIGGERS, &five), QV_E_TRIGGER_COUNT);

  // A flash range past the part touches nothing.
  std::vector<uint8_t> bytes(0x200, 0x5A);
  struct {
    uint32_t size, length, offset, reserved;
    void* buffer;
  } flash{24, 0x200, 0xFFFFFF00, 0, bytes.data()};
  EXPECT_EQ(system.Set(30, &flash), QV_E_INVALID_POINTER);
  EXPECT_EQ(system.Get(29, &flash), QV_E_INVALID_POINTER);
  EXPECT_EQ(bytes[0], 0x5A);

  // DACs by board number.
  struct {
    uint32_t size;
    uint8_t board, flag, dac, reserved;
    uint16_t value, reserved2;
  } dac{12, 3, 0, 2, 0, 2048, 0};
  EXPECT_EQ(system.Set(27, &dac), QV_E_CARD_INDEX);
  dac.board = 2;
  dac.dac = 16;
  EXPECT_EQ(system.Set(27, &dac), QV_E_FW_DAC_ADDRESS);
  dac.dac = 6;
  EXPECT_EQ(system.Set(27, &dac), 1);

  // The processor's parameter blocks: written by selector, read back; every reference row.
  struct {
    uint32_t selector, words[4], read[4];
  } block{3, {11, 22, 33, 44}, {}};
  EXPECT_EQ(system.Set(42, &block), 1);
  block.selector = 3;
  EXPECT_EQ(system.Get(41, &block), 1);
  EXPECT_EQ(std::vector<uint32_t>(block.read, block.read + 4), (std::vector<uint32_t>{11, 22, 33, 44}));
  EXPECT_EQ(system.Set(35, scratch), 1);
  // A timing channel's trim: channel, value, fine/coarse and falling-edge flags.
  uint16_t trim[4] = {2, 70, 0, 0};
  EXPECT_EQ(system.Set(32, trim), 1);
  trim[0] = 4;
  EXPECT_EQ(system.Set(32, trim), QV_E_FW_DELAY_EDGE);
  EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);

  // Read-backs: the default acquisition, channel 3 on board 2, the firmware record.
  QVACQUISITIONCONFIG acquisition{};
  EXPECT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  EXPECT_EQ(acquisition.Size, 104u);
  struct {
    uint32_t count;
    QVCHANNELCONFIG channel;
  } channels{1, {32, 3, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(system.Get(QV_PARAM_CHANNELS, &channels), 1);
  EXPECT_EQ(channels.channel.InputRange, 2000u);
  QVBOARD_PARAMS params{};
  EXPECT_EQ(system.Get(QV_PARAM_BOARD_PARAMS, &params), 1);
  EXPECT_EQ(params.Size, 160u);
  EXPECT_EQ(params.PciDeviceId, 0x203);

  // A whole configuration, checked then committed.
  SystemConfig whole(Acquisition(acquisition, 200'000'000, 2, 3), 4);
  QVSYSTEMCONFIG& config = whole.record;
  QVDRV_VALIDATE_REQUEST validate{0, 0, &config};
  EXPECT_EQ(system.Status(IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, &validate, sizeof validate), 1);
  EXPECT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config), 1);
  QVACQUISITIONCONFIG read{};
  EXPECT_EQ(system.Get(QV_PARAM_ACQUISITION, &read), 1);
  EXPECT_EQ(read.SegmentCount, 3u);
  EXPECT_EQ(read.Depth, 4096);
  config.Size = 24;
  EXPECT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config), QV_E_STRUCT_SIZE);
}

TEST_F(KarstRequestTest, GetRequestsOfIdsAndFieldsAtTheEndsOfTheirTypesAreRefusedOrAnswered) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  ExpectExtremeParamRequestsRefusedOrAnswered([&](uint32_t id, void* record) { return system.Get(id, record); });
}

TEST_F(KarstRequestTest, RecordsAndTransfersWithFieldsAtTheEndsOfTheirTypesAreRefusedOrTaken) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG current{};
  current.Size = sizeof current;
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &current), 1);
  QVACQUISITIONCONFIG good = Acquisition(current, 200'000'000, 2, 1);
  ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &good), 1);
  ExpectExtremeRecordsRefusedOrTaken([&](uint32_t code, const void* in, uint32_t inLength, void* out,
                                         uint32_t outLength) { return system.Request(code, in, inLength, out, outLength); },
                                     good, false);
}

// A flash version word as the image table holds it (docs/sim/Karst.md): bits 8-11 in bits 9-13,
// bits 4-7 in bits 0-8, bits 0-3 in bits 22-30.
constexpr uint32_t TableVersion(uint32_t word) { return ((word >> 8) & 0xF) << 9 | ((word >> 4) & 0xF) | (word & 0xF) << 22; }

// The firmware record of a chain whose boards hold processing images: per image its option word
// at 12 + 4i and its version at 76 + 4i, the add-on image's option word at 44 and its version at
// 108; an image not on every board of the chain has neither.
TEST(KarstFirmwareRecordTest, EachImagesOptionAndVersionWordsAreWhereTheRecordsLayoutPutsThem) {
  ASSERT_TRUE(InstallFreshKarstPackage());
  kernelhost::test::TestHost host;
  std::string error;
  ASSERT_TRUE(host.Start("slot 0 Karst fpga=0x129 image1=0x131:0x10 image2=0x142:0x20\n"
                         "slot 1 Karst fpga=0x129 image1=0x131:0x10\n"
                         "cable 0 1\n",
                         "", &error))
      << error;
  {
    Client control(kControlDevice);
    ASSERT_EQ(control.Count(0).Count, 1);
    Client system(kSystemDevice);
    ASSERT_EQ(system.Init(), 1);
    QVBOARD_PARAMS params{};
    ASSERT_EQ(system.Get(QV_PARAM_BOARD_PARAMS, &params), 1);
    const auto word = [&params](size_t offset) {
      uint32_t value;
      std::memcpy(&value, reinterpret_cast<const uint8_t*>(&params) + offset, sizeof value);
      return value;
    };
    EXPECT_EQ(word(76), TableVersion(0x129));
    EXPECT_EQ(word(16), 0x10u);
    EXPECT_EQ(word(80), TableVersion(0x131));
    EXPECT_EQ(word(20), 0u);  // image 2 on the master only
    EXPECT_EQ(word(84), 0u);
    EXPECT_EQ(word(44), 1u);  // the add-on's one image, of the model's default contents
    EXPECT_EQ(word(108), TableVersion(0x0300));
  }
  EXPECT_TRUE(host.Stop()) << host.Output();
}

// A flash write through the request re-reads the firmware information in the board's own layout:
// on the Brod edition image 1's option word comes from its block at 0x3D0000, so it stays, and the
// image mode that selects it still validates.
TEST(KarstBrodFlashTest, AFlashWriteKeepsTheBrodEditionsProcessingImage) {
  ASSERT_TRUE(InstallFreshKarstPackage());
  kernelhost::test::TestHost host;
  std::string error;
  ASSERT_TRUE(host.Start("slot 0 Karst device=0x213 image1=0x131:0x20\n", "", &error)) << error;
  {
    Client control(kControlDevice);
    ASSERT_EQ(control.Count(0).Count, 1);
    Client system(kSystemDevice);
    ASSERT_EQ(system.Init(), 1);
    const auto imageOneOptions = [&system] {
      QVBOARD_PARAMS params{};
      EXPECT_EQ(system.Get(QV_PARAM_BOARD_PARAMS, &params), 1);
      uint32_t word;
      std::memcpy(&word, reinterpret_cast<const uint8_t*>(&params) + 16, sizeof word);
      return word;
    };
    ASSERT_EQ(imageOneOptions(), 0x20u);
    uint8_t data[16] = {1, 2, 3};
    QVDRV_FLASH_REQUEST write{sizeof write, sizeof data, 0x3F0000, 0, data};
    ASSERT_EQ(system.Set(30, &write), 1);
    EXPECT_EQ(imageOneOptions(), 0x20u);
    QVACQUISITIONCONFIG acquisition{};
    ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    SystemConfig imageOne(acquisition, 2);
    imageOne.acquisition.Mode = 2 | 1u << 30;
    QVDRV_VALIDATE_REQUEST validate{0, 0, &imageOne.record};
    EXPECT_EQ(system.Status(IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, &validate, sizeof validate), 1);
  }
  EXPECT_TRUE(host.Stop()) << host.Output();
}

TEST_F(KarstRequestTest, ACommitAt400MsPerSecondMeasuresTheTimingOnceThenReusesIt) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG current{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &current), 1);
  SystemConfig whole(Acquisition(current, 400'000'000, 1, 1), 2);
  const uint64_t before = Acquisitions(0);
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  // Each board's timing: 24 statistics and 751 spur captures, besides its front end's.
  const uint64_t measured = Acquisitions(0);
  EXPECT_GT(measured - before, 2u * 775u);
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  EXPECT_EQ(Acquisitions(0), measured);
}

// After a commit calibrated both boards, the request forgets it and measures every board's front
// ends again: an offset the converters drifted by since is taken back.
TEST_F(KarstRequestTest, ACalibrateRequestMeasuresEveryBoardAgain) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG current{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &current), 1);
  SystemConfig whole(Acquisition(current, 200'000'000, 2, 1), 4);
  for (unsigned slot : {0u, 1u}) ASSERT_TRUE(host.control.Ok("model " + std::to_string(slot) + " log clear"));
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  int committed[2];
  for (unsigned slot : {0u, 1u}) {
    committed[slot] = LastDacCode(host, slot, 5);
    // Near the model's ideal, O0 600 taken back by (2048 - code) x 4 (the reference's own offset
    // and the 12-bit steps move the search's end by a few codes).
    EXPECT_NEAR(committed[slot], 1898, 16) << slot;
    // Converter A drifts by 400 codes: its offset DAC's ideal moves down by 100.
    ASSERT_TRUE(host.control.Ok("model " + std::to_string(slot) + " analog offset A 1000"));
    ASSERT_TRUE(host.control.Ok("model " + std::to_string(slot) + " log clear"));
  }
  const uint64_t before[2] = {Acquisitions(0), Acquisitions(1)};
  EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);
  for (unsigned slot : {0u, 1u}) {
    EXPECT_GT(Acquisitions(slot), before[slot]) << "captures on board " << slot;
    EXPECT_NEAR(LastDacCode(host, slot, 5), committed[slot] - 100, 2) << slot;
  }
}

TEST_F(KarstRequestTest, ACalibrateRequestStopsAtTheFirstFailingBoard) {
  std::string reply;
  ASSERT_TRUE(host.control.Ok("model 0 analog lie on", &reply));
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  ASSERT_TRUE(host.control.Ok("model 1 log clear", &reply));
  EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), -65739);
  // The second board neither writes its timing trims nor its front end's DACs.
  ASSERT_TRUE(host.control.Ok("model 1 log nios", &reply));
  EXPECT_EQ(reply.find("0x810004"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("0x810510"), std::string::npos) << reply;
}

TEST_F(KarstRequestTest, OnlyTheOwnerChangesTheSystemAndItsDeathFreesIt) {
  // The slave's device is no system: its requests are refused.
  Client slave(kSlaveDevice);
  ASSERT_TRUE(slave.valid());
  EXPECT_EQ(slave.Init(), QV_E_INVALID_HANDLE);
  EXPECT_FALSE(slave.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(os::GetLastError(), os::ERROR_BAD_COMMAND);

  Client owner(kSystemDevice);
  ASSERT_EQ(owner.Init(), 1);
  EXPECT_EQ(InSecondProcess([] {
              Client other(kSystemDevice);
              if (other.Init() != QV_E_HANDLE_LOCKED) return 1;
              if (other.Action(IOCTL_QV_START_ACQUISITION) || os::GetLastError() != os::ERROR_ACCESS_DENIED) return 2;
              uint32_t mode = 2;
              if (other.Set(QV_PARAM_CHANNELS, &mode) != QV_E_HANDLE_LOCKED) return 3;
              Client control(kControlDevice);
              if (control.Count(1).Status != QV_E_SYSTEMS_ACTIVE) return 4;
              // Reads stay open.
              uint32_t state = 9;
              if (!other.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4) || state != 0) return 5;
              return 0;  // its close changes nothing
            }),
            0);
  EXPECT_TRUE(owner.Action(IOCTL_QV_START_ACQUISITION)) << "still the owner";
  EXPECT_TRUE(owner.Action(IOCTL_QV_ABORT));

  // An owner that dies mid-acquisition leaves the system free for the next.
  owner.Close();
  ExpectKilledOwnerLeavesSystemFree<Client>(kSystemDevice, InSecondProcess);
}

// The owner's trigger and end events registered on a system it initialised.
struct AcquisitionEvents {
  explicit AcquisitionEvents(Client& system) {
    for (const auto& [type, event] : {std::pair{QVDRV_EVENT_TRIGGER, &trigger}, {QVDRV_EVENT_END_OF_ACQUISITION, &end}}) {
      QVDRV_EVENT_REGISTRATION registration{type, 1, {}, event};
      EXPECT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
    }
  }
  ~AcquisitionEvents() {
    os::CloseHandle(trigger);
    os::CloseHandle(end);
  }
  HANDLE trigger = os::CreateEvent(false, false);
  HANDLE end = os::CreateEvent(false, false);
};

uint32_t AcquisitionState(Client& system) {
  uint32_t state = 9;
  EXPECT_TRUE(system.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4));
  return state;
}

TEST_F(KarstRequestTest, AForcedTriggerSignalsTheTriggerThenTheEndOnceFromTheInterrupt) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  AcquisitionEvents events(system);
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  acquisition.TriggerTimeout = -1;
  ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &acquisition), 1);
  for (const char* board : {"0", "1"}) ASSERT_TRUE(host.control.Ok(std::string("model ") + board + " capture input off"));
  for (const bool endEarly : {false, true}) {
    SCOPED_TRACE(endEarly ? "end cause long before the board reads idle" : "plain");
    // The end cause while the board still reads busy: the DPC retries until it is idle.
    ASSERT_TRUE(host.control.Ok(endEarly ? "model 0 capture end-early 300000" : "model 0 capture end-early off"));
    ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
    EXPECT_EQ(os::WaitForSingleObject(events.trigger, 100), os::WAIT_TIMEOUT);
    EXPECT_EQ(AcquisitionState(system), 1u);
    ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
    ASSERT_EQ(os::WaitForSingleObject(events.trigger, 5000), os::WAIT_OBJECT_0);
    ASSERT_EQ(os::WaitForSingleObject(events.end, 5000), os::WAIT_OBJECT_0);
    EXPECT_EQ(AcquisitionState(system), 0u);
    EXPECT_EQ(os::WaitForSingleObject(events.trigger, 50), os::WAIT_TIMEOUT) << "once";
    EXPECT_EQ(os::WaitForSingleObject(events.end, 0), os::WAIT_TIMEOUT) << "once";
    // The abort of an acquisition that ended signals nothing more.
    ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
    EXPECT_EQ(os::WaitForSingleObject(events.end, 0), os::WAIT_TIMEOUT);
  }
}

TEST_F(KarstRequestTest, WithoutAnEndEventTheTriggerStillComesAndPollingEndsTheAcquisition) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  HANDLE trigger = os::CreateEvent(false, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_TRIGGER, 1, {}, &trigger};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  for (const char* board : {"0", "1"}) ASSERT_TRUE(host.control.Ok(std::string("model ") + board + " capture input off"));
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(AcquisitionState(system), 1u);
  ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  EXPECT_EQ(os::WaitForSingleObject(trigger, 5000), os::WAIT_OBJECT_0);
  // The end interrupt stays masked: only a status poll takes the system back to idle.
  uint32_t state = 9;
  for (int poll = 0; poll < 1000 && state != 0; ++poll) state = AcquisitionState(system);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(os::WaitForSingleObject(trigger, 0), os::WAIT_TIMEOUT) << "once";
  os::CloseHandle(trigger);
}

TEST_F(KarstRequestTest, AnAbortBeforeTheTriggerSignalsBothEventsOnce) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  HANDLE trigger = os::CreateEvent(false, false), end = os::CreateEvent(false, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_TRIGGER, 1, {}, &trigger};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  registration = {QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  // Type 2 answers 1 and registers nothing; a handle that is no event answers -13.
  registration.EventType = 2;
  EXPECT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  HANDLE file = system.handle();
  registration = {QVDRV_EVENT_TRIGGER, 1, {}, &file};
  EXPECT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), QV_E_EVENT_TYPE);
  registration.Event = reinterpret_cast<HANDLE*>(uintptr_t{8});
  EXPECT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), QV_E_INVALID_POINTER);

  // An acquisition that waits for ever, aborted.
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  EXPECT_EQ(os::WaitForSingleObject(trigger, 0), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(end, 0), os::WAIT_OBJECT_0);
  ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  EXPECT_EQ(os::WaitForSingleObject(trigger, 0), os::WAIT_TIMEOUT) << "once";
  EXPECT_EQ(os::WaitForSingleObject(end, 0), os::WAIT_TIMEOUT) << "once";
  uint32_t state = 9;
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4));
  EXPECT_EQ(state, 0u);
  os::CloseHandle(trigger);
  os::CloseHandle(end);
}

// The board's capture state as its model reports it (3 armed, 5 triggered, 6 finished).
std::string CaptureState(kernelhost::test::TestHost& host, unsigned slot) {
  std::string status;
  EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " status", &status));
  const size_t at = status.find("capture=");
  return at == std::string::npos ? status : status.substr(at + 8, 1);
}

// While the owner's acquisition is armed or triggered, a commit, an acquisition record and a
// calibration are refused with -50: the capture goes on untouched (no capture of their own is
// armed, no event comes), and the acquisition still ends as it would have, with its events.
TEST_F(KarstRequestTest, ACommitOrACalibrationWaitsForTheAcquisitionToEnd) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  acquisition.TriggerTimeout = -1;
  ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &acquisition), 1);
  SystemConfig whole(Acquisition(acquisition, 200'000'000, 2, 1), 4);
  whole.acquisition.TriggerTimeout = -1;
  AcquisitionEvents events(system);
  for (const char* board : {"0", "1"}) ASSERT_TRUE(host.control.Ok(std::string("model ") + board + " capture input off"));
  for (const bool triggered : {false, true}) {
    SCOPED_TRACE(triggered ? "triggered, the board still busy" : "armed");
    ASSERT_TRUE(host.control.Ok(triggered ? "model 0 capture busy stuck" : "model 0 capture busy normal"));
    ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
    if (triggered) {
      ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
      ASSERT_EQ(os::WaitForSingleObject(events.trigger, 5000), os::WAIT_OBJECT_0);
    }
    const uint32_t state = triggered ? 2u : 1u;
    ASSERT_EQ(AcquisitionState(system), state);
    const uint64_t armed[2] = {Acquisitions(0), Acquisitions(1)};
    EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), QV_E_ASYNC_PENDING);
    EXPECT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), QV_E_ASYNC_PENDING);
    EXPECT_EQ(system.Set(QV_PARAM_ACQUISITION, &acquisition), QV_E_ASYNC_PENDING);
    for (unsigned slot : {0u, 1u}) {
      EXPECT_EQ(Acquisitions(slot), armed[slot]) << "no capture of their own on board " << slot;
      const std::string capture = CaptureState(host, slot);
      if (triggered) {
        EXPECT_NE(capture, "0") << "board " << slot << " not aborted";
      } else {
        EXPECT_EQ(capture, "3") << "board " << slot << " still armed";
      }
    }
    EXPECT_EQ(os::WaitForSingleObject(events.trigger, 0), os::WAIT_TIMEOUT);
    EXPECT_EQ(os::WaitForSingleObject(events.end, 0), os::WAIT_TIMEOUT);
    EXPECT_EQ(AcquisitionState(system), state);
    // The acquisition ends by itself: its trigger, then its end.
    if (triggered) {
      ASSERT_TRUE(host.control.Ok("model 0 capture busy normal"));
    } else {
      ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
      ASSERT_EQ(os::WaitForSingleObject(events.trigger, 5000), os::WAIT_OBJECT_0);
    }
    ASSERT_EQ(os::WaitForSingleObject(events.end, 5000), os::WAIT_OBJECT_0);
    EXPECT_EQ(AcquisitionState(system), 0u);
  }
  EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);
  EXPECT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
}

// Without an end event nothing but a status request takes the state word back to idle: the
// trigger's interrupt made it 2, and the end, 20 ms of samples later, interrupts no one. A commit
// after the boards ended finds them idle and commits.
TEST_F(KarstRequestTest, ACommitAfterAnUnpolledEndFindsTheSystemIdle) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  SystemConfig whole(Acquisition(acquisition, 200'000'000, 2, 1), 4);
  whole.acquisition.TriggerTimeout = -1;
  whole.acquisition.Depth = 4'000'000;
  whole.acquisition.SegmentSize = 4'004'096;
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  for (const char* board : {"0", "1"}) ASSERT_TRUE(host.control.Ok(std::string("model ") + board + " capture input off"));
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  for (unsigned slot : {0u, 1u}) {
    std::string state;
    for (int poll = 0; poll < 5000 && state != "6"; ++poll) state = CaptureState(host, slot);
    ASSERT_EQ(state, "6") << "board " << slot << " finished";
  }
  EXPECT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &whole.record), 1);
  EXPECT_EQ(AcquisitionState(system), 0u);
}

TEST_F(KarstRequestTest, TheCaptureGeometryOfTheChainsDefaults) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  QVDRV_CAPTURE_GEOMETRY g{};
  g.Size = sizeof g;
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &g, sizeof g, &g, sizeof g));
  EXPECT_EQ(g.BoardType, 15u);
  EXPECT_EQ(g.ChannelStep, 1);
  EXPECT_EQ(g.FirstSegment, 0u);
  EXPECT_EQ(g.LastSegment, 0u);
  EXPECT_EQ(g.BoardCount, 2u);
  EXPECT_EQ(g.ChannelsPerBoard, 2u);
  EXPECT_EQ(g.SamplesPerGroup, 2u);
  EXPECT_EQ(g.SampleSize, 2u);
  EXPECT_EQ(g.TailSlots, 16);
  EXPECT_EQ(g.TimeStampBoard, 1);
  EXPECT_EQ(g.Depth, 8192);
  EXPECT_EQ(g.SegmentSize, 8192);
  EXPECT_EQ(g.TriggerPositionBase, 8256);
  EXPECT_EQ(g.CircularSlots, 8256);
  EXPECT_EQ(g.NeededSize, 0u);
  EXPECT_EQ(g.SlotsPerSegment, 16528);
  // The record's size word and both lengths must be whole.
  EXPECT_FALSE(system.Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &g, sizeof g - 1, &g, sizeof g - 1));
  g.Size = 135;
  EXPECT_FALSE(system.Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &g, sizeof g, &g, sizeof g));
}

TEST_F(KarstRequestTest, StreamRequestsWithoutAndWithARing) {
  Client system(kSystemDevice);
  ASSERT_EQ(system.Init(), 1);
  // Stream reads write the status through the caller's pointer.
  auto read = [&](uint32_t bytes) {
    int32_t status = 0x7FFFFFFF;
    QVDRV_STREAM_READ_INPUT input{&status};
    std::vector<uint8_t> entry(bytes + 1, 0);
    EXPECT_TRUE(system.Request(IOCTL_QV_STREAM_READ, &input, sizeof input, entry.data(), bytes));
    return status;
  };
  EXPECT_EQ(read(120), QV_E_INVALID_REQUEST) << "no ring";
  EXPECT_EQ(system.Status(IOCTL_QV_STREAM_ACKNOWLEDGE, nullptr, 0), QV_E_INVALID_REQUEST);

  HANDLE events[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
  QVDRV_STREAM_START_REQUEST start{system.handle(), events[1], events[2], 4, 1, 0};
  EXPECT_EQ(system.Status(IOCTL_QV_STREAM_START, &start, sizeof start), QV_E_EVENT_TYPE) << "a device is no event";
  start = {events[0], events[1], events[2], 0, 1, 0};
  EXPECT_EQ(system.Status(IOCTL_QV_STREAM_START, &start, sizeof start), QV_E_INVALID_REQUEST) << "capacity 0";
  start.ValueA = 4;
  ASSERT_EQ(system.Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  // Two boards of two channels: entries of 120 bytes.
  EXPECT_EQ(read(119), QV_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(read(120), QV_STATUS_MINMAX_QUEUE_EMPTY);
  EXPECT_EQ(system.Status(IOCTL_QV_STREAM_ACKNOWLEDGE, nullptr, 0), 1);
  EXPECT_EQ(system.Status(IOCTL_QV_STREAM_STOP, nullptr, 0), 1);
  EXPECT_EQ(read(120), QV_E_INVALID_REQUEST) << "stopped";
  // A status pointer that cannot be written fails the request.
  QVDRV_STREAM_READ_INPUT bad{reinterpret_cast<int32_t*>(uintptr_t{8})};
  uint8_t entry[120];
  EXPECT_FALSE(system.Request(IOCTL_QV_STREAM_READ, &bad, sizeof bad, entry, sizeof entry));
  for (HANDLE event : events) os::CloseHandle(event);
}

}  // namespace
}  // namespace qv::kdrv::test
