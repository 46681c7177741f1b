// libQvGorse.so against the scripted driver playing QvGorseWdm: the reference rules of the older
// generation through the real request path (validation with the driver's geometry, capabilities,
// transfers, its own parameter records).
#include <gtest/gtest.h>

#include "QvOlderFixture.h"

namespace qv::hwlib::test {
namespace {

// Drives the library through its entry table while a scripted driver answers below it, so a result
// comes from the family's tables, the shared older rules and the driver's replies together.
// Validation, the single violations and the capabilities are tables of cases that the fixture
// runs. The geometry and transfer tests set the driver's answer or cache an acquisition first and
// then call the entries themselves. Edits made through With start from a configuration the boards
// accept, so what the edit changes decides the outcome.
class GorseLibraryTest : public OlderFixture {
 protected:
  GorseLibraryTest() : OlderFixture(kGorseNames) {}
};

// A configuration the Gorse boards accept as it is: 100 MS/s, dual channel.
void Accepted(Configuration& c) { c.acquisition.SampleRate = 100'000'000; }
// The edit runs after Accepted and may overwrite what it set: a case that writes 150 MS/s is
// validated with 150, not with 100.
ConfigEdit With(ConfigEdit edit) { return On(Accepted, edit); }
// Goes in as the option bits of Shape. With it the rules take kDirectRanges instead of kRanges,
// and only 50 Ohm and DC coupling remain.
constexpr uint32_t kDirectInput = 0x8000;

// A case holds its name, the system shape (nullptr for the fixture's default), the edit, whether
// to coerce, the expected status and a check of the result. Rates are matched together with the
// mode: 200 MS/s is in the table but carries only mode bit 0x1, so the dual-channel configuration
// is refused with it.
TEST_F(GorseLibraryTest, Validation) {
  RunValidation({
      {"accepted", nullptr, Accepted, false, QV_STATUS_SUCCESS},
      {"mode 0x3 coerced; the arrays are not examined",
       nullptr,
       With([](Configuration& c) {
         // 0x3 stays inside the mode mask 0x83, but under the rule mask 0x3 it sets both mode
         // bits, and only 0x1 or 0x2 alone is allowed. Coercion picks 0x2.
         c.acquisition.Mode = 0x3;
         // 75 Ohm and level 300 are violations of their own, planted to show that a coerced mode
         // ends the pass: both must come back unchanged, and a second validation would be needed
         // to find them.
         c.channels.rows[0].Impedance = 75;
         c.triggers.rows[0].Level = 300;
       }),
       true,
       QV_STATUS_COERCED,
       [](const Configuration& c) {
         EXPECT_EQ(c.acquisition.Mode, 0x2u);
         EXPECT_EQ(c.channels.rows[0].Impedance, 75u);
         EXPECT_EQ(c.triggers.rows[0].Level, 300);
       }},
      {"mode bits outside 0x83", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x12; }), false,
       QV_E_ACQUISITION_MODE},
      {"external clock without option 0x800", nullptr, With([](Configuration& c) { c.acquisition.ExtClock = 1; }),
       false, QV_E_NO_EXT_CLOCK},
      {"external clock off, the rate from the table",
       nullptr,
       With([](Configuration& c) {
         // Without option 0x800 coercion clears ExtClock, and the rate then has to match the
         // internal table. For mode 0x2, 150 MS/s falls between the 250 and 125 MS/s rows, as 200
         // MS/s is single-channel only, and becomes 125.
         c.acquisition.ExtClock = 1;
         c.acquisition.SampleRate = 150'000'000;
       }),
       true,
       QV_STATUS_COERCED,
       [](const Configuration& c) {
         EXPECT_EQ(c.acquisition.ExtClock, 0u);
         EXPECT_EQ(c.acquisition.SampleRate, 125'000'000);
       }},
      {"external clock clamped to its limits",
       Shape(1, 0x800),
       With([](Configuration& c) {
         // Option 0x800 keeps the external clock on, so the rate is held to the limits in kClock,
         // 10 MHz to 1 GHz, and not matched to a row: 5 MHz rises to 10 MHz.
         c.acquisition.ExtClock = 1;
         c.acquisition.SampleRate = 5'000'000;
       }),
       true,
       QV_STATUS_COERCED,
       [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 10'000'000); }},
      {"a rate between two rows", nullptr, [](Configuration& c) { c.acquisition.SampleRate = 200'000'000; }, false,
       QV_E_SAMPLE_RATE},
      {"segment count 0", nullptr, With([](Configuration& c) { c.acquisition.SegmentCount = 0; }), true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.SegmentCount, 1u); }},
      {"DC offset 600 mV on the 1,000 mV range",
       nullptr,
       With([](Configuration& c) {
         // Ranges are peak to peak in millivolts, so 1000 means 500 mV either way, and the offset
         // may reach half the range: 600 is cut to 500. The next case relies on the same rule,
         // where -1001 is one past the limit of a 2000 mV range.
         c.channels.rows[1].InputRange = 1000;
         c.channels.rows[1].DcOffset = 600;
       }),
       true,
       QV_STATUS_COERCED,
       [](const Configuration& c) { EXPECT_EQ(c.channels.rows[1].DcOffset, 500); }},
      {"DC offset checked", nullptr, With([](Configuration& c) { c.channels.rows[1].DcOffset = -1001; }), false,
       QV_E_DC_OFFSET},
      {"two sources on board 1", nullptr, With([](Configuration& c) { c.triggers.rows[1].Source = 2; }), false,
       QV_E_NO_FREE_ENGINE},
      {"the later source switched off, not counted as coerced",
       nullptr,
       With([](Configuration& c) { c.triggers.rows[1].Source = 2; }),
       true,
       QV_STATUS_SUCCESS,
       [](const Configuration& c) { EXPECT_EQ(c.triggers.rows[1].Source, 0); }},
      {"sources on two boards", nullptr, With([](Configuration& c) { c.triggers.rows[1].Source = 3; }), false,
       QV_STATUS_SUCCESS},
      {"an even channel in single-channel mode",
       nullptr,
       With([](Configuration& c) {
         // In single-channel mode a board's second channel is not acquired, so channel 2 cannot be
         // a trigger source, although the same number names a valid channel in dual mode.
         c.acquisition.Mode = 0x1;
         c.triggers.rows[0].Source = 2;
       }),
       false,
       QV_E_TRIGGER_SOURCE},
      {"more trigger rows than engines", nullptr, With([](Configuration& c) {
         // The default system has two engines. The third row is filled in and has source 0, so the
         // surplus count is what gets coerced, not the contents of the row.
         c.triggers.count = 3;
         c.triggers.rows[2] = {sizeof(QVTRIGGERCONFIG), 1, 1, 0, 0};
       }), true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.triggers.count, 2u); }},
      {"external range", nullptr,
       With([](Configuration& c) {
         // Source -1 is the external trigger, which has its own ranges: the rows of kRanges
         // flagged 0x5, 2000 and 10000 mV. 5000 is neither of them.
         c.triggers.rows[0].Source = -1;
         c.triggers.rows[0].ExtCoupling = 1;
         c.triggers.rows[0].ExtRange = 5000;
       }),
       false, QV_E_GAIN},
      {"a range the 50 Ohm inputs do not have", nullptr, With([](Configuration& c) { c.channels.rows[2].InputRange = 200; }),
       false, QV_E_GAIN},
      {"impedance 75 becomes 1 MOhm", nullptr, With([](Configuration& c) { c.channels.rows[2].Impedance = 75; }), true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.channels.rows[2].Impedance, 1'000'000u); }},
      {"direct input: the range follows the mode",
       Shape(1, kDirectInput),
       Accepted,
       true,
       QV_STATUS_COERCED,
       [](const Configuration& c) {
         // Direct-input rows carry the mode in their low bits: 0xA goes with mode 0x2 and 0x9 with
         // mode 0x1. Dual-channel therefore leaves 500 mV as the only range, and 1000 mV would
         // need single-channel mode.
         EXPECT_EQ(c.channels.rows[0].InputRange, 500u);
         EXPECT_EQ(c.channels.rows[0].Coupling, 1u);
       }},
      {"direct input: 50 Ohm only", Shape(1, kDirectInput),
       With([](Configuration& c) { c.channels.rows[0].Impedance = 1'000'000; }), false, QV_E_IMPEDANCE},
  });
}

