// The parallel-port test output: the data byte's bit 1 carries the word's bits, bit 4 clocks each
// one in, bit 3 (with bit 0) latches the word, and bit 5 marks the initial word (high while it is
// shifted, then four pulses of 250 PitDelay units).
#include "QvFerroxTestOutput.h"

#include "QvBoardDriver.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

constexpr uint8_t kDataBit = 0x02, kShiftClock = 0x10, kLatch = 0x08, kLatchAlso = 0x01, kInitMarker = 0x20;
constexpr int kWordBits = 19;
constexpr unsigned kMarkerPulses = 4;
constexpr uint32_t kMarkerDelay = 250;

// The port is read from this fixed service key whichever key the driver was installed under.
constexpr char16_t kPortKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvFerrox";

bool Forbidden(uint32_t word) {
  return word == 0 || (word & 0x8400) == 0x8400 || (word & 0x9000) == 0x9000;
}

}  // namespace

QV_STATUS CFerroxTestOutput::SendTestWord(uint32_t word) {
  SpinLockGuard guard(lock_);
  return Send(word, false);
}

uint32_t CFerroxTestOutput::ReadTestWord() {
  {
    SpinLockGuard guard(lock_);
    if (initialised_) return lastWord_;
  }
  // The registry is read at PASSIVE_LEVEL, before the lock.
  uint16_t port = kDefaultPort;
  RegistryKey parameters;
  if (NT_SUCCESS(parameters.Open(CountedString(kPortKey), QVDRV_PARAMETERS_KEY))) {
    port = static_cast<uint16_t>(parameters.QueryDword("DornIoPort", uint32_t{kDefaultPort}));
  }
  SpinLockGuard guard(lock_);
  if (!initialised_) {
    port_ = port;
    Send(kInitialWord, true);
    initialised_ = true;
  }
  return lastWord_;
}

QV_STATUS CFerroxTestOutput::Send(uint32_t word, bool init) {
  if (!init && !initialised_) return kTestOutputNotInitialised;
  if (Forbidden(word)) return kTestWordForbidden;
  const uint8_t marker = initialised_ ? 0 : kInitMarker;
  uint8_t byte = 0;
  for (int bit = kWordBits - 1; bit >= 0; --bit) {
    byte = static_cast<uint8_t>(((word >> bit) & 1 ? kDataBit : 0) | kShiftClock | marker);
    WritePortUchar(port_, byte);
    byte &= static_cast<uint8_t>(~kShiftClock);
    WritePortUchar(port_, byte);
  }
  byte |= kLatch;
  WritePortUchar(port_, byte);
  byte |= kLatchAlso;
  WritePortUchar(port_, byte);
  if (!initialised_) {
    const auto low = static_cast<uint8_t>(byte & ~kInitMarker), high = static_cast<uint8_t>(byte | kInitMarker);
    for (unsigned pulse = 0; pulse < kMarkerPulses; ++pulse) {
      WritePortUchar(port_, low);
      PitDelay(kMarkerDelay);
      WritePortUchar(port_, high);
      PitDelay(kMarkerDelay);
    }
    WritePortUchar(port_, low);
  }
  lastWord_ = word;
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::ferrox
