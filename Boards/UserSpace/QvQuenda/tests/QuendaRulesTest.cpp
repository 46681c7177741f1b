// QvQuenda against the scripted driver with the capability record its driver fills: the segment
// byte for byte, the capabilities of the external trigger input and the record size from the
// driver, validation of the high-speed boards, the systems that report no board, and the option
// texts and board capabilities.
#include <cstring>
#include <functional>

#include "QvCapsSegment.h"
#include "QvDriverIoctl.h"
#include "QvFamilyFixture.h"

namespace qv::hwlib::test {
namespace {

// The record the scripted driver hands out. It starts zeroed, so unused rows are zero and the
// whole structure can be compared. Neighbouring tables have different row counts, such as one
// channel impedance but two for the external trigger, so an answer from the wrong table shows.
QVDRV_CAPS_SEGMENT_QUENDA Golden() {
  QVDRV_CAPS_SEGMENT_QUENDA record{};
  // The third field is a mode mask, 0x1 for single and 0x2 for dual channel. 2 GS/s is therefore a
  // single-channel rate, and a dual-channel configuration sees two of the three rows.
  record.SampleRates[0] = {2'000'000'000, "2 GS/s", 0x1, 0};
  record.SampleRates[1] = {1'000'000'000, "1 GS/s", 0x3, 0};
  record.SampleRates[2] = {500'000'000, "500 MS/s", 0x3, 0};
  // Highest rate, lowest rate and mode mask: an external clock may reach 1 GHz in dual-channel
  // mode and 2 GHz in single-channel mode.
  record.ExternalClocks[0] = {1'000'000'000, 500'000'000, 0x2, 0};
  record.ExternalClocks[1] = {2'000'000'000, 500'000'000, 0x1, 0};
  // Already largest first: the segment equals the record.
  record.Ranges[0] = {10000,
                      "\xB1"
                      "5 V",
                      0x3};
  record.Ranges[1] = {1000,
                      "\xB1"
                      "500 mV",
                      0x3};
  // Flag 0x2 alone ties this range to 50 Ohm, while the two rows before it carry 0x3 and also
  // serve a 1 MOhm channel.
  record.Ranges[2] = {480,
                      "\xB1"
                      "240 mV",
                      0x2};
  record.Impedances[0] = {50, "50 Ohm", 0};
  record.Couplings[0] = {1, "DC", 0};
  record.Couplings[1] = {2, "AC", 0};
  // Values of -1 mark a filter as absent. With both absent, the filter query reports a single
  // 8-byte record.
  record.Filters[0] = {{-1, -1}};
  record.Filters[1] = {{-1, -1}};
  record.ExtTriggerRanges[0] = {2000,
                                "\xB1"
                                "1 V",
                                0x6};
  record.ExtTriggerImpedances[0] = {50, "50 Ohm", 0};
  record.ExtTriggerImpedances[1] = {1'000'000, "1 MOhm", 0};
  record.ExtTriggerCouplings[0] = {1, "DC", 0};
  return record;
}

class QuendaRulesTest : public FamilyFixture {
 protected:
  QuendaRulesTest() : FamilyFixture(kQuendaNames) {}
  // Both answers are scripted before a test calls Initialised, because the library takes the
  // capability record from the driver when it initialises a system.
  void SetUp() override {
    FamilyFixture::SetUp();
    ASSERT_TRUE(host.SetRecord(QV_PARAM_CAPS_RECORD, Golden()));
    ASSERT_TRUE(host.SetRecord(56u, uint32_t{2216}));
  }
  // Returns the capability word, or the failing status cast to unsigned, so one comparison covers
  // both. -55, for example, comes back as 0xFFFFFFC9, which cannot be mistaken for a word these
  // tests expect.
  uint32_t Word(uint32_t capsId) {
    uint32_t value = 0xEEEE, size = 4;
    const QV_STATUS status = library.entries.QvDrvGetAcquisitionSystemCaps(first, capsId, nullptr, &value, &size);
    return status == QV_STATUS_SUCCESS ? value : static_cast<uint32_t>(status);
  }
  // Counts rows from a size query with no buffer: 120 bytes at 40 a row give 3. An error comes
  // back as a huge unsigned number rather than as a count.
  uint32_t Rows(uint32_t capsId, QVSYSTEMCONFIG* config = nullptr) {
    uint32_t size = 0;
    const QV_STATUS status = library.entries.QvDrvGetAcquisitionSystemCaps(first, capsId, config, nullptr, &size);
    return status < 0 ? static_cast<uint32_t>(status) : size / 40;
  }
};

TEST_F(QuendaRulesTest, TheSegmentIsTheDriversRecord) {
  Initialised();
  // Opens the region under the name the layout's format gives for table row 0. It must exist
  // already, hence the check that this call did not create it.
  os::SharedRegion region = disp::OpenSharedMemory(disp::SharedMemoryName("QvquendaCaps-0", true, false),
                                                   sizeof(QVDRV_CAPS_SEGMENT_QUENDA), nullptr);
  ASSERT_TRUE(region);
  EXPECT_FALSE(region.created());
  const QVDRV_CAPS_SEGMENT_QUENDA golden = Golden();
  // Compares the full record, unused rows included, so a shifted area or a reordered row fails as
  // surely as a wrong value.
  EXPECT_EQ(std::memcmp(region.data(), &golden, sizeof golden), 0);
}

// Sub-index 0 stands for the external trigger input and 1 for the first channel, and each must be
// answered from its own tables in the segment.
TEST_F(QuendaRulesTest, CapabilitiesOfTheChannelsAndTheExternalInput) {
  Initialised();
  Configuration configuration;
  EXPECT_EQ(Rows(QV_CAPS_SAMPLE_RATE), 3u);
  EXPECT_EQ(Rows(QV_CAPS_SAMPLE_RATE, &configuration.config), 2u) << "the dual-channel rates";
  // No configuration is given, yet the external rows are listed, because
  // ExternalRangesWithoutConfiguration returns true for these boards.
  EXPECT_EQ(Rows(QV_CAPS_INPUT_RANGE), 1u) << "the external trigger ranges";
  EXPECT_EQ(Rows(QV_CAPS_INPUT_RANGE | 1), 3u) << "the channel ranges";
  // The 480 mV row is limited to 50 Ohm and drops out, leaving 2 of the 3 ranges. The segment
  // lists no 1 MOhm channel impedance, so this query filters by the impedance without validating
  // it.
  configuration.channels.rows[0].Impedance = 1'000'000;
  EXPECT_EQ(Rows(QV_CAPS_INPUT_RANGE | 1, &configuration.config), 2u) << "a 1 MOhm channel";
  EXPECT_EQ(Rows(QV_CAPS_IMPEDANCE), 2u);
  EXPECT_EQ(Rows(QV_CAPS_IMPEDANCE | 1, &configuration.config), 1u);
  EXPECT_EQ(Rows(QV_CAPS_COUPLING), 1u);
  EXPECT_EQ(Rows(QV_CAPS_COUPLING | 1, &configuration.config), 2u);
  // The mask ends in 3 because these boards have more than one channel each. With one channel per
  // board, ModeMask leaves out the dual-channel bit and gives 0xC0001401.
  EXPECT_EQ(Word(QV_CAPS_ACQ_MODES), 0xC0001403u);
  EXPECT_EQ(Word(0x60000), 3u);
  EXPECT_EQ(Word(0x70000), 1u);
  EXPECT_EQ(Word(0x80000), 1u) << "trigger engines per board";
  EXPECT_EQ(Word(0xB0000), 2216u) << "driver parameter 56";
  uint32_t filters[4] = {}, size = sizeof filters;
  EXPECT_EQ(library.entries.QvDrvGetAcquisitionSystemCaps(first, 0xA0000, nullptr, filters, &size), 1);
  size = 0;
  EXPECT_EQ(library.entries.QvDrvGetAcquisitionSystemCaps(first, 0xA0000, nullptr, nullptr, &size), 1);
  EXPECT_EQ(size, 8u) << "both filters absent: the first record only";
  EXPECT_EQ(library.entries.QvDrvGetAcquisitionSystemCaps(first, 0xC0000, nullptr, nullptr, &size), 1);
}

// Each case runs twice from a fresh configuration, first in check mode for its error and then in
// coerce mode for the value put in its place.
TEST_F(QuendaRulesTest, ValidationOfTheHighSpeedBoards) {
  // A null coerced leaves the coerce run unchecked. The board type matters to the last case alone
  // and is 256 elsewhere.
  struct Case {
    const char* what;
    std::function<void(Configuration&)> change;
    QV_STATUS check;
    std::function<bool(const Configuration&)> coerced;
    uint32_t boardType = 256;
  };
  const auto channel = [](auto change) { return [=](Configuration& c) { change(c.channels.rows[0]); }; };
  // Trigger source 2 in single-channel mode. EvenSourcesInSingleMode is true for board type 258
  // only, so the same configuration fails on type 256 and passes on type 258.
  const auto evenSingle = [](Configuration& c) {
    c.acquisition.Mode = 0x1;
    c.acquisition.SampleRate = 2'000'000'000;
    c.triggers.rows[0].Source = 2;
  };
  const Case cases[] = {
      {"external trigger of board 2", [](Configuration& c) { c.triggers.rows[1].Source = -2; }, QV_E_NO_EXT_TRIGGER,
       [](const Configuration& c) { return c.triggers.rows[1].Source == 0; }},
      {"segment size of 16s single",
       [](Configuration& c) {
         // 8200 is 512 * 16 + 8: a multiple of the dual-channel step of 8 but not of the
         // single-channel step of 16. It is rounded down to 8192.
         c.acquisition.Mode = 0x1;
         c.acquisition.SampleRate = 2'000'000'000;
         c.acquisition.SegmentSize = 8200;
       },
       QV_E_SEGMENT_SIZE, [](const Configuration& c) { return c.acquisition.SegmentSize == 8192; }},
      {"depth below 16", [](Configuration& c) { c.acquisition.Depth = 8; }, QV_E_TRIGGER_DEPTH,
       [](const Configuration& c) { return c.acquisition.Depth == 16; }},
      {"rate between rows", [](Configuration& c) { c.acquisition.SampleRate = 800'000'000; }, QV_E_SAMPLE_RATE,
       [](const Configuration& c) { return c.acquisition.SampleRate == 1'000'000'000; }},
      {"external clock",
       [](Configuration& c) {
         // 1.5 GHz would fit the single-channel clock row, but the configuration is dual-channel,
         // whose row ends at 1 GHz.
         c.acquisition.ExtClock = 1;
         c.acquisition.SampleRate = 1'500'000'000;
       },
       QV_E_SAMPLE_RATE, [](const Configuration& c) { return c.acquisition.SampleRate == 1'000'000'000; }},
      {"1 MOhm", channel([](QVCHANNELCONFIG& row) {
         // The 10000 mV range is listed for 1 MOhm as well, so the impedance itself is what fails:
         // the channel table holds 50 Ohm alone.
         row.Impedance = 1'000'000;
         row.InputRange = 10000;
       }),
       QV_E_IMPEDANCE, [](const Configuration& c) { return c.channels.rows[0].Impedance == 50; }},
      {"offset of a 5 V range: half of 4 V", channel([](QVCHANNELCONFIG& row) {
         // OffsetBound gives min(10000, 4000) / 2 = 2000. An offset of 2500 lies below half the
         // real range, 5000, and so fails only because of the 4 V limit.
         row.InputRange = 10000;
         row.DcOffset = 2500;
       }),
       QV_E_DC_OFFSET, [](const Configuration& c) { return c.channels.rows[0].DcOffset == 2000; }},
      {"offset past half of 1 V", channel([](QVCHANNELCONFIG& row) {
         // Half of 1000 is 500, and the bound holds on the negative side too: -501 is one step too
         // far and becomes -500.
         row.InputRange = 1000;
         row.DcOffset = -501;
       }),
       QV_E_DC_OFFSET, [](const Configuration& c) { return c.channels.rows[0].DcOffset == -500; }},
      {"no filter check", channel([](QVCHANNELCONFIG& row) {
         row.InputRange = 1000;
         row.Filter = 3;
       }),
       QV_STATUS_SUCCESS, nullptr},
      {"even channel single", evenSingle, QV_E_TRIGGER_SOURCE, nullptr},
      {"even channel single, type 258", evenSingle, QV_STATUS_SUCCESS, nullptr, 258},
  };
  for (const Case& c : cases) {
    // The library is initialised anew for each case, as the board type belongs to the system
    // information and not to the configuration. The Unload at the end of the loop body makes room
    // for the next one.
    DriverEntries& q = Initialised(Info(c.boardType));
    for (const uint32_t coerce : {0u, 1u}) {
      Configuration configuration;
      // The base has to pass by itself: 1 GS/s is allowed in dual-channel mode, and the 1000 mV
      // range suits both impedances. The case's change comes last so that it can override either.
      configuration.acquisition.SampleRate = 1'000'000'000;
      for (QVCHANNELCONFIG& row : configuration.channels.rows) row.InputRange = 1000;
      c.change(configuration);
      const QV_STATUS result = q.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, coerce, &configuration.config);
      if (!coerce) {
        EXPECT_EQ(result, c.check) << c.what;
      } else if (c.coerced) {
        EXPECT_EQ(result, QV_STATUS_COERCED) << c.what;
        EXPECT_TRUE(c.coerced(configuration)) << c.what;
      }
    }
    library.Unload();
  }
}

TEST_F(QuendaRulesTest, ASystemOfNoBoardAnswersInvalidHandle) {
  QVSYSTEMINFO none = Info(256);
  // A board count of zero would be a divisor in the per-board figures. The trigger engine query
  // returns the error before it divides, and ModeMask tests the count first.
  none.BoardCount = 0;
  none.ChannelCount = 0;
  Initialised(none);
  EXPECT_EQ(Word(QV_CAPS_ACQ_MODES), static_cast<uint32_t>(QV_E_INVALID_HANDLE));
  EXPECT_EQ(Word(0x80000), static_cast<uint32_t>(QV_E_INVALID_HANDLE));
  EXPECT_EQ(Word(QV_CAPS_TRIGGER_SOURCES), static_cast<uint32_t>(QV_E_INVALID_HANDLE));
}

// A system this process has not initialised holds no segment: every kind the segment answers is
// -55, the constant ones still answer.
TEST_F(QuendaRulesTest, ASystemWithoutItsSegmentAnswersInvalidCapsId) {
  // Enumerated is used in place of Initialised, so the capability record has not been loaded for
  // the system.
  Enumerated();
  for (const uint32_t kind : {0x10000u, 0x20001u, 0x30001u, 0x40001u, 0x60000u, 0xA0000u}) {
    uint32_t size = 0;
    EXPECT_EQ(library.entries.QvDrvGetAcquisitionSystemCaps(first, kind, nullptr, nullptr, &size), QV_E_CAPS_ID)
        << std::hex << kind;
  }
  EXPECT_EQ(Word(0x70000), 1u);
  Configuration configuration;
  // Validation draws its rates and ranges from the same segment, so it ends with the same error
  // even for a default configuration.
  EXPECT_EQ(library.entries.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, 0, &configuration.config), QV_E_CAPS_ID);
}

TEST_F(QuendaRulesTest, OptionTextsAndBothBoardCapabilityVariants) {
  DriverEntries& q = Initialised();
  ExpectOptionTexts(q, {{false, 1, 0, 1, 0, "??"},
                        {false, 0, 0, 1, 0, "1 Channel"},
                        {false, 0, 1, 1, 0, "500Mhz Osc"},
                        {false, 0, 2, 1, 0, "High BW"},
                        {false, 0, 3, 1, 0, "1.5Ghz Osc"},
                        {true, 1, 1, 1, 0x3F, "Signal Averaging"},
                        {true, 1, 0, 1, 0x3F, "??"},
                        {true, 0, 0, QV_STATUS_UNNECESSARY, 0, "??"}});
  struct Case {
    uint32_t target;
    QVBOARD_CAPS expected;
  };
  for (const Case& c : {Case{1, {1, 1, 2, 0x3E0000, 0x300000, 0x3C0000, 0x7C0000, 0x205800}},
                        Case{0, {0, 0, 3, 0x100000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xF17C5}}}) {
    // The caller names the target in the first field and the call fills in the rest. Target 1 gets
    // the first capability row of the family and target 0 the second, and the comparison also
    // requires the target to be unchanged.
    QVBOARD_CAPS caps{c.target};
    uint32_t size = sizeof caps;
    EXPECT_EQ(q._QvDrvGetBoardCaps(0x501, QV_PARAM_BOARD_CAPS, &caps, &size), QV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&caps, &c.expected, sizeof caps), 0) << "target " << c.target;
  }
}

}  // namespace
}  // namespace qv::hwlib::test