// The trigger rows' and the channels' violations: each one's code in check mode with the
// configuration as it was, in coerce mode result 2 with the replacement, then accepted. (The older
// boards check no trigger delay.)
TEST_F(GorseLibraryTest, EachViolationChecksAndCoerces) {
  const auto external = [](uint32_t coupling, uint32_t range) {
    // The values are captured by copy because the edit runs later, from the violations table, when
    // the parameters of external are gone.
    return With([=](Configuration& c) {
      c.triggers.rows[0].Source = -1;
      c.triggers.rows[0].ExtCoupling = coupling;
      c.triggers.rows[0].ExtRange = range;
    });
  };
  // The last member tests the replacement, which is a fixed default and not the nearest legal
  // value: level 101 becomes 0, not 100, and trigger index 3 becomes 1. Coupling 3 is refused
  // because it sets both coupling bits at once.
  const Violation violations[] = {
      {"trigger index above the engines", With([](Configuration& c) { c.triggers.rows[1].TriggerIndex = 3; }),
       QV_E_TRIGGER_INDEX, [](const Configuration& c) { return c.triggers.rows[1].TriggerIndex == 1; }},
      {"trigger condition 2", With([](Configuration& c) { c.triggers.rows[0].Condition = 2; }), QV_E_TRIGGER_CONDITION,
       [](const Configuration& c) { return c.triggers.rows[0].Condition == 1; }},
      {"trigger level 101", With([](Configuration& c) { c.triggers.rows[0].Level = 101; }), QV_E_TRIGGER_LEVEL,
       [](const Configuration& c) { return c.triggers.rows[0].Level == 0; }},
      {"external trigger coupling 3", external(3, 2000), QV_E_COUPLING,
       [](const Configuration& c) { return c.triggers.rows[0].ExtCoupling == 1; }},
      {"external trigger range 3000", external(1, 3000), QV_E_GAIN,
       [](const Configuration& c) { return c.triggers.rows[0].ExtRange == 2000; }},
      {"channel coupling 4", With([](Configuration& c) { c.channels.rows[3].Coupling = 4; }), QV_E_COUPLING,
       [](const Configuration& c) { return c.channels.rows[3].Coupling == 1; }},
      {"channel range 3000", With([](Configuration& c) { c.channels.rows[3].InputRange = 3000; }), QV_E_GAIN,
       [](const Configuration& c) { return c.channels.rows[3].InputRange == 2000; }},
      {"five channels of four",
       With([](Configuration& c) {
         // The system has four channels. The fifth row holds usable values, so the count is the
         // only fault, and coercion drops the row by lowering the count to 4.
         c.channels.count = 5;
         c.channels.rows[4] = {sizeof(QVCHANNELCONFIG), 4, 1, 2000, 50};
       }),
       QV_E_CHANNEL_COUNT, [](const Configuration& c) { return c.channels.count == 4; }},
  };
  // One system serves the whole table, which works because each violation brings its own edit of a
  // fresh configuration.
  DriverEntries& e = System(Info(1));
  for (const Violation& v : violations) ExpectViolation(e, first, v);
}

