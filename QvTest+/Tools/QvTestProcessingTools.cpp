/*
 * Edits the FIR, envelope and FFT settings and sends them to the driver. Each dialog keeps its
 * last settings in a member, fills its controls from it in OnOpen and writes it back only after
 * OK. The FIR and FFT dialogs are started through their own Run, which sends after the dialog has
 * been accepted, while the envelope dialog sends from OnOk. Switching the FFT on or off also
 * changes the sample size in the program state, so the data buffers are then allocated anew.
 */
#include "QvTestProcessingTools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace qv::qvtest {

namespace {

// Listed from large to small for the combo. The defaults used here, 32768 and 512, are found both
// in this list and in the list times four (8192 * 4 and 128 * 4), so they can be selected in
// either case.
constexpr uint32_t kFactors[] = {0x200000, 0x80000, 0x20000, 0x8000, 8192, 2048, 512, 128, 32, 8, 4};

FirRecord DefaultFir() {
  FirRecord r;
  r.Symmetric = 1;
  r.Factor = 32768;
  const int16_t coefficients[kFirCoefficients] = {4194, 3868, 2969, 1712, 382,  -746, -1485, -1770, -1658, -1289,
                                                  -830, -420, -136, 5,    41,   21,   -11,   -35,   -44,   -44};
  std::memcpy(r.Coefficients, coefficients, sizeof coefficients);
  return r;
}

// Lets every sample through unchanged.
FirRecord PassThroughFir() {
  FirRecord r;
  r.Factor = 512;
  // Coefficient 0 equals the factor, so a sample is scaled by 512 / 512 = 1.
  r.Coefficients[0] = 512;
  return r;
}

// Leaves out Enable, which a coefficient file does not carry either; ShowValues takes it
// separately.
FirFileValues ValuesOf(const FirRecord& r) {
  FirFileValues v{r.Symmetric, r.Factor, {}};
  for (size_t i = 0; i < kFirCoefficients; ++i) v.coefficients[i] = r.Coefficients[i];
  return v;
}

// The buffers again after the sample size changed; when they do not fit, the default depth
// without pretrigger.
void ReallocateBuffers(const ToolContext& c) {
  Program& p = c.program;
  // The old buffers go first so that their memory is available to the new ones.
  p.FreeDataBuffers();
  if (p.AllocateDataBuffers()) return;
  c.ui.MessageBox("Not enough memory for data buffers. The trigger depth is set back to default value", "QvTest+",
                  BoxIcon::Warning);
  // Depth and holdoff must be in the state before the second allocation, which is meant to use the
  // smaller size.
  c.State().acquisition.Depth = 8192;
  c.State().acquisition.TriggerHoldoff = 0;
  p.FreeDataBuffers();
  p.AllocateDataBuffers();
}

}  // namespace

// Reads the symmetric flag, the factor and then the coefficients as decimal numbers separated by
// tabs or line ends; blanks do not separate. Returns nullopt without a message when the user
// cancels, and after a message when the file cannot be opened or holds too few numbers. Numbers
// past the last coefficient are ignored.
std::optional<FirFileValues> LoadFirFile(IUserInterface& ui) {
  const auto path = ui.OpenFileDialog("Open FIR", "All Files (*.*)|*.*", "");
  if (!path) return std::nullopt;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path->c_str(), "rb"));
  if (!file) {
    ui.MessageBox("Error open file !", "Read Fir", BoxIcon::Error);
    return std::nullopt;
  }
  char text[1025] = {};
  // At most 1024 bytes are read, so the terminator lands inside the 1025-byte array; later file
  // content is not seen.
  text[std::fread(text, 1, sizeof text - 1, file.get())] = '\0';
  std::vector<long> numbers;
  char* rest = nullptr;
  // strtok_r treats a run of separators as one, so CR LF pairs and blank lines yield no empty
  // tokens.
  for (char* token = strtok_r(text, "\t\r\n", &rest); token && numbers.size() < 2 + kFirCoefficients;
       token = strtok_r(nullptr, "\t\r\n", &rest)) {
    numbers.push_back(std::strtol(token, nullptr, 10));
  }
  if (numbers.size() < 2 + kFirCoefficients) {
    ui.MessageBox("Error Reading FIR params", "Read Fir", BoxIcon::Error);
    return std::nullopt;
  }
  FirFileValues values;
  values.symmetric = static_cast<uint32_t>(numbers[0]);
  values.factor = static_cast<uint32_t>(numbers[1]);
  // The loop's limit and the count check together guarantee exactly kFirCoefficients numbers from
  // here on, so the copy fits. Their 16-bit range is not checked here but in FirDialog::OnOk.
  std::copy(numbers.begin() + 2, numbers.end(), values.coefficients.begin());
  return values;
}

// ---- FIR ---------------------------------------------------------------------------------------

