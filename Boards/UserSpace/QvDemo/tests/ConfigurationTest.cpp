// Configuration of a virtual system: defaults, validation and coercion, and the parameter records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "DemoSystemFixture.h"

namespace qv::demo {
namespace {

using test::ConfigCopy;
using test::DemoSystem;
using test::ReadConfig;
using test::SystemFixture;

// The second number of a rate is its mask of channel modes: 1 GS/s is for mode 1 alone, while 0xF
// opens 500 MS/s to modes 1, 2, 4 and 8, so each channel count tested has a usable rate.
SystemFixture WithChannels(uint32_t n) {
  SystemFixture f;
  f.channels.assign(n, "sine");
  f.rates = {{"1000000000", 1}, {"500000000", 0xF}};
  return f;
}

TEST(Configuration, DefaultsFollowTheChannelCount) {
  struct Case {
    // The expected mode is the largest power of two that does not exceed the channel count, which
    // is why three channels give mode 2.
    uint32_t channels, mode;
  };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 4}, Case{8, 8}}) {
    DemoSystem demo(WithChannels(c.channels));
    ASSERT_EQ(demo.status, QV_STATUS_SUCCESS);
    ConfigCopy cfg = ReadConfig(*demo.system);
    EXPECT_EQ(cfg.acquisition.Mode, c.mode) << c.channels;
    // The default is the fastest rate that the mode supports.
    EXPECT_EQ(cfg.acquisition.SampleRate, c.mode == 1 ? 1000000000 : 500000000) << c.channels;
    EXPECT_EQ(cfg.acquisition.Depth, 8192);
    EXPECT_EQ(cfg.acquisition.SegmentSize, 8192);
    EXPECT_EQ(cfg.acquisition.TriggerTimeout, -1);
    EXPECT_EQ(cfg.acquisition.Flag, 1u);
    // As a signed 16-bit number, -16 is 0xFFF0, the code that the acquisition tests expect for 0
    // mV at 12 bits.
    EXPECT_EQ(cfg.acquisition.SampleOffset, -16);
    EXPECT_EQ(cfg.acquisition.SampleResolution, -32768);
    for (uint32_t i = 0; i < c.channels; ++i) {
      const QVCHANNELCONFIG& ch = cfg.channel(i);
      EXPECT_EQ(ch.ChannelIndex, i + 1);
      EXPECT_EQ(ch.Coupling, 1u);
      EXPECT_EQ(ch.InputRange, 2000u);
      EXPECT_EQ(ch.Impedance, 50u);
    }
    const QVTRIGGERCONFIG& t = cfg.trigger(0);
    EXPECT_EQ(t.Condition, 1u);
    EXPECT_EQ(t.Source, 1);
    EXPECT_EQ(t.ExtRange, 2000u);
    EXPECT_EQ(t.ExtImpedance, 1000000u);
    // The defaults must be valid as they stand: a coerced status from the second call would mean
    // that a default had to be mended.
    EXPECT_EQ(demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 0, &cfg.config), QV_STATUS_SUCCESS);
    EXPECT_EQ(demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 1, &cfg.config), QV_STATUS_SUCCESS);
  }
}

