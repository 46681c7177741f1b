// Virtual system definitions: the registry tree below SOFTWARE\Vesk\Drivers\VirtualSystems, and
// the configured-system record every complete definition becomes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "QvDemoKeySource.h"
#include "QvRecords.h"

namespace qv::demo {

inline constexpr char kVirtualSystemsKey[] = "SOFTWARE\\Vesk\\Drivers\\VirtualSystems";
inline constexpr uint32_t kFirstDriverHandle = 0x12340001;
// The full-scale row every input-range list ends with: the external trigger input.
inline constexpr uint32_t kExternalRangeMv = 10000;
inline constexpr uint32_t kDefaultSensitivity = 10;
inline constexpr uint32_t kMaxSensitivity = 20;

enum SignalType : int32_t { kSine = 0, kSquare = 1, kTriangle = 2, kTwoTone = 3 };

struct ChannelEntry {
  std::string keyPath;  // the channel key, relative to HKEY_LOCAL_MACHINE
  int32_t signalType = kSine;
};

struct SampleRateEntry {
  QVSAMPLERATE_ENTRY rate{};
  uint32_t modeMask = 0;
};

struct SystemDefinition {
  uint32_t handle = 0;
  QVSYSTEMINFO systemInfo{};
  QVBOARDINFO boardInfo{};
  QVBOARD_PARAMS firmware{};
  QVVERSION_INFO version{};
  std::vector<ChannelEntry> channels;
  std::vector<SampleRateEntry> sampleRates;  // registry order
  std::vector<QVRANGE_ENTRY> inputRanges;    // registry order, external row last
  uint32_t triggerSensitivity = kDefaultSensitivity;
};

using DefinitionMap = std::map<uint32_t, SystemDefinition>;

// Adds every valid definition of the registry to the map (a handle already there keeps its first
// record); returns the number of valid definitions found.
int32_t EnumerateVirtualSystems(const RegSource& registry, DefinitionMap& definitions);

// The channel list of a system key (path relative to HKEY_LOCAL_MACHINE); empty = invalid.
std::vector<ChannelEntry> ReadChannelList(const RegSource& registry, const std::string& systemKey);

// Display texts of a sample rate and of an input range.
std::string SampleRateText(int64_t rate);
std::string InputRangeText(uint32_t rangeMv);

// The build-date word of a date in the compiler's "Mmm dd yyyy" form.
uint32_t BuildDateWord(const char* date);

// The defaults of the information records by sample width (8, 12, 14, 16).
void FillVirtualSystemInfo(QVSYSTEMINFO& info, uint32_t sampleBits);
void FillVirtualVersionInfo(QVVERSION_INFO& version);

}  // namespace qv::demo
