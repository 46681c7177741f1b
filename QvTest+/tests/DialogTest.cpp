// The configuration dialogs as models over the fake hardware: what they show at opening, what the
// controls do, what OK commits and what Cancel puts back (and, in API mode, sends again).
#include <gtest/gtest.h>

#include <cstring>

#include "ProgramFixture.h"
#include "QvTestCommandIds.h"
#include "QvTestConfigDialogs.h"

namespace qv::qvtest::test {
namespace {

// Reads a recorded call's bytes back as the structure that was sent. A size mismatch is reported
// but does not stop the test; only the bytes both sides have are copied, and the rest of the
// record stays zero. Record must be trivially copyable.
template <typename Record>
Record Bytes(const Call& call) {
  Record r{};
  EXPECT_EQ(call.bytes.size(), sizeof r) << call.name;
  std::memcpy(&r, call.bytes.data(), std::min(call.bytes.size(), sizeof r));
  return r;
}

// The QvSet calls of one index, in order.
std::vector<Call> Sets(const FakeHardware& fake, uint32_t index) {
  std::vector<Call> out;
  for (const Call& c : fake.Named("QvSet")) {
    // The second argument of QvSet is the index that tells acquisition, channel and trigger
    // records apart.
    if (c.args[1] == index) out.push_back(c);
  }
  return out;
}

// Builds one row of a capability table. The value goes into the first four bytes whatever the
// entry type calls that field, so it must be the entry's first member. The entry starts zeroed and
// the copy stops one byte short, so a long text is cut but still terminated.
template <typename Entry>
Entry Row(uint32_t value, const char* text) {
  Entry e{};
  std::memcpy(&e, &value, sizeof value);
  std::strncpy(e.Text, text, sizeof e.Text - 1);
  return e;
}

// A capability that answers with a single 32-bit word instead of a table.
std::vector<uint8_t> WordBytes(uint32_t word) { return CapsBytes(std::vector<uint32_t>{word}); }

std::vector<std::string> ItemTexts(const Control& c) {
  std::vector<std::string> out;
  for (const auto& item : c.items) out.push_back(item.text);
  return out;
}

class DialogTest : public ProgramFixture {
 protected:
  // Needs an opened program, since it dereferences program_. The callback captures the fixture and
  // counts how often a dialog hands control back to the display.
  DialogContext Context() { return DialogContext{*program_, ui_, [this] { ++displayReturns_; }}; }
  int displayReturns_ = 0;
};

// ---- Acquisition Config ---------------------------------------------------------------------

TEST_F(DialogTest, NegativePretriggerBecomesATriggerDelayAndReopensAsNegative) {
  Program& p = Open({MakeSystem(0, "A", 64, 1)});
  {
    // The inner scope destroys the first dialog, so the one opened later can take its text only
    // from the program's state.
    AcquisitionDialog d(Context());
    d.Open();
    EXPECT_EQ(d.At(1075).text, "0");
    EXPECT_EQ(d.At(1039).text, "1000");
    d.Type(1075, "-500");
    d.Click(kIdOk);
    // Fatal on purpose: if OK did not finish, reading the first record sent below would be
    // pointless.
    ASSERT_TRUE(d.Ended());
  }
  const auto sent = Bytes<QVACQUISITIONCONFIG>(Sets(*fake_, QV_INDEX_ACQUISITION).at(0));
  // The sign chooses the field: -500 is sent as a delay of 500 with a holdoff of 0, and the
  // segment size stays at the depth of 1000.
  EXPECT_EQ(sent.TriggerDelay, 500);
  EXPECT_EQ(sent.TriggerHoldoff, 0);
  EXPECT_EQ(sent.SegmentSize, 1000);
  EXPECT_EQ(p.State().acquisition.TriggerDelay, 500);
  EXPECT_EQ(displayReturns_, 1);
  EXPECT_EQ(ui_.statusRepaints, 1);

  AcquisitionDialog again(Context());
  again.Open();
  EXPECT_EQ(again.At(1075).text, "-500");
  EXPECT_TRUE(again.At(1075).enabled);
}

// The edit shows what the rule allows, not simply the stored value. A holdoff of 300 on board type
// 7 with four segments and /ptm shows as 64 in mode 1 and 32 in mode 2, while a stored 0 stays 0.
// In each of these cases the edit is disabled.
TEST_F(DialogTest, PretriggerRuleFollowsTheOptionsAndTheRecords) {
  struct Case {
    const char* commandLine;
    uint32_t boardType, mode, segments;
    int64_t holdoff, delay;
    const char* shown;
    bool enabled;
  };
  const Case cases[] = {
      {"/rt", 64, 1, 1, 300, 0, "0", false},
      {"/rt", 64, 1, 1, 0, 200, "-200", true},  // a trigger delay is no pretrigger
      {"", 64, 1, 1, 300, 0, "300", true},
      {"", 64, 1, 4, 300, 0, "0", false},       // several records: no pretrigger
      {"/ptm", 7, 1, 4, 300, 0, "64", false},   // the pretrigger memory of board type 7
      {"/ptm", 7, 2, 4, 300, 0, "32", false},
      {"/ptm", 7, 1, 4, 0, 0, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.commandLine << " type " << c.boardType << " mode " << c.mode << " segments "
                                    << c.segments << " holdoff " << c.holdoff << " delay " << c.delay);
    FakeSystem s = MakeSystem(0, "A", c.boardType, 2);
    s.info.AddonOptions = 0x1;  // several records
    s.acquisition.Mode = c.mode;
    s.acquisition.SegmentCount = c.segments;
    s.acquisition.TriggerHoldoff = c.holdoff;
    s.acquisition.TriggerDelay = c.delay;
    Open({s}, c.commandLine);
    AcquisitionDialog d(Context());
    d.Open();
    EXPECT_EQ(d.At(1075).text, c.shown);
    EXPECT_EQ(d.At(1075).enabled, c.enabled);
    // Closes this case's program before the loop opens another on the same fixture.
    program_->OnClose();
  }
}

TEST_F(DialogTest, CheckingNumberOfRecordsAppliesThePretriggerRule) {
  FakeSystem s = MakeSystem(0, "A", 7, 1);
  s.info.AddonOptions = 0x1;
  s.acquisition.TriggerHoldoff = 300;
  Open({s}, "/ptm");
  AcquisitionDialog d(Context());
  d.Open();
  EXPECT_FALSE(d.At(1425).checked);
  EXPECT_FALSE(d.At(1040).enabled);
  EXPECT_EQ(d.At(1075).text, "300");
  // Checking the box raises the record count from 1 to 2, which brings the several-records rule
  // into force: the pretrigger of 300 is replaced by the fixed 64 and its edit is locked.
  d.Click(1425);
  EXPECT_EQ(d.At(1040).text, "2");
  EXPECT_TRUE(d.At(1040).enabled);
  EXPECT_EQ(d.At(1075).text, "64");
  EXPECT_FALSE(d.At(1075).enabled);
  // Unchecking returns the count to 1 and frees the pretrigger edit again; which value that edit
  // then shows is not checked here.
  d.Click(1425);
  EXPECT_EQ(d.At(1040).text, "1");
  EXPECT_FALSE(d.At(1040).enabled);
  EXPECT_TRUE(d.At(1075).enabled);
}

TEST_F(DialogTest, UserImagesAndSoftwareAveragingExcludeEachOther) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.modeMask = 0x1003;
  // Image option entry 1 gives box 1093 its title, and entry 2 gives box 1094 its title.
  s.boardParams.ImageOptions[1] = 0x2;  // signal averaging
  // Two option bits are set, yet the box has one title: peak detect is the one expected to show.
  s.boardParams.ImageOptions[2] = 0xC;  // peak detect and cascaded streaming
  Open({s});
  AcquisitionDialog d(Context());
  d.Open();
  EXPECT_EQ(d.At(1093).text, "Signal Averaging");
  EXPECT_EQ(d.At(1094).text, "Peak Detect");
  // Each click must clear the other two boxes. Image 1 is chosen first, then averaging takes over,
  // then image 2, so exactly one box is checked after each compared step.
  d.Click(1093);
  d.Click(1148);
  EXPECT_EQ(std::vector<bool>({d.At(1093).checked, d.At(1094).checked, d.At(1148).checked}),
            std::vector<bool>({false, false, true}));
  d.Click(1094);
  EXPECT_EQ(std::vector<bool>({d.At(1093).checked, d.At(1094).checked, d.At(1148).checked}),
            std::vector<bool>({false, true, false}));
  d.Click(kIdOk);
  const uint32_t mode = program_->State().acquisition.Mode;
  // The mask drops the channel mode and other bits, so the check holds only if image 2's flag is
  // the single one of the three left.
  EXPECT_EQ(mode & (QV_MODE_FLASH_IMAGE_1 | QV_MODE_FLASH_IMAGE_2 | QV_MODE_HW_AVERAGING), QV_MODE_FLASH_IMAGE_2);

