// The Arbor menu's on-board processing tools: the FIR filter, the envelope and the FFT. Their
// records are kept for the whole run of the program.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "QvTestToolContext.h"
#include "QvTestToolDialogs.h"
#include "QvTestToolRecords.h"

namespace qv::qvtest {

// What a FIR parameter file holds: the symmetric flag, the factor and 20 coefficients, as written
// (the dialog checks the coefficients' range).
struct FirFileValues {
  uint32_t symmetric = 0;
  uint32_t factor = 0;
  std::array<int64_t, kFirCoefficients> coefficients{};
};

// "Load from file...": asks for a file and reads its numbers (at most 1024 bytes, separated by
// tabs and line ends); nullopt when cancelled or after the failure's box.
std::optional<FirFileValues> LoadFirFile(IUserInterface& ui);

// Dialog 154.
class FirDialog : public ToolDialog {
 public:
  static constexpr int kEnable = 1124, kSymmetric = 1125, kFactor = 1126, kFirstCoefficient = 1127;
  static constexpr int kLoadFromFile = 1147, kPassThrough = 1163;

  explicit FirDialog(const ToolContext& context);
  // Shows the dialog and, on OK, sends the record.
  void Run();
  const FirRecord& Record() const { return record_; }
  // The factors the list offers (four times larger when user image 1 has option bit 0x20).
  std::vector<uint32_t> Factors() const;

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnOk() override;

 private:
  void ShowValues(uint32_t enable, const FirFileValues& values);

  ToolContext c_;
  FirRecord record_;
  uint32_t unlistedFactor_ = 0;  // a factor from a file that the list lacks
};

// Dialog 164.
class EnvelopeDialog : public ToolDialog {
 public:
  explicit EnvelopeDialog(const ToolContext& context);
  const EnvelopeRecord& Record() const { return record_; }
  // Told the record on every OK (the display draws envelopes by it).
  std::function<void(const EnvelopeRecord&)> onStored;

 protected:
  void OnOpen() override;
  void OnOk() override;

 private:
  ToolContext c_;
  EnvelopeRecord record_;
};

// Dialog 165.
class FftDialog : public ToolDialog {
 public:
  explicit FftDialog(const ToolContext& context);
  // Shows the dialog and, on OK, sends the settings.
  void Run();
  // The FFT information last sent with success.
  const QVFFT_INFO& Info() const { return info_; }

 protected:
  void OnOpen() override;

 private:
  void Send();

  ToolContext c_;
  QVFFT_INFO info_{};
};

}  // namespace qv::qvtest