TEST(Configuration, ValidationInCheckAndCoerceMode) {
  using Edit = std::function<void(ConfigCopy&)>;
  // Each case edits a fresh default configuration and names the status for both modes. In the
  // rows, 1 is success and 2 is coerced. A case that coercion cannot mend has no expect function.
  struct Case {
    const char* what;
    Edit edit;
    QV_STATUS check;
    QV_STATUS coerce;
    Edit expect;  // on the coerced copy
  };
  // The table's lambdas capture this helper by reference, so it must be declared before the table
  // and live as long.
  auto acq = [](ConfigCopy& c) -> QVACQUISITIONCONFIG& { return c.acquisition; };
  // Check mode stops at the first violation, so the expected code also pins the order of the
  // checks. Depth 3 is not a multiple of 4 and fails the alignment check; coercion rounds it to 0
  // and then raises it to 8. Depth 4 is aligned and fails the range check instead. The case with
  // segment size 4 lowers the depth as well, yet the segment size is reported because it is
  // checked first.
  const Case cases[] = {
      {"segment size 10001", [&](ConfigCopy& c) { acq(c).SegmentSize = 10001; }, QV_E_SEGMENT_SIZE, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).SegmentSize, 10000); }},
      {"segment size 4", [&](ConfigCopy& c) { acq(c).SegmentSize = 4; acq(c).Depth = 4; }, QV_E_SEGMENT_SIZE, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).SegmentSize, 8); EXPECT_EQ(acq(c).Depth, 8); }},
      {"depth 3 (alignment first)", [&](ConfigCopy& c) { acq(c).Depth = 3; }, QV_E_TRIGGER_DEPTH, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).Depth, 8); }},
      {"depth 4", [&](ConfigCopy& c) { acq(c).Depth = 4; }, QV_E_DEPTH_GT_SEGMENT, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).Depth, 8); }},
      {"depth above segment", [&](ConfigCopy& c) { acq(c).Depth = 8196; }, QV_E_DEPTH_GT_SEGMENT, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).Depth, 8192); }},
      {"mode 0", [&](ConfigCopy& c) { acq(c).Mode = 0; }, QV_E_ACQUISITION_MODE, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).Mode, 1u); }},
      {"dual mode on one channel", [&](ConfigCopy& c) { acq(c).Mode = 2; }, QV_E_ACQUISITION_MODE, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).Mode, 1u); }},
      {"option bit outside the modes", [&](ConfigCopy& c) { acq(c).Mode = 0x21; }, QV_E_ACQUISITION_MODE, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).Mode, 1u); }},
      {"rate 700 MS/s", [&](ConfigCopy& c) { acq(c).SampleRate = 700000000; }, QV_E_SAMPLE_RATE, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).SampleRate, 500000000); }},
      {"rate 750 MS/s (tie goes up)", [&](ConfigCopy& c) { acq(c).SampleRate = 750000000; }, QV_E_SAMPLE_RATE, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).SampleRate, 1000000000); }},
      {"segment count 0", [&](ConfigCopy& c) { acq(c).SegmentCount = 0; }, QV_E_SEGMENT_COUNT, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).SegmentCount, 1u); }},
      {"segment count 300", [&](ConfigCopy& c) { acq(c).SegmentCount = 300; }, QV_E_SEGMENT_COUNT, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).SegmentCount, 256u); }},
      {"negative holdoff", [&](ConfigCopy& c) { acq(c).TriggerHoldoff = -5; }, QV_E_TRIGGER_HOLDOFF, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).TriggerHoldoff, 0); }},
      {"negative delay", [&](ConfigCopy& c) { acq(c).TriggerDelay = -1; }, QV_E_TRIGGER_DELAY, 2,
       [&](ConfigCopy& c) { EXPECT_EQ(acq(c).TriggerDelay, 0); }},
      {"flag word 2", [&](ConfigCopy& c) { acq(c).Flag = 2; }, QV_E_MISC, QV_E_MISC, nullptr},
      {"trigger index 2", [](ConfigCopy& c) { c.trigger(0).TriggerIndex = 2; }, QV_E_TRIGGER_INDEX, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.trigger(0).TriggerIndex, 1u); }},
      {"trigger condition 3", [](ConfigCopy& c) { c.trigger(0).Condition = 3; }, QV_E_TRIGGER_CONDITION, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.trigger(0).Condition, 1u); }},
      {"trigger level 101", [](ConfigCopy& c) { c.trigger(0).Level = 101; }, QV_E_TRIGGER_LEVEL, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.trigger(0).Level, 0); }},
      {"trigger on a missing channel", [](ConfigCopy& c) { c.trigger(0).Source = 2; }, QV_E_TRIGGER_SOURCE, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.trigger(0).Source, 1); }},
      {"external range 3000", [](ConfigCopy& c) { c.trigger(0).Source = -1; c.trigger(0).ExtRange = 3000; }, QV_E_GAIN, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.trigger(0).ExtRange, 2000u); }},
      {"external coupling 3", [](ConfigCopy& c) { c.trigger(0).Source = -1; c.trigger(0).ExtCoupling = 3; }, QV_E_COUPLING, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.trigger(0).ExtCoupling, 1u); }},
      {"channel index 0", [](ConfigCopy& c) { c.channel(0).ChannelIndex = 0; }, QV_E_CHANNEL_INDEX, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.channel(0).ChannelIndex, 1u); }},
      {"coupling bit 4", [](ConfigCopy& c) { c.channel(0).Coupling = 4; }, QV_E_COUPLING, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.channel(0).Coupling, 1u); }},
      {"impedance 75", [](ConfigCopy& c) { c.channel(0).Impedance = 75; }, QV_E_IMPEDANCE, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.channel(0).Impedance, 1000000u); }},
      {"200 mV is 50 Ohm only", [](ConfigCopy& c) { c.channel(0).InputRange = 200; c.channel(0).Impedance = 1000000; }, QV_E_GAIN, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.channel(0).InputRange, 2000u); }},
      {"unlisted range: the largest usable, never the external row",
       [](ConfigCopy& c) { c.channel(0).InputRange = 1000; }, QV_E_GAIN, 2,
       [](ConfigCopy& c) { EXPECT_EQ(c.channel(0).InputRange, 2000u); }},
      {"DC offset limited even in check mode", [](ConfigCopy& c) { c.channel(0).DcOffset = 1500; }, 1, 1,
       [](ConfigCopy& c) { EXPECT_EQ(c.channel(0).DcOffset, 1000); }},
  };
  // One system serves all cases, since Validate() is const and edits only the copy it is given.
  DemoSystem demo;
  ASSERT_EQ(demo.status, QV_STATUS_SUCCESS);
  for (const Case& c : cases) {
    ConfigCopy checked = ReadConfig(*demo.system);
    c.edit(checked);
    EXPECT_EQ(demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 0, &checked.config), c.check) << c.what;
    // Coerce mode gets a copy of its own, because check mode can already have limited the DC
    // offset in the first one.
    ConfigCopy coerced = ReadConfig(*demo.system);
    c.edit(coerced);
    EXPECT_EQ(demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 1, &coerced.config), c.coerce) << c.what;
    if (c.expect) {
      SCOPED_TRACE(c.what);
      c.expect(coerced);
      // One coercing pass must be enough: its output has to pass check mode without a violation.
      if (c.coerce == 2) {
        EXPECT_EQ(demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 0, &coerced.config), 1);
      }
    }
  }
}