  // Without user images the two boxes keep their titles and are disabled.
  program_->State().boardParams.ImageOptions[1] = program_->State().boardParams.ImageOptions[2] = 0;
  // A new dialog is needed because the titles are expected to follow the options found when it
  // opens.
  AcquisitionDialog plain(Context());
  plain.Open();
  EXPECT_EQ(plain.At(1093).text, "User 1");
  EXPECT_FALSE(plain.At(1093).enabled);
  EXPECT_FALSE(plain.At(1094).enabled);
}

TEST_F(DialogTest, AcquisitionCancelRestoresAndInApiModeSendsAndCommitsAgain) {
  for (const char* commandLine : {"", "/disp"}) {
    SCOPED_TRACE(commandLine);
    Program& p = Open({MakeSystem(0, "A", 64, 2)}, commandLine);
    // A full copy taken before the dialog opens; the comparison after Cancel covers the whole
    // record, not just the mode.
    const QVACQUISITIONCONFIG before = p.State().acquisition;
    AcquisitionDialog d(Context());
    d.Open();
    EXPECT_EQ(ItemTexts(d.At(1165)), (std::vector<std::string>{"Single", "Dual"}));
    // The selection is written to the program's state at once, before OK, so Cancel has something
    // to undo.
    d.Select(1165, 0);  // a new channel mode: the API gets it at once
    EXPECT_EQ(p.State().acquisition.Mode & 0xF, 1u);
    d.Click(1115);  // Streaming is disabled by the mask: nothing happens
    // Drops the calls made by opening and selecting, so what remains was caused by Cancel.
    fake_->ClearCalls();
    d.Click(kIdCancel);
    ASSERT_TRUE(d.Ended());
    EXPECT_FALSE(d.Accepted());
    EXPECT_EQ(std::memcmp(&p.State().acquisition, &before, sizeof before), 0);
    // In API mode the driver already received the new mode, so restoring the copy is not enough:
    // the old record must be sent and then committed, in that order. In bypass mode Cancel makes
    // no call at all.
    if (*commandLine == '\0') {
      ASSERT_EQ(fake_->Names(), (std::vector<std::string>{"QvSet", "QvDo"}));
      EXPECT_EQ(fake_->calls[0].args[1], QV_INDEX_ACQUISITION);
      EXPECT_EQ(Bytes<QVACQUISITIONCONFIG>(fake_->calls[0]).Mode, before.Mode);
      EXPECT_EQ(fake_->calls[1].args[1], QV_ACTION_COMMIT);
    } else {
      EXPECT_TRUE(fake_->calls.empty());
    }
    p.OnClose();
  }
}

TEST_F(DialogTest, AcquisitionCommitFailureRestoresTheCopy) {
  Program& p = Open({MakeSystem(0, "A", 64, 1)});
  AcquisitionDialog d(Context());
  d.Open();
  d.Type(1039, "4000");
  // QvSet succeeds and the commit is what fails. The typed depth of 4000 must then not survive:
  // the state returns to 1000, one error box appears and the dialog still ends.
  fake_->results["QvDo"] = {QV_E_SEGMENT_SIZE};
  d.Click(kIdOk);
  EXPECT_TRUE(d.Ended());
  EXPECT_EQ(p.State().acquisition.Depth, 1000);
  EXPECT_EQ(ui_.Captions(), std::vector<std::string>{"Error in configuration"});
}

TEST_F(DialogTest, ExternalClockTakesItsRateFromTheEdit) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.acquisition.SampleRate = 50000000;
  Open({s});
  AcquisitionDialog d(Context());
  d.Open();
  // The rate has two controls, the list 1375 and the edit 1475, and only one is visible at a time.
  // The external clock box 1400 swaps them.
  EXPECT_TRUE(d.At(1375).visible);
  EXPECT_FALSE(d.At(1475).visible);
  EXPECT_EQ(d.At(1375).selection, 1);  // "50 MS/s"
  d.Click(1400);
  EXPECT_FALSE(d.At(1375).visible);
  EXPECT_TRUE(d.At(1475).visible);
  // The edit starts from the rate in use, so switching to the external clock alone does not change
  // the number.
  EXPECT_EQ(d.At(1475).text, "50000000");
  d.Type(1475, "12345678");
  d.Click(kIdOk);
  const auto sent = Bytes<QVACQUISITIONCONFIG>(Sets(*fake_, QV_INDEX_ACQUISITION).at(0));
  EXPECT_EQ(sent.SampleRate, 12345678);
  EXPECT_EQ(sent.ExtClock, 1u);
  // The typed rate is also kept in a field of its own, apart from the acquisition record.
  EXPECT_EQ(program_->State().externalClockRate, 12345678);
}

