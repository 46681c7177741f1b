// Signal generators: the analog input of each channel of a virtual system, in volts at any time t
// in seconds, plus a stored noise sequence; and the conversion of input volts into sample codes.
//
// A generator's parameters are fixed once loaded; its noise table is a separate immutable object
// that a new acquisition replaces, so that transfers and the trigger search read both without a
// lock while the table of the next acquisition is drawn.
//
// Transfers synthesise block by block (`Fill`, `AddNoise`, `SampleCoding::Encode`): one virtual
// call per block, and passes the compiler vectorises. Each block starts again from the formula,
// so a block's values stay within rounding of `ValueAt` at their instants over any record length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "QvDemoDefinitions.h"
#include "QvDemoKeySource.h"

namespace qv::demo {

// Every generator is stepped at this rate by the trigger search.
inline constexpr double kGeneratorStepRate = 100e6;
inline constexpr uint32_t kNoiseTableSize = 10687;
// The values a generator computes per virtual call: a few kilobytes, so that a block stays in
// the first-level cache through every pass over it.
inline constexpr size_t kSignalBlock = 512;

using NoiseTable = std::array<double, kNoiseTableSize>;

// The C runtime's pseudo-random sequence: integers uniform in 0..32767.
class Rand15 {
 public:
  explicit Rand15(uint32_t seed) : state_(seed) {}
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }
  static constexpr int kMax = 32767;

 private:
  uint32_t state_;
};

class Signal {
 public:
  explicit Signal(std::string keyPath) : keyPath_(std::move(keyPath)) {}
  virtual ~Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Reads the parameters of the channel key and derives the working values (defaults stay for
  // missing values, and when the key cannot be opened). 1 when the key opened but none of the
  // main parameters was there, else 0.
  int LoadFromRegistry(const RegSource& registry);

  // The noise-free value in volts at time t: the generator's formula.
  virtual double ValueAt(double t) const = 0;

  // The noise-free values at t0 + i x dt for every i of out, computed kSignalBlock at a time.
  void Fill(double t0, double dt, std::span<double> out) const;

  const std::string& keyPath() const { return keyPath_; }
  double noiseAmplitude() const { return noiseAmplitude_; }

 protected:
  // Reads the class's values; true when any main parameter was found.
  virtual bool Read(const RegKeyView& key) = 0;
  virtual void Derive() = 0;
  // Fill for at most kSignalBlock values.
  virtual void FillBlock(double t0, double dt, std::span<double> out) const = 0;
  // Reads the values every kind shares (Phase, Noise, Offset); true when any was found.
  bool ReadCommon(const RegKeyView& key);

  double phase_ = 0;   // degrees; above 359 read as 0
  double offset_ = 0;  // mV

 private:
  double noiseAmplitude_ = 0;  // V
  std::string keyPath_;
};

// A table of zeros: the noise of a generator before its first acquisition.
const std::shared_ptr<const NoiseTable>& SilentNoise();
// A new table: each entry (n - 16383.5) / 16383.5 x amplitude for n drawn from 0..32767.
std::shared_ptr<const NoiseTable> DrawNoise(double amplitude, Rand15& random);

// ValueAt(t) plus the noise entry at *index (modulo the table size); the index then moves on.
inline double ValueWithNoise(const Signal& signal, const NoiseTable& noise, double t,
                             uint32_t& index) {
  double v = signal.ValueAt(t) + noise[index % kNoiseTableSize];
  ++index;
  return v;
}

// Adds to values[i] the noise entry at (index + i) modulo the table size, the index counting in
// 32 bits as ValueWithNoise counts it.
void AddNoise(const NoiseTable& noise, uint32_t index, std::span<double> values);

// The input stage and converter of a channel: volts of the generator to sample codes.
struct SampleCoding {
  double divider = 1;   // input divider of the impedance
  double lo = 0, hi = 0, offsetVolts = 0;
  double gain = 0;      // codes per volt
  int32_t zeroCode = 0; // the sample offset, as the sample width reads it
  uint32_t sampleBits = 16;
  uint16_t mask = 0xFFFF;

  size_t sampleBytes() const { return sampleBits == 8 ? 1 : 2; }
  // Writes one sample per value at out (sampleBytes() each): the value through the divider,
  // limited to [lo, hi] (NaN reads as the offset), scaled, converted and masked.
  void Encode(std::span<const double> volts, void* out) const;
};

// The generator of a channel entry's signal type, loaded at once.
std::unique_ptr<Signal> CreateSignal(const ChannelEntry& channel, const RegSource& registry);

}  // namespace qv::demo
