// The trigger-calibration dialog and its file loader: the profile reader, the sequence of sets
// and commits a complete file yields, refusals before anything is sent, and the dialog's values
// around commits and starts.
#include <gtest/gtest.h>

#include <cstdio>

#include "QvTestCommandIds.h"
#include "QvTestProfile.h"
#include "ToolFixture.h"

namespace qv::qvtest::test {
namespace {

TEST(ProfileFile, ReadsIntegersAsTheProfileReaderDoes) {
  // The text mixes both kinds of line end, blanks around key and value, and a comment line, so the
  // lookups below also show that none of these disturbs the reader.
  const ProfileFile f = ProfileFile::Parse(
      "; comment\r\n[TriggerLevel]\r\n  eng0_cond0 = 12abc \r\nEng0_Cond1=-5\nEng1_Cond0=abc\nEng1_Cond0=7\n"
      "[Other]\nx=99999999999\n");
  // Section and key are found whatever their case, and the number ends at the first character that
  // is not a digit.
  EXPECT_EQ(f.Int("triggerlevel", "ENG0_COND0"), 12);
  EXPECT_EQ(f.Int("TriggerLevel", "Eng0_Cond1"), -5);
  EXPECT_EQ(f.Int("TriggerLevel", "Eng1_Cond0"), 0);  // the first of two keys; no digits read as 0
  // A number too large for 32 bits is held at the limit instead of wrapping.
  EXPECT_EQ(f.Int("Other", "x"), INT32_MAX);
  // An absent key gives no value, which the caller can tell apart from a key that reads as 0.
  EXPECT_EQ(f.Int("TriggerLevel", "Eng1_Cond1"), std::nullopt);
  EXPECT_EQ(f.Int("Missing", "x"), std::nullopt);
  // A file that cannot be opened behaves like an empty one: the load itself reports nothing, and
  // each lookup finds no value.
  EXPECT_EQ(ProfileFile::Load("/nonexistent/file.txt").Int("TriggerLevel", "Eng0_Cond0"), std::nullopt);
}

// The position in this list sets the hundreds of the values in CompleteFile, and the expected
// sequences use those numbers directly: 100 to 300 are levels, 400 to 600 gains. Eng1_Cond0 of
// ExtTriggerGain_1V, the fifth section, is 100 x 5 + 10 x 1 + 0 = 510. Reordering the list means
// changing the expectations too.
const char* const kSections[] = {"TriggerLevel",      "ExtTriggerLevel_1V", "ExtTriggerLevel_5V",
                                 "TriggerGain",       "ExtTriggerGain_1V",  "ExtTriggerGain_5V"};

// Every value tells where it came from: 100 x (section + 1) + 10 x engine + condition; addresses
// 10 + 10 x mode + rate index, and 30 + 10 x mode + index with the external clock.
std::string CompleteFile(const std::string& skip = "", const char* value = nullptr) {
  // With skip alone the named key is left out; with value as well, a level or gain key stays and
  // holds that text. The name is given as section/key.
  std::string text;
  char line[64];
  for (int s = 0; s < 6; ++s) {
    text += std::string("[") + kSections[s] + "]\n";
    for (int e : {0, 1}) {
      for (int c : {0, 1}) {
        std::snprintf(line, sizeof line, "Eng%d_Cond%d", e, c);
        const std::string key = std::string(kSections[s]) + "/" + line;
        if (key == skip && !value) continue;
        text += std::string(line) + "=" + (key == skip ? value : std::to_string(100 * (s + 1) + 10 * e + c)) + "\n";
      }
    }
  }
  text += "[TriggerAddress]\n";
  for (int m : {0, 1}) {
    for (int r : {0, 1}) {
      std::snprintf(line, sizeof line, "Mode%d_SR%d=%d\n", m, r, 10 + 10 * m + r);
      // The first nine characters are the key without its value, as in Mode1_SR1 out of
      // "Mode1_SR1=21". An address key can only be left out, as value is not looked at here.
      if ("TriggerAddress/" + std::string(line).substr(0, 9) != skip) text += line;
    }
  }
  text += "[ExtClkTriggerAddress]\n";
  for (int m : {0, 1}) {
    for (int i : {0, 1}) {
      std::snprintf(line, sizeof line, "Mode%d_PP%d=%d\n", m, i, 30 + 10 * m + i);
      text += line;
    }
  }
  return text;
}

class TriggerCalTest : public ToolFixture {
 protected:
  // Opens a system of board type 13, shows the dialog and queues the path as the answer to the
  // next file dialog. The file is not read until a test clicks kLoadFromFile, so tests that work
  // on the fields alone pass an empty text.
  TriggerCalDialog& Open(const std::string& fileText) {
    Tools({MakeSystem(0, "Cal", 13)});
    const auto path = qv::test::Root() / "Trigger Calibration.txt";
    WriteFile(path, fileText);
    ui_.fileAnswers.push_back(path.string());
    program_->OnCommand(ID_TRIGGER_CAL);
    // Drops the calls made by opening the system and the dialog, so that Trace starts with what
    // the test itself causes.
    fake_->ClearCalls();
    return tools_->TriggerCal();
  }

