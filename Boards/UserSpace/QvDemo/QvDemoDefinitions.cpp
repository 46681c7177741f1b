/*
 * Turns registry keys into complete records of virtual systems. The enumeration opens one group
 * key per sample width and, for each subkey, reads the channel list first and the capabilities
 * second. A subkey that fails either step is dropped before it gets a handle. The information
 * records are built last because they store the number of channels already read. The functions
 * keep no state between calls: everything gathered goes into the definition being filled and then
 * into the caller's map.
 */
#include "QvDemoDefinitions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qv::demo {
namespace {

constexpr size_t kTextValueLimit = 260;    // channel count, keywords, board names
constexpr size_t kCapsValueNameChars = 100;  // terminator included
constexpr size_t kBoardNameChars = 30;
// The enumeration visits the width groups in this order, so it also decides which systems get the
// lower handles.
constexpr uint32_t kSampleWidths[] = {8, 12, 14, 16};

// The leading decimal number of a text, as the C runtime's atoi reads it (saturating).
int64_t LeadingNumber(const std::string& text) {
  // Leading white space and one sign are skipped and reading stops at the first non-digit, so "
  // -12abc" gives -12. Text without digits gives 0, which callers treat as unusable.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    // Tested before the multiplication, because signed overflow would be undefined behaviour. The
    // rounded-down quotient is the largest value that can still take this digit.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// An unsigned 32-bit decimal value name; 0 when it is not a number (or is negative).
uint32_t UnsignedName(const std::string& text) {
  int64_t v = LeadingNumber(text);
  if (v <= 0) return 0;
  // Clamped before narrowing: 4294967296 becomes 4294967295, where a plain cast would turn it into
  // 0.
  return static_cast<uint32_t>(std::min<int64_t>(v, std::numeric_limits<uint32_t>::max()));
}

template <size_t N>
void CopyText(char (&dest)[N], const std::string& text) {
  // Clearing the whole array first leaves no stale bytes behind the text and supplies the
  // terminator, since at most N - 1 characters are copied.
  std::memset(dest, 0, N);
  std::memcpy(dest, text.data(), std::min(text.size(), N - 1));
}

int32_t KeywordType(const std::string& keyword) {
  struct Keyword {
    const char* text;
    int32_t type;
  };
  // Compared over the keyword's own length, in this order, case-sensitively.
  static constexpr Keyword kKeywords[] = {
      {"sine", kSine}, {"triangle", kTriangle}, {"square", kSquare}, {"twotone", kTwoTone}};
  for (const Keyword& k : kKeywords) {
    // A prefix match: "squarewave" counts as square, while "squ" does not, because compare clips
    // to the characters present. Unmatched text, including empty text, falls back to sine.
    if (keyword.compare(0, std::strlen(k.text), k.text) == 0) return k.type;
  }
  return kSine;
}

// Enumerates the REG_DWORD values of a capability key: (name, data) pairs in registry order.
template <class Visit>
void ForEachDwordValue(const RegKeyView& key, Visit visit) {
  for (uint32_t index = 0;; ++index) {
    std::string name;
    RegValue value;
    auto result = key.ValueAt(index, kCapsValueNameChars, sizeof(uint32_t), name, value);
    if (result == RegKeyView::EnumResult::End) return;
    // An oversized value is passed over rather than ending the loop, so the values after it are
    // still visited.
    if (result == RegKeyView::EnumResult::TooLarge) continue;
    if (value.type != kRegDword || value.data.size() != sizeof(uint32_t)) continue;
    uint32_t data;
    std::memcpy(&data, value.data.data(), sizeof data);
    visit(name, data);
  }
}

// Reads Caps; false when the definition lacks a usable sample rate or input range.
bool ReadCapabilities(const RegKeyView& system, SystemDefinition& def) {
  def.sampleRates.clear();
  def.inputRanges.clear();
  auto caps = system.OpenSubkey("Caps");
  if (!caps) return false;

  auto rates = caps->OpenSubkey("SampleRate");
  if (!rates) return false;
  // The value's name carries the rate and its data the mode mask. The return below skips just this
  // value; the enumeration goes on.
  ForEachDwordValue(*rates, [&](const std::string& name, uint32_t mask) {
    int64_t rate = LeadingNumber(name);
    if (rate == 0) return;
    SampleRateEntry entry;
    entry.rate.SampleRate = rate;
    CopyText(entry.rate.Text, SampleRateText(rate));
    entry.modeMask = mask;
    def.sampleRates.push_back(entry);
  });
  if (def.sampleRates.empty()) return false;

  auto ranges = caps->OpenSubkey("InputRange");
  if (!ranges) return false;
  ForEachDwordValue(*ranges, [&](const std::string& name, uint32_t flags) {
    uint32_t range = UnsignedName(name);
    if (range == 0) return;
    QVRANGE_ENTRY entry{};
    entry.InputRange = range;
    CopyText(entry.Text, InputRangeText(range));
    entry.Flags = flags;
    def.inputRanges.push_back(entry);
  });
  // Must be tested before the external row is added, since after that the list could no longer be
  // empty.
  if (def.inputRanges.empty()) return false;

  QVRANGE_ENTRY external{};
  external.InputRange = kExternalRangeMv;
  // The literal is split because a hex escape takes in every hex digit that follows, and the 5
  // would become part of it.
  CopyText(external.Text, "\xB1" "5.0 V");
  external.Flags = QV_RANGE_50OHM | QV_RANGE_EXT_TRIGGER;
  def.inputRanges.push_back(external);

  def.triggerSensitivity = kDefaultSensitivity;
  // The trigger key is optional. Without it, or without a DWORD in it, the default of 10 stays; a
  // stored 50 is capped to 20.
  if (auto trigger = caps->OpenSubkey("Trigger")) {
    if (auto sensitivity = QueryDword(*trigger, "Sensitivity")) {
      def.triggerSensitivity = std::min(*sensitivity, kMaxSensitivity);
    }
  }
  return true;
}

void BuildRecords(SystemDefinition& def, const RegKeyView& system, const std::string& keyName,
                  uint32_t sampleBits, uint32_t position) {
  // Resets the whole record, so the board name and channel count have to be set after it.
  FillVirtualSystemInfo(def.systemInfo, sampleBits);
  std::string boardName = keyName;
  // The key's own name stands in when the value is missing, longer than the limit or not a REG_SZ.
  if (auto value = system.Query("BoardName", kTextValueLimit); value && value->type == kRegSz) {
    boardName.assign(reinterpret_cast<const char*>(value->data.data()), value->data.size());
    boardName = boardName.substr(0, boardName.find('\0'));
  }
  CopyText(def.systemInfo.BoardName, boardName.substr(0, kBoardNameChars));
  def.systemInfo.ChannelCount = static_cast<uint32_t>(def.channels.size());

  def.boardInfo = QVBOARDINFO{};
  def.boardInfo.Size = sizeof(QVBOARDINFO);
  def.boardInfo.BoardIndex = 1;
  // The zero padding differs so that both forms have equal length: position 3 gives "v8000003" for
  // 8 bits and "v1200003" for 12 bits.
  std::snprintf(def.boardInfo.SerialNumber, sizeof def.boardInfo.SerialNumber,
                sampleBits == 8 ? "v%u000%03u" : "v%u00%03u", sampleBits, position);
  def.boardInfo.BaseBoardVersion = 0x101;
  def.boardInfo.AddonVersion = 0x101;

  FillVirtualVersionInfo(def.version);
  def.firmware = QVBOARD_PARAMS{};
  def.firmware.Size = sizeof(QVBOARD_PARAMS);
  // Copied from the version record, which therefore has to be filled first.
  def.firmware.ImageVersions[0] = def.version.Versions[1];
  def.firmware.AddonImageVersions[0] = def.version.Versions[2];
}

}  // namespace

std::optional<std::string> QueryText(const RegKeyView& key, const std::string& name,
                                     size_t maxBytes) {
  auto value = key.Query(name, maxBytes);
  if (!value) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(value->data.data()), value->data.size());
  // Registry text may or may not include its terminator; when no NUL is found, substr keeps the
  // whole text.
  return text.substr(0, text.find('\0'));
}