// ---- Channel Config -------------------------------------------------------------------------

TEST_F(DialogTest, AChannelOfferingOnlyFiftyOhmStoresFiftyAtOpening) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  // The stored value is one the channel's table does not offer, so opening has to correct it.
  s.channels[0].Impedance = 1000000;
  // The low bits of the capability id carry the channel number, here 1.
  s.caps[QV_CAPS_IMPEDANCE | 1] = CapsBytes(std::vector{Row<QVIMPEDANCE_ENTRY>(50, "50 Ohm")});
  s.caps[QV_CAPS_INPUT_RANGE | 1] = CapsBytes(std::vector{Row<QVRANGE_ENTRY>(2000, "+/- 1 V")});
  Program& p = Open({s});
  ChannelDialog d(Context());
  d.Open();
  EXPECT_EQ(p.State().channels[0].Impedance, 50u);
  EXPECT_FALSE(d.At(1029).enabled);
  EXPECT_TRUE(d.At(1030).enabled);
  EXPECT_TRUE(d.At(1030).checked);
  EXPECT_EQ(ItemTexts(d.At(1027)), std::vector<std::string>{"+/- 1 V"});
  // The range table is asked for with the row as it now is.
  uint32_t impedanceSent = 0;
  bool rangesAsked = false;
  // Walks the calls in order and remembers the impedance last sent, so the check at the range
  // query shows that the corrected row went out first. Every QvSet here is decoded as a channel
  // record, so one of another size would fail.
  for (const Call& c : fake_->calls) {
    if (c.name == "QvSet") impedanceSent = Bytes<QVCHANNELCONFIG>(c).Impedance;
    if (c.name == "QvGetSystemCaps" && c.args[1] == (QV_CAPS_INPUT_RANGE | 1)) {
      EXPECT_EQ(impedanceSent, 50u);
      rangesAsked = true;
    }
  }
  // Without this the test would pass even if the ranges were never asked for.
  EXPECT_TRUE(rangesAsked);
}

