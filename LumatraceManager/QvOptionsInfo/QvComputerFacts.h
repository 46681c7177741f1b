// The running computer as the System Information dialog describes it: the Linux distribution and
// kernel, the root and the package library directory, the processors from /proc/cpuinfo and the
// memory from the kernel.
#pragma once

#include "QvSystemInfo.h"

namespace qv::manager::info {

class ComputerFacts : public virtual ISystemFacts {
 public:
  std::optional<std::pair<std::string, std::string>> OsName() override;
  std::string WindowsDirectory() override;
  std::string SystemDirectory() override;
  uint32_t ProcessorCount() override;
  ProcessorFacts Processor() override;
  MemoryStatus Memory() override;
  std::tm Today() override;
};

// The first processor's "model name" and "cpu MHz" of /proc/cpuinfo's text.
ISystemFacts::ProcessorFacts ParseCpuInfo(const std::string& text);

}  // namespace qv::manager::info