  // The driver parameters read.
  std::vector<Call> ToolReads() const {
    std::vector<Call> reads;
    for (const Call& call : fake_->Named("QvGet")) {
      // The second argument of QvGet is the index; this leaves out reads such as that of the
      // acquisition configuration. The parameter wanted is in the third argument.
      if (call.args[1] == kDriverParamIndex) reads.push_back(call);
    }
    return reads;
  }

  // The sets and commits the program made, one line each.
  std::vector<std::string> Trace() const {
    // Turns the recorded calls into text in the order they were made, so that a whole sequence can
    // be compared at once and a mismatch is readable. Calls are listed whatever their result, so a
    // refused set has its line too.
    std::vector<std::string> lines;
    char line[160];
    for (const Call& call : fake_->calls) {
      // Other actions give no line; a start, for example, has to be checked separately.
      if (call.name == "QvDo" && call.args[1] == QV_ACTION_COMMIT) lines.push_back("commit");
      if (call.name != "QvSet") continue;
      switch (call.args[1]) {
        case QV_INDEX_ACQUISITION: {
          QVACQUISITIONCONFIG a;
          std::memcpy(&a, call.bytes.data(), sizeof a);
          std::snprintf(line, sizeof line, "acq mode=%u rate=%lld ext=%u", a.Mode, static_cast<long long>(a.SampleRate),
                        a.ExtClock);
          break;
        }
        case QV_INDEX_TRIGGER: {
          QVTRIGGERCONFIG t;
          std::memcpy(&t, call.bytes.data(), sizeof t);
          std::snprintf(line, sizeof line, "trig%u cond=%u src=%d cpl=%u range=%u imp=%u", t.TriggerIndex, t.Condition,
                        t.Source, t.ExtCoupling, t.ExtRange, t.ExtImpedance);
          break;
        }
        // The record carries the board number in byte 4 and the address in byte 5.
        case QV_TRIGADDR_OFFSET_ADJUST:
          std::snprintf(line, sizeof line, "addr board%u %u", call.bytes[4], call.bytes[5]);
          break;
        // Level and gain share one layout: board in byte 4, engine in byte 5 and a signed 16-bit
        // value in bytes 6 and 7. Whatever is not a level is labelled a gain, so a further kind of
        // set needs its own case above.
        default: {
          int16_t value;
          std::memcpy(&value, &call.bytes[6], 2);
          std::snprintf(line, sizeof line, "%s board%u e%u %d", call.args[1] == QV_TRIGLEVEL_ADJUST ? "level" : "gain",
                        call.bytes[4], call.bytes[5], value);
        }
      }
      lines.push_back(line);
    }
    return lines;
  }
};

// This and the next three helpers build the lines that Trace prints; a format changed in one place
// must be changed in the other.
std::string Acq(int mode, long long rate, int ext) {
  return "acq mode=" + std::to_string(mode) + " rate=" + std::to_string(rate) + " ext=" + std::to_string(ext);
}

std::string Trig(int index, int cond, int src, int coupling, int range, int impedance) {
  char line[96];
  std::snprintf(line, sizeof line, "trig%d cond=%d src=%d cpl=%d range=%d imp=%d", index, cond, src, coupling, range,
                impedance);
  return line;
}

// The engine counts from 1 here, as in the records sent, while the keys of the file count from 0:
// Eng1 is e2.
std::string Adjust(const char* kind, int e, int value) {
  return std::string(kind) + " board1 e" + std::to_string(e) + " " + std::to_string(value);
}

std::string Addr(int value) { return "addr board1 " + std::to_string(value); }

// The original configuration of the system: mode 2, 100 MS/s, engine 1 on channel 1, both rising.
const std::vector<std::string> kRestore = {Acq(2, 100000000, 0), Trig(1, 1, 1, 0, 0, 0), Trig(2, 1, 0, 0, 0, 0), "commit"};

TEST_F(TriggerCalTest, ACompleteFileYieldsTheSequenceOfSetsAndCommits) {
  TriggerCalDialog& dialog = Open(CompleteFile());
  dialog.Click(TriggerCalDialog::kLoadFromFile);
  EXPECT_TRUE(ui_.boxes.empty()) << ui_.boxes.front().caption;
  EXPECT_EQ(ui_.fileDialogs.back(),
            (std::vector<std::string>{"Open Calibration File", "Signal Files (*.txt)|*.txt", "Trigger Calibration.txt"}));

  // The loader visits both modes before it sends a level. The test with an absent address key sees
  // these same lines and then only the restore, so the address keys are checked at this point.
  std::vector<std::string> expected = {Acq(1, 100000000, 0), "commit", Acq(2, 100000000, 0), "commit"};
  // External inputs, 1 V then 5 V: one engine external, the other off, both AC and 1 MOhm.
  int cond[2] = {1, 1};
  // Each tuple holds the input range, then the hundreds of its level and gain sections. For range
  // 2000, engine 2 and condition 0, the values are 200 + 10 + 0 = 210 and 500 + 10 + 0 = 510.
  for (const auto& [range, level, gain] : {std::tuple{2000, 200, 500}, {10000, 300, 600}}) {
    for (int e : {1, 2}) {
      for (int c : {0, 1}) {
        // The other engine keeps the condition it was last given. Both start at 1 and each sweep
        // ends at 1, so the idle engine is expected with condition 1 throughout.
        cond[e - 1] = c;
        expected.insert(expected.end(),
                        {Trig(1, cond[0], e == 1 ? -1 : 0, 2, range, 1000000),
                         Trig(2, cond[1], e == 2 ? -1 : 0, 2, range, 1000000), "commit",
                         Adjust("level", e, level + 10 * (e - 1) + c), Adjust("gain", e, gain + 10 * (e - 1) + c)});
      }
    }
  }
  // Internal: engine 1 on channel 1, engine 2 off; each engine's own row.
  for (int e : {1, 2}) {
    for (int c : {0, 1}) {
      // Only the engine being calibrated is set before each commit, and the range is back at 2000
      // after the 10000 of the external pass. Engine 2 with condition 1 gets level 111 and gain
      // 411.
      expected.insert(expected.end(), {Trig(e, c, e == 1 ? 1 : 0, 2, 2000, 1000000), "commit",
                                       Adjust("level", e, 100 + 10 * (e - 1) + c), Adjust("gain", e, 400 + 10 * (e - 1) + c)});
    }
  }
  // Trigger addresses per rate of each mode, then with the external clock.
  expected.insert(expected.end(), {Acq(1, 100000000, 0), "commit", Acq(1, 100000000, 0), "commit", Addr(10),
                                   Acq(1, 50000000, 0), "commit", Addr(11), Acq(2, 50000000, 0), "commit",
                                   Acq(2, 100000000, 0), "commit", Addr(20), Acq(2, 50000000, 0), "commit", Addr(21)});
  // With the external clock there is no extra commit when the mode changes: each configuration is
  // followed directly by its address.
  expected.insert(expected.end(), {Acq(1, 100000000, 1), "commit", Addr(30), Acq(1, 50000000, 1), "commit", Addr(31),
                                   Acq(2, 100000000, 1), "commit", Addr(40), Acq(2, 50000000, 1), "commit", Addr(41)});
  expected.insert(expected.end(), kRestore.begin(), kRestore.end());
  EXPECT_EQ(Trace(), expected);
  // The program's own state must be put back as well as the hardware's: the passes above leave an
  // external coupling of 2 behind, and a later commit would send it again.
  EXPECT_EQ(program_->State().acquisition.Mode, 2u);
  EXPECT_EQ(program_->State().triggers[0].ExtCoupling, 0u);
}

// A level or gain key that is missing or holds -1 (as 16 bits) ends the loader before anything is
// sent, with the caption of its section.
TEST_F(TriggerCalTest, AnAbsentLevelOrGainKeySendsNothing) {
  const struct {
    const char* key;
    const char* value;
    const char* caption;
  } cases[] = {
      {"ExtTriggerGain_5V/Eng1_Cond1", nullptr, "ExtTriggerGain 5V Calibration"},
      {"TriggerLevel/Eng0_Cond0", "-1", "TriggerLevel Calibration"},
      {"ExtTriggerLevel_1V/Eng1_Cond0", "65535", "ExtTriggerLevel 1V Calibration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TriggerCalDialog& dialog = Open(CompleteFile(c.key, c.value));
    // The file dialog is answered with the file just written, so the refusal comes from its
    // contents.
    dialog.Click(TriggerCalDialog::kLoadFromFile);
    EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"File has invalid data or not enough data", c.caption, BoxIcon::Error}}));
    EXPECT_TRUE(Trace().empty());
  }
}

