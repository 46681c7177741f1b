// The Ferrox board's front ends and trigger engines (docs/sim/Ferrox.md, "Front ends and trigger
// engines"): the front-end words of command 0x2510000, the seventeen engines configured through the
// SPI registers of chip select 1 and taking effect at the commit, and how often they fire.
#include <algorithm>
#include <cmath>

#include "FerroxBoard.h"

namespace qv::sim::ferrox {

namespace {

constexpr double kLevelCodes = 4096.0 / 200;  // level words: percent of half scale x 4096 / 200

// The neighbouring position whose channel an engine may take: p + 1 for odd p, p - 1 for even.
unsigned Neighbour(unsigned position) { return position % 2 ? position + 1 : position - 1; }

Time PeriodOf(double hz) { return hz > 0 ? std::max<Time>(static_cast<Time>(kSecond / hz), 1) : 0; }

// A level between a waveform's extremes is crossed once per period; a DC level never.
Time CrossingPeriod(const Waveform& w, double low, double high, double level) {
  if (w.kind != Waveform::Kind::Sine && w.kind != Waveform::Kind::Square) return 0;
  return level > std::min(low, high) && level < std::max(low, high) ? PeriodOf(w.hz) : 0;
}

}  // namespace

// ((50 Ohm | word << 2) << 10 | range index) << 4 | position.
void FerroxBoard::WriteFrontEnd(uint32_t data) {
  const unsigned position = data & 0xF;
  const uint32_t rangeIndex = (data >> 4) & 0x3FF;
  const bool ohm50 = (data >> 14) & 1;
  const uint32_t word = data >> 16;
  const auto& list = ohm50 ? profile_.ranges50 : profile_.ranges1M;
  if (position < 1 || position > kPositions || rangeIndex >= list.size()) {
    events().Add("board", "front-end word " + Hex(data) + " names no position or range of the board");
    return;
  }
  frontEnds_[position - 1] = FrontEnd{rangeIndex, ohm50, word};
  events().Add("board", "front end " + std::to_string(position) + ": " + std::to_string(list[rangeIndex]) + " mV " +
                            (ohm50 ? "50 Ohm" : "1 MOhm") + ((word & kFrontEndAc) ? " AC" : " DC") +
                            ((word & kFrontEndConnected) ? "" : " calibration source"));
}

double FerroxBoard::RangeMv(unsigned position) const {
  const FrontEnd& f = frontEnds_[position - 1];
  return (f.ohm50 ? profile_.ranges50 : profile_.ranges1M)[f.rangeIndex];
}

// The engines' flag bytes, levels and the external input byte, as written since, take effect together.
void FerroxBoard::CommitEngines() {
  for (unsigned p = 1; p <= kPositions; ++p) {
    engines_.flags[p - 1] = static_cast<uint8_t>(registers_.Read(1, static_cast<uint8_t>(kSpiEngineFlags + p)));
    for (unsigned e = 0; e < 2; ++e) {
      const auto level = static_cast<int16_t>(registers_.Read(1, static_cast<uint8_t>(kSpiLevels + 4 * (p - 1) + 2 * e)));
      engines_.levels[2 * (p - 1) + e] = level;
    }
  }
  engines_.externalInput = static_cast<uint8_t>(registers_.Read(4, 0x25));
  events().Add("board", "trigger engines committed");
}

// The earliest of the enabled engines' periods: the capture's input trigger fires that long after
// each segment is armed.
Time FerroxBoard::TriggerPeriod() const {
  Time period = ExternalEnginePeriod();
  const auto earliest = [&](Time p) {
    if (p > 0 && (period == 0 || p < period)) period = p;
  };
  for (unsigned p = 1; p <= kPositions; ++p) {
    const uint8_t flags = engines_.flags[p - 1];
    if (flags & kEngineA) earliest(ChannelEnginePeriod((flags & kEngineANeighbour) ? Neighbour(p) : p, engines_.levels[2 * p - 2]));
    if (flags & kEngineB) earliest(ChannelEnginePeriod((flags & kEngineBNeighbour) ? Neighbour(p) : p, engines_.levels[2 * p - 1]));
  }
  return period;
}

// A channel's engine compares the sample's top 12 bits with the level code. The ramp pattern runs
// through every code once in 2^bits samples; an analog input crosses when the level lies between
// the codes of its extremes.
Time FerroxBoard::ChannelEnginePeriod(unsigned position, int32_t level) const {
  const Waveform& input = profile_.inputs[position - 1];
  if (Connected(position) && input.kind == Waveform::Kind::Pattern) {
    return std::max<Time>(static_cast<Time>((uint64_t{1} << profile_.bits) * kSecond / SampleRate()), 1);
  }
  if (!Connected(position)) return 0;  // the DC calibration source
  const double high = ChannelCode(position, std::abs(input.mv) * 1000) / 16, low = ChannelCode(position, -std::abs(input.mv) * 1000) / 16;
  return CrossingPeriod(input, low, high, level);
}

// The external engine: enabled by the input byte, its level from DAC 0x82E ((100 - level) x 4096 /
// 200) in percent of half the input's range (2000 or 10000 mV).
Time FerroxBoard::ExternalEnginePeriod() const {
  const uint8_t input = engines_.externalInput;
  if (!(input & kExternalEnable)) return 0;
  const double halfRangeUv = ((input & kExternal2000) ? 2000 : 10000) * 1000 / 2.0;
  const double levelUv = (100 - Dac(kDacExternalLevel) / kLevelCodes) / 100 * halfRangeUv;
  const Waveform& w = profile_.externalInput;
  return CrossingPeriod(w, -std::abs(w.mv) * 1000, std::abs(w.mv) * 1000, levelUv);
}

}  // namespace qv::sim::ferrox
