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
  r.Coefficients[0] = 512;
  return r;
}

FirFileValues ValuesOf(const FirRecord& r) {
  FirFileValues v{r.Symmetric, r.Factor, {}};
  for (size_t i = 0; i < kFirCoefficients; ++i) v.coefficients[i] = r.Coefficients[i];
  return v;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The buffers again after the sample size changed; when they do not fit, the default depth
// without pretrigger.
void ReallocateBuffers(const ToolContext& c) {
  Program& p = c.program;
  p.FreeDataBuffers();
  if (p.AllocateDataBuffers()) return;
  c.ui.MessageBox("Not enough memory for data buffers. The trigger depth is set back to default value", "QvTest+",
                  BoxIcon::Warning);
  c.State().acquisition.Depth = 8192;
  c.State().acquisition.TriggerHoldoff = 0;
  p.FreeDataBuffers();
  p.AllocateDataBuffers();
}

}  // namespace

std::optional<FirFileValues> LoadFirFile(IUserInterface& ui) {
  const auto path = ui.OpenFileDialog("Open FIR", "All Files (*.*)|*.*", "");
  if (!path) return std::nullopt;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path->c_str(), "rb"));
  if (!file) {
    ui.MessageBox("Error open file !", "Read Fir", BoxIcon::Error);
    return std::nullopt;
  }
  char text[1025] = {};
  text[std::fread(text, 1, sizeof text - 1, file.get())] = '\0';
  std::vector<long> numbers;
  char* rest = nullptr;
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
  std::copy(numbers.begin() + 2, numbers.end(), values.coefficients.begin());
  return values;
}

// ---- FIR ---------------------------------------------------------------------------------------