// An address key is found missing only after the mode was switched: the configuration is put back.
TEST_F(TriggerCalTest, AnAbsentAddressKeyRestoresTheConfiguration) {
  TriggerCalDialog& dialog = Open(CompleteFile("TriggerAddress/Mode1_SR1"));
  dialog.Click(TriggerCalDialog::kLoadFromFile);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"File has invalid data or not enough data", "Trigger Address Calibration",
                                          BoxIcon::Error}}));
  // The levels and gains in this file are complete, yet none may be sent: one bad address key
  // stops the whole calibration.
  std::vector<std::string> expected = {Acq(1, 100000000, 0), "commit", Acq(2, 100000000, 0), "commit"};
  expected.insert(expected.end(), kRestore.begin(), kRestore.end());
  EXPECT_EQ(Trace(), expected);
}

// Shown: the values are sent before every start (each read back) and read again after every
// commit. Hidden: neither.
TEST_F(TriggerCalTest, DialogValuesAroundStartsAndCommits) {
  TriggerCalDialog& dialog = Open("");
  ASSERT_TRUE(dialog.Visible());
  // Entry 1 of the list is engine 2, the number expected in the records below.
  dialog.Select(TriggerCalDialog::kEngineCombo, 1);
  // The hardware answers -7 whatever is written, so a level field that changes from 100 to -7
  // proves that the field was filled from the read and not from the typed text.
  hw_->reads[QV_TRIGLEVEL_ADJUST] = Bytes(TriggerAdjustRecord{8, 1, 2, -7});
  // The gain is refused, which accounts for the single message box below; the start has to go
  // ahead all the same.
  hw_->setResults[QV_TRIGGAIN_ADJUST] = {QV_E_INVALID_PARAMETER};
  fake_->ClearCalls();
  dialog.Type(TriggerCalDialog::kAddress, "44");
  dialog.Type(TriggerCalDialog::kLevel, "100");
  dialog.Type(TriggerCalDialog::kGain, "-3");
  program_->OnCommand(ID_ACQUIRE);
  EXPECT_EQ(Trace(), (std::vector<std::string>{Addr(44), Adjust("level", 2, 100), Adjust("gain", 2, -3), "commit"}));
  EXPECT_EQ(ToolReads().size(), 3u);  // each read back
  EXPECT_EQ(dialog.At(TriggerCalDialog::kLevel).text, "-7");
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"QvSet Failed", "QvTest+", BoxIcon::Error}}));
  // Trace does not list starts, so the last recorded call shows that the values went out before
  // the start.
  EXPECT_EQ(fake_->Names().back(), "QvDo");  // the start

  fake_->ClearCalls();
  program_->CommitConfiguration();
  const auto reads = ToolReads();
  ASSERT_EQ(reads.size(), 3u);
  // The reads come in the order address, level, gain, so the second one is the level.
  EXPECT_EQ(reads[1].args[2], QV_TRIGLEVEL_ADJUST);
  EXPECT_EQ(reads[1].bytes[5], 2);  // engine 2

  // The same command that showed the dialog hides it.
  program_->OnCommand(ID_TRIGGER_CAL);  // hidden
  EXPECT_FALSE(dialog.Visible());
  fake_->ClearCalls();
  program_->CommitConfiguration();
  program_->StartAcquisition();
  // Only the self-test mode, which every commit of board type 13 sends.
  EXPECT_EQ(hw_->Sets(), (std::vector<ToolHardware::Sent>{{QV_PARAM_SELF_TEST_MODE, {0, 0}}}));
  EXPECT_TRUE(ToolReads().empty());
}