TEST_F(DialogTest, AllChannelsCopiesTheFirstRowToEveryRowOnOk) {
  FakeSystem s = MakeSystem(0, "A", 64, 2);
  // Channel 2 gets a different range so that the box for all channels opens unchecked and the copy
  // has a visible effect.
  s.channels[1].InputRange = 5000;
  s.caps[QV_CAPS_INPUT_RANGE | 1] =
      CapsBytes(std::vector{Row<QVRANGE_ENTRY>(2000, "2 V"), Row<QVRANGE_ENTRY>(5000, "5 V")});
  s.caps[0xC0000] = WordBytes(0);  // the DC offset can be set
  Program& p = Open({s});
  ChannelDialog d(Context());
  d.Open();
  EXPECT_FALSE(d.At(1086).checked);  // the rows differ
  EXPECT_TRUE(d.At(1031).enabled);
  EXPECT_EQ(ItemTexts(d.At(1031)), (std::vector<std::string>{"CHANNEL 1", "CHANNEL 2"}));
  d.Click(1086);
  EXPECT_FALSE(d.At(1031).enabled);
  // Typed while one row stands for all, so the offset must reach channel 2 as well.
  d.Type(1118, "-40");
  fake_->ClearCalls();
  d.Click(kIdOk);
  ASSERT_TRUE(d.Ended());
  const auto rows = Sets(*fake_, QV_INDEX_CHANNEL);
  ASSERT_EQ(rows.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const auto row = Bytes<QVCHANNELCONFIG>(rows[i]);
    // The copy must leave each row its own channel number. Copying the first row whole would send
    // channel 1 twice and channel 2 not at all.
    EXPECT_EQ(row.ChannelIndex, i + 1);
    // Channel 2 started at 5000, so 2000 here proves that the copy took place.
    EXPECT_EQ(row.InputRange, 2000u);
    EXPECT_EQ(row.DcOffset, -40);
    EXPECT_EQ(p.State().channels[i].InputRange, 2000u);
  }
}

