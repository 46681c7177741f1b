/*
 * Builds the names of shared tables, opens the regions behind them and tells which processes hold
 * one. A name decides who shares a table: equal names meet in the same region, so each prefix
 * separates groups of processes. The holder query takes the finished name, as the open does, and
 * goes through the file behind it.
 */
#include "QvSharedMemory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "FileLock.h"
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
  // A lone "-" or "/" leaves an empty text here, which matches neither switch.
  argument.remove_prefix(1);
  return EqualsNoCase(argument, "disp") || EqualsNoCase(argument, "event");
}

}  // namespace

std::string SharedMemoryName(std::string_view baseName, bool sessionLocal, bool noBitness,
                             std::string_view processBaseName, std::span<const std::string> arguments) {
  // Both conditions are needed: another program given "/disp" still uses the global table.
  const bool ownTables = IsTestProgram(processBaseName) && std::ranges::any_of(arguments, IsBypassSwitch);
  std::string name = sessionLocal || ownTables ? "" : "Global\\";
  if (!noBitness) name += "32bit-";
  // Only the base name is lowered: "QvDisp_Shared_Memory" becomes
  // "Global\32bit-qvdisp_shared_memory". The cast keeps negative char values out of tolower, where
  // they are undefined.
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
  // Looks at the file without opening it, so asking adds no holder.
  if (!file || ::stat(file->c_str(), &st) != 0) return pids;
  for (const qv::os::FlockHolder& holder : qv::os::FlockHolders(st.st_dev, st.st_ino)) {
    // A process with several locks on the file is listed once.
    if (std::find(pids.begin(), pids.end(), holder.pid) == pids.end()) pids.push_back(holder.pid);
  }
  return pids;
}

qv::os::SharedRegion OpenSharedMemory(const std::string& name, size_t size, const void* initial,
                                      std::optional<std::chrono::milliseconds> lockWait) {
  // A new region is zeroed already; the initialiser runs before any other user can see it.
  return qv::os::SharedRegion::Open(
      name, size,
      [initial](void* data, size_t bytes) {
        // Reads as many bytes as the region has, so the initial contents must be at least that
        // long.
        if (initial) std::memcpy(data, initial, bytes);
      },
      lockWait);
}

}  // namespace qv::disp
