// What sets the Karst board's editions apart (docs/sim/Medra.md, docs/sim/Prynn.md): their
// identities and defaults, the oscillators their clock words pick, and their trigger pipelines.
#include <algorithm>

#include "QvSimKarst.h"

namespace qv::sim::karst {
namespace {

constexpr uint64_t kMHz = 1'000'000;

ClockSetting KarstClock(const Profile& profile, uint32_t word) {
  ClockSetting clock;
  clock.interleaved = !(word & 0x800);
  switch (word & 0xFF) {
    case 0xC1: clock.baseHz = 200 * kMHz; break;
    case 0xC2: clock.baseHz = profile.family380() ? 190 * kMHz : 200 * kMHz; break;
    case 0xE1: case 0xE2: clock.baseHz = 100 * kMHz; break;
    case 0xE9: case 0xEA: clock.baseHz = 50 * kMHz; break;
    case 0xC4: case 0xE4:
      clock.external = true;
      clock.baseHz = profile.externalClockHz;
      break;
    default: clock.known = false; break;
  }
  return clock;
}

// Bit 0x80 of the low byte alternates both converters of each channel; the top nibble (the
// calibration sources' routing) and bit 0x400 (the reference PLL) change no rate.
ClockSetting MedraClock(const Profile& profile, uint32_t word) {
  ClockSetting clock;
  clock.pingPong = (word & 0x80) != 0;
  switch (word & 0xFF) {
    case 0x61: clock.baseHz = 50 * kMHz; break;
    case 0x62: clock.baseHz = 40 * kMHz; break;
    case 0x42: clock.baseHz = 80 * kMHz; break;
    case 0x41: clock.baseHz = 100 * kMHz; break;
    case 0xC2: clock.baseHz = 160 * kMHz; break;
    case 0xC1: clock.baseHz = 200 * kMHz; break;
    case 0x44: case 0xC4: case 0xE4:
      clock.external = true;
      clock.baseHz = profile.externalClockHz;
      break;
    default:
      clock.known = false;
      clock.pingPong = true;
      break;
  }
  return clock;
}

ClockSetting PrynnClock(const Profile& profile, uint32_t word) {
  ClockSetting clock;
  switch (word & 0xFF) {
    case 0x61: clock.baseHz = 50 * kMHz; break;
    case 0x41: clock.baseHz = 100 * kMHz; break;
    case 0x42: clock.baseHz = 105 * kMHz; break;
    case 0x44:
      clock.external = true;
      clock.baseHz = profile.externalClockHz;
      break;
    default:
      clock.known = false;
      clock.baseHz = 105 * kMHz;
      break;
  }
  return clock;
}

// The trigger pipelines, in samples, by the rates of an edition's table of trigger-address
// offsets: {rate, dual mode, the other mode}; a rate not listed takes the first row's.
struct LatencyRow {
  uint64_t rate;
  uint8_t dual, other;
};
constexpr LatencyRow kMedraAnalog[] = {
    {200'000'000, 16, 14}, {160'000'000, 16, 14}, {100'000'000, 9, 7}, {80'000'000, 9, 7}, {50'000'000, 10, 7},
    {40'000'000, 10, 8},   {25'000'000, 6, 4},    {20'000'000, 6, 4},  {10'000'000, 4, 1}, {5'000'000, 3, 0},
    {2'000'000, 2, 0},     {1'000'000, 2, 0},     {500'000, 2, 0},     {200'000, 1, 0},    {100'000, 1, 0},
    {50'000, 1, 0},        {20'000, 0, 0},        {10'000, 0, 0},      {5'000, 0, 0},      {2'000, 0, 0},
    {1'000, 0, 0}};
constexpr LatencyRow kPrynn[] = {{105'000'000, 5, 3}, {100'000'000, 5, 3}, {50'000'000, 5, 4}, {25'000'000, 4, 2},
                                 {20'000'000, 4, 2},  {10'000'000, 2, 0},  {5'000'000, 2, 0},  {2'000'000, 2, 0},
                                 {1'000'000, 2, 0},   {500'000, 2, 0},     {200'000, 1, 0},    {100'000, 1, 0},
                                 {50'000, 0, 0}};

template <size_t N>
int64_t Lookup(const LatencyRow (&table)[N], uint64_t rate, bool dual) {
  const auto* row = std::find_if(std::begin(table), std::end(table), [&](const LatencyRow& r) { return r.rate == rate; });
  if (row == std::end(table)) row = table;
  return dual ? row->dual : row->other;
}

}  // namespace

const char* ModelName(Edition edition) {
  switch (edition) {
    case Edition::Medra: return "Medra";
    case Edition::Prynn: return "Prynn";
    default: return kModelName;
  }
}

std::optional<Edition> EditionOf(const std::string& model) {
  for (Edition e : {Edition::Karst, Edition::Medra, Edition::Prynn}) {
    if (model == ModelName(e)) return e;
  }
  return std::nullopt;
}

Profile EditionDefaults(Edition edition) {
  Profile p;
  p.edition = edition;
  if (edition == Edition::Medra) p.device = kDeviceMedra;
  if (edition == Edition::Prynn) {
    p.device = kDevicePrynn;
    p.trigCpld = 0x105;
    p.addonOptionWords[0] = 0;  // no digital trigger
  }
  return p;
}

uint16_t Profile::addonTarget() const {
  switch (edition) {
    case Edition::Medra: return 1;
    case Edition::Prynn: return 2;
    default: return device == kDeviceMedrax ? 4 : 3;
  }
}

ClockSetting DecodeClockWord(const Profile& profile, uint32_t word) {
  switch (profile.edition) {
    case Edition::Medra: return MedraClock(profile, word);
    case Edition::Prynn: return PrynnClock(profile, word);
    default: return KarstClock(profile, word);
  }
}

uint32_t PowerOnClockWord(Edition edition) { return edition == Edition::Prynn ? 0x8042 : 0x88C1; }

unsigned ClockWordSourceKind(uint32_t word) {
  const uint32_t nibble = (word >> 12) & 0xF;
  return nibble == 0xD ? 3 : (nibble == 0x9 || nibble == 0xB) ? 2 : 0;
}

int64_t TriggerLatency(const Profile& profile, uint64_t rate, bool dual, bool external) {
  switch (profile.edition) {
    case Edition::Medra:
      // With the external clock the pipeline splits at 100 MS/s; on the internal clock the digital
      // trigger retimes both trigger paths.
      if (external) return rate > 100'000'000 ? (dual ? 15 : 13) : (dual ? 10 : 8);
      if (profile.digitalTrigger()) return 3;
      return Lookup(kMedraAnalog, rate, dual);
    case Edition::Prynn:
      if (external) return dual ? 5 : 3;
      return Lookup(kPrynn, rate, dual);
    default:
      break;
  }
  if (external) return 0;
  switch (rate) {
    case 25'000'000: return 1;
    case 20'000'000: case 10'000'000: case 5'000'000: case 2'000'000: case 1'000'000:
    case 500'000: case 200'000: case 100'000: case 50'000:
      return 2;
    default: return 0;
  }
}

}  // namespace qv::sim::karst