TEST_F(DialogTest, FilterAndDcOffsetFollowTheirCapabilities) {
  // Without the tables (a virtual system answers -7): no filter, no DC offset, no direct ADC.
  {
    Open({MakeSystem(0, "A", 64, 1)});
    ChannelDialog d(Context());
    d.Open();
    EXPECT_FALSE(d.At(1093).visible);
    EXPECT_FALSE(d.At(1093).checked);
    EXPECT_FALSE(d.At(1118).enabled);
    EXPECT_TRUE(d.At(1119).enabled);
    EXPECT_FALSE(d.At(1120).enabled);
    EXPECT_FALSE(d.At(1121).enabled);
    program_->OnClose();
  }
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.channels[0].Filter = 1;
  s.caps[0xA0001] = std::vector<uint8_t>(40);
  // The value is 0, and the DC offset is still enabled: what counts is that the capability
  // answers.
  s.caps[0xC0000] = WordBytes(0);
  s.caps[0x60000] = WordBytes(0xC);
  Program& p = Open({s});
  ChannelDialog d(Context());
  d.Open();
  EXPECT_TRUE(d.At(1093).visible);
  EXPECT_TRUE(d.At(1093).checked);
  EXPECT_TRUE(d.At(1118).enabled);
  EXPECT_TRUE(d.At(1120).enabled);
  // Direct ADC disables the filter and the DC offset.
  d.Click(1120);
  // The click stores bit 0x8 in the coupling word at once, without waiting for OK.
  EXPECT_EQ(p.State().channels[0].Coupling & 0x8, 0x8u);
  EXPECT_FALSE(d.At(1093).enabled);
  EXPECT_FALSE(d.At(1118).enabled);
  EXPECT_FALSE(d.At(1119).enabled);
}

TEST_F(DialogTest, ChannelCancelRestoresTheRowsAndInApiModeSendsAndCommitsThem) {
  FakeSystem s = MakeSystem(0, "A", 64, 2);
  // AC is 2 and DC is 1, so the table's order differs from the order of the values. Button 1025
  // must store 2, and 1026 must show the initial 1.
  s.caps[QV_CAPS_COUPLING | 1] = CapsBytes(std::vector{Row<QVCOUPLING_ENTRY>(2, "AC"), Row<QVCOUPLING_ENTRY>(1, "DC")});
  Program& p = Open({s});
  ChannelDialog d(Context());
  d.Open();
  EXPECT_TRUE(d.At(1026).checked);
  d.Click(1025);
  EXPECT_EQ(p.State().channels[0].Coupling & 3, 2u);
  EXPECT_FALSE(d.At(1026).checked);
  fake_->ClearCalls();
  d.Click(kIdCancel);
  EXPECT_EQ(p.State().channels[0].Coupling & 3, 1u);
  // Both rows go back, although only channel 1 was changed, and a single commit follows after the
  // last of them.
  ASSERT_EQ(fake_->Names(), (std::vector<std::string>{"QvSet", "QvSet", "QvDo"}));
  EXPECT_EQ(Bytes<QVCHANNELCONFIG>(fake_->calls[0]).Coupling, 1u);
  EXPECT_EQ(Bytes<QVCHANNELCONFIG>(fake_->calls[1]).ChannelIndex, 2u);
  EXPECT_EQ(fake_->calls[2].args[1], QV_ACTION_COMMIT);
}

