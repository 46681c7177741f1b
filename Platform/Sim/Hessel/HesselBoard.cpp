#include "HesselBoard.h"

#include <algorithm>

namespace qv::sim::hessel {

namespace {

using rk300::Profile;

// 16-bit converters; G = (2.5 + gain code x 5 / 2046) x g, 5 at the EEPROM default 1023, where the
// calibration source's swing meets the driver's targets; the reading falls 16 codes per offset code.
// The input's 5:1 divider ahead of the gain: a calibrated input reads a signal at its range's scale.
const rk300::FrontEndFamily kFrontEnd{.adcBits = 16,
                                      .gainAtZero = 2.5,
                                      .gainPerCode = 5.0 / 2046.0,
                                      .offsetSlope = 16,
                                      .defaultOffsetZero = 2000,
                                      .gainCalDacs = std::array<unsigned, 2>{4, 5},
                                      .sourceAttenuator = true,
                                      .inputDivider = 5};

constexpr uint16_t kInvalidBoardType = 0x110;
constexpr uint64_t kSlowClock = 5'000;  // clock code 5: 5 kHz / counter 0

}  // namespace

std::vector<uint16_t> EepromImage(const EepromContents& c) {
  std::vector<uint16_t> words = rk300::EepromImageHeader(c.bits, c.boardType, c.options, c.holdDelay);
  for (unsigned r = 0; r < 4; ++r) {
    for (unsigned e = 0; e < 7; ++e) words[10 + 7 * r + e] = c.table[r][e];
    words[51 + r] = c.table[r][7];
  }
  words[45] = static_cast<uint16_t>(c.triggerOffsets[0] | c.triggerOffsets[1] << 8);
  words[46] = static_cast<uint16_t>(c.triggerGains[0] | c.triggerGains[1] << 8);
  rk300::PutAddressOffsets(words, c.addressOffsets);
  if (c.bits >= 4096) {
    for (unsigned r = 4; r < 8; ++r) {
      for (unsigned e = 0; e < 7; ++e) words[64 + 7 * (r - 4) + e] = c.table[r][e];
      words[92 + r - 4] = c.table[r][7];
    }
  }
  words[63] = rk300::EepromChecksum(words);
  return words;
}

std::array<int8_t, 8> DefaultAddressOffsets(bool daughterBoard) { return rk300::DefaultAddressOffsets(daughterBoard); }

std::shared_ptr<PciDevice> HesselBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  profile.device = kDeviceHexar;
  profile.fpgaIds = kFpgaIds;
  profile.targets = 2;
  profile.option = kDefaultOption;
  return MakeBoard<HesselBoard>(
      context, profile,
      [](uint16_t device) {
        return device == kDeviceHexar || device == kDeviceVariant || device == kDeviceTalen || device == kDeviceHexarC;
      },
      "device is not a Hessel board (0x106, 0x10F, 0x110, 0x18F)", error);
}

HesselBoard::HesselBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores, rk300::AnalogModel analog,
                         std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords)
    : IndexedFrontEndBoard(kModelName, kFrontEnd, profile, clock, std::move(cable), std::move(stores), analog, externalClock) {
  // The variant as the driver's model table decides it, from the EEPROM the driver will read.
  const bool signedImage = rk300::SignedEepromImage(eepromWords);
  const uint16_t boardType = signedImage && eepromWords[4] ? eepromWords[4] : kInvalidBoardType;
  const uint32_t options = rk300::EepromOptions(eepromWords);
  talen_ = profile.device == kDeviceTalen || (profile.device == kDeviceVariant && (options & kOptionVariant) && (boardType & 1));
  talenUnsigned_ = talen_ && (options & kOptionTalenUnsigned);
  addressOffsets_ = rk300::AddressOffsets(eepromWords, profile.dmb.has_value());
  AddFrontEndControls("hessel");
}

// ---- clock ----

uint64_t HesselBoard::SampleRate() const {
  const unsigned source = (indexed(15) >> 2) & 3;
  const unsigned code = (indexed(2) >> 2) & 7;
  if (source == 2) {
    if (!externalClock()) return 0;
    return TalenClock() ? *externalClock() : *externalClock() >> code;
  }
  // Source 0 (master), 1 (a slave: the master's clock, programmed alike) and 3 (calibration clock).
  const uint64_t count = std::max<uint32_t>(counter().count(0), 1);
  if (TalenClock()) {
    switch (code) {
      case 6: return 20'000'000;
      case 0: return 10'000'000;
      case 1: return 5'000'000;
      case 4: return 8'000'000 / count;
      default: return 0;
    }
  }
  if (indexed(4) & 0x08) {
    if (code == 0) return 50'000'000;
    if (code == 1) return 25'000'000;
  }
  switch (code) {
    case 0: return 10'000'000;
    case 1: return 5'000'000;
    case 2: return 2'500'000;
    case 3: return 1'000'000;
    case 4: return 1'000'000 / count;
    case 5: return kSlowClock / count;
    case 6: return 65'000'000;
    default: return 0;
  }
}

