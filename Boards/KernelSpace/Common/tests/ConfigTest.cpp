// The configuration of a two-board chain (calibration not running): defaults, the commit's
// master/slave order and its image load, trigger time-outs, the validation of acquisition
// records, and the trigger engines of a trigger array.
#include <algorithm>
#include <cstring>

#include "BoardFixture.h"
#include "ExtremeCounts.h"

namespace qv::kdrv::test {
namespace {

// The reset test pairs these by index with its expected values, so their order matters; the test
// of refused commits also uses them, to show that no window command reached the master.
constexpr uint32_t kWindowCommands[] = {0x210009, 0x21000A, 0x21000B, 0x21000C};
// The tests look for the time-out among the recorded writes to this offset, not by reading it
// back: in the commit test a read of 0x30 is expected to give the image's 0x131.
constexpr uint64_t kTimeoutRegister = 0x30;

// Boards in slots 0 (master) and 1 (slave), cabled.
class ConfigTest : public BoardTest {
 protected:
  // Has to run before Master(), Slave() or ForEachBoard() is of use, because it fills boards. The
  // cable is added before the boards start, and the count must then find one system, not two,
  // whose first board is its own master. The attribute strings let a test give the two boards
  // different images or memory.
  void StartChain(const std::string& master = "", const std::string& slave = "") {
    std::string error;
    ASSERT_TRUE(machine.cables().AddChain({0, 1}, &error)) << error;
    boards = {&Start(0, master), &Start(1, slave)};
    ASSERT_EQ(driver->CountSystems(0).Count, 1);
    ASSERT_EQ(Master().master(), &Master());
    // Drops what starting and counting left in both models, so that a later check for no command,
    // or for a single image load, sees just what the test itself caused.
    for (unsigned slot = 0; slot < 2; ++slot) Model(slot)->events().Clear(), Model(slot)->log().Clear();
  }
  CBoardDevice& Master() { return *boards[0]; }
  template <class Visit>
  void ForEachBoard(Visit visit) {
    for (CBoardDevice* b : boards) visit(*b);
  }
  CBoardDevice& Slave() { return *boards[1]; }
  // The last value written to a board register.
  uint64_t LastWrite(uint64_t offset, unsigned slot = 0) {
    // A register that was never written gives all 64 bits set, which differs from the 32-bit
    // 0xFFFFFFFF of an infinite time-out, so a missing write can't pass for that value.
    uint64_t value = ~0ull;
    for (const auto& w : Writes(CBoardHardware::kBarBoard, slot)) {
      if (w.address == offset) value = w.value;
    }
    return value;
  }
  // The record the tests start from: it passes validation on a default chain (row "Fits"), so a
  // test that spoils one field knows which rule answers. Fields not set here are zero, among them
  // the delay and the hold-off. The segment size is twice the depth, which matters to the
  // averaging rows below.
  static QVACQUISITIONCONFIG Record(int64_t rate = 200'000'000, uint32_t mode = 2) {
    QVACQUISITIONCONFIG r = {};
    r.Size = sizeof r;
    r.SampleRate = rate;
    r.Mode = mode;
    r.SegmentCount = 3;
    r.Depth = 4096;
    r.SegmentSize = 8192;
    r.TriggerTimeout = -1;
    return r;
  }
  // The time of a board's first event of a topic whose text starts with prefix.
  sim::Time FirstEvent(unsigned slot, const std::string& topic, const std::string& prefix) {
    for (const auto& e : Model(slot)->events().Events(topic)) {
      // Searching backwards from position 0 can match at the very start alone, which makes this a
      // test for a prefix.
      if (e.text.rfind(prefix, 0) == 0) return e.time;
    }
    // No such event gives the latest possible time. In a comparison "a before b" a missing a
    // therefore fails, but a missing b passes, so the presence of b needs its own check, as the
    // count of loads gives in the commit test.
    return ~sim::Time{0};
  }