// ---- Trigger configuration ------------------------------------------------------------------

TEST_F(DialogTest, UncheckingAdvanceTriggeringDisablesEnginesFromTwoOn) {
  FakeSystem s = MakeSystem(0, "A", 64, 2);
  // A source on engine 2 is what makes the dialog open in its wide form, with advance triggering
  // checked.
  s.triggers[1].Source = 2;
  s.triggers[1].Level = 30;
  Program& p = Open({s});
  TriggerDialog d(Context());
  d.Open();
  EXPECT_TRUE(d.At(1176).checked);
  EXPECT_EQ(d.Width(), 423);
  EXPECT_EQ(d.At(1177).rows, (std::vector<std::vector<std::string>>{{"Channel 1", "Rising", "0"},
                                                                     {"Channel 2", "Rising", "30"}}));
  // Selecting a row of the list loads that engine into the controls, so the level edit shows
  // engine 2's 30.
  d.Select(1177, 1);
  EXPECT_EQ(d.At(1174).text, "30");
  d.Click(1176);
  EXPECT_EQ(d.Width(), 180);
  EXPECT_EQ(d.At(1177).selection, 0);  // the controls show the engine left in use
  fake_->ClearCalls();
  d.Click(kIdOk);
  const auto rows = Sets(*fake_, QV_INDEX_TRIGGER);
  // The disabled engine is still sent, with its source, level and condition at 0, so its former
  // settings are overwritten and not merely left out.
  ASSERT_EQ(rows.size(), 2u);
  const auto second = Bytes<QVTRIGGERCONFIG>(rows[1]);
  EXPECT_EQ(second.Source, 0);
  EXPECT_EQ(second.Level, 0);
  EXPECT_EQ(second.Condition, 0u);
  EXPECT_EQ(Bytes<QVTRIGGERCONFIG>(rows[0]).Source, 1);
  EXPECT_EQ(p.State().triggers[1].Source, 0);
}