int32_t HesselBoard::TriggerOffset() const {
  const unsigned code = (indexed(2) >> 2) & 7;
  if (talen_) return code == 4 && ((indexed(15) >> 2) & 3) != 2 ? 3 : 2;
  // Entries 5 to 8 as the driver picks them for a dual-channel mode; the settings it leaves the
  // offset unchanged for (65 and 50 MS/s, the slowest code) take none.
  unsigned entry = 0;
  if (indexed(4) & 0x08) {
    entry = code == 1 ? 5 : 0;
  } else if (code <= 4) {
    entry = code == 0 ? 6 : code == 1 ? 7 : 8;
  }
  return entry ? addressOffsets_[entry - 1] : 0;
}

// ---- capture ----

uint64_t HesselBoard::SegmentSamples() const {
  // Counter 1 loaded after counter 2 (the cascade the board types with bit 1 have): counter 2 is a
  // prescaler and counter 1 + 1 the count.
  const IntervalCounter& c = counter();
  if (c.loadedAt(1) > c.loadedAt(2)) {
    return 64 * (uint64_t{c.count(1)} + 1) * std::max<uint32_t>(c.count(2), 1);
  }
  return 64 * uint64_t{std::max<uint32_t>(c.count(2), 1)};
}

uint32_t HesselBoard::SegmentCount() const {
  // Daughter-board mode counts the segments in register 0x90 itself, the standard image one less one.
  return DaughterMode() ? std::max<uint32_t>(segmentCode(), 1) : segmentCode() + 1;
}

uint64_t HesselBoard::SegmentTrigger(uint64_t k, const RingCapture::Record&) const {
  const uint64_t rate = SampleRate();
  const uint64_t behind = talen_ ? 2 : rate >= 20'000'000 ? 4 : rate >= 10'000'000 ? 8 : rate >= 5'000'000 ? 16 : 24;
  return k * SegmentSamples() + behind;
}

uint64_t HesselBoard::TriggerIndex(const RingCapture::Record& record) const {
  if (!DaughterMode()) return record.triggerIndex;
  const int32_t offset = TriggerOffset();
  return offset > 0 ? static_cast<uint64_t>(offset) % capture().ringSamples() : 0;
}

uint32_t HesselBoard::EncodeTriggerAddress(const RingCapture::Record& record) {
  const auto ring = static_cast<int64_t>(capture().ringSamples());
  const int64_t a = ((static_cast<int64_t>(record.triggerIndex) - TriggerOffset()) % ring + ring) % ring;
  return static_cast<uint32_t>((a << 1) & 0x7FFFFF);
}

uint32_t HesselBoard::EncodeDmbTriggerAddress(const RingCapture::Record&, uint32_t registerValue) {
  // The driver takes the groups of 8 from the daughter board (b / 16 + 1) and the low 3 bits from
  // register 0x8C; an address in the first group goes round the ring once so that b stays positive.
  const uint64_t u = registerValue < 8 ? registerValue + 2 * capture().ringSamples() : registerValue;
  return static_cast<uint32_t>(16 * ((u >> 3) - 1));
}

void HesselBoard::FrontEndWritten(unsigned index, uint8_t, uint8_t rising) {
  if (index == 4 && (rising & 0x80) && !(indexed(2) & 0x20)) {
    events().Add("capture", "chain start with register 2 bit 5 clear: the family captures both inputs only");
  }
}

void HesselBoard::FamilyValues(std::vector<std::pair<std::string, uint64_t>>& values) const {
  values.insert(values.end(), {{"level1", calDacs().value(0)},
                               {"level2", calDacs().value(1)},
                               {"source", calDacs().value(6)},
                               {"reference", calDacs().value(7)},
                               {"segment", SegmentSamples()},
                               {"talen", talen_ ? 1u : 0u}});
}

namespace {

const ModelRegistration kRegistration(kModelName, HesselBoard::Make);

}  // namespace

}  // namespace qv::sim::hessel
