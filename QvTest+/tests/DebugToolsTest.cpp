// The tools that send one driver parameter: the exact record of each, in API and bypass form;
// toggles that change only when the driver took the parameter; the sync pulse's sequence; the
// EEPROM flags; the firmware versions.
#include <gtest/gtest.h>

#include "QvTestCommandIds.h"
#include "ToolFixture.h"

namespace qv::qvtest::test {
namespace {

using Sent = ToolHardware::Sent;
using Bytes8 = std::vector<uint8_t>;

// One user action and the parameters it sends in API mode (bypass mode sends the same records,
// and no record where the API form passes a word).
struct ParamCase {
  const char* name;
  // Returns nothing, so a case that calls OnCommand directly ignores its result; the records
  // checked afterwards are what prove that the command ran.
  std::function<void(Program&, ScriptedDialogHost&)> act;
  // Parameter id and the record's raw bytes, in sending order. Numbers are little-endian, so {12,
  // 0, 0, 0} is the 32-bit value 12.
  std::vector<Sent> sent;
};

// The script must be registered before the command, because the dialog runs inside OnCommand and
// is looked up by its exact title. A failed ASSERT_TRUE leaves only this helper, not the calling
// test.
void Dialog(ScriptedDialogHost& host, Program& p, int command, const char* title, std::function<void(DialogModel&)> script) {
  host.scripts[title] = std::move(script);
  ASSERT_TRUE(p.OnCommand(command));
}

// The record expected when the FIR dialog is accepted untouched. It is compared byte for byte, so
// a change to a coefficient, the factor or the symmetry flag in the dialog's starting values must
// be repeated here.
FirRecord PartDefaultFir() {
  FirRecord f;
  f.Symmetric = 1;
  f.Factor = 32768;
  const int16_t c[] = {4194, 3868, 2969, 1712, 382, -746, -1485, -1770, -1658, -1289,
                       -830, -420, -136, 5,    41,  21,   -11,   -35,   -44,   -44};
  std::copy(std::begin(c), std::end(c), f.Coefficients);
  return f;
}

// Built on the first call and then shared by both command-line passes, so a caller must copy a
// case's records before changing them.
const std::vector<ParamCase>& ParamCases() {
  static const std::vector<ParamCase> cases = {
      {"Ctrl+H", [](Program& p, ScriptedDialogHost&) { p.OnCommand(ID_HISTOGRAM_H); },
       {{14, {12, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}}}},
      {"Ctrl+J", [](Program& p, ScriptedDialogHost&) { p.OnCommand(ID_HISTOGRAM_J); },
       {{14, {12, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0}}}},
      {"self test Counter",
       [](Program& p, ScriptedDialogHost& h) {
         Dialog(h, p, ID_SELF_TEST, "Self Test Register", [](DialogModel& d) {
           d.Click(1103);
           d.Click(kIdOk);
         });
       },
       {{31, {3, 0}}}},
      {"delay line",
       [](Program& p, ScriptedDialogHost& h) {
         Dialog(h, p, ID_DELAY_LINE, "Delay Line", [](DialogModel& d) {
           d.Click(1108);
           // As a 16-bit two's complement word -5 is 0xFFFB, which gives the bytes FB FF at offset
           // 2 of the record.
           d.Type(1112, "-5");
           d.Click(1114);  // the falling edge alone: the record's last word
           d.Click(kIdOk);
         });
       },
       {{32, {2, 0, 0xFB, 0xFF, 0, 0, 1, 0}}}},
      {"calib mode card 2",
       [](Program& p, ScriptedDialogHost& h) {
         Dialog(h, p, ID_CALIB_MODE, "Calib Mode Setting", [](DialogModel& d) {
           // Selections count from 0, so 1 is the second card. With four channels on two boards
           // that card holds channels 3 and 4, which are the second 32-bit words of the two
           // expected records; the third words, 2 and 3, are the choices for A and B.
           d.Select(1093, 1);
           d.Click(1066);  // A: AC
           d.Click(1163);  // B: Pci
           d.Click(kIdOk);
         });
       },
       {{47, {16, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}}, {47, {16, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}}}},
      {"send DAC",
       [](Program& p, ScriptedDialogHost& h) {
         // This dialog is modeless: the command returns while it is still open, so no script is
         // registered and the case drives the model the host keeps under its title. A missing
         // entry makes at() throw.
         p.OnCommand(ID_SEND_DAC);
         DialogModel& d = *h.modeless.at("Debug Send DAC");
         // Index 1 is sent as card number 2, in the byte after the 32-bit length. The typed 3 and
         // 4 fill the next bytes, and -2 ends the record as the 32-bit value FE FF FF FF.
         d.Select(1093, 1);
         d.Type(1088, "3");
         d.Type(1089, "4");
         d.Type(1090, "-2");
         d.Click(kIdOk);
       },
       {{27, {12, 0, 0, 0, 2, 3, 4, 0, 0xFE, 0xFF, 0xFF, 0xFF}}}},
      {"EEPROM: DAC set, Chan cleared",
       [](Program& p, ScriptedDialogHost& h) {
         Dialog(h, p, ID_EEPROM_FLAG, "Save EEPROM", [](DialogModel& d) {
           // Each flag takes two bits of the word: 01 preserves, 10 sets, 00 clears. From
           // 0x55555555, setting DAC turns bits 31-30 into 10 and clearing Chan turns bits 29-28
           // into 00, so the top byte goes from 0x55 to 0x85.
           d.Click(2031);
           d.Click(2028);
           d.Click(kIdOk);
         });
       },
       {{36, {0x55, 0x55, 0x55, 0x85}}}},
      {"MS offset adjust", [](Program& p, ScriptedDialogHost&) { p.OnCommand(ID_MS_OFFSET_ADJUST); },
       {{54, {0, 0, 0, 0}}}},
      {"Ctrl+F5", [](Program& p, ScriptedDialogHost&) { p.OnCommand(ID_CONTROL_PULSE); }, {{45, {0, 0, 0, 0}}}},
      {"ext trig calib on", [](Program& p, ScriptedDialogHost&) { p.OnCommand(ID_EXT_TRIG_CALIB); },
       {{55, {1, 0, 0, 0}}, {55, {1, 0, 0, 0}}}},
      {"FIR as it starts",
       [](Program& p, ScriptedDialogHost& h) {
         Dialog(h, p, ID_FIR, "FIR parameters", [](DialogModel& d) { d.Click(kIdOk); });
       },
       {{8, Bytes(PartDefaultFir())}}},
      {"envelope",
       [](Program& p, ScriptedDialogHost& h) {
         Dialog(h, p, ID_ENVELOPE, "Envelop Config", [](DialogModel& d) {
           d.Click(1178);
           // The five edits get 3 to 7 (1179 - 1176 = 3), sent as consecutive 16-bit words from
           // offset 8; a different value in each edit exposes swapped fields.
           for (int id = 1179; id <= 1183; ++id) d.Type(id, std::to_string(id - 1176));
           d.Click(kIdOk);
         });
       },
       {{13, {20, 0, 0, 0, 1, 0, 0, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0, 0}}}},
      {"FFT on, size 8",
       [](Program& p, ScriptedDialogHost& h) {
         // One OK sends two parameters, 15 and then 16. The size is not typed here: it comes from
         // the FFT information the test makes readable beforehand.
         Dialog(h, p, ID_FFT, "FFT Config", [](DialogModel& d) {
           d.Click(1178);
           d.Click(kIdOk);
         });
       },
       {{15, {32, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {16, {4, 0, 1, 0, 1, 0, 1, 0, 1, 0}}}},
  };
  return cases;
}

using DebugToolsTest = ToolFixture;

// Every case gets a fresh system under each command line, so no toggle or dialog state leaks from
// one case to the next. The whole list of sends is compared, so an extra, missing or reordered
// record fails too.
TEST_F(DebugToolsTest, EveryToolSendsItsRecordInBothForms) {
  for (const char* commandLine : {"", "/disp"}) {
    for (const ParamCase& c : ParamCases()) {
      SCOPED_TRACE(testing::Message() << c.name << " [" << commandLine << "]");
      // Four channels on two boards, because the calibration case selects a second card and
      // expects its channels to be 3 and 4.
      Tools({MakeSystem(0, "A", 64, 4, 2)}, commandLine);
      QVFFT_INFO applied{sizeof(QVFFT_INFO)};
      applied.FftSize = 8;
      // Must be in place before the action runs, since the FFT case reads its size of 8 from here.
      hw_->reads[QV_PARAM_FFT_INFO] = Bytes(applied);
      c.act(*program_, dialogs_);
      std::vector<Sent> expected = c.sent;
      for (Sent& sent : expected) {
        // The ids whose API form passes a word. In bypass mode parameter 54 is expected with no
        // bytes instead of {0, 0, 0, 0}, while 47 keeps all its 16 bytes.
        const bool noRecord = sent.id == 45 || sent.id >= 53;
        if (*commandLine && noRecord) sent.bytes.clear();
      }
      EXPECT_EQ(hw_->Sets(), expected);
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(ui_.boxes.empty()) << ui_.boxes.front().caption << ": " << ui_.boxes.front().text;
    }
  }
}

// A toggle keeps its state, and its check mark, when the driver refuses the parameter.
TEST_F(DebugToolsTest, TogglesChangeOnlyWhenTheDriverTookTheParameter) {
  struct Case {
    int command;
    uint32_t param;
    const char* caption;
    // Reads the toggle where it lives: histogram mode in the program's state, the other three in
    // the debug tools.
    std::function<bool(ToolSet&, Program&)> state;
  };
  const Case cases[] = {
      {ID_HISTOGRAM_H, 14, "Error Histogram", [](ToolSet&, Program& p) { return p.State().histogramMode; }},
      {ID_MS_OFFSET_ADJUST, 54, "Error MS Offset Adjust", [](ToolSet& t, Program&) { return t.Debug().OffsetAdjustOn(); }},
      {ID_EXT_TRIG_CALIB, 55, "Error Ext Trig Calib", [](ToolSet& t, Program&) { return t.Debug().ExtTrigCalibOn(); }},
      {ID_MS_SYNC_PULSE, 53, "Error MS Sync Pulse", [](ToolSet& t, Program&) { return t.Debug().SyncPulseOn(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    ToolSet& tools = Tools({MakeSystem(0, "A")}, "/debug");
    // Read instead of assumed off, so the test holds whichever way a toggle starts.
    const bool before = c.state(tools, *program_);
    // Queues one refusal: the first command meets -27, and the second finds the queue used up and
    // succeeds.
    hw_->setResults[c.param] = {QV_E_INVALID_PARAMETER};
    program_->OnCommand(c.command);
    EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -27 (-27)", c.caption, BoxIcon::None}}));
    EXPECT_EQ(c.state(tools, *program_), before);
    // A command without a menu item is checked by its state alone.
    if (const MenuItem* item = program_->Menus().FindItem(c.command)) {
      EXPECT_EQ(item->checked, before);
    }
    program_->OnCommand(c.command);
    EXPECT_EQ(c.state(tools, *program_), !before);
    if (const MenuItem* item = program_->Menus().FindItem(c.command)) {
      EXPECT_EQ(item->checked, !before);
    }
  }
}

TEST_F(DebugToolsTest, CalibModeReportsEachChannel) {
  Tools({MakeSystem(0, "A")});
  // One status for each send. The refusal of the first channel must not stop the second, so -27
  // and -33 each raise their own box, in that order.
  hw_->setResults[QV_PARAM_CALIB_MODE] = {QV_E_INVALID_PARAMETER, QV_E_CALIBRATION_MODE};
  dialogs_.scripts["Calib Mode Setting"] = [](DialogModel& d) { d.Click(kIdOk); };
  program_->OnCommand(ID_CALIB_MODE);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -27 (-27)", "Error Calib Mode", BoxIcon::None},
                                         {"text of -33 (-33)", "Error Calib Mode", BoxIcon::None}}));
}

// On: a pulse, one record transferred and shown, a pulse. Off: one pulse.
TEST_F(DebugToolsTest, SyncPulseOnTakesTwoPulsesAroundOneRecord) {
  Tools({MakeSystem(0, "A", 64, 1)}, "/debug");
  program_->OnCommand(ID_MS_SYNC_PULSE);
  EXPECT_TRUE(program_->Menus().FindItem(ID_MS_SYNC_PULSE)->checked);
  EXPECT_EQ(fake_->Names(), (std::vector<std::string>{"QvSet", "QvTransfer", "QvSet"}));
  EXPECT_EQ(program_->State().displayCounter, 1u);
  // Forgets the calls made by switching on, so the next check sees only those of switching off.
  fake_->ClearCalls();
  program_->OnCommand(ID_MS_SYNC_PULSE);
  EXPECT_EQ(fake_->Names(), (std::vector<std::string>{"QvSet"}));
  EXPECT_FALSE(program_->Menus().FindItem(ID_MS_SYNC_PULSE)->checked);
}

// Every opening starts from "preserve everything"; a box clears its partner; a refused save is
// reported with its status.
TEST_F(DebugToolsTest, EepromDialogStartsFromPreserveEveryTime) {
  Tools({MakeSystem(0, "A")});
  std::vector<uint32_t> wordsAtOpening;
  dialogs_.scripts["Save EEPROM"] = [&](DialogModel& d) {
    // The cast is unchecked: it relies on the dialog with this title being an EepromFlagDialog.
    auto& eeprom = static_cast<EepromFlagDialog&>(d);
    wordsAtOpening.push_back(eeprom.FlagWord());
    d.Click(2003);  // Clear ALL
    // Clear ALL reaches only bits 18 to 31. The nine lower pairs stay at 01, which leaves 0x15555
    // and not 0.
    EXPECT_EQ(eeprom.FlagWord(), 0x15555u);
    d.Click(2002);  // Preserve ALL
    EXPECT_EQ(eeprom.FlagWord(), 0x55555555u);
    d.Click(2001);  // Set ALL
    // With all flags set the word would be 0xAAA95555; preserving DAC turns its top pair from 10
    // into 01, giving 0x6AA95555.
    d.Click(2030);  // DAC: preserve after all
    EXPECT_FALSE(d.At(2031).checked);
    d.Click(kIdOk);
  };
  // The first save succeeds and the second is refused. Both appear among the sent records, but
  // only the refusal raises a box.
  hw_->setResults[QV_PARAM_SAVE_CALIBRATION] = {QV_STATUS_SUCCESS, QV_E_INVALID_PARAMETER};
  program_->OnCommand(ID_EEPROM_FLAG);
  program_->OnCommand(ID_EEPROM_FLAG);
  EXPECT_EQ(wordsAtOpening, (std::vector<uint32_t>{0x55555555, 0x55555555}));
  const Bytes8 saved = {0x55, 0x55, 0xA9, 0x6A};  // 0x6AA95555
  EXPECT_EQ(hw_->Sets(), (std::vector<Sent>{{36, saved}, {36, saved}}));
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"Save EEPROM Failed (-27)", "Save Trigger EEPROM", BoxIcon::Error}}));
}

