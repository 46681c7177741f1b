#include "QvSharedMemory.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "QvDispText.h"
#include "QvObjectName.h"
#include "QvProcess.h"

namespace qv::disp {
namespace {

// The test program, by its executable name.
bool IsTestProgram(std::string_view processBaseName) {
  return IsProgram(processBaseName, "QvTest+") || IsProgram(processBaseName, "QvTest64");
}

// "-disp", "/event" and so on: the test program's modes that bypass the API.
bool IsBypassSwitch(std::string_view argument) {
  if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return false;
  argument.remove_prefix(1);
  return EqualsNoCase(argument, "disp") || EqualsNoCase(argument, "event");
}

}  // namespace

std::string SharedMemoryName(std::string_view baseName, bool sessionLocal, bool noBitness,
                             std::string_view processBaseName, std::span<const std::string> arguments) {
  const bool ownTables = IsTestProgram(processBaseName) && std::ranges::any_of(arguments, IsBypassSwitch);
  std::string name = sessionLocal || ownTables ? "" : "Global\\";
  if (!noBitness) name += "32bit-";
  for (const char c : baseName) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string SharedMemoryName(std::string_view baseName, bool sessionLocal, bool noBitness) {
  const std::vector<std::string> arguments = qv::os::CurrentProcessArguments();
  return SharedMemoryName(baseName, sessionLocal, noBitness, qv::os::CurrentProcessBaseName(), arguments);
}

std::vector<uint32_t> ProcessesHoldingRegion(const std::string& name) {
  std::vector<uint32_t> pids;
  const auto file = qv::os::ObjectFilePath(name);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0) return pids;
  // "1: FLOCK  ADVISORY  READ  1234 08:01:5678 0 EOF", a waiter's line with "->" after the number.
  char device[48];
  std::snprintf(device, sizeof device, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> advisory >> access >> pid >> where;
    if (kind != "FLOCK" || where != device) continue;
    const auto holder = static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
    if (holder != 0 && std::find(pids.begin(), pids.end(), holder) == pids.end()) pids.push_back(holder);
  }
  return pids;
}

qv::os::SharedRegion OpenSharedMemory(const std::string& name, size_t size, const void* initial) {
  // A new region is zeroed already; the initialiser runs before any other user can see it.
  return qv::os::SharedRegion::Open(name, size, [initial](void* data, size_t bytes) {
    if (initial) std::memcpy(data, initial, bytes);
  });
}

}  // namespace qv::disp
