// The machine's registry store as the emulation reads it.
#pragma once

#include "QvDemoKeySource.h"

namespace qv::demo {

class MachineRegistry final : public RegSource {
 public:
  std::unique_ptr<RegKeyView> OpenMachineKey(const std::string& path) const override;
};

}  // namespace qv::demo