// Depth, segment size and segment limit are the driver's decision: the library compares its answer
// with the request and either reports the first difference or takes the answer over. Each case
// lets one value differ, for example depth 2048 against the requested 4096, or four segments
// against a limit of 2.
TEST_F(GorseLibraryTest, TheDriversGeometryDecides) {
  struct Case {
    QVDRV_CONFIG_CHECK_OUT geometry;
    uint32_t segments;
    QV_STATUS check;
    int64_t depth, segmentSize;
    uint32_t coercedSegments;
  };
  const Case cases[] = {
      {{8192, 2048, 16, 0}, 1, QV_E_TRIGGER_DEPTH, 2048, 8192, 1},
      {{16384, 4096, 16, 0}, 1, QV_E_SEGMENT_SIZE, 4096, 16384, 1},
      {{8192, 4096, 2, 0}, 4, QV_E_MULREC, 4096, 8192, 2},
      // A board without the multiple-record option: its driver answers one segment at most.
      {{8192, 4096, 1, 0}, 2, QV_E_MULREC, 4096, 8192, 1},
  };
  DriverEntries& e = System(Info(1));
  for (const Case& c : cases) {
    SetGeometry(c.geometry.SegmentSize, c.geometry.Depth, c.geometry.MaxSegmentCount);
    Configuration checked;
    Accepted(checked);
    checked.acquisition.SegmentCount = c.segments;
    EXPECT_EQ(e.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, 0, &checked.config), c.check);
    // A second configuration is needed because coercion writes its replacements into the caller's
    // record.
    Configuration coerced;
    Accepted(coerced);
    coerced.acquisition.SegmentCount = c.segments;
    EXPECT_EQ(e.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, 1, &coerced.config), QV_STATUS_COERCED);
    EXPECT_EQ(coerced.acquisition.Depth, c.depth);
    EXPECT_EQ(coerced.acquisition.SegmentSize, c.segmentSize);
    EXPECT_EQ(coerced.acquisition.SegmentCount, c.coercedSegments);
  }
  // The request carried the acquisition record as the caller gave it.
  const auto log = host.TakeLog();
  // Stops the test here on an empty log, since calling back() on an empty container is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().code, IOCTL_QV_CHECK_ACQUISITION_CONFIG);
  EXPECT_EQ(log.back().inputLength, sizeof(QVACQUISITIONCONFIG));
  EXPECT_EQ(log.back().outputLength, sizeof(QVDRV_CONFIG_CHECK_OUT));
}

