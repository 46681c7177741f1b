#include "TansyBoard.h"

#include <algorithm>
#include <cmath>

namespace qv::sim::tansy {

namespace {

using rk300::Profile;

// 12-bit converters; G = 2^((gain code - 1986) / 420) x g: the gain doubles every 420 codes and is
// 1 at 1986, where a 2000 mV full scale meets the calibration's 0.9 of full scale on the 2000 mV
// range; the level falls one code per offset code around O0 = 2000.
const rk300::FrontEndFamily kFrontEnd{12, std::exp2(-1986.0 / 420), 0, 1, 2000, std::array<unsigned, 2>{4, 5}, false, 420};
constexpr double kFullScaleMillivolts = 2000;
constexpr uint64_t kCounterClock = 10'000'000, kSlowClock = 10'000;  // counter row: 10 MHz / (n + 1); slow row: 10 kHz / n

}  // namespace

std::vector<uint16_t> EepromImage(const EepromContents& c) {
  std::vector<uint16_t> words = rk300::EepromImageHeader(c.bits, c.boardType, c.options, c.holdDelay);
  for (unsigned block = 0; block < (c.bits >= 4096 ? 2u : 1u); ++block) {
    for (unsigned group = 0; group < 4; ++group) {
      std::copy(c.codes[block][group].begin(), c.codes[block][group].end(), words.begin() + (block ? 64 : 10) + 7 * group);
    }
  }
  words[45] = static_cast<uint16_t>(c.triggerOffsets[0] | c.triggerOffsets[1] << 8);
  words[46] = static_cast<uint16_t>(c.triggerGains[0] | c.triggerGains[1] << 8);
  rk300::PutAddressOffsets(words, c.addressOffsets);
  words[63] = rk300::EepromChecksum(words);
  return words;
}

std::shared_ptr<PciDevice> TansyBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  profile.device = kDeviceTello;
  profile.fpgaIds = kFpgaIds;
  profile.targets = 2;
  profile.option = kDefaultOption;
  // Any id: the driver has a path for boards that are neither "QVTello" nor "QVTavi".
  return MakeBoard<TansyBoard>(context, profile, [](uint16_t) { return true; }, "", error);
}

TansyBoard::TansyBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores, rk300::AnalogModel analog,
                       std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords)
    : IndexedFrontEndBoard(kModelName, kFrontEnd, profile, clock, std::move(cable), std::move(stores), analog, externalClock),
      options_(rk300::EepromOptions(eepromWords)),
      addressOffsets_(rk300::AddressOffsets(eepromWords, profile.dmb.has_value())) {
  AddFrontEndControls("tansy");
}

// ---- front end ----

double TansyBoard::FullScale(unsigned, unsigned converter) const {
  // Converter k's attenuator is indexed register 5 bit k - 1.
  const bool attenuated = indexed(5) >> (converter == 2 ? 1 : 0) & 1;
  return attenuated ? kFullScaleMillivolts * kAttenuation : kFullScaleMillivolts;
}

// ---- clock ----

std::optional<uint64_t> TansyBoard::FixedClock() const {
  const uint8_t r2 = indexed(2);
  const bool b2 = r2 & 0x04, b3 = r2 & 0x08, b4 = r2 & 0x10, highSpeed = indexed(4) & 0x08;
  if (b3 || b4) return std::nullopt;
  if (highSpeed) return b2 ? 50'000'000 : 100'000'000;
  return b2 ? 10'000'000 : 20'000'000;
}

uint64_t TansyBoard::SampleRate() const {
  const bool dual = !Single();
  if (((indexed(15) >> 2) & 3) == 2) {
    // The external clock drives the converter pair; each input gets half in dual mode unless option bit 17.
    const uint64_t clock = externalClock().value_or(0);
    return dual && !(options_ & kOptionExternalFull) ? clock / 2 : clock;
  }
  // Modes 0, 3 (the calibration clock runs alike) and 1 (a slave: the driver programs its rows alike).
  if (const auto clock = FixedClock()) return dual ? *clock / 2 : *clock;
  const uint8_t r2 = indexed(2);
  const uint64_t count = counter().count(0);
  if ((r2 & 0x1C) == 0x10) return kCounterClock / (count + 1);
  if ((r2 & 0x1C) == 0x14) return kSlowClock / std::max<uint64_t>(count, 1);
  return 0;
}

int32_t TansyBoard::TriggerOffset() const {
  const bool dual = !Single();
  uint64_t clock = 0;
  if (((indexed(15) >> 2) & 3) == 2) {
    clock = SampleRate() * (dual ? 2 : 1);
  } else if (const auto fixed = FixedClock()) {
    clock = *fixed;
  }
  const unsigned k = dual ? 4 : 0;
  unsigned entry = 0;
  if (clock >= 100'000'000) {
    entry = options_ & kOptionNo100MHz ? 0 : k + 1;
  } else if (clock >= 50'000'000) {
    entry = k + 2;
  } else if (clock >= 20'000'000) {
    entry = k + 3;
  } else if (clock >= 10'000'000) {
    entry = k + 4;
  }
  return entry ? addressOffsets_[entry - 1] : 0;
}

