/*
 * Models a bank of byte registers reached by setting an index and then reading or writing data;
 * the index stays put between accesses. Most registers just store their byte, while the
 * configuration port clocks bits into the serial FPGA and the control port can latch a read
 * address. Status is computed on each read from the FPGA, the clock and the flags.
 */
#include "QvSimDaughterMemory.h"

namespace qv::sim {

namespace {

constexpr unsigned kConfigPort = 0, kControlPort = 4, kStatusPort = 8, kAddressPort = 12, kTriggerAddressPort = 20;
constexpr uint8_t kProgram = 0x1, kClock = 0x2, kData = 0x4;
constexpr uint8_t kControlLoadReadAddress = 19;

}  // namespace

DaughterMemory::DaughterMemory(const DaughterMemoryConfig& config, ModelRuntime& runtime, ModelLog& events,
                               std::function<uint16_t()> expectedFpgaId)
    : config_(config), runtime_(runtime), events_(events), expectedFpgaId_(std::move(expectedFpgaId)),
      fpga_(SerialFpgaConfig{"dmb-fpga", config.fpgaTarget}, runtime, events) {}

uint32_t DaughterMemory::Bytes(unsigned first) const {
  // The lowest register holds the low byte: 0x78, 0x56, 0x34, 0x12 give 0x12345678. The top byte
  // is widened to unsigned first, because shifting a promoted int by 24 could reach the sign bit.
  return registers_[first] | registers_[first + 1] << 8 | registers_[first + 2] << 16 | uint32_t{registers_[first + 3]} << 24;
}

uint32_t DaughterMemory::Read() const {
  switch (index_) {
    case kConfigPort: return (port_ & (kProgram | kClock)) | (fpga_.configured() ? kData : 0);
    case kStatusPort: {
      const bool configured = fpga_.configured();
      // The ready-never switch hides the two ready bits but not 0x10. A configured, unwrapped
      // board without switches set reads 0x13, or 0x33 while busy.
      return (configured && !readyNever_ ? 0x3 : 0) | (configured ? 0x10 : 0) |
             (busyStuck_ || runtime_.Now() < busyUntil_ ? 0x20 : 0) | (wrapped_ ? 0x40 : 0);
    }
    default: return registers_[index_];
  }
}

void DaughterMemory::Write(uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  switch (index_) {
    case kConfigPort: {
      // The edge is judged against the previous port value, so this must precede the update of
      // port_. Writing 0x5 and then 0x7 clocks in a one; 0x1 and then 0x3 a zero.
      const bool rising = (byte & kClock) && !(port_ & kClock);
      port_ = byte;
      fpga_.Program((byte & kProgram) != 0, expectedFpgaId_());
      if (rising && (byte & kProgram)) fpga_.Bit((byte & kData) != 0);
      return;
    }
    case kStatusPort:
    case kTriggerAddressPort:
    case kTriggerAddressPort + 1:
    case kTriggerAddressPort + 2:
    case kTriggerAddressPort + 3:
      events_.Add("dmb", "write of read-only register " + std::to_string(index_) + " ignored");
      return;
    case kControlPort:
      registers_[index_] = byte;
      events_.Add("dmb", "control " + std::to_string(byte));
      if (byte == kControlLoadReadAddress) {
        // The address is sampled here, so later writes to its bytes have no effect until the next
        // 19. Busy ends by comparison with the clock, with no event to cancel, and another 19
        // restarts the time.
        readAddress_ = Bytes(kAddressPort);
        busyUntil_ = runtime_.Now() + config_.busyTime;
        events_.Add("dmb", "read address " + Hex(readAddress_));
      }
      return;
    default:
      registers_[index_] = byte;
  }
}

void DaughterMemory::SetTriggerAddress(uint32_t address) {
  // Stores directly into the array, since Write refuses these registers.
  for (unsigned i = 0; i < 4; ++i) registers_[kTriggerAddressPort + i] = static_cast<uint8_t>(address >> (8 * i));
}

void DaughterMemory::AddControls(ModelControls& controls) {
  controls.Add("dmb", "ready-never on|off | busy-stuck on|off", [this](const ModelControls::Arguments& a) {
    bool on;
    if (a.size() != 2 || !ModelControls::Switch(a[1], &on) || (a[0] != "ready-never" && a[0] != "busy-stuck")) {
      return std::string("error usage: dmb ready-never on|off | busy-stuck on|off");
    }
    runtime_.Locked([&] { (a[0] == "ready-never" ? readyNever_ : busyStuck_) = on; });
    return std::string("ok");
  });
  fpga_.AddControls(controls, "dmb-fpga");
}

}  // namespace qv::sim