TEST(Configuration, CoercedRateIsTheNearestListedRate) {
  SystemFixture f;
  // Listed out of order on purpose of the lookup: the system has to sort the rates before
  // neighbours can be compared. A request of 70 MS/s is nearer to 50 than to 100, 75 is a tie and
  // goes up, and 5 and 500 fall outside the list and take its ends.
  f.rates = {{"10000000", 1}, {"100000000", 1}, {"50000000", 1}};
  DemoSystem demo(f);
  for (auto [requested, coerced] : {std::pair<int64_t, int64_t>{70000000, 50000000}, {75000000, 100000000},
                                    {5000000, 10000000}, {500000000, 100000000}, {50000000, 50000000}}) {
    ConfigCopy cfg = ReadConfig(*demo.system);
    cfg.acquisition.SampleRate = requested;
    // The status is not compared, as it differs between the requests: 50 MS/s is already listed
    // and needs no change.
    demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 1, &cfg.config);
    EXPECT_EQ(cfg.acquisition.SampleRate, coerced) << requested;
  }
}

TEST(Configuration, TwoEnabledTriggersAreRefusedOrDisabled) {
  DemoSystem demo;
  // One channel and two triggers. The acquisition and channel parts come from the valid defaults,
  // so the triggers are the only violation.
  ConfigCopy cfg(1, 2);
  cfg.acquisition = ReadConfig(*demo.system).acquisition;
  cfg.channel(0) = ReadConfig(*demo.system).channel(0);
  for (uint32_t i = 0; i < 2; ++i) cfg.trigger(i) = {48, i + 1, 1, 0, 1, 1, 2000, 1000000};
  // The coercing call below edits its argument, so check mode works on a separate copy.
  ConfigCopy checked = cfg;
  EXPECT_EQ(demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 0, &checked.config), QV_E_TOO_MANY_ENGINES);
  EXPECT_EQ(demo.system->Validate(QV_PARAM_SYSTEM_CONFIG, 1, &cfg.config), QV_STATUS_COERCED);
  // The fixture has one trigger engine, so the count is cut to 1. Both rows are disabled before
  // that cut, which is why the second one reads 0 although it now lies beyond the count.
  EXPECT_EQ(cfg.trigs()->Count, 1u);
  EXPECT_EQ(cfg.trigger(0).Source, 0);
  EXPECT_EQ(cfg.trigger(1).Source, 0);
}