FirDialog::FirDialog(const ToolContext& context)
    : DialogModel(154, "FIR parameters"), c_(context), record_(DefaultFir()) {
  Add(CheckControl(kEnable, "Enable"));
  Add(CheckControl(kSymmetric, "39th Order (Coeff N = Coeff -N)"));
  Add(ComboControl(kFactor, "Factor"));
  Add(TextControl("Coefficients (16-bit signed numbers)"));
  for (int i = 0; i < static_cast<int>(kFirCoefficients); ++i) {
    Add(EditControl(kFirstCoefficient + i, std::to_string(i))).row = i / 4;
  }
  Add(ButtonControl(kLoadFromFile, "Load from file...")).row = 5;
  Control& passThrough = Add(ButtonControl(kPassThrough, "Pass-thru Filter"));
  passThrough.row = 5;
  passThrough.visible = context.State().options.debugMenu;
  Add(ButtonControl(IDOK, "OK"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

std::vector<uint32_t> FirDialog::Factors() const {
  const uint32_t scale = (c_.State().boardParams.ImageOptions[1] & 0x20) ? 4 : 1;
  std::vector<uint32_t> factors;
  for (uint32_t f : kFactors) factors.push_back(f * scale);
  return factors;
}

void FirDialog::ShowValues(uint32_t enable, const FirFileValues& values) {
  SetChecked(kEnable, enable != 0);
  SetChecked(kSymmetric, values.symmetric != 0);
  const auto factors = Factors();
  std::vector<std::string> items;
  int selected = -1;
  for (size_t i = 0; i < factors.size(); ++i) {
    items.push_back(std::to_string(factors[i]));
    if (factors[i] == values.factor) selected = static_cast<int>(i);
  }
  SetItems(kFactor, std::move(items), selected);
  unlistedFactor_ = values.factor;
  for (size_t i = 0; i < kFirCoefficients; ++i) SetNumber(kFirstCoefficient + static_cast<int>(i), values.coefficients[i]);
}

void FirDialog::ShowRecord(const FirRecord& record) { ShowValues(record.Enable, ValuesOf(record)); }

void FirDialog::Run() {
  // Cancel keeps the record: only OK takes the dialog's values.
  Reopen();
  ShowRecord(record_);
  c_.dialogs.RunModal(*this);
  if (Result() != IDOK) return;
  const QV_STATUS status = c_.SetParam(QV_PARAM_FIR_CONFIG, &record_);
  if (status < 0) c_.program.ShowErrorBox(status, "Error send FIR");
}

void FirDialog::OnClick(int id) {
  switch (id) {
    case kPassThrough: return ShowRecord(PassThroughFir());
    case kLoadFromFile:
      if (const auto values = LoadFirFile(c_.ui)) ShowValues(Checked(kEnable), *values);
      return;
    case IDOK: break;
    default: return DialogModel::OnClick(id);
  }
  int16_t coefficients[kFirCoefficients];
  for (size_t i = 0; i < kFirCoefficients; ++i) {
    const int control = kFirstCoefficient + static_cast<int>(i);
    const auto value = Number(control);
    if (!value || *value < std::numeric_limits<int16_t>::min() || *value > std::numeric_limits<int16_t>::max()) {
      c_.ui.MessageBox("Value out of range (-32768, 32767)", "Error", BoxIcon::Error);
      Focus(control);
      return;
    }
    coefficients[i] = static_cast<int16_t>(*value);
  }
  const int selected = Selected(kFactor);
  const auto factors = Factors();
  record_.Size = sizeof(FirRecord);
  record_.Enable = Checked(kEnable) ? 1 : 0;
  record_.Symmetric = Checked(kSymmetric) ? 1 : 0;
  record_.Factor = selected >= 0 ? factors[static_cast<size_t>(selected)] : unlistedFactor_;
  std::memcpy(record_.Coefficients, coefficients, sizeof coefficients);
  End(IDOK);
}

// ---- Envelope ----------------------------------------------------------------------------------

namespace {

constexpr int kEnvelopeEnable = 1178, kOutput = 1179, kCount = 1180, kAsymFactor = 1181, kAsymOffset = 1182,
              kAsymPrescaler = 1183;

}  // namespace

EnvelopeDialog::EnvelopeDialog(const ToolContext& context) : DialogModel(164, "Envelop Config"), c_(context) {
  Add(CheckControl(kEnvelopeEnable, "Enable"));
  Add(EditControl(kOutput, "Output ")).row = 0;
  Add(TextControl("0: MAX, 1: MIN, 2: P2P, 3: ASYM")).row = 0;
  Add(EditControl(kCount, "N Envelop"));
  Add(EditControl(kAsymFactor, "ASYM Factor"));
  Add(EditControl(kAsymOffset, "ASYM Offset"));
  Add(EditControl(kAsymPrescaler, "ASYM PreScaler"));
  Add(ButtonControl(IDOK, "OK"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

void EnvelopeDialog::Run() {
  Reopen();
  SetChecked(kEnvelopeEnable, record_.Enable != 0);
  SetNumber(kOutput, record_.Output);
  SetNumber(kCount, record_.Count);
  SetNumber(kAsymFactor, record_.AsymFactor);
  SetNumber(kAsymOffset, record_.AsymOffset);
  SetNumber(kAsymPrescaler, record_.AsymPrescaler);
  c_.dialogs.RunModal(*this);
}

void EnvelopeDialog::OnClick(int id) {
  if (id != IDOK) return DialogModel::OnClick(id);
  auto number = [this](int control) { return Number(control).value_or(0); };
  record_.Enable = Checked(kEnvelopeEnable) ? 1 : 0;
  record_.Output = static_cast<uint8_t>(number(kOutput));
  record_.Count = static_cast<uint16_t>(number(kCount));
  record_.AsymFactor = static_cast<uint16_t>(number(kAsymFactor));
  record_.AsymOffset = static_cast<uint16_t>(number(kAsymOffset));
  record_.AsymPrescaler = static_cast<uint16_t>(number(kAsymPrescaler));
  c_.State().envelopeEnabled = record_.Enable != 0;
  c_.State().envelopeCount = record_.Count;
  const QV_STATUS status = c_.SetParam(QV_PARAM_ENVELOPE_CONFIG, &record_);
  if (status < 0) c_.program.ShowErrorBox(status, "Error send Envelope");
  End(IDOK);
}

// ---- FFT ---------------------------------------------------------------------------------------

namespace {

constexpr int kFftEnable = 1178, kAveraging = 1179;

}  // namespace

FftDialog::FftDialog(const ToolContext& context) : DialogModel(165, "FFT Config"), c_(context) {
  Add(CheckControl(kFftEnable, "Enable"));
  Add(CheckControl(kAveraging, "Averaging"));
  Add(ButtonControl(IDOK, "OK"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

void FftDialog::Run() {
  Reopen();
  SetChecked(kFftEnable, info_.Enable != 0);
  SetChecked(kAveraging, info_.Averaging != 0);
  c_.dialogs.RunModal(*this);
  if (Result() == IDOK) Send();
}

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
    std::vector<uint16_t> table(1 + applied.FftSize / 2, 1);
    table[0] = static_cast<uint16_t>(applied.FftSize / 2);
    status = c_.SetParam(QV_PARAM_FFT_TABLE, table.data());
  }
  if (status < 0) return c_.program.ShowErrorBox(status, kCaption);
  if (info.Enable != info_.Enable) {
    // FFT results are 32-bit words.
    c_.State().acquisition.SampleSize = info.Enable ? 4 : c_.State().info.SampleSize;
    ReallocateBuffers(c_);
  }
  info_ = info;
}

}  // namespace qv::qvtest
