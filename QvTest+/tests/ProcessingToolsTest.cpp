// The on-board processing tools: the FIR dialog's range check and parameter files, the FFT's
// read-back, table and sample size, the envelope the display draws by.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "QvTestCommandIds.h"
#include "ToolFixture.h"

namespace qv::qvtest::test {
namespace {

using ProcessingToolsTest = ToolFixture;

// 40000 lies above the upper limit of 32767, so OK must leave the dialog open, put the focus on
// the wrong field and send nothing. The script ends with the dialog still open, and the host then
// closes it; that is the cancel the last check relies on.
TEST_F(ProcessingToolsTest, FirCoefficientOutOfRangeIsRefusedAndNothingIsSent) {
  Tools({MakeSystem(0, "A")}, "/xmode");
  bool stayedOpen = false;
  int focus = 0;
  dialogs_.scripts["FIR parameters"] = [&](DialogModel& d) {
    d.Type(FirDialog::kFirstCoefficient + 3, "40000");
    d.Click(kIdOk);
    // Must be read inside the script, because the host closes a dialog that is still open as soon
    // as the script returns.
    stayedOpen = !d.Ended();
    focus = d.TakeFocus();
  };
  program_->OnCommand(ID_FIR);
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(focus, FirDialog::kFirstCoefficient + 3);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"Value out of range (-32768, 32767)", "Error", BoxIcon::Error}}));
  EXPECT_TRUE(hw_->Sets().empty());
  // Cancel kept the record.
  EXPECT_EQ(tools_->Fir().Record().Coefficients[3], 1712);
}