namespace {

DialogLayout FirLayout() {
  RowLayout layout(440);
  layout.Row({{Check(FirDialog::kEnable, "Enable", {})}});
  layout.Row({{Check(FirDialog::kSymmetric, "39th Order (Coeff N = Coeff -N)", {})}});
  layout.Row({{Label(0, "Factor", {}), 60}, {Combo(FirDialog::kFactor, {}), 150}});
  layout.Row({{Label(0, "Coefficients (16-bit signed numbers)", {})}});
  // Four coefficients to a row, so kFirCoefficients must be a multiple of 4: a remainder would get
  // no edit, yet ShowValues and OnOk address one for every coefficient.
  for (int row = 0; row < static_cast<int>(kFirCoefficients) / 4; ++row) {
    std::vector<RowLayout::Cell> cells;
    for (int i = row * 4; i < row * 4 + 4; ++i) {
      cells.push_back({Label(0, std::to_string(i).c_str(), {}), 22});
      cells.push_back({Edit(FirDialog::kFirstCoefficient + i, {}), 74});
    }
    layout.Row(std::move(cells));
  }
  layout.Row({{Button(FirDialog::kLoadFromFile, "Load from file...", {}), 150},
              {Button(FirDialog::kPassThrough, "Pass-thru Filter", {}), 150}},
             26);
  return layout.Finish();
}

}  // namespace

FirDialog::FirDialog(const ToolContext& context)
    : ToolDialog("FIR parameters", FirLayout()), c_(context), record_(DefaultFir()) {}

std::vector<uint32_t> FirDialog::Factors() const {
  // With bit 0x20 of this option word set, all factors are four times as large: the list then runs
  // from 8388608 down to 16.
  const uint32_t scale = (c_.State().boardParams.ImageOptions[1] & 0x20) ? 4 : 1;
  std::vector<uint32_t> factors;
  for (uint32_t f : kFactors) factors.push_back(f * scale);
  return factors;
}

// Fills the controls only; record_ stays as it is until OnOk, so a loaded file or the pass-through
// values can still be cancelled.
void FirDialog::ShowValues(uint32_t enable, const FirFileValues& values) {
  SetChecked(kEnable, enable != 0);
  SetChecked(kSymmetric, values.symmetric != 0);
  std::vector<ComboItem> items;
  for (uint32_t factor : Factors()) items.push_back({std::to_string(factor), factor});
  SetItems(kFactor, std::move(items));
  SelectData(kFactor, values.factor);
  // Remembered because a file may bring a factor the list lacks, such as 1000. OnOk falls back to
  // it when the combo has no selection, so the value is not lost.
  unlistedFactor_ = values.factor;
  for (size_t i = 0; i < kFirCoefficients; ++i) SetNumber(kFirstCoefficient + static_cast<int>(i), values.coefficients[i]);
}

void FirDialog::OnOpen() {
  // Cancel keeps the record: only OK takes the dialog's values.
  Show(kPassThrough, c_.State().options.debugMenu);
  ShowValues(record_.Enable, ValuesOf(record_));
}

// OnOk has already stored the values in record_, so they appear again at the next opening even
// when this send fails.
void FirDialog::Run() {
  c_.dialogs.Run(*this);
  if (!Accepted()) return;
  const QV_STATUS status = c_.SetParam(QV_PARAM_FIR_CONFIG, &record_);
  if (status < 0) c_.program.ShowErrorBox(status, "Error send FIR");
}

void FirDialog::OnClicked(int id) {
  if (id == kPassThrough) {
    const FirRecord passThrough = PassThroughFir();
    ShowValues(passThrough.Enable, ValuesOf(passThrough));
  } else if (id == kLoadFromFile) {
    // The file says nothing about Enable, so the box keeps its present state.
    if (const auto values = LoadFirFile(c_.ui)) ShowValues(Checked(kEnable), *values);
  }
}

void FirDialog::OnOk() {
  // Values are collected here first, so that one bad field leaves record_ wholly unchanged.
  int16_t coefficients[kFirCoefficients];
  for (size_t i = 0; i < kFirCoefficients; ++i) {
    const int control = kFirstCoefficient + static_cast<int>(i);
    const int64_t value = Number(control);
    // Tested before the cast to 16 bits, which would turn 40000 into -25536. The first bad field
    // gets the focus and the dialog stays open.
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) {
      c_.ui.MessageBox("Value out of range (-32768, 32767)", "Error", BoxIcon::Error);
      Focus(control);
      return;
    }
    coefficients[i] = static_cast<int16_t>(value);
  }
  record_.Size = sizeof(FirRecord);
  record_.Enable = Checked(kEnable) ? 1 : 0;
  record_.Symmetric = Checked(kSymmetric) ? 1 : 0;
  record_.Factor = static_cast<uint32_t>(SelectedData(kFactor).value_or(unlistedFactor_));
  std::memcpy(record_.Coefficients, coefficients, sizeof coefficients);
  End(true);
}

// ---- Envelope ----------------------------------------------------------------------------------

