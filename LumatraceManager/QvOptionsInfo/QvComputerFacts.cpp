/*
 * Answers the system description's questions from the running Linux machine: uname and os-release
 * name the system, sysconf and /proc/cpuinfo describe the processors, sysinfo gives the memory.
 * Each answer is read when it is asked for and nothing is kept between calls. A source that fails
 * gives a fallback instead of an exception, such as an empty optional, a count of 1 or a default
 * MemoryStatus.
 */
#include "QvComputerFacts.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "QvModule.h"
#include "QvRoot.h"

namespace qv::manager::info {

namespace {

// Quotes are stripped with the blanks because os-release may quote its values. A text of nothing
// but these characters gives an empty string; without that test substr would throw on npos.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\"");
  const size_t last = s.find_last_not_of(" \t\"");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The distribution's name from os-release ("PRETTY_NAME"), or "Linux".
std::string DistributionName() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    // 12 is the length of "PRETTY_NAME=".
    if (line.starts_with("PRETTY_NAME=")) return Trim(line.substr(12));
  }
  return "Linux";
}

}  // namespace

ISystemFacts::ProcessorFacts ParseCpuInfo(const std::string& text) {
  ISystemFacts::ProcessorFacts facts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key is trimmed because /proc/cpuinfo pads it with tabs before the colon; the value keeps
    // its leading blank, which strtod skips.
    const std::string key = Trim(line.substr(0, colon)), value = line.substr(colon + 1);
    if (key == "model name" && !facts.name) facts.name = value;
    if (key == "cpu MHz" && !facts.mhz) facts.mhz = static_cast<uint32_t>(std::lround(std::strtod(value.c_str(), nullptr)));
  }
  return facts;
}

std::optional<std::pair<std::string, std::string>> ComputerFacts::OsName() {
  utsname system{};
  if (uname(&system) != 0) return std::nullopt;
  return std::pair{DistributionName() + " (" + system.sysname + " " + system.release + ")", std::string(system.version)};
}

std::string ComputerFacts::WindowsDirectory() { return os::RootDir().string(); }

std::string ComputerFacts::SystemDirectory() { return os::PackageLibraryDir().string(); }

uint32_t ComputerFacts::ProcessorCount() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

ISystemFacts::ProcessorFacts ComputerFacts::Processor() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) {
    ProcessorFacts facts;
    facts.error = std::strerror(errno);
    return facts;
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseCpuInfo(text.str());
}

MemoryStatus ComputerFacts::Memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return {};
  MemoryStatus status;
  status.total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  status.available = static_cast<uint64_t>(info.freeram + info.bufferram) * info.mem_unit;
  // Whole percent in use: 2000 available of 8000 gives 100 - 25 = 75. A total of 0 must not reach
  // the division.
  status.load = status.total ? static_cast<uint32_t>(100 - status.available * 100 / status.total) : 0;
  return status;
}

std::tm ComputerFacts::Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace qv::manager::info