// A FIR file: the symmetric flag, the factor and 20 coefficients. The file is only read: a file
// without write permission loads too.
TEST_F(ProcessingToolsTest, FirParameterFiles) {
  const auto dir = qv::test::Root();
  // Flag 0, factor 512, then coefficients from -50 to 140 in steps of 10: 22 numbers. The values
  // checked below differ from the defaults, so a load cannot be mistaken for an untouched record.
  std::vector<int> numbers = {0, 512};
  for (int i = 0; i < 20; ++i) numbers.push_back(i * 10 - 50);
  // Every third number ends a line and the others end in a tab, so the reader meets both
  // separators: the first line is 0, 512, -50.
  auto join = [](const std::vector<int>& v) {
    std::string text;
    for (size_t i = 0; i < v.size(); ++i) text += std::to_string(v[i]) + (i % 3 == 2 ? "\r\n" : "\t");
    return text;
  };
  WriteFile(dir / "full.fir", join(numbers));
  ::chmod((dir / "full.fir").c_str(), 0444);
  WriteFile(dir / "short.fir", join({numbers.begin(), numbers.end() - 1}));  // 21 numbers
  struct Case {
    const char* file;
    std::vector<Box> boxes;
    bool loaded;
  };
  const Case cases[] = {
      {"full.fir", {}, true},
      {"short.fir", {{"Error Reading FIR params", "Read Fir", BoxIcon::Error}}, false},
      {"none.fir", {{"Error open file !", "Read Fir", BoxIcon::Error}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case starts from newly built tools, so the values loaded from full.fir cannot leak into
    // the cases that expect the defaults.
    Tools({MakeSystem(0, "A")});
    // The answer has to be queued before the command runs; with none left the file dialog counts
    // as cancelled.
    ui_.fileAnswers.push_back((dir / c.file).string());
    dialogs_.scripts["FIR parameters"] = [](DialogModel& d) {
      d.Click(FirDialog::kLoadFromFile);
      d.Click(kIdOk);
    };
    program_->OnCommand(ID_FIR);
    EXPECT_EQ(ui_.boxes, c.boxes);
    EXPECT_EQ(ui_.fileDialogs.at(0), (std::vector<std::string>{"Open FIR", "All Files (*.*)|*.*", ""}));
    const FirRecord& fir = tools_->Fir().Record();
    // A failed load must leave the whole record at its defaults, even for short.fir, where 21
    // valid numbers come before the missing one.
    EXPECT_EQ(fir.Symmetric, c.loaded ? 0u : 1u);
    EXPECT_EQ(fir.Factor, c.loaded ? 512u : 32768u);
    EXPECT_EQ(fir.Coefficients[19], c.loaded ? 140 : -44);
  }
}

// Where the button is hidden, the click on it must have no effect: Factor stays 32768 instead of
// becoming 512.
TEST_F(ProcessingToolsTest, PassThroughButtonOnlyWithDebug) {
  for (const char* commandLine : {"", "/debug"}) {
    Tools({MakeSystem(0, "A")}, commandLine);
    dialogs_.scripts["FIR parameters"] = [&](DialogModel& d) {
      EXPECT_EQ(d.At(FirDialog::kPassThrough).visible, *commandLine != 0);
      d.Click(FirDialog::kPassThrough);
      d.Click(kIdOk);
    };
    program_->OnCommand(ID_FIR);
    const FirRecord& fir = tools_->Fir().Record();
    EXPECT_EQ(fir.Factor, *commandLine ? 512u : 32768u) << commandLine;
  }
}

// The FFT: information sent, read back (QvGet index 0), the table of N / 2 ones for the size read
// back; enabling makes samples 32-bit and the buffers follow; a failed step changes nothing.
TEST_F(ProcessingToolsTest, FftSettingsFollowTheDriver) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.acquisition.Depth = 1000;
  Tools({s});
  QVFFT_INFO applied{sizeof(QVFFT_INFO)};
  // The size the driver reports decides the table: 4 / 2 = 2 entries, seen below as the leading 2
  // followed by two ones.
  applied.FftSize = 4;
  hw_->reads[QV_PARAM_FFT_INFO] = Bytes(applied);
  auto toggle = [this](bool averaging) {
    dialogs_.scripts["FFT Config"] = [averaging](DialogModel& d) {
      // The click flips the enable box, so the same script turns the FFT on in the first run and
      // off in the later ones.
      d.Click(1178);
      if (averaging) d.Click(1179);
      d.Click(kIdOk);
    };
    program_->OnCommand(ID_FFT);
  };
  toggle(true);
  EXPECT_EQ(fake_->Named("QvGet").back().args, (std::vector<int64_t>{program_->State().systemHandle, 0, 15}));
  EXPECT_EQ(hw_->Sets().back(), (ToolHardware::Sent{16, {2, 0, 1, 0, 1, 0}}));
  EXPECT_EQ(program_->State().acquisition.SampleSize, 4u);
  // 1000 samples of depth plus 32 more, at 4 bytes each, make 4128 bytes; back at 2 bytes they
  // make 2064.
  EXPECT_EQ(program_->State().data[0].bytes, (1000u + 32) * 4);
  EXPECT_EQ(tools_->Fft().Info().Averaging, 1u);

  // The refusal is used up by one run. That run must leave the FFT enabled with 4-byte samples,
  // and the same click then succeeds in the next run.
  hw_->setResults[QV_PARAM_FFT_TABLE] = {QV_E_INVALID_PARAMETER};
  toggle(false);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -27 (-27)", "Error send FFT Config", BoxIcon::None}}));
  EXPECT_EQ(program_->State().acquisition.SampleSize, 4u);
  EXPECT_EQ(tools_->Fft().Info().Enable, 1u);

  toggle(false);
  EXPECT_EQ(program_->State().acquisition.SampleSize, 2u);
  EXPECT_EQ(program_->State().data[0].bytes, (1000u + 32) * 2);
}

TEST_F(ProcessingToolsTest, EnvelopeIsKeptForTheDisplayEvenWhenRefused) {
  Tools({MakeSystem(0, "A")});
  hw_->setResults[QV_PARAM_ENVELOPE_CONFIG] = {QV_E_INVALID_FUNCTION};
  dialogs_.scripts["Envelop Config"] = [](DialogModel& d) {
    EXPECT_EQ(d.At(1180).text, "2");
    d.Click(1178);
    d.Type(1180, "6");
    d.Click(kIdOk);
  };
  program_->OnCommand(ID_ENVELOPE);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -45 (-45)", "Error send Envelope", BoxIcon::None}}));
  // The ticked box and the typed 6 reach the display although the driver refused them and the
  // error box was shown.
  EXPECT_EQ(envelope_, (std::pair<bool, uint32_t>{true, 6}));
}

}  // namespace
}  // namespace qv::qvtest::test