// ---- capture ----

uint64_t TansyBoard::SegmentSamples() const {
  const IntervalCounter& c = counter();
  const uint64_t unit = 64u << (Single() ? 1 : 0);
  // Counter 1 loaded after counter 2: counter 2 is a prescaler and counter 1 + 1 the count, with
  // the extra samples the board takes at 25 MS/s dual and 50 MS/s single.
  if (c.loadedAt(1) > c.loadedAt(2)) {
    const uint64_t rate = SampleRate();
    const uint64_t extra = !Single() && rate == 25'000'000 ? 4 : Single() && rate == 50'000'000 ? 8 : 0;
    return (uint64_t{c.count(1)} + 1) * std::max<uint32_t>(c.count(2), 1) * unit + extra;
  }
  return uint64_t{std::max<uint32_t>(c.count(2), 1)} * unit;
}

uint64_t TansyBoard::SegmentStride() const {
  const uint64_t rate = SampleRate();
  const uint64_t pad = !Single() && rate > 25'000'000 ? 4 : Single() && rate > 50'000'000 ? 8 : 0;
  return SegmentSamples() + pad;
}

uint32_t TansyBoard::SegmentCount() const {
  // The alternate image counts the segments in register 0x90 itself, the standard one less one.
  return AlternateImage() ? std::max<uint32_t>(segmentCode(), 1) : segmentCode() + 1;
}

uint64_t TansyBoard::TriggerIndex(const RingCapture::Record& record) const {
  if (!AlternateImage()) return record.triggerIndex;
  const int32_t offset = std::max(TriggerOffset(), 0);
  return (static_cast<uint64_t>(offset) + (Single() ? record.sinceArm & 1 : 0)) % capture().ringSamples();
}

uint32_t TansyBoard::EncodeTriggerAddress(const RingCapture::Record& record) {
  if (AlternateImage()) return static_cast<uint32_t>(record.sinceArm & 1);
  const auto ring = static_cast<int64_t>(capture().ringSamples());
  const int64_t a = ((static_cast<int64_t>(record.triggerIndex) - TriggerOffset()) % ring + ring) % ring;
  return static_cast<uint32_t>((a << (Single() ? 0 : 1)) & 0x7FFFFF);
}

uint32_t TansyBoard::EncodeDmbTriggerAddress(const RingCapture::Record&, uint32_t registerValue) {
  // The driver takes the groups of 8 from the daughter board's address halved and the low 3 bits
  // from register 0x8C.
  return (registerValue & ~7u) << 1;
}

void TansyBoard::FrontEndWritten(unsigned index, uint8_t, uint8_t rising) {
  // Control word 0xB8 (counter 2 in mode 4): the capture has no post-trigger end.
  if (index == rk300::kIndexCounterControl) capture().SetEndless(counter().control(2) == 0xB8);
  if (index == 4 && (rising & 0x80) && ((indexed(2) & 0x20) != 0) != ((indexed(5) & 0x04) != 0)) {
    events().Add("capture", "chain start with indexed 2.5 and 5.2 disagreeing: converters in " +
                                std::string(Single() ? "single" : "dual") + " mode by 2.5");
  }
}

unsigned TansyBoard::Slope(unsigned engine) const {
  // Engine e's slope bit 3.(e + 1) means rising for an input source and falling for the external one (10.5, 10.7).
  const bool bit = indexed(3) >> (engine + 1) & 1, external = indexed(10) >> (engine == 1 ? 5 : 7) & 1;
  return bit != external ? 1 : 0;
}

void TansyBoard::FamilyValues(std::vector<std::pair<std::string, uint64_t>>& values) const {
  values.insert(values.end(), {{"level1", calDacs().value(0)},
                               {"level2", calDacs().value(1)},
                               {"slope1", Slope(1)},
                               {"slope2", Slope(2)},
                               {"clock-drive", indexed(15) & 3u},
                               {"step", calDacs().value(6)},
                               {"reference", calDacs().value(7)},
                               {"single", Single() ? 1u : 0u},
                               {"fullscale1", static_cast<uint64_t>(FullScale(1, 1))},
                               {"fullscale2", static_cast<uint64_t>(FullScale(2, 2))},
                               {"segment", SegmentSamples()}});
}

namespace {

const ModelRegistration kRegistration(kModelName, TansyBoard::Make);

}  // namespace

}  // namespace qv::sim::tansy