std::optional<uint32_t> QueryDword(const RegKeyView& key, const std::string& name) {
  auto value = key.Query(name, sizeof(uint32_t));
  if (!value || value->type != kRegDword || value->data.size() != sizeof(uint32_t)) {
    return std::nullopt;
  }
  uint32_t data;
  std::memcpy(&data, value->data.data(), sizeof data);
  return data;
}

std::string SampleRateText(int64_t rate) {
  struct Unit {
    int64_t scale;
    const char* format;
  };
  static constexpr Unit kUnits[] = {
      {1000000000, "%d GS/s"}, {1000000, "%d MS/s"}, {1000, "%d kS/s"}, {1, "%d S/s"}};
  for (const Unit& unit : kUnits) {
    // Units run from largest to smallest and the first that fits wins: 500000000 gives "500 MS/s".
    // The last unit accepts whatever is left, so zero prints as "0 S/s".
    if (rate >= unit.scale || unit.scale == 1) {
      char text[32];
      // The low 32 bits of the quotient are printed, as a 32-bit build prints them.
      std::snprintf(text, sizeof text, unit.format,
                    static_cast<int32_t>(static_cast<uint32_t>(rate / unit.scale)));
      return text;
    }
  }
  return {};
}

std::string InputRangeText(uint32_t rangeMv) {
  char text[32];
  // The argument is the full span in millivolts and the text shows half of it on either side of
  // zero: 400 gives 200 mV, 2000 gives 1 V.
  if (rangeMv >= 2000) {
    std::snprintf(text, sizeof text, "\xB1%u V", rangeMv / 2000);
  } else {
    std::snprintf(text, sizeof text, "\xB1%u mV", rangeMv / 2);
  }
  return text;
}