  // Indexed by slot: 0 is the master, 1 the slave. Master() and Slave() index it without a check,
  // so it must have been filled by StartChain().
  std::vector<CBoardDevice*> boards;
};

TEST_F(ConfigTest, ResetGivesEveryBoardTheDefaultWindowAndNoTimeout) {
  StartChain();
  EXPECT_EQ(Master().ResetSystemConfig(), 1);
  for (unsigned slot = 0; slot < 2; ++slot) {
    // One value for each entry of kWindowCommands. They agree with the depth checked below: a
    // segment of 8192 samples plus 64 is 8256, and half of that is 4128.
    const uint32_t expected[] = {4128, 0, 4128, 1};
    for (unsigned i = 0; i < 4; ++i) {
      const auto values = CommandValues(kWindowCommands[i], slot);
      ASSERT_FALSE(values.empty()) << slot;
      EXPECT_EQ(values.back(), expected[i]) << slot << " " << i;
    }
    EXPECT_EQ(LastWrite(kTimeoutRegister, slot), 0xFFFFFFFFu) << slot;
    EXPECT_EQ(boards[slot]->readoutWindow().depth, 8256);
    // Left without values on purpose of the check: what is compared below, the record's size
    // included, has to come from ReadAcquisitionConfig().
    QVACQUISITIONCONFIG read;
    boards[slot]->ReadAcquisitionConfig(read);
    EXPECT_EQ(read.Size, 104u);
    EXPECT_EQ(read.SegmentSize, 8192);
    EXPECT_EQ(read.SegmentCount, 1u);
    EXPECT_EQ(read.TriggerTimeout, -1);
  }
  // Engine 1 of the first board takes channel 1, every other engine is off.
  EXPECT_EQ(Master().triggerEngine(1).source, 1);
  EXPECT_EQ(Slave().triggerEngine(1).source, 0);
  // Trigger indices count through the whole system, two engines to a board, so the slave's second
  // engine holds index 4.
  EXPECT_EQ(Slave().triggerEngine(2).triggerIndex, 4u);
}

// The commit runs over the boards twice. The first pass sends the settings without loading an
// image; the second loads it, on the slave before the master. Comparing the times of three events
// proves the order: the master's channel word from the first pass, then the slave's load, then the
// master's.
TEST_F(ConfigTest, TheCommitGoesSlaveFirstAndLoadsTheImageInItsSecondPassOnly) {
  StartChain("image1=0x131:0x40", "image1=0x131:0x40");
  QVACQUISITIONCONFIG r = Record(200'000'000, 2 | QV_MODE_FLASH_IMAGE_1);
  QVCHANNELCONFIG channels[4] = {};
  for (uint32_t i = 0; i < 4; ++i) channels[i] = {32, i + 1, 1, 1000, 50, 0, 0, 0};
  QVTRIGGERCONFIG triggers[1] = {{48, 1, 1, 10, 1, 1, 2000, 50, {}}};
  ASSERT_EQ(Master().CommitSystemConfig(r, channels, 4, triggers, 1), 1);
  for (unsigned slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(boards[slot]->currentImage(), 1u) << slot;
    EXPECT_EQ(boards[slot]->ReadBoardRegister(0x30), 0x131u) << slot;
    // The model logs a line starting with "configured" for a load. Exactly one for each board
    // shows that the first pass did not load the image as well.
    const auto loads = ModelLog("fpga", slot);
    EXPECT_EQ(std::count_if(loads.begin(), loads.end(), [](const std::string& t) { return t.rfind("configured", 0) == 0; }), 1)
        << "one load per board";
  }
  // Pass 1 ends on the master before the channels; pass 2 loads the slave's image first.
  const sim::Time slaveLoad = FirstEvent(1, "fpga", "configured"), masterLoad = FirstEvent(0, "fpga", "configured");
  // This command sets channel 1 of a board. Its first occurrence on the master belongs to the
  // first pass, so it has to come before either load.
  const sim::Time channelsSet = FirstEvent(0, "nios", "0x810108");
  EXPECT_LT(channelsSet, slaveLoad);
  EXPECT_LT(slaveLoad, masterLoad);
}

// Only the master has image 1. The slave is configured first, so it is the slave that refuses: its
// processor has been spoken to, while the master has not yet been sent its mode word.
TEST_F(ConfigTest, ASlaveWithoutTheImageFailsTheFirstPassBeforeTheMaster) {
  StartChain("image1=0x131:0x40", "");
  const QVACQUISITIONCONFIG r = Record(200'000'000, 2 | QV_MODE_FLASH_IMAGE_1);
  EXPECT_EQ(Master().CommitSystemConfig(r, nullptr, 0, nullptr, 0), QV_E_ACQUISITION_MODE);
  EXPECT_FALSE(ModelLog("nios", 1).empty());
  EXPECT_TRUE(CommandValues(0x810801, 0).empty()) << "the master's mode word is not sent";
}

TEST_F(ConfigTest, ACommitOfFieldsBeyondEveryMemoryIsRefusedBeforeAnythingIsProgrammed) {
  StartChain();
  using Field = int64_t QVACQUISITIONCONFIG::*;
  // Twelve commits, each with one field out of range. The two ends of the 64-bit type would
  // overflow if a sum were formed before the range check, and 2^40 + 1 is a large value that does
  // not overflow but exceeds the memory.
  for (const Field field : {&QVACQUISITIONCONFIG::SegmentSize, &QVACQUISITIONCONFIG::Depth,
                            &QVACQUISITIONCONFIG::TriggerDelay, &QVACQUISITIONCONFIG::TriggerHoldoff}) {
    for (const int64_t value : {INT64_MAX, INT64_MIN, (int64_t{1} << 40) + 1}) {
      QVACQUISITIONCONFIG r = Record();
      r.*field = value;
      EXPECT_EQ(Master().CommitSystemConfig(r, nullptr, 0, nullptr, 0), QV_E_SEGMENT_SIZE) << value;
    }
  }
  // The events are not cleared between the commits, so one look here covers all twelve. The
  // read-back that follows shows that a refused record does not become the master's current one.
  for (const uint32_t command : kWindowCommands) EXPECT_TRUE(CommandValues(command, 0).empty()) << command;
  QVACQUISITIONCONFIG read;
  Master().ReadAcquisitionConfig(read);
  EXPECT_NE(read.SegmentSize, INT64_MAX);
}

TEST_F(ConfigTest, CountsAtTheEndsOfTheirTypesAreRefusedOrFitted) {
  StartChain();
  ExpectExtremeCountsRefusedOrFitted(Master(), Record());
}

// The tick follows the sample rate: in these rows ticks = time-out * rate / 20,000,000. So
// 10,000,000 at 200 MHz gives 100,000,000 ticks, and 4,300,000,000 at 1 MHz gives 215,000,000. The
// same time-out at 200 MHz would need 43,000,000,000 ticks, more than 32 bits hold, and becomes
// infinite, read back as -1. Zero stays zero. The value 4,300,000,000 is itself above 2^32, so
// cutting it to 32 bits anywhere on the way would show.
TEST_F(ConfigTest, TriggerTimeoutsBecomeTicksAndSaturateToInfinite) {
  StartChain();
  const struct {
    int64_t rate, timeout;
    uint64_t ticks;
    int64_t readBack;
  } rows[] = {
      {200'000'000, 10'000'000, 100'000'000, 10'000'000},
      {1'000'000, 4'300'000'000, 215'000'000, 4'300'000'000},
      {200'000'000, 4'300'000'000, 0xFFFFFFFF, -1},
      {200'000'000, 0, 0, 0},
      {200'000'000, -1, 0xFFFFFFFF, -1},
  };
  for (const auto& row : rows) {
    QVACQUISITIONCONFIG r = Record(row.rate);
    r.TriggerTimeout = row.timeout;
    ASSERT_EQ(Master().ApplyAcquisitionConfig(&r), 1) << row.timeout;
    EXPECT_EQ(LastWrite(kTimeoutRegister), row.ticks) << row.timeout;
    QVACQUISITIONCONFIG read;
    Master().ReadAcquisitionConfig(read);
    EXPECT_EQ(read.TriggerTimeout, row.readBack) << row.timeout;
  }
}

// One rule of the validation: edit spoils the base record, status is what a plain check answers,
// and coerced looks at the record after a coercing call. With coerced null, both calls must answer
// with the same status. The members are plain function pointers, so the rows' lambdas can't
// capture anything.
struct ValidationRow {
  const char* name;
  const char* masterAttributes;
  const char* slaveAttributes;
  void (*edit)(QVACQUISITIONCONFIG&);
  QV_STATUS status;
  void (*coerced)(const QVACQUISITIONCONFIG&);  // null: the refusal is not coerced
};

class ValidationTest : public ConfigTest, public ::testing::WithParamInterface<ValidationRow> {};

// A plain check must leave the record untouched, so the same record can go on to the coercing
// call. What that call produces has to pass a plain check at once, which proves that a single call
// repairs everything and that one repair does not break another rule.
TEST_P(ValidationTest, RefusesAndCoerces) {
  const ValidationRow& row = GetParam();
  StartChain(row.masterAttributes, row.slaveAttributes);
  QVACQUISITIONCONFIG r = Record();
  row.edit(r);
  QVACQUISITIONCONFIG unchanged = r;
  EXPECT_EQ(Master().ValidateAcquisitionConfig(r, false), row.status);
  EXPECT_EQ(std::memcmp(&r, &unchanged, sizeof r), 0) << "checking changes nothing";
  if (row.coerced) {
    EXPECT_EQ(Master().ValidateAcquisitionConfig(r, true), QV_STATUS_COERCED);
    row.coerced(r);
    EXPECT_EQ(Master().ValidateAcquisitionConfig(r, false), 1) << "the coerced record passes";
  } else {
    EXPECT_EQ(Master().ValidateAcquisitionConfig(r, true), row.status);
  }
}

// 16 MB hold 4,194,304 samples a channel in dual mode, small enough for the rows to exceed with
// modest numbers.
constexpr const char* kSmall = "memory=16M";
// This and the next string give image 1 the same first number and differ in the option word, 0x2
// or 0x8, which decides the rules that the record meets once it asks for the image.
constexpr const char* kAveraging = "image1=0x131:0x2";
constexpr const char* kCascade = "image1=0x131:0x8";

// The base record is in dual mode, and edits mostly or a bit into it. In "CountDoesNotFit" three
// segments of 1,500,000 samples need 4,500,000, more than the 4,194,304 there are, while two need
// 3,000,000, so the count is cut to 2 and the size is kept.
INSTANTIATE_TEST_SUITE_P(
    Records, ValidationTest,
    ::testing::Values(
        ValidationRow{"Fits", "", "", [](QVACQUISITIONCONFIG&) {}, 1, nullptr},
        ValidationRow{"CountDoesNotFit", kSmall, kSmall,
                      [](QVACQUISITIONCONFIG& r) { r.SegmentSize = r.Depth = 1'500'000; },
                      QV_E_MULREC, [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentCount, 2u); }},
        ValidationRow{"SizeAboveMemory", kSmall, kSmall,
                      [](QVACQUISITIONCONFIG& r) {
                        r.SegmentSize = 5'000'000;
                        // With one segment it is the size that doesn't fit, not the count, which
                        // has its own status. The largest size is 4,194,304 less 64 of padding and
                        // 8 of header, 4,194,232.
                        r.SegmentCount = 1;
                      },
                      QV_E_SEGMENT_SIZE,
                      [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentSize, 4'194'304 - 64 - 8); }},
        ValidationRow{"StreamingWithoutStream", "", "", [](QVACQUISITIONCONFIG& r) { r.Mode |= QV_MODE_STREAMING; },
                      QV_E_STREAM_BUFFER, nullptr},
        ValidationRow{"ImageWithoutOptionWord", "", "",
                      [](QVACQUISITIONCONFIG& r) { r.Mode |= QV_MODE_FLASH_IMAGE_1; }, QV_E_ACQUISITION_MODE,
                      [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.Mode & QV_MODE_FLASH_IMAGE_1, 0u); }},
        ValidationRow{"AveragingWithHardwareAveraging", kAveraging, kAveraging,
                      [](QVACQUISITIONCONFIG& r) {
                        r.Mode |= QV_MODE_FLASH_IMAGE_1 | QV_MODE_HW_AVERAGING;
                        // The base segment of 8192 is larger than the depth of 4096, which the
                        // averaging image refuses under another status (next row). Making them
                        // equal leaves the hardware averaging bit as the one thing wrong.
                        r.SegmentSize = r.Depth;
                      },
                      QV_E_ACQUISITION_MODE,
                      [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.Mode & QV_MODE_HW_AVERAGING, 0u); }},
        ValidationRow{"AveragingSegmentAboveDepth", kAveraging, kAveraging,
                      [](QVACQUISITIONCONFIG& r) { r.Mode |= QV_MODE_FLASH_IMAGE_1; }, QV_E_SEGMENT_GT_TRIGGER_DEPTH,
                      [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentSize, r.Depth); }},
        ValidationRow{"AveragingDelay", kAveraging, kAveraging,
                      [](QVACQUISITIONCONFIG& r) {
                        r.Mode |= QV_MODE_FLASH_IMAGE_1;
                        r.SegmentSize = r.Depth;
                        r.TriggerDelay = 10;
                      },
                      QV_E_TRIGGER_DELAY, [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.TriggerDelay, 0); }},
        ValidationRow{"AveragingSizeAboveItsLimit", kAveraging, kAveraging,
                      [](QVACQUISITIONCONFIG& r) {
                        // Assigned, not or-ed: the base record's dual bit has to go, so that the
                        // limit of single-channel mode, 49,024, applies.
                        r.Mode = 1 | QV_MODE_FLASH_IMAGE_1;
                        r.SegmentSize = r.Depth = 50'000;
                      },
                      QV_E_SEGMENT_SIZE, [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentSize, 49024); }},
        ValidationRow{"AveragingSegments", kAveraging, kAveraging,
                      [](QVACQUISITIONCONFIG& r) {
                        r.Mode |= QV_MODE_FLASH_IMAGE_1;
                        r.SegmentSize = r.Depth;
                        // One above the limit of 1024. The hardware averaging rows below likewise
                        // go one above theirs, 0x40000 samples and 4096 segments.
                        r.SegmentCount = 1025;
                      },
                      QV_E_SEGMENT_COUNT, [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentCount, 1024u); }},
        ValidationRow{"CascadeSize", kCascade, kCascade,
                      [](QVACQUISITIONCONFIG& r) {
                        r.Mode |= QV_MODE_FLASH_IMAGE_1;
                        // Here coercion raises the value instead of cutting it: 300 becomes 8192.
                        r.SegmentSize = 300;
                      },
                      QV_E_SEGMENT_SIZE, [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentSize, 8192); }},
        ValidationRow{"HardwareAveragingSize", "", "",
                      [](QVACQUISITIONCONFIG& r) {
                        r.Mode |= QV_MODE_HW_AVERAGING;
                        r.SegmentSize = 0x40001;
                      },
                      QV_E_SEGMENT_SIZE, [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentSize, 0x40000); }},
        ValidationRow{"HardwareAveragingSegments", "", "",
                      [](QVACQUISITIONCONFIG& r) {
                        r.Mode |= QV_MODE_HW_AVERAGING;
                        r.SegmentCount = 4097;
                      },
                      QV_E_SEGMENT_COUNT, [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentCount, 4096u); }},
        // An image the flash does not hold is the base image, whose rules the record then meets.
        ValidationRow{"AbsentImageAndHardwareAveragingSize", "", "",
                      [](QVACQUISITIONCONFIG& r) {
                        // Two things are wrong, and the plain check reports the image first. The
                        // coercing call must clear the image bits and then also apply the base
                        // image's size limit; if it stopped after the first repair, the result
                        // would fail its own check.
                        r.Mode |= QV_MODE_FLASH_IMAGE_2 | QV_MODE_HW_AVERAGING;
                        r.SegmentSize = 0x40001;
                      },
                      QV_E_ACQUISITION_MODE,
                      [](const QVACQUISITIONCONFIG& r) {
                        EXPECT_EQ(r.Mode & (QV_MODE_FLASH_IMAGE_1 | QV_MODE_FLASH_IMAGE_2), 0u);
                        EXPECT_EQ(r.SegmentSize, 0x40000);
                      }},
        ValidationRow{"BoardsWithDifferentImages", kAveraging, kCascade,
                      [](QVACQUISITIONCONFIG& r) { r.Mode |= QV_MODE_FLASH_IMAGE_1; }, QV_E_MASTER_SLAVE_MISMATCH,
                      nullptr},
        ValidationRow{"SegmentSizeZero", "", "", [](QVACQUISITIONCONFIG& r) { r.SegmentSize = 0; },
                      QV_E_SEGMENT_SIZE, nullptr},
        ValidationRow{"LargestSegmentSize", kSmall, kSmall,
                      [](QVACQUISITIONCONFIG& r) {
                        // Adding padding or a header to this value would overflow, yet the outcome
                        // has to match that of 5,000,000 in "SizeAboveMemory".
                        r.SegmentSize = INT64_MAX;
                        r.SegmentCount = 1;
                      },
                      QV_E_SEGMENT_SIZE,
                      [](const QVACQUISITIONCONFIG& r) { EXPECT_EQ(r.SegmentSize, 4'194'304 - 64 - 8); }},
        ValidationRow{"LargestAveragingSegmentSize", kAveraging, kAveraging,
                      [](QVACQUISITIONCONFIG& r) {
                        r.Mode = 1 | QV_MODE_FLASH_IMAGE_1;
                        // Unlike the 50,000 of "AveragingSizeAboveItsLimit", this is refused even
                        // when coercion is asked for.
                        r.SegmentSize = r.Depth = INT64_MAX;
                      },
                      QV_E_SEGMENT_SIZE, nullptr},
        ValidationRow{"LargestDepth", "", "", [](QVACQUISITIONCONFIG& r) { r.Depth = INT64_MAX; }, QV_E_SEGMENT_SIZE,
                      nullptr},
        ValidationRow{"LargestDelay", "", "", [](QVACQUISITIONCONFIG& r) { r.TriggerDelay = INT64_MAX; },
                      QV_E_SEGMENT_SIZE, nullptr},
        ValidationRow{"LargestHoldoff", "", "", [](QVACQUISITIONCONFIG& r) { r.TriggerHoldoff = INT64_MAX; },
                      QV_E_SEGMENT_SIZE, nullptr}),
    [](const ::testing::TestParamInfo<ValidationRow>& info) { return std::string(info.param.name); });