TEST(Configuration, StructureChecksOfWholeConfigurations) {
  DemoSystem demo;
  VirtualSystem& sys = *demo.system;
  ConfigCopy cfg = ReadConfig(sys);
  // A commit-style write checks the descriptor and its parts before it reads them.
  EXPECT_EQ(sys.SetParams(QV_PARAM_SYSTEM_CONFIG, nullptr), QV_E_INVALID_POINTER);
  // Each variant starts from the valid configuration and breaks one thing, so the status can come
  // only from that.
  ConfigCopy noAcq = cfg;
  noAcq.config.Acquisition = nullptr;
  EXPECT_EQ(sys.SetParams(QV_PARAM_SYSTEM_CONFIG, &noAcq.config), QV_E_NULL_POINTER);
  ConfigCopy badSize = cfg;
  badSize.config.Size = 16;
  EXPECT_EQ(sys.SetParams(QV_PARAM_SYSTEM_CONFIG, &badSize.config), QV_E_STRUCT_SIZE);
  ConfigCopy badRow = cfg;
  // One byte less than the full 32-byte row; a commit must refuse it just as a plain write does.
  badRow.channel(0).Size = 31;
  EXPECT_EQ(sys.SetParams(QV_PARAM_SYSTEM_CONFIG, &badRow.config), QV_E_STRUCT_SIZE);
  EXPECT_EQ(sys.Do(QV_ACTION_COMMIT, &badRow.config), QV_E_STRUCT_SIZE);
  EXPECT_EQ(sys.Validate(QV_PARAM_SYSTEM_CONFIG, 0, nullptr), QV_E_INVALID_POINTER);
  // The structure check runs before Validate() compares the id. It takes the argument for an
  // acquisition record, whose size does not match, so the size error appears and not
  // QV_E_PARAMETER_ID.
  EXPECT_EQ(sys.Validate(QV_PARAM_ACQUISITION, 0, &cfg.config), QV_E_STRUCT_SIZE);
  EXPECT_EQ(sys.Validate(34, 0, &cfg.config), QV_E_INVALID_REQUEST);

  // Both fields go down together, because the default depth of 8192 would exceed a segment of
  // 4096.
  cfg.acquisition.SegmentSize = 4096;
  cfg.acquisition.Depth = 4096;
  EXPECT_EQ(sys.Do(QV_ACTION_COMMIT, &cfg.config), QV_STATUS_SUCCESS);
  EXPECT_EQ(ReadConfig(sys).acquisition.Depth, 4096);
}

