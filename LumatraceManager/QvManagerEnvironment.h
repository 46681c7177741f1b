// The host's environment on this computer: the OS layer's module loader, page libraries found by
// their module files, the process environment, Qt message boxes.
#pragma once

#include "QvManagerHost.h"

namespace qv::manager {

class ComputerEnvironment : public IHostEnvironment, public OsModuleLoader {
 public:
  // "QvOptions*.dll" lists the files "libQvOptions*.so" (without regard to case) as the module
  // names "QvOptions<...>.dll".
  std::vector<std::string> FindModules(const std::filesystem::path& folder, const std::string& pattern) override;
  std::filesystem::path SystemDirectory() override;
  std::optional<std::string> Environment(const char* name) override;
  // Over the active window.
  bool AskYesNo(const std::string& text, const std::string& caption) override;
};

}  // namespace qv::manager