TEST_F(GorseLibraryTest, Capabilities) {
  const auto dual = [](Configuration& c) { Accepted(c); };
  // An entry gives the request, an optional configuration that filters by mode, the return value,
  // the byte count and the leading values. A listed row takes 40 bytes: 17 rates make 680, and the
  // 14 with mode bit 0x2 make 560. For ranges the low bits name the channel, and 0 together with a
  // configuration asks for the external trigger.
  RunCaps({
      {"all rates", nullptr, QV_CAPS_SAMPLE_RATE, nullptr, 1, 680, {2'000'000'000, 1'000'000'000}},
      {"rates of the mode", nullptr, QV_CAPS_SAMPLE_RATE, dual, 14, 560, {1'000'000'000, 500'000'000, 250'000'000}},
      {"all ranges", nullptr, QV_CAPS_INPUT_RANGE, nullptr, 10, 400, {200, 400}},
      {"the 50 Ohm channel's ranges", nullptr, QV_CAPS_INPUT_RANGE | 1, dual, 5, 200, {400, 1000, 2000, 4000, 8000}},
      {"a channel beyond the array", nullptr, QV_CAPS_INPUT_RANGE | 5, dual, QV_E_CHANNEL_INDEX, 0, {}},
      {"external trigger ranges", nullptr, QV_CAPS_INPUT_RANGE, dual, 2, 80, {2000, 10000}},
      {"direct-input ranges", Shape(1, kDirectInput), QV_CAPS_INPUT_RANGE, nullptr, 2, 80, {500, 1000}},
      {"the direct-input range of the mode", Shape(1, kDirectInput), QV_CAPS_INPUT_RANGE | 1, dual, 1, 40, {500}},
      {"impedances", nullptr, QV_CAPS_IMPEDANCE, nullptr, 1, 80, {50, 1'000'000}},
      {"direct input: 50 Ohm in a size of two", Shape(1, kDirectInput), QV_CAPS_IMPEDANCE, nullptr, 1, 80, {50, 0}},
      {"couplings", nullptr, QV_CAPS_COUPLING, nullptr, 1, 80, {2, 1}},
      {"direct input: DC", Shape(1, kDirectInput), QV_CAPS_COUPLING, nullptr, 1, 40, {1}},
      {"modes", nullptr, QV_CAPS_ACQ_MODES, nullptr, 1, 4, {0x83}},
      {"coupling bits", nullptr, 0x60000, nullptr, 1, 4, {3}},
      {"direct-input coupling bits", Shape(1, kDirectInput), 0x60000, nullptr, 1, 4, {9}},
      {"0x70000", nullptr, 0x70000, nullptr, 1, 4, {0}},
      {"0x80000", nullptr, 0x80000, nullptr, 1, 4, {1}},
      {"0x200000", nullptr, 0x200000, nullptr, 1, 4, {1}},
      {"record size", nullptr, 0xB0000, nullptr, 1, 4, {128}},
      {"0xC0000 writes nothing", nullptr, 0xC0000, nullptr, 1, 0, {}},
      {"trigger sources", nullptr, QV_CAPS_TRIGGER_SOURCES, nullptr, 1, 28, {-2, -1, 0, 1, 2, 3, 4}},
      {"an unknown kind", nullptr, 0xD0000, nullptr, QV_E_INVALID_REQUEST, 0, {}},
  });
}

TEST_F(GorseLibraryTest, TransfersAndOwnRecords) {
  for (const uint32_t mode : {0x1u, 0x2u}) {
    CacheAcquisition(mode, 1024);
    DriverEntries& e = System(Info(1));
    // Starts zeroed, so a sample that is still 0 after the refused transfer in mode 0x1 shows that
    // nothing was written.
    std::vector<uint16_t> samples(64);
    OUT_PARAMS_TRANSFERDATA result{};
    const IN_PARAMS_TRANSFERDATA channel2{2, 0, 0, 1, 0, 0, 64, samples.data(), nullptr};
    EXPECT_EQ(e.QvDrvTransferData(first, channel2, &result), mode == 0x2 ? QV_STATUS_SUCCESS : QV_E_CHANNEL_INDEX);
    EXPECT_EQ(samples[5], mode == 0x2 ? static_cast<uint16_t>(scripted::ScriptSample(5, 2)) : 0);
    IN_PARAMS_TRANSFERDATA bad = channel2;
    // Channel 1 is valid in both modes, so the requests below get past the channel check. Each
    // fault is put right before the next one is set.
    bad.Channel = 1;
    bad.Mode = 0x10;
    EXPECT_EQ(e.QvDrvTransferData(first, bad, &result), QV_E_TRANSFER_MODE);
    bad.Mode = 0;
    // One past the 1024 the acquisition was cached with.
    bad.StartAddress = 1025;
    EXPECT_EQ(e.QvDrvTransferData(first, bad, &result), QV_E_START_ADDRESS);
    bad.StartAddress = 0;
    bad.Segment = 2;
    EXPECT_EQ(e.QvDrvTransferData(first, bad, &result), QV_E_SEGMENT);
  }

  // Parameter 33 carries a buffer the driver reads; 27 is the 12-byte DAC record.
  DriverEntries& e = library.entries;
  uint8_t data[16] = {};
  QVDRV_BUFFER_RECORD buffer{sizeof buffer, 0, data, sizeof data, 0};
  EXPECT_EQ(e.QvDrvSetParams(first, 33, &buffer), QV_STATUS_SUCCESS);
  // 1 GiB claimed for a 16-byte array: the length reaches beyond readable memory, and the call
  // must return an error instead of faulting.
  buffer.Length = 1u << 30;
  EXPECT_EQ(e.QvDrvSetParams(first, 33, &buffer), QV_E_INVALID_POINTER);
  // The length is still bad, yet the size error is reported, so the record's size is checked
  // before its buffer.
  buffer.Size = 16;
  EXPECT_EQ(e.QvDrvSetParams(first, 33, &buffer), QV_E_STRUCT_SIZE);
  // The first word is the record's own size in bytes, three words of four.
  uint32_t dac[3] = {12, 0, 0};
  EXPECT_EQ(e.QvDrvSetParams(first, 27, dac), QV_STATUS_SUCCESS);
  dac[0] = 16;
  EXPECT_EQ(e.QvDrvSetParams(first, 27, dac), QV_E_STRUCT_SIZE);
}

}  // namespace
}  // namespace qv::hwlib::test
