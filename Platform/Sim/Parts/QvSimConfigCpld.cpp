/*
 * Turns register accesses into flash command cycles and FPGA loads. Data and address writes merely
 * latch bytes, and a later control write acts on them, so both must be in place before a strobe.
 * Each such write also zeroes the count of 0x81 writes, which ties a load to the address set
 * before it.
 */
#include "QvSimConfigCpld.h"

namespace qv::sim {

void ConfigCpld::Map(RegisterWindow& window) {
  constexpr uint8_t kAny = kByte | kWord | kDword;
  runtime_.Register(window, 0x00, kAny, [this](uint32_t, unsigned) { return data_; }, [this](uint32_t, unsigned, uint32_t v) {
    data_ = static_cast<uint8_t>(v);
    loadWrites_ = 0;
  });
  for (unsigned i = 0; i < 3; ++i) {
    runtime_.Register(window, 0x04 + 4 * i, kAny, [this, i](uint32_t, unsigned) { return address_[i]; },
                      [this, i](uint32_t, unsigned, uint32_t v) {
                        address_[i] = static_cast<uint8_t>(i == 2 ? v & 0x3F : v);
                        loadWrites_ = 0;
                      });
  }
  runtime_.Register(window, 0x10, kAny,
                    [this](uint32_t, unsigned) {
                      return static_cast<uint32_t>((fpga_.busy() ? 0x80 : 0) | (config_.versionRegister ? 0x40 : 0) |
                                                   (control_ & 0x3F));
                    },
                    [this](uint32_t, unsigned, uint32_t v) { Control(static_cast<uint8_t>(v)); });
  runtime_.Register(window, 0x14, kAny, [this](uint32_t, unsigned) { return config_.version; }, nullptr);
}

void ConfigCpld::Control(uint8_t value) {
  control_ = value;
  // Repeated 0x40 writes keep the flag, so a run of them logs one reset though each still resets
  // the flash.
  if (value != 0x40) resetting_ = false;
  switch (value) {
    case 0x31:
      data_ = flash_.Read(address());
      break;
    case 0xA9:
      flash_.Write(address(), data_);
      break;
    case 0x40:
      if (!resetting_) events_.Add("cpld", "interface reset");
      resetting_ = true;
      flash_.Reset();
      break;
    case 0x81:
      ++loadWrites_;
      break;
    case 0x00:
      // The count is cleared even when too small: 0x81, 0x81, 0 loads nothing, and the next
      // attempt counts from zero.
      if (loadWrites_ >= 3) LoadFpga(address());
      loadWrites_ = 0;
      break;
    default:
      break;
  }
}

void ConfigCpld::LoadFpga(uint32_t address) {
  events_.Add("cpld", "load FPGA from " + Hex(address));
  fpga_.Load(flash_.Array(address), address);
}

}  // namespace qv::sim