TEST_F(DebugToolsTest, FirmwareInfoShowsBothBoards) {
  Tools({MakeSystem(0, "A")});
  QVVERSION_INFO version{sizeof(QVVERSION_INFO)};
  // The low half holds the first number from bit 9 up and the second below it; the high half holds
  // the third from bit 22 up and the fourth in bits 16 to 21. This word therefore shows as
  // 03.45.100.21.
  version.Versions[1] = (3u << 9) | 45u | (100u << 22) | (21u << 16);
  version.Versions[2] = (1u << 9) | 2u | (3u << 22) | (4u << 16);
  // Entries 3 and 4 are the numbers shown in parentheses before the versions in entries 1 and 2.
  version.Versions[3] = 5;
  version.Versions[4] = 7;
  hw_->reads[QV_PARAM_VERSION_INFO] = Bytes(version);
  hw_->getResults[QV_PARAM_VERSION_INFO] = {QV_STATUS_SUCCESS, QV_E_INVALID_FUNCTION};
  program_->OnCommand(ID_FIRMWARE_INFO);
  program_->OnCommand(ID_FIRMWARE_INFO);
  EXPECT_EQ(ui_.boxes,
            (std::vector<Box>{
                {"Baseboard fpga\t(05) 03.45.100.21\n\nAddonboard fpga\t(07) 01.02.03.04\n", "Info", BoxIcon::Information},
                {"Cannot read firmware information.\nError -45", "Info", BoxIcon::Error}}));
  // Read through QvGet with index 7 and the parameter id as its config argument.
  EXPECT_EQ(fake_->Named("QvGet").at(0).args, (std::vector<int64_t>{program_->State().systemHandle, 7, 40}));
}

}  // namespace
}  // namespace qv::qvtest::test