uint32_t BuildDateWord(const char* date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // An unknown month name keeps January.
  uint32_t month = 1;
  for (uint32_t m = 0; m < 12; ++m) {
    if (std::strncmp(date, kMonths[m], 3) == 0) month = m + 1;
  }
  unsigned day = 0;
  unsigned year = 2000;
  if (std::strlen(date) > 3) std::sscanf(date + 3, "%u %u", &day, &year);
  // Month goes from bit 11, day into bits 6 to 10, years since 2000 into bits 0 to 5. "Mar 15
  // 2024" gives 0x1800 + 0x3C0 + 0x18, so 0x01001BD8.
  return 0x01000000u | (month << 11) | ((day & 0x1F) << 6) | ((year - 2000) & 0x3F);
}

void FillVirtualSystemInfo(QVSYSTEMINFO& info, uint32_t sampleBits) {
  struct WidthDefaults {
    uint32_t bits;
    int32_t resolution;
    uint32_t sampleSize;
    int32_t offset;
    uint32_t boardType;
  };
  static constexpr WidthDefaults kDefaults[] = {{8, 128, 1, 127, 0x801},
                                                {12, -32768, 2, -16, 0x802},
                                                {14, -32768, 2, -4, 0x803},
                                                {16, 32768, 2, -1, 0x804}};
  info = QVSYSTEMINFO{};
  info.Size = sizeof(QVSYSTEMINFO);
  info.SampleBits = sampleBits;
  info.MaxMemory = 0x2000000;
  // A width missing from the table leaves resolution, sample size, offset and board type as the
  // reset left them.
  for (const WidthDefaults& d : kDefaults) {
    if (d.bits != sampleBits) continue;
    info.SampleResolution = d.resolution;
    info.SampleSize = d.sampleSize;
    info.SampleOffset = d.offset;
    info.BoardType = d.boardType;
  }
  info.TriggerEngineCount = 1;
  info.BoardCount = 1;
}

void FillVirtualVersionInfo(QVVERSION_INFO& version) {
  version = QVVERSION_INFO{};
  version.Size = sizeof(QVVERSION_INFO);
  version.Versions[0] = 0x10;
  version.Versions[1] = 0x00400000;
  // BuildRecords copies entries 1 and 2 into the firmware record, so a change here shows up there
  // too.
  version.Versions[2] = 0x00400000;
  const uint32_t built = BuildDateWord(__DATE__);
  version.Versions[5] = built;
  version.Versions[6] = built;
  version.Versions[7] = built;
}

std::vector<ChannelEntry> ReadChannelList(const RegSource& registry, const std::string& systemKey) {
  std::vector<ChannelEntry> channels;
  auto system = registry.OpenMachineKey(systemKey);
  if (!system) return channels;
  auto countText = QueryText(*system, "", kTextValueLimit);
  if (!countText) return channels;
  const int64_t count = LeadingNumber(*countText);
  // The key's default value holds the count as text, and the channels must be numbered without
  // gaps. With a count of 4 and Chan03 absent, the list ends after Chan02 even if Chan04 exists.
  // The break also keeps a huge count from looping on.
  for (int64_t k = 1; k <= count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "Chan%02lld", static_cast<long long>(k));
    auto channel = system->OpenSubkey(name);
    if (!channel) break;
    auto keyword = QueryText(*channel, "", kTextValueLimit);
    if (!keyword) break;
    channels.push_back({systemKey + "\\" + name, KeywordType(*keyword)});
  }
  return channels;
}

int32_t EnumerateVirtualSystems(const RegSource& registry, DefinitionMap& definitions) {
  int32_t found = 0;
  for (uint32_t bits : kSampleWidths) {
    const std::string groupPath = std::string(kVirtualSystemsKey) + "\\" + std::to_string(bits) + "-bit";
    auto group = registry.OpenMachineKey(groupPath);
    if (!group) continue;
    for (uint32_t index = 0;; ++index) {
      auto name = group->SubkeyName(index);
      if (!name) break;
      // Counts every subkey of the group, including dropped ones, and restarts for each width. It
      // feeds the serial number.
      const uint32_t position = index + 1;
      const std::string systemPath = groupPath + "\\" + *name;
      SystemDefinition def;
      def.channels = ReadChannelList(registry, systemPath);
      auto system = registry.OpenMachineKey(systemPath);
      if (def.channels.empty() || !system || !ReadCapabilities(*system, def)) continue;
      // Advances for accepted systems alone and runs on across widths. If the second of three
      // subkeys is dropped, the handles end in 1 and 2 while the positions are 1 and 3.
      def.handle = kFirstDriverHandle + static_cast<uint32_t>(found++);
      BuildRecords(def, *system, *name, bits, position);
      // On a repeated enumeration a handle already in the map keeps its old record, yet the system
      // still counts in the result.
      definitions.try_emplace(def.handle, std::move(def));
    }
  }
  return found;
}

}  // namespace qv::demo
