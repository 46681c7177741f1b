// The page's computer for tests: a clock that stands still unless a case moves it, an answer for
// the save dialog, the error boxes shown.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QvDiagPage.h"

namespace qv::manager::diag {

class FakeDiagEnvironment : public IDiagEnvironment {
 public:
  std::time_t Now() override { return now; }
  uint64_t UptimeSeconds() override { return uptime; }
  std::optional<std::filesystem::path> AskSavePath() override { return savePath; }
  void ShowError(const std::string& text, const std::string& caption) override { errors.push_back(caption + ": " + text); }

  std::time_t now = std::time(nullptr);
  uint64_t uptime = 600;
  std::optional<std::filesystem::path> savePath;
  std::vector<std::string> errors;
};

}  // namespace qv::manager::diag