TEST_F(DialogTest, SourceListForOneAndTwoBoards) {
  struct Case {
    uint32_t channels, boards, engines;
    bool allMayTrigger;
    std::vector<std::string> sources;
  };
  // The engine count decides how far the list reaches on two boards: four engines offer all
  // channels and both external inputs, two offer only the first board's. The capability in the
  // last row lifts that limit even with two engines.
  const Case cases[] = {
      {2, 1, 2, false, {"Channel 1", "Channel 2", "External 1", "Disable"}},
      {4, 2, 4, false, {"Channel 1", "Channel 2", "Channel 3", "Channel 4", "External 1", "External 2", "Disable"}},
      // Fewer engines than every board's: the master's channels and input only.
      {4, 2, 2, false, {"Channel 1", "Channel 2", "External 1", "Disable"}},
      {4, 2, 2, true, {"Channel 1", "Channel 2", "Channel 3", "Channel 4", "External 1", "External 2", "Disable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels on " << c.boards << " boards, " << c.engines
                                    << " engines");
    FakeSystem s = MakeSystem(0, "A", 64, c.channels, c.boards);
    s.info.TriggerEngineCount = c.engines;
    // Resizing keeps the array in step with the engine count; added entries carry only their size,
    // so the loop below numbers them from 1.
    s.triggers.resize(c.engines, QVTRIGGERCONFIG{sizeof(QVTRIGGERCONFIG)});
    for (uint32_t t = 0; t < c.engines; ++t) s.triggers[t].TriggerIndex = t + 1;
    // The same word of 2 is given in every case, yet the list for one board has a single external
    // entry.
    s.caps[0x80000] = WordBytes(2);
    // The capability is left absent, not set to 0, when the other board's channels may not
    // trigger.
    if (c.allMayTrigger) s.caps[0x70000] = WordBytes(1);
    Open({s});
    TriggerDialog d(Context());
    d.Open();
    EXPECT_EQ(ItemTexts(d.At(1093)), c.sources);
    program_->OnClose();
  }
}

TEST_F(DialogTest, LevelIsClampedWhenTheFieldLosesFocus) {
  Program& p = Open({MakeSystem(0, "A", 64, 2)});
  TriggerDialog d(Context());
  d.Open();
  d.Type(1174, "250");
  // Typing alone does not touch the state; 250 is neither clamped nor stored until the field loses
  // focus.
  EXPECT_EQ(p.State().triggers[0].Level, 0);
  d.LeaveEdit(1174);
  EXPECT_EQ(d.At(1174).text, "100");
  EXPECT_EQ(p.State().triggers[0].Level, 100);
  EXPECT_EQ(d.At(1177).rows[0][2], "100");
  // OK is clicked without leaving the field, so it must clamp by itself: -300 is sent as -100.
  d.Type(1174, "-300");
  d.Click(kIdOk);  // OK stores the level the field holds
  EXPECT_EQ(Bytes<QVTRIGGERCONFIG>(Sets(*fake_, QV_INDEX_TRIGGER).at(0)).Level, -100);
}

TEST_F(DialogTest, ExternalSourceEnablesWhatTheInputOffersAndCancelRestores) {
  FakeSystem s = MakeSystem(0, "A", 64, 2);
  s.triggers[0].ExtImpedance = 0;
  // Without a channel number in the low bits these tables describe the external input.
  s.caps[QV_CAPS_COUPLING] = CapsBytes(std::vector{Row<QVCOUPLING_ENTRY>(1, "DC"), Row<QVCOUPLING_ENTRY>(2, "AC")});
  s.caps[QV_CAPS_INPUT_RANGE] = CapsBytes(std::vector{Row<QVRANGE_ENTRY>(2000, "1 V")});
  s.caps[QV_CAPS_IMPEDANCE] = CapsBytes(std::vector{Row<QVIMPEDANCE_ENTRY>(1000000, "1 MOhm")});
  Program& p = Open({s});
  TriggerDialog d(Context());
  d.Open();
  EXPECT_EQ(p.State().triggers[0].ExtImpedance, 1000000u);  // 0 reads as high impedance
  for (int id : {1170, 1171, 1172, 1173, 1175, 1178}) EXPECT_FALSE(d.At(id).enabled) << id;
  // Index 2 follows the two channels in the list and is stored as source -1.
  d.Select(1093, 2);  // "External 1"
  EXPECT_EQ(p.State().triggers[0].Source, -1);
  std::vector<int> enabled;
  for (int id : {1170, 1171, 1172, 1173, 1175, 1178}) {
    if (d.At(id).enabled) enabled.push_back(id);
  }
  // Only what the input's tables offer is enabled: 1173 and 1175 stay disabled even with the
  // external source selected.
  EXPECT_EQ(enabled, (std::vector<int>{1170, 1171, 1172, 1178}));
  EXPECT_TRUE(d.At(1178).checked);
  d.Click(1170);
  EXPECT_EQ(p.State().triggers[0].ExtCoupling, 2u);
  EXPECT_TRUE(d.At(1170).checked);
  EXPECT_EQ(d.At(1177).rows[0][0], "External 1");
  d.Select(1093, 3);  // "Disable"
  EXPECT_FALSE(d.At(1169).enabled);
  EXPECT_FALSE(d.At(1174).enabled);
  EXPECT_EQ(d.At(1177).rows[0], (std::vector<std::string>{"Disable", "----", "----"}));
  d.Click(kIdCancel);
  EXPECT_EQ(p.State().triggers[0].Source, 1);
  // Cancel also undoes the correction made at opening: the impedance is 0 again, not 1000000.
  EXPECT_EQ(p.State().triggers[0].ExtImpedance, 0u);
  // This Cancel makes no commit, unlike those of the acquisition and channel dialogs in API mode.
  EXPECT_EQ(fake_->Count("QvDo"), 0u);
}

// ---- Auxiliary Outputs ----------------------------------------------------------------------

TEST_F(DialogTest, AuxiliaryOutputsAreDisabledWhenBothParametersAreRefused) {
  Open({MakeSystem(0, "A", 64, 1)});
  // One refusal for each of the two parameters, queued after the program has opened so that the
  // dialog's own reads receive them.
  fake_->results["QvGet"] = {QV_E_PARAMETER_ID, QV_E_PARAMETER_ID};
  AuxOutputsDialog d(Context());
  d.Open();
  for (int id : {1166, 1167, 1178, kIdOk}) EXPECT_FALSE(d.At(id).enabled) << id;
  EXPECT_EQ(d.At(1166).selection, -1);
  EXPECT_TRUE(d.At(1166).items.empty());
  // OK is disabled, so the click must do nothing; only closing ends the dialog, and no parameter
  // is sent.
  d.Click(kIdOk);
  EXPECT_FALSE(d.Ended());
  d.Close();
  EXPECT_TRUE(d.Ended());
  EXPECT_EQ(fake_->Count("QvSet"), 0u);
}

TEST_F(DialogTest, AuxiliaryOutputsSetTheSelections) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  // The first 16-bit word is the selection, 3, and the second is the check box, 1.
  s.params[44] = {3, 0, 1, 0};
  s.params[50] = {2, 0, 0, 0};
  Open({s}, "/disp");
  AuxOutputsDialog d(Context());
  d.Open();
  EXPECT_EQ(d.At(1166).selection, 3);
  EXPECT_EQ(d.At(1166).items[3].text, "Data Valid Rising");
  EXPECT_TRUE(d.At(1178).checked);
  // Looks the text up through the selection, so the check does not depend on where the value 2
  // stands in the list.
  EXPECT_EQ(d.At(1167).items[d.At(1167).selection].text, "Ref. Clock Out");
  d.Select(1166, 5);
  d.Click(1178);
  d.Select(1167, 1);
  fake_->results["QvDrvSetParams"] = {};
  d.Click(kIdOk);
  ASSERT_TRUE(d.Ended());
  const auto sets = fake_->Named("QvDrvSetParams");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].args[1], 44);
  // The first word is the new selection, 5, and the second is 0 because the box was unchecked.
  EXPECT_EQ(sets[0].bytes, (std::vector<uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(sets[1].args[1], 50);
  EXPECT_EQ(sets[1].bytes, (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(DialogTest, AuxiliaryOutputFailuresShowTheErrorBox) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.params[44] = {0, 0, 0, 0};
  s.params[50] = {0, 0, 0, 0};
  Open({s});
  AuxOutputsDialog d(Context());
  d.Open();
  // Only the first of the two parameters is refused, so exactly one box appears, and the dialog
  // ends in spite of the failure.
  fake_->results["QvSet"] = {QV_E_INVALID_PARAMETER, QV_STATUS_SUCCESS};
  d.Click(kIdOk);
  EXPECT_TRUE(d.Ended());
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -27 (-27)", "Error in configuration", BoxIcon::None}}));
}

// ---- The commands that open them ------------------------------------------------------------

class RecordingHost : public IDialogHost {
 public:
  // Opens the dialog, notes its title and closes it without OK, so each command returns at once
  // and no reference to the dialog is kept.
  void Run(DialogModel& dialog) override {
    dialog.Open();
    titles.push_back(dialog.Title());
    dialog.Close();
  }
  std::vector<std::string> titles;
};

TEST_F(DialogTest, ParameterCommandsOpenTheirDialogs) {
  Program& p = Open({MakeSystem(0, "A", 64, 2)});
  RecordingHost host;
  // The commands reach their dialogs through the host given here, which is why it must be
  // installed before the menu items are checked and the commands run.
  InstallDialogs(p, ui_, host, {});
  for (int command : {ID_ACQUISITION_CONFIG, ID_CHANNEL_CONFIG, ID_TRIGGER_CONFIG, ID_AUX_OUTPUTS}) {
    EXPECT_TRUE(p.Menus().FindItem(command)->enabled);
    EXPECT_TRUE(p.OnCommand(command));
  }
  EXPECT_EQ(host.titles, (std::vector<std::string>{"Acquisition Config", "Channel Config", "Trigger configuration",
                                                    "Auxiliary Outputs"}));
  EXPECT_TRUE(p.State().stopRequest);
}

}  // namespace
}  // namespace qv::qvtest::test