TEST(Configuration, ParameterRecords) {
  DemoSystem demo;
  VirtualSystem& sys = *demo.system;
  // These ids are answered without a record, so the NULL pointer does not decide the status.
  EXPECT_EQ(sys.GetParams(kParamFftInfo, nullptr), QV_E_PARAMETER_ID);
  EXPECT_EQ(sys.SetParams(36, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(sys.GetParams(kParamFirConfig, nullptr), QV_E_INVALID_FUNCTION);
  EXPECT_EQ(sys.SetParams(34, nullptr), QV_E_INVALID_REQUEST);

  // The non-volatile block is a size word and 512 bytes.
  std::vector<uint32_t> nvram(129 + 1, 0);
  // The size word counts itself: 4 + 512 = 516 bytes, or 129 words. The vector holds one word more
  // than that.
  nvram[0] = 516;
  EXPECT_EQ(sys.GetParams(kParamReadNvram, nvram.data()), QV_STATUS_SUCCESS);
  // A write with any other size word is refused; 128 is far from the 516 bytes of the block.
  nvram[0] = 128;
  EXPECT_EQ(sys.SetParams(kParamWriteNvram, nvram.data()), QV_E_STRUCT_SIZE);

  // The size must match exactly here: 40 is refused although it is larger than the 36 bytes
  // needed.
  QVVERSION_INFO version{40};
  EXPECT_EQ(sys.GetParams(QV_PARAM_VERSION_INFO, &version), QV_E_STRUCT_SIZE);
  version.Size = 36;
  EXPECT_EQ(sys.GetParams(QV_PARAM_VERSION_INFO, &version), QV_STATUS_SUCCESS);
  EXPECT_EQ(version.Versions[0], 0x10u);
  QVBOARD_PARAMS firmware{160};
  EXPECT_EQ(sys.GetParams(QV_PARAM_BOARD_PARAMS, &firmware), QV_STATUS_SUCCESS);
  EXPECT_EQ(firmware.AddonImageVersions[0], 0x00400000u);

  // A short read copies that many bytes; a bad one zeroes the row, never past its end.
  struct {
    // The guard directly follows the record, so a write that trusted the size word of 5000 would
    // change its bytes.
    QVACQUISITIONCONFIG acq;
    uint8_t guard[64];
  } oversize;
  std::memset(&oversize, 0x5A, sizeof oversize);
  oversize.acq.Size = 5000;
  ConfigCopy cfg = ReadConfig(sys);
  cfg.config.Acquisition = &oversize.acq;
  EXPECT_EQ(sys.GetParams(QV_PARAM_SYSTEM_CONFIG, &cfg.config), QV_E_STRUCT_SIZE);
  // The refused read has cleared the record, its size word included, while the guard keeps its
  // 0x5A fill.
  EXPECT_EQ(oversize.acq.Size, 0u);
  EXPECT_EQ(oversize.guard[0], 0x5A);

  // A count followed by one row, laid out as the channel array that the call expects.
  struct {
    uint32_t count;
    QVCHANNELCONFIG row;
  } one{1, {32, 2, 7, 7}};
  // Row index 2 does not exist on a one-channel system. The row is cleared as well, so the
  // coupling of 7 set above must read 0.
  EXPECT_EQ(sys.GetParams(QV_PARAM_CHANNELS, &one), QV_E_CHANNEL_INDEX);
  EXPECT_EQ(one.row.Coupling, 0u);
  // Only the size and the index are given; the read has to fill in the rest, such as the default
  // range of 2000 mV.
  one.row = {32, 1};
  EXPECT_EQ(sys.GetParams(QV_PARAM_CHANNELS, &one), QV_STATUS_SUCCESS);
  EXPECT_EQ(one.row.InputRange, 2000u);

  QVCHANNELCONFIG write{16, 1, 2, 200};  // 16 bytes: coupling and range, not the impedance
  EXPECT_EQ(sys.SetParams(QV_PARAM_CHANNELS, &write), QV_STATUS_SUCCESS);
  const QVCHANNELCONFIG now = ReadConfig(sys).channel(0);
  EXPECT_EQ(now.InputRange, 200u);
  // The impedance lies after the first 16 bytes, so the short write leaves its default in place.
  EXPECT_EQ(now.Impedance, 50u);
  EXPECT_EQ(now.Size, 16u);  // the copy includes the stored size word
  write = {32, 2};
  EXPECT_EQ(sys.SetParams(QV_PARAM_CHANNELS, &write), QV_E_CHANNEL_INDEX);
  // Trigger indexes start at 1, so 0 is refused even though the size word is right.
  QVTRIGGERCONFIG trig{48, 0};
  EXPECT_EQ(sys.SetParams(QV_PARAM_TRIGGERS, &trig), QV_E_TRIGGER_INDEX);
  EXPECT_EQ(sys.SetParams(QV_PARAM_ACQUISITION, nullptr), QV_E_INVALID_POINTER);
}

}  // namespace
}  // namespace qv::demo