// Address and level go round at the ends of their ranges, 0 to 255 and 0 to 4095. The gain is
// signed: it passes below 0 and stops at 32767, since wrapping would turn the largest gain into
// the smallest.
TEST_F(TriggerCalTest, UpDownWrapsAddressAndLevel) {
  TriggerCalDialog& dialog = Open("");
  const struct {
    int id;
    const char* from;
    int delta;
    const char* to;
  } cases[] = {
      {TriggerCalDialog::kAddress, "255", 1, "0"},
      {TriggerCalDialog::kAddress, "0", -1, "255"},
      {TriggerCalDialog::kLevel, "0", -1, "4095"},
      {TriggerCalDialog::kLevel, "4095", 1, "0"},
      {TriggerCalDialog::kGain, "32767", 1, "32767"},
      {TriggerCalDialog::kGain, "-4", -1, "-5"},
  };
  for (const auto& c : cases) {
    dialog.Type(c.id, c.from);
    // Only the sign of delta matters: it picks the button, and one click moves the value by one.
    dialog.Click(c.delta > 0 ? TriggerCalDialog::UpButton(c.id) : TriggerCalDialog::DownButton(c.id));
    EXPECT_EQ(dialog.At(c.id).text, c.to) << c.id << " from " << c.from;
  }
}

TEST_F(TriggerCalTest, OnlyInApiMode) {
  // The same board type as in the other tests, so the missing command comes from the command line
  // and not from the board.
  Tools({MakeSystem(0, "Cal", 13)}, "/disp /debug");
  EXPECT_FALSE(program_->HasCommand(ID_TRIGGER_CAL));
}

}  // namespace
}  // namespace qv::qvtest::test
