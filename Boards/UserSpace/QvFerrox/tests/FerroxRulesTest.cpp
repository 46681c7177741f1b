// QvFerrox against the scripted driver answering as the eight-channel driver does, with a golden
// capability record: the segment of each system (its region, sorted ranges, cleanup), the
// capabilities it answers, validation of an eight-channel board, the ids it serves, and one
// acquisition's road through the driver's answers.
#include <algorithm>
#include <cstring>
#include <functional>

#include "QvArbor.h"
#include "QvCapsSegment.h"
#include "QvDriverIoctl.h"
#include "QvFamilyFixture.h"
#include "QvSync.h"

namespace qv::hwlib::test {
namespace {

const char kPm[] = "\xB1";

// The record the eight-channel driver fills for a board of both input lists: ranges in its own
// order, filter 20 without a second record, capability 0xC0000 supported.
QVDRV_CAPS_SEGMENT_FERROX Golden(bool filterTable = true) {
  // Rows not filled below stay zero, and the sorting test expects such a zero row right after the
  // four ranges.
  QVDRV_CAPS_SEGMENT_FERROX record{};
  const int64_t rates[] = {250'000'000, 100'000'000, 10'000'000, 50'000};
  const char* texts[] = {"250 MS/s", "100 MS/s", "10 MS/s", "50 kS/s"};
  for (int i = 0; i < 4; ++i) {
    record.SampleRates[i].SampleRate = rates[i];
    std::strcpy(record.SampleRates[i].Text, texts[i]);
    // The mask 15 has all four mode bits 0x1, 0x2, 0x4 and 0x8, so no rate drops out when a
    // configuration names a mode.
    record.SampleRates[i].ModeMask = 15;
  }
  record.ExternalClocks[0] = {250'000'000, 2'000'000, 15, 0};
  // The last value of a row selects the impedances it is offered on: 0x1 for 1 MOhm, 0x2 for 50
  // Ohm. The tests therefore expect 2000 and 400 on 50 Ohm, and 10000, 4000 and 2000 on 1 MOhm.
  // The rows must stay out of order, or the sorting test would prove nothing.
  const QVRANGE_ENTRY ranges[] = {{400, "", 0x2}, {10000, "", 0x1}, {2000, "", 0x3}, {4000, "", 0x1}};
  for (int i = 0; i < 4; ++i) {
    record.Ranges[i] = ranges[i];
    std::snprintf(record.Ranges[i].Text, 32, "%s%u mV", kPm, ranges[i].InputRange / 2);
  }
  record.ExtTriggerRanges[0] = {2000, "", 7};
  record.ExtTriggerRanges[1] = {10000, "", 6};
  record.Impedances[0] = {50, "50 Ohm", 0};
  record.Impedances[1] = {1'000'000, "1 MOhm", 0};
  record.Couplings[0] = {2, "AC", 0};
  record.Couplings[1] = {1, "DC", 0};
  record.Filters[0] = {{20, 0}};
  // This row is handed to the caller as well: the filters capability is expected to return the
  // four words 20, 0, -1, -1.
  record.Filters[1] = {{-1, -1}};
  record.FilterTableSupported = filterTable;
  return record;
}

// One board of eight channels, two trigger engines, 1 Mi samples.
QVSYSTEMINFO EightChannels() {
  QVSYSTEMINFO info = Info(64, "QVFerrox 8");
  info.ChannelCount = 8;
  info.BoardCount = 1;
  info.MaxMemory = 1 << 20;
  return info;
}

class FerroxRulesTest : public FamilyFixture {
 protected:
  FerroxRulesTest() : FamilyFixture(kFerroxNames) {}
  void SetUp() override {
    FamilyFixture::SetUp();
    // The record must be in place before a system is initialised, since init fills the segment
    // from it. A test that needs other contents sets a new record before its own init.
    ASSERT_TRUE(host.SetRecord(QV_PARAM_CAPS_RECORD, Golden()));
  }
  // Opening creates the region when nobody holds one of that name, so created tells whether the
  // library still had it. The region object is local to this call; the caller gets a copy, which
  // means something only when created is false.
  QVDRV_CAPS_SEGMENT_FERROX Region(int row, bool* created) {
    char name[32];
    std::snprintf(name, sizeof name, "QvFerroxCaps-%d", row);
    os::SharedRegion region =
        disp::OpenSharedMemory(disp::SharedMemoryName(name, true, false), sizeof(QVDRV_CAPS_SEGMENT_FERROX), nullptr);
    QVDRV_CAPS_SEGMENT_FERROX record{};
    if (region) std::memcpy(&record, region.data(), sizeof record);
    *created = region.created();
    return record;
  }
  // Folds value and status into one number: the word on success, otherwise the status cast to
  // unsigned, which is why callers cast the expected errors too. The start value 0xEEEE would show
  // up if a call succeeded without writing.
  uint32_t Word(uint32_t capsId, uint32_t handle) {
    uint32_t value = 0xEEEE, size = 4;
    const QV_STATUS status = library.entries.QvDrvGetAcquisitionSystemCaps(handle, capsId, nullptr, &value, &size);
    return status == QV_STATUS_SUCCESS ? value : static_cast<uint32_t>(status);
  }
};

// Only the second system is initialised, which lets one test compare a system that has a segment
// with one that has none, then take the segment away by cleanup.
TEST_F(FerroxRulesTest, EachSystemHasItsSegmentSortedUntilCleanup) {
  DriverEntries& f = Enumerated();
  ASSERT_EQ(f.QvDrvAcquisitionSystemInit(second, 1), QV_STATUS_SUCCESS);
  bool created = true;
  const QVDRV_CAPS_SEGMENT_FERROX segment = Region(1, &created);
  EXPECT_FALSE(created) << "the second system's region is QvFerroxCaps-1";
  const uint32_t sorted[] = {10000, 4000, 2000, 400, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(segment.Ranges[i].InputRange, sorted[i]) << i;
  EXPECT_STREQ(segment.Ranges[0].Text, (std::string(kPm) + "5000 mV").c_str());
  // Putting the sorted rows into a fresh golden record and comparing whole records shows that the
  // other tables came through unchanged and in the driver's order.
  QVDRV_CAPS_SEGMENT_FERROX rest = Golden();
  std::memcpy(rest.Ranges, segment.Ranges, sizeof rest.Ranges);
  EXPECT_EQ(std::memcmp(&rest, &segment, sizeof rest), 0) << "nothing but the range rows moves";

  // The first system has no segment in this process.
  EXPECT_EQ(Word(QV_CAPS_SAMPLE_RATE, first), static_cast<uint32_t>(QV_E_CAPS_ID));
  // This capability is a constant of the family's rules, so it is answered without a segment,
  // while 0xC0000 depends on a flag inside the segment and fails.
  EXPECT_EQ(Word(0x70000, first), 0u);
  EXPECT_EQ(Word(0xC0000, first), static_cast<uint32_t>(QV_E_CAPS_ID));
  Configuration configuration;
  EXPECT_EQ(f.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, 0, &configuration.config), QV_E_CAPS_ID);

  ASSERT_EQ(f.QvDrvAcquisitionSystemCleanup(second), QV_STATUS_SUCCESS);
  Region(1, &created);
  EXPECT_TRUE(created) << "cleanup destroyed the region";
  EXPECT_EQ(Word(QV_CAPS_SAMPLE_RATE, second), static_cast<uint32_t>(QV_E_CAPS_ID));
}

// The segment is driver data in shared memory: a region of another size is refused, a text without
// its terminator gets one in the copy.
TEST_F(FerroxRulesTest, TheSegmentIsReadWithinItsBounds) {
  {
    // This 100-byte region takes the first system's name before the library does, and must stay
    // alive until init has run. The block ends before the next init, so that the name is free
    // again.
    os::SharedRegion small =
        disp::OpenSharedMemory(disp::SharedMemoryName("QvFerroxCaps-0", true, false), 100, nullptr);
    ASSERT_TRUE(small.created());
    DriverEntries& f = Enumerated();
    EXPECT_EQ(f.QvDrvAcquisitionSystemInit(first, 1), QV_E_MAP_SHARED);
  }
  QVDRV_CAPS_SEGMENT_FERROX record = Golden();
  // All bytes of the text are filled, leaving no terminator. The copy is expected to keep 31
  // characters and end there, and the next row must still read DC.
  std::memset(record.Couplings[0].Text, 'A', sizeof record.Couplings[0].Text);
  ASSERT_TRUE(host.SetRecord(QV_PARAM_CAPS_RECORD, record));
  ASSERT_EQ(library.entries.QvDrvAcquisitionSystemInit(first, 1), QV_STATUS_SUCCESS);
  QVCOUPLING_ENTRY couplings[2];
  uint32_t size = sizeof couplings;
  EXPECT_EQ(library.entries.QvDrvGetAcquisitionSystemCaps(first, QV_CAPS_COUPLING, nullptr, couplings, &size), 2);
  EXPECT_EQ(std::string(couplings[0].Text), std::string(31, 'A'));
  EXPECT_STREQ(couplings[1].Text, "DC");
}

// The default system has four channels on two boards. Two channels per board give mode mask
// 0xC0001403, and capability 0x80000 is 2 * 4 + 1 = 9.
TEST_F(FerroxRulesTest, CapabilitiesFromTheSegment) {
  DriverEntries& f = Initialised();
  struct Case {
    const char* what;
    uint32_t capsId;
    std::function<void(Configuration&)> change;  // nullptr: no configuration
    QV_STATUS result;
    std::vector<uint32_t> firstWords;  // of each 40-byte row (48 for rates: the 64-bit rate's low word)
  };
  // Row 1 is channel 2, the one the cases ask for with sub-index 2. With a configuration,
  // sub-index 0 of the ranges means the external input; without one, the segment's channel ranges
  // are listed unfiltered.
  const auto on = [](uint32_t impedance) {
    return [=](Configuration& c) { c.channels.rows[1].Impedance = impedance; };
  };
  const Case cases[] = {
      {"rates", QV_CAPS_SAMPLE_RATE, nullptr, 4, {250'000'000, 100'000'000, 10'000'000, 50'000}},
      {"rates of a mode", QV_CAPS_SAMPLE_RATE, on(50), 1, {250'000'000, 100'000'000, 10'000'000, 50'000}},
      {"ranges", QV_CAPS_INPUT_RANGE, nullptr, 4, {10000, 4000, 2000, 400}},
      {"ranges of a 50 Ohm channel", QV_CAPS_INPUT_RANGE | 2, on(50), 2, {2000, 400}},
      {"ranges of a 1 MOhm channel", QV_CAPS_INPUT_RANGE | 2, on(1'000'000), 3, {10000, 4000, 2000}},
      {"external ranges", QV_CAPS_INPUT_RANGE, on(50), 2, {2000, 10000}},
      {"channel 9", QV_CAPS_INPUT_RANGE | 9, on(50), QV_E_CHANNEL_INDEX, {}},
      {"impedances", QV_CAPS_IMPEDANCE | 1, on(50), 2, {50, 1'000'000}},
      {"external impedance", QV_CAPS_IMPEDANCE, nullptr, 1, {1'000'000}},
      {"couplings", QV_CAPS_COUPLING, nullptr, 2, {2, 1}},
      {"filters", 0xA0000, nullptr, 1, {20, 0, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)}},
  };
  for (const Case& c : cases) {
    Configuration configuration;
    if (c.change) c.change(configuration);
    QVSYSTEMCONFIG* config = c.change ? &configuration.config : nullptr;
    uint8_t buffer[1600] = {};
    uint32_t size = sizeof buffer;
    EXPECT_EQ(f.QvDrvGetAcquisitionSystemCaps(first, c.capsId, config, buffer, &size), c.result) << c.what;
    // Filters are compared word by word, so their stride is 4; for the other lists only the first
    // word of each 40-byte row is compared.
    const size_t stride = c.capsId == QV_CAPS_SAMPLE_RATE ? 40 : c.capsId == 0xA0000 ? 4 : 40;
    for (size_t i = 0; i < c.firstWords.size(); ++i) {
      uint32_t word;
      std::memcpy(&word, buffer + i * stride, 4);
      EXPECT_EQ(word, c.firstWords[i]) << c.what << " row " << i;
    }
  }
  EXPECT_EQ(Word(QV_CAPS_ACQ_MODES, first), 0xC0001403u);
  EXPECT_EQ(Word(0x60000, first), 3u);
  EXPECT_EQ(Word(0x80000, first), 9u);
  EXPECT_EQ(Word(0xB0000, first), 88u);
  EXPECT_EQ(Word(0x200000, first), 2u);
  uint32_t size = 0;
  EXPECT_EQ(f.QvDrvGetAcquisitionSystemCaps(first, 0xC0000, nullptr, nullptr, &size), QV_STATUS_SUCCESS);

  // Without the flag, 0xC0000 is not offered.
  ASSERT_TRUE(host.SetRecord(QV_PARAM_CAPS_RECORD, Golden(false)));
  // The second system sees the changed record because its init comes after the change.
  ASSERT_EQ(f.QvDrvAcquisitionSystemInit(second, 1), QV_STATUS_SUCCESS);
  EXPECT_EQ(f.QvDrvGetAcquisitionSystemCaps(second, 0xC0000, nullptr, nullptr, &size), QV_E_INVALID_FUNCTION);
}

// Each case alters a valid configuration and validates it twice, first only checking and then with
// coercion. Cases with an expected error also state the value that coercion must settle on.
TEST_F(FerroxRulesTest, ValidationOfAnEightChannelBoard) {
  DriverEntries& f = Initialised(EightChannels());
  struct Case {
    const char* what;
    std::function<void(Configuration&)> change;
    QV_STATUS check;
    std::function<bool(const Configuration&)> coerced;
  };
  const auto mode = [](uint32_t m) { return [=](Configuration& c) { c.acquisition.Mode = m; }; };
  const auto segmentSize = [](int64_t samples) {
    return [=](const Configuration& c) { return c.acquisition.SegmentSize == samples; };
  };
  const Case cases[] = {
      {"one active channel", mode(0x1), QV_STATUS_SUCCESS, nullptr},
      {"four active channels", mode(0x4), QV_STATUS_SUCCESS, nullptr},
      {"eight active channels", mode(0x8), QV_STATUS_SUCCESS, nullptr},
      {"mode 3", mode(0x3), QV_E_ACQUISITION_MODE, [](const Configuration& c) { return c.acquisition.Mode == 0x2; }},
      {"segment of 8 channels not a whole number",
       [](Configuration& c) {
         // With eight active channels the granularity is 8 / 8 = 1 sample, so an odd size passes;
         // with one active channel it would be 8 samples.
         c.acquisition.Mode = 0x8;
         c.acquisition.SegmentSize = 8193;
       },
       QV_STATUS_SUCCESS, nullptr},
      {"segment past a channel's memory",
       [](Configuration& c) {
         c.acquisition.Mode = 0x8;
         // A channel's plain share is already too much: two headers of 32 samples come off, so
         // 131,072 is coerced to 131,008.
         c.acquisition.SegmentSize = (1 << 20) / 8;
       },
       QV_E_SEGMENT_SIZE, segmentSize((1 << 20) / 8 - 64)},
      {"segment past the memory of two", [](Configuration& c) { c.acquisition.SegmentSize = (1 << 20) / 2 - 104; },
       QV_E_SEGMENT_SIZE, segmentSize((1 << 20) / 2 - 112)},
      {"segment past the memory of one",
       [](Configuration& c) {
         c.acquisition.Mode = 0x1;
         // One active channel loses 2 * 88 = 176 samples to headers. The size asked for is 8 above
         // that limit, which is one granularity step.
         c.acquisition.SegmentSize = (1 << 20) - 168;
       },
       QV_E_SEGMENT_SIZE, segmentSize((1 << 20) - 176)},
      {"segment past the memory of four",
       [](Configuration& c) {
         c.acquisition.Mode = 0x4;
         // Here the headers take 2 * 40 = 80 samples and the granularity is 8 / 4 = 2, so this
         // size is the first whole step above the limit.
         c.acquisition.SegmentSize = (1 << 20) / 4 - 78;
       },
       QV_E_SEGMENT_SIZE, segmentSize((1 << 20) / 4 - 80)},
      {"more triggers than engines",
       [](Configuration& c) {
         c.triggers.count = 3;
         c.triggers.rows[2] = c.triggers.rows[1];
       },
       QV_E_TRIGGER_COUNT, [](const Configuration& c) { return c.triggers.count == 2; }},
      {"fewer triggers than engines", [](Configuration& c) { c.triggers.count = 1; }, QV_STATUS_SUCCESS, nullptr},
      {"condition 2", [](Configuration& c) { c.triggers.rows[0].Condition = 2; }, QV_E_TRIGGER_CONDITION,
       [](const Configuration& c) { return c.triggers.rows[0].Condition == 1; }},
      {"trigger on channel 8", [](Configuration& c) { c.triggers.rows[0].Source = 7; }, QV_STATUS_SUCCESS, nullptr},
      {"a filter without a second record", [](Configuration& c) { c.channels.rows[0].Filter = 1; }, QV_E_FILTER,
       [](const Configuration& c) { return c.channels.rows[0].Filter == 0; }},
      {"a coupling the boards lack", [](Configuration& c) { c.channels.rows[0].Coupling = 3; }, QV_E_COUPLING,
       [](const Configuration& c) { return c.channels.rows[0].Coupling == 2; }},
      {"a 50 Ohm range on 1 MOhm",
       [](Configuration& c) {
         // The 400 range exists on 50 Ohm only. Of the 1 MOhm ranges 10000, 4000 and 2000,
         // coercion must pick the nearest, 2000.
         c.channels.rows[0].InputRange = 400;
         c.channels.rows[0].Impedance = 1'000'000;
       },
       QV_E_GAIN, [](const Configuration& c) { return c.channels.rows[0].InputRange == 2000; }},
      {"DC offset", [](Configuration& c) { c.channels.rows[0].DcOffset = 1001; }, QV_E_DC_OFFSET,
       [](const Configuration& c) { return c.channels.rows[0].DcOffset == 1000; }},
  };
  for (const Case& c : cases) {
    for (const uint32_t coerce : {0u, 1u}) {
      // Coercion writes into the configuration, so each pass starts from a fresh one.
      Configuration configuration;
      configuration.acquisition.SampleRate = 100'000'000;
      c.change(configuration);
      const QV_STATUS result = f.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, coerce, &configuration.config);
      if (!coerce) {
        EXPECT_EQ(result, c.check) << c.what;
      } else if (c.coerced) {
        EXPECT_EQ(result, QV_STATUS_COERCED) << c.what;
        EXPECT_TRUE(c.coerced(configuration)) << c.what;
      }
    }
  }
  // Sources: every external input, then every channel.
  uint32_t size = 0;
  // The first call, without a buffer, yields the size in bytes; ten 4-byte sources make 40. The
  // rules set the sub-index to 0 for this capability, so the 1 given here shortens nothing.
  EXPECT_EQ(f.QvDrvGetAcquisitionSystemCaps(first, QV_CAPS_TRIGGER_SOURCES | 1, nullptr, nullptr, &size), 1);
  std::vector<int32_t> sources(size / 4);
  EXPECT_EQ(f.QvDrvGetAcquisitionSystemCaps(first, QV_CAPS_TRIGGER_SOURCES | 1, nullptr, sources.data(), &size), 1);
  EXPECT_EQ(sources, (std::vector<int32_t>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Word(QV_CAPS_ACQ_MODES, first), 0xC000140Fu);
}

TEST_F(FerroxRulesTest, ClockOutAndFlashIdsAndOptionTexts) {
  DriverEntries& f = Initialised();
  uint64_t clockOut = 1;
  EXPECT_EQ(f.QvDrvSetParams(first, 57, &clockOut), QV_STATUS_SUCCESS);
  const std::vector<LogRecord> log = host.TakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().code, IOCTL_QV_SET_PARAMS);
  EXPECT_EQ(f.QvDrvSetParams(first, 57, reinterpret_cast<void*>(8)), QV_E_INVALID_POINTER);
  // Id 57 is in the set list only, so reading it is an unknown id. Id 51 can be read, so there the
  // bad pointer is what gets reported.
  EXPECT_EQ(f.QvDrvGetParams(first, 57, &clockOut), QV_E_PARAMETER_ID);
  EXPECT_EQ(f.QvDrvGetParams(first, 51, reinterpret_cast<void*>(8)), QV_E_INVALID_POINTER);
  // A flash block is checked through its buffer: 16 bytes the driver fills.
  QVDRV_FLASH_REQUEST flash{sizeof flash, 16, 0, 0, nullptr};
  EXPECT_EQ(f.QvDrvGetParams(first, 20, &flash), QV_E_INVALID_POINTER);
  EXPECT_EQ(f.QvDrvSetParams(first, 21, &flash), QV_E_INVALID_POINTER);

  ExpectOptionTexts(f, {{false, 1, 0, 1, 0, "??"},
                        {false, 0, 1, 1, 0, "Double Calibration Amp"},
                        {true, 1, 1, 1, 0x3F, "Signal Averaging"},
                        {true, 1, 4, 1, 0x3F, "??"},
                        {true, 0, 0, QV_STATUS_UNNECESSARY, 0, "??"}});
  QVBOARD_CAPS caps{1};
  // The family's mask 0x5F leaves out bit 5, which stands for the sixth word, so the value placed
  // here must survive the call.
  caps.Word6 = 0x1234;  // +24 is left as the caller had it
  uint32_t size = sizeof caps;
  EXPECT_EQ(f._QvDrvGetBoardCaps(0x401, QV_PARAM_BOARD_CAPS, &caps, &size), QV_STATUS_SUCCESS);
  EXPECT_EQ(caps.Word4, 0x70000u);
  EXPECT_EQ(caps.HeaderOffset, 0xFFFFFFFFu);
  EXPECT_EQ(caps.Word6, 0x1234u);
  EXPECT_EQ(caps.LargestImage, 0x90400u);
}

// The road of one acquisition through the eight-channel driver's answers: the systems it lists,
// init with the segment, information, capabilities, validation with the driver's part, commit,
// start and the end event, a transfer; the result ring and the streaming buffers, which the driver
// leaves unhandled, fail as requests (-32767); cleanup.
TEST_F(FerroxRulesTest, OneAcquisitionThroughTheDriversAnswers) {
  Answers answers = TwoSystems();
  // The scripted driver has to be switched to its eight-channel answers before the library is
  // initialised against it.
  answers.eightChannel = 1;
  ASSERT_TRUE(host.SetAnswers(answers));
  DriverEntries& f = Initialised(EightChannels());
  EXPECT_EQ(table.rows[0].handle, 0x40000u);
  EXPECT_STREQ(table.rows[1].deviceName, "QvFerroxDevice2");  // the name after the last backslash
  QVSYSTEMINFO info{sizeof info};
  ASSERT_EQ(f.QvDrvGetAcquisitionSystemInfo(first, &info), QV_STATUS_SUCCESS);
  EXPECT_EQ(info.ChannelCount, 8u);
  uint32_t size = 0;
  EXPECT_EQ(f.QvDrvGetAcquisitionSystemCaps(first, QV_CAPS_SAMPLE_RATE, nullptr, nullptr, &size), 4);

  Configuration configuration;
  configuration.acquisition.SampleRate = 100'000'000;
  configuration.acquisition.Mode = 0x8;
  configuration.acquisition.Depth = 2048;
  configuration.acquisition.SegmentSize = 4096;
  ASSERT_EQ(f.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, 0, &configuration.config), QV_STATUS_SUCCESS);
  const std::vector<uint32_t> validation = Codes(host.TakeLog());
  EXPECT_NE(std::find(validation.begin(), validation.end(), IOCTL_QV_VALIDATE_ACQUISITION_CONFIG), validation.end())
      << "the driver validates too";
  ASSERT_TRUE(host.SetRecord(QV_PARAM_ACQUISITION, configuration.acquisition));
  ASSERT_EQ(f.QvDrvDo(first, QV_ACTION_COMMIT, &configuration.config), QV_STATUS_SUCCESS);

  HANDLE end = os::CreateEvent(false, false);
  ASSERT_EQ(f.QvDrvRegisterEventHandle(first, QVDRV_EVENT_END_OF_ACQUISITION, &end), QV_STATUS_SUCCESS);
  ASSERT_EQ(f.QvDrvDo(first, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
  // The scripted signal takes the place of a finished acquisition. The event was registered before
  // the start, so the end cannot be missed.
  ASSERT_TRUE(host.Signal(QVDRV_EVENT_END_OF_ACQUISITION, 1000));
  EXPECT_EQ(os::WaitForSingleObject(end, os::INFINITE), os::WAIT_OBJECT_0);
  os::CloseHandle(end);
  std::vector<uint16_t> samples(1000);
  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = 8;
  request.Segment = 1;
  request.StartAddress = -100;
  request.Length = static_cast<int64_t>(samples.size());
  request.Buffer = samples.data();
  OUT_PARAMS_TRANSFERDATA result{};
  ASSERT_EQ(f.QvDrvTransferData(first, request, &result), QV_STATUS_SUCCESS);
  EXPECT_EQ(result.ActualLength, 1000);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Expected samples are computed from the reported ActualStart, not from the requested -100, so
    // the data must match the position the driver says it delivered.
    ASSERT_EQ(samples[i], static_cast<uint16_t>(scripted::ScriptSample(result.ActualStart + static_cast<int64_t>(i), 8)))
        << i;
  }

  QVSTREAM_BUFFER_LIST list{};
  list.Count = 1;
  list.Buffers[0] = {samples.data(), 2000, 0};
  HANDLE semaphore = 0;
  void* state = nullptr;
  EXPECT_EQ(f.QvDrvRegisterStreamingBuffers(first, 1, &list, &semaphore, &state), QV_E_MISC);
  if (semaphore) os::CloseHandle(semaphore);
  EXPECT_EQ(f.QvDrvReleaseStreamingBuffers(first, 1), QV_E_MISC);
  QVDRV_ARBOR_REQUEST arbor{QV_ARBOR_SIZE_REGISTER_RESULT_RING, QV_ARBOR_REGISTER_RESULT_RING};
  HANDLE ring = 0, stream2 = 0, stream3 = 0;
  arbor.Params.RegisterResultRing = {&ring, &stream2, &stream3};
  EXPECT_EQ(f.QvDrvArborCall(first, &arbor), QV_E_MISC);

  bool created = false;
  // The refused requests above must leave the system in a state that still cleans up normally,
  // down to its region.
  EXPECT_EQ(f.QvDrvAcquisitionSystemCleanup(first), QV_STATUS_SUCCESS);
  Region(0, &created);
  EXPECT_TRUE(created) << "cleanup destroyed the region";
}

}  // namespace
}  // namespace qv::hwlib::test