namespace {

// Control ids need to be unique only within a dialog; the FFT dialog uses 1178 and 1179 again.
constexpr int kEnvelopeEnable = 1178, kOutput = 1179, kCount = 1180, kAsymFactor = 1181, kAsymOffset = 1182,
              kAsymPrescaler = 1183;

DialogLayout EnvelopeLayout() {
  RowLayout layout(340);
  layout.Row({{Check(kEnvelopeEnable, "Enable", {})}});
  layout.Row({{Label(0, "Output ", {}), 110}, {Edit(kOutput, {}), 50}, {Label(0, "0: MAX, 1: MIN, 2: P2P, 3: ASYM", {})}});
  for (const auto& [id, label] : {std::pair{kCount, "N Envelop"}, {kAsymFactor, "ASYM Factor"},
                                  {kAsymOffset, "ASYM Offset"}, {kAsymPrescaler, "ASYM PreScaler"}}) {
    layout.Row({{Label(0, label, {}), 110}, {Edit(id, {}), 80}});
  }
  return layout.Finish();
}

}  // namespace

EnvelopeDialog::EnvelopeDialog(const ToolContext& context) : ToolDialog("Envelop Config", EnvelopeLayout()), c_(context) {}

void EnvelopeDialog::OnOpen() {
  SetChecked(kEnvelopeEnable, record_.Enable != 0);
  SetNumber(kOutput, record_.Output);
  SetNumber(kCount, record_.Count);
  SetNumber(kAsymFactor, record_.AsymFactor);
  SetNumber(kAsymOffset, record_.AsymOffset);
  SetNumber(kAsymPrescaler, record_.AsymPrescaler);
}

void EnvelopeDialog::OnOk() {
  record_.Enable = Checked(kEnvelopeEnable) ? 1 : 0;
  record_.Output = static_cast<uint8_t>(Number(kOutput));
  record_.Count = static_cast<uint16_t>(Number(kCount));
  record_.AsymFactor = static_cast<uint16_t>(Number(kAsymFactor));
  record_.AsymOffset = static_cast<uint16_t>(Number(kAsymOffset));
  record_.AsymPrescaler = static_cast<uint16_t>(Number(kAsymPrescaler));
  // An empty std::function would throw when called, hence the test. The listener runs before the
  // send and gets the new record whatever the driver answers.
  if (onStored) onStored(record_);
  const QV_STATUS status = c_.SetParam(QV_PARAM_ENVELOPE_CONFIG, &record_);
  if (status < 0) c_.program.ShowErrorBox(status, "Error send Envelope");
  End(true);
}

// ---- FFT ---------------------------------------------------------------------------------------

namespace {

constexpr int kFftEnable = 1178, kAveraging = 1179;

DialogLayout FftLayout() {
  RowLayout layout(220);
  layout.Row({{Check(kFftEnable, "Enable", {})}});
  layout.Row({{Check(kAveraging, "Averaging", {})}});
  return layout.Finish();
}

}  // namespace

FftDialog::FftDialog(const ToolContext& context) : ToolDialog("FFT Config", FftLayout()), c_(context) {}

// Shows info_, which Send replaces only after the driver has accepted everything.
void FftDialog::OnOpen() {
  SetChecked(kFftEnable, info_.Enable != 0);
  SetChecked(kAveraging, info_.Averaging != 0);
}

void FftDialog::Run() {
  c_.dialogs.Run(*this);
  if (Accepted()) Send();
}

// Works in a fixed order: set the configuration, read back the size the driver chose, then send a
// table of that size. Each step runs only if the one before succeeded, and a failure returns
// before the sample size, the buffers or info_ change.
void FftDialog::Send() {
  constexpr const char* kCaption = "Error send FFT Config";
  QVFFT_INFO info{sizeof(QVFFT_INFO)};
  info.Enable = Checked(kFftEnable) ? 1 : 0;
  info.Averaging = Checked(kAveraging) ? 1 : 0;
  info.FlagB = info.FlagC = 1;
  QV_STATUS status = c_.SetParam(QV_PARAM_FFT_INFO, &info);
  // The driver settles the FFT size; the table has one weight per frequency bin, N / 2 of them.
  QVFFT_INFO applied{sizeof(QVFFT_INFO)};
  if (status >= 0) status = c_.GetParam(QV_PARAM_FFT_INFO, &applied, 0);
  if (status >= 0) {
    // Element 0 holds the number of weights and the weights follow, all 1. An FftSize of 4096
    // gives 2049 words, the first being 2048.
    std::vector<uint16_t> table(1 + applied.FftSize / 2, 1);
    table[0] = static_cast<uint16_t>(applied.FftSize / 2);
    status = c_.SetParam(QV_PARAM_FFT_TABLE, table.data());
  }
  if (status < 0) return c_.program.ShowErrorBox(status, kCaption);
  // Compares with the previous settings, so info_ may be replaced only after this block. A change
  // of averaging alone leaves the buffers as they are.
  if (info.Enable != info_.Enable) {
    // FFT results are 32-bit words.
    c_.State().acquisition.SampleSize = info.Enable ? 4 : c_.State().info.SampleSize;
    // Must follow the new sample size, because the buffers are allocated to suit it.
    ReallocateBuffers(c_);
  }
  info_ = info;
}

}  // namespace qv::qvtest