// A board whose image 1 adds samples to every segment: the FIR's 48 (its padding 64 in dual
// mode) or the processing unit's 16 (its padding 128). With the image in use, a segment larger
// than the memory (16 MB: 4,194,304 samples a channel in dual mode, 8 of them each segment's
// header) is coerced to the largest that fits once with those samples, also while the board still
// runs image 0; the coerced record passes the check and commits, and a record without segments is
// refused alike by the check and the commit.
class ProcessingImageValidationTest : public ConfigTest, public ::testing::WithParamInterface<std::pair<const char*, int64_t>> {};

TEST_P(ProcessingImageValidationTest, ACoercedRecordPassesItsOwnCheckAndCommits) {
  const auto& [attributes, added] = GetParam();
  StartChain(attributes, attributes);
  // The record asks for image 1, loaded already or still to be loaded by its commit.
  for (const uint32_t loaded : {uint32_t{QV_MODE_FLASH_IMAGE_1}, 0u}) {
    SCOPED_TRACE(loaded ? "the image in use" : "the board on image 0");
    QVACQUISITIONCONFIG r = Record(200'000'000, 2 | loaded);
    // Puts the boards on the image this round starts from. The second round depends on it: the
    // first one ended with image 1 loaded, and this commit takes the boards back to image 0.
    ASSERT_EQ(Master().CommitSystemConfig(r, nullptr, 0, nullptr, 0), 1);
    r.Mode = 2 | QV_MODE_FLASH_IMAGE_1;
    r.SegmentSize = r.Depth = 5'000'000;
    QVACQUISITIONCONFIG checked = r;
    EXPECT_EQ(Master().ValidateAcquisitionConfig(checked, false), QV_E_SEGMENT_SIZE);
    ASSERT_EQ(Master().ValidateAcquisitionConfig(r, true), QV_STATUS_COERCED);
    // For the FIR, 4,194,304 - 8 - 112 = 4,194,184; for the processing unit, 4,194,304 - 8 - 144 =
    // 4,194,152. The count drops from 3 to 1 as well, since one such segment fills the memory.
    EXPECT_EQ(r.SegmentSize, 4'194'304 - 8 - added);
    EXPECT_EQ(r.SegmentCount, 1u);
    EXPECT_EQ(Master().ValidateAcquisitionConfig(r, false), 1) << "the coerced record passes";
    EXPECT_EQ(Master().CommitSystemConfig(r, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(Master().ValidateAcquisitionConfig(r, false), 1) << "and passes once its image is in use";
    // Zero segments are not raised to one: the coercing call refuses them too. Each call gets its
    // own copy, so the commit below sees the same record.
    r.SegmentCount = 0;
    for (const bool coerce : {false, true}) {
      QVACQUISITIONCONFIG none = r;
      EXPECT_EQ(Master().ValidateAcquisitionConfig(none, coerce), QV_E_SEGMENT_COUNT) << "as the commit answers";
    }
    EXPECT_EQ(Master().CommitSystemConfig(r, nullptr, 0, nullptr, 0), QV_E_SEGMENT_COUNT);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ProcessingImageValidationTest,
                         ::testing::Values(std::pair{"image1=0x131:0x1 memory=16M", int64_t{64 + 48}},
                                           std::pair{"image1=0x131:0x20 memory=16M", int64_t{128 + 16}}),
                         [](const auto& info) { return std::string(info.index == 0 ? "Fir" : "ProcessingUnit"); });

TEST_F(ConfigTest, TriggerEntriesTakeTheEnginesOfTheirSourcesBoard) {
  StartChain();
  ASSERT_EQ(Master().ResetSystemConfig(), 1);
  QVTRIGGERCONFIG triggers[4] = {
      {48, 1, 1, 10, 1, 1, 2000, 50, {}},     // channel 1: board 1
      {48, 2, 0, -20, 2, 1, 2000, 50, {}},    // channel 2: board 1
      {48, 3, 1, 0, 0, 2, 10000, 50, {}},     // disabled
      {48, 4, 1, 30, -2, 1, 10000, 50, {}},   // board 2's external input
  };
  // Channels 1 and 2 fill both engines of board 1, and the external input -2 takes the first
  // engine of board 2. The disabled entry 3 names no board and ends up on the engine that is left,
  // the slave's second.
  ASSERT_EQ(Master().ApplyTriggerConfig(triggers, 4), 1);
  EXPECT_EQ(Master().triggerEngine(1).triggerIndex, 1u);
  EXPECT_EQ(Master().triggerEngine(2).triggerIndex, 2u);
  EXPECT_EQ(Slave().triggerEngine(1).triggerIndex, 4u);
  EXPECT_EQ(Slave().triggerEngine(2).triggerIndex, 3u);

  QVTRIGGERCONFIG read[4] = {};
  // Reading looks entries up by their index, which must be set beforehand.
  for (uint32_t i = 0; i < 4; ++i) read[i].TriggerIndex = i + 1;
  Master().ReadTriggerConfig(read, 4);
  EXPECT_EQ(read[0].Source, 1);
  EXPECT_EQ(read[1].Source, 2);
  EXPECT_EQ(read[1].Level, -20);
  EXPECT_EQ(read[2].Source, 0);
  // The entry asked for 50, so this read-back is the setting in force and not an echo of the
  // request.
  EXPECT_EQ(read[2].ExtImpedance, 1'000'000u);
  EXPECT_EQ(read[3].Source, -2);
  EXPECT_EQ(read[3].ExtRange, 10000u);

  // Board 2's channel 1 reads back as system channel 3; a third source on board 1 finds no engine.
  QVTRIGGERCONFIG crowded[3] = {
      {48, 1, 1, 0, 1, 1, 2000, 50, {}}, {48, 2, 1, 0, 2, 1, 2000, 50, {}}, {48, 3, 1, 0, 3, 1, 2000, 50, {}}};
  ASSERT_EQ(Master().ApplyTriggerConfig(crowded, 3), 1);
  QVTRIGGERCONFIG third = {};
  third.TriggerIndex = 3;
  Master().ReadTriggerConfig(&third, 1);
  EXPECT_EQ(third.Source, 3);
  // Source -1 is board 1's external input. With channels 1 and 2 already on its two engines, the
  // free engine of board 2 is no help.
  crowded[2].Source = -1;
  EXPECT_EQ(Master().ApplyTriggerConfig(crowded, 3), QV_E_NO_FREE_ENGINE);

  // In single-channel mode the board captures no channel 2: its entry takes no engine, and the
  // other two sources on the board find theirs.
  ForEachBoard([](CBoardDevice& b) {
    const QVACQUISITIONCONFIG single = Record(200'000'000, 1);
    ASSERT_EQ(b.ApplyAcquisitionConfig(&single), 1);
  });
  // If the entry for channel 2 took an engine, the third entry would find none and the call would
  // fail as above. Instead entries 2 and 3 get engines 1 and 2.
  QVTRIGGERCONFIG single[3] = {
      {48, 1, 1, 0, 2, 1, 2000, 50, {}}, {48, 2, 1, 0, 1, 1, 2000, 50, {}}, {48, 3, 1, 0, -1, 1, 2000, 50, {}}};
  ASSERT_EQ(Master().ApplyTriggerConfig(single, 3), 1);
  EXPECT_EQ(Master().triggerEngine(1).triggerIndex, 2u);
  EXPECT_EQ(Master().triggerEngine(2).triggerIndex, 3u);
  QVTRIGGERCONFIG skipped = {};
  skipped.TriggerIndex = 1;
  // A value that no source here has, so that an untouched field can be told from one that was
  // written.
  skipped.Source = 77;
  Master().ReadTriggerConfig(&skipped, 1);
  EXPECT_EQ(skipped.Source, 77) << "no engine serves it: left as it was";
}

TEST_F(ConfigTest, ChannelsGoToTheirBoardsAndReadBack) {
  StartChain();
  QVCHANNELCONFIG channels[2] = {{32, 3, 2, 400, 1'000'000, 0, 25, 0}, {32, 4, 1, 100, 50, 0, -5, 0}};
  ASSERT_EQ(Master().ApplyChannelConfig(channels, 2), 1);
  // System channel 3 is the slave's channel 1, and channel 4 its channel 2. The master must get no
  // channel word at all for them.
  EXPECT_EQ(CommandValues(0x810108, 1).back(), 0x801Fu);
  EXPECT_EQ(CommandValues(0x810208, 1).back(), 0x8031u);
  EXPECT_TRUE(CommandValues(0x810108, 0).empty());
  QVCHANNELCONFIG read[1] = {};
  read[0].ChannelIndex = 3;
  Master().ReadChannelConfig(read, 1);
  EXPECT_EQ(read[0].InputRange, 400u);
  EXPECT_EQ(read[0].DcOffset, 25);
  // A range of 300 is not offered, and one bad entry is enough to refuse the call although the
  // other is good.
  channels[0].InputRange = 300;
  EXPECT_EQ(Master().ApplyChannelConfig(channels, 2), QV_E_GAIN);
}

// In single-channel mode a board has no channel 2: an even system channel's entry sends nothing
// and leaves the board's channel 2 as it was; in dual mode the same entry sets channel 2.
TEST_F(ConfigTest, AnEvenChannelSetsChannelTwoInDualModeOnly) {
  StartChain();
  const QVCHANNELCONFIG even[2] = {{32, 2, 1, 400, 50, 0, 0, 0}, {32, 4, 1, 100, 50, 0, 0, 0}};
  // Single mode has to come first: after the dual round the ranges would already be 400 and 100,
  // and finding them unchanged would prove nothing.
  for (const uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode == 1 ? "single" : "dual");
    ForEachBoard([&](CBoardDevice& b) {
      const QVACQUISITIONCONFIG record = Record(200'000'000, mode);
      ASSERT_EQ(b.ApplyAcquisitionConfig(&record), 1);
    });
    for (unsigned slot = 0; slot < 2; ++slot) Model(slot)->events().Clear();
    QVCHANNELCONFIG before[2] = {};
    for (uint32_t i = 0; i < 2; ++i) before[i].ChannelIndex = 2 * i + 2;
    Master().ReadChannelConfig(before, 2);
    ASSERT_EQ(Master().ApplyChannelConfig(even, 2), 1);
    for (unsigned slot = 0; slot < 2; ++slot) {
      const auto words = CommandValues(0x810208, slot);
      QVCHANNELCONFIG read[1] = {};
      read[0].ChannelIndex = 2 * slot + 2;
      Master().ReadChannelConfig(read, 1);
      if (mode == 1) {
        EXPECT_TRUE(words.empty()) << slot;
        EXPECT_TRUE(CommandValues(0x810A01, slot).empty()) << "no relay word: " << slot;
        EXPECT_EQ(read[0].InputRange, before[slot].InputRange) << "as it was: " << slot;
      } else {
        ASSERT_FALSE(words.empty()) << slot;
        // The mask keeps the bits that go with the input range: 0x18 for 400 and 0x30 for 100. The
        // words of the previous test agree, 0x801F giving 0x18 and 0x8031 giving 0x30.
        EXPECT_EQ(words.back() & 0xF8, slot == 0 ? 0x18u : 0x30u) << slot;
        EXPECT_EQ(read[0].InputRange, slot == 0 ? 400u : 100u) << slot;
      }
    }
  }
}

// The add-on's trigger capabilities decide engine 1's default: on channel 1 unless the add-on has
// no channel trigger (option-mask bit 1 without the image's digital trigger). Both the default
// configuration of a system's initialisation and the board defaults a reset reloads keep it.
TEST_F(ConfigTest, TheDefaultTriggerSourceFollowsTheAddonsTriggerCapabilities) {
  constexpr uint32_t kTriggerControl = 0x811A01, kChannelSourceBit = 0x1;
  const struct {
    const char* attributes;
    bool digitalTrigger, sourceOff;
  } rows[] = {
      {"addon_options=1:0:0 addon_mask=0", true, false},
      {"addon_options=1:0:0 addon_mask=2", true, false},
      {"addon_options=0:0:0 addon_mask=0", false, false},
      {"addon_options=0:0:0 addon_mask=2", false, true},
  };
  unsigned slot = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attributes);
    CBoardDevice& board = Start(slot, row.attributes);
    ASSERT_EQ(driver->CountSystems(0).Count, 1);
    EXPECT_EQ(board.digitalTriggerAvailable(), row.digitalTrigger);
    EXPECT_EQ(board.defaultTriggerSourceOff(), row.sourceOff);
    const int32_t source = row.sourceOff ? 0 : 1;
    // Without clearing here, and again before the board defaults are loaded, the last trigger
    // control word could be one from an earlier step, and the check would pass with nothing sent.
    Model(slot)->events().Clear();
    ASSERT_EQ(board.ResetSystemConfig(), 1) << "the default configuration";
    EXPECT_EQ(board.triggerEngine(1).source, source);
    ASSERT_FALSE(CommandValues(kTriggerControl, slot).empty());
    EXPECT_EQ(CommandValues(kTriggerControl, slot).back() & kChannelSourceBit, row.sourceOff ? 0u : 1u);
    Model(slot)->events().Clear();
    ASSERT_EQ(board.LoadBoardOptions(true), 1) << "a reset's board defaults";
    ASSERT_FALSE(CommandValues(kTriggerControl, slot).empty());
    EXPECT_EQ(CommandValues(kTriggerControl, slot).back() & kChannelSourceBit, row.sourceOff ? 0u : 1u);
    // The board goes before the next row starts its own in the following slot, so that the count
    // finds one system each time.
    Remove(slot++);
  }
}

}  // namespace
}  // namespace qv::kdrv::test
