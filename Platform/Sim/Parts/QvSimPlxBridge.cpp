#include "QvSimPlxBridge.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::sim {

using namespace plx;

namespace {

constexpr uint32_t kChunk = 1u << 20;       // bytes moved per step of a transfer
constexpr unsigned kMaxDescriptors = 1u << 16;  // a longer chain is taken for a loop
constexpr uint32_t kIntcsrReadOnly = kIntLocalActive | kIntDma0Active | (1u << 22);

uint32_t ByteMask(uint32_t offset, unsigned width) {
  const uint32_t bits = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return bits << (8 * (offset % 4));
}

}  // namespace

PlxBridge::PlxBridge(const PlxBridgeConfig& config, ModelRuntime& runtime, ModelLog& events, PciDevice& device,
                     std::unique_ptr<NvStore> eeprom, PlxLocalSide local)
    : config_(config), runtime_(runtime), events_(events), device_(device), eeprom_(std::move(eeprom)),
      local_(std::move(local)) {
  registers_[kProtectArea / 4] = 0x30u << 16;
  registers_[kCntrl / 4] = kCntrlEepromPresent;
  // Power management (next: hot swap), hot swap (next: VPD).
  const uint32_t pm = 0x00024801, hotSwap = 0x00004C06;
  std::memcpy(capabilities_, &pm, 4);
  std::memcpy(capabilities_ + 8, &hotSwap, 4);
}

void PlxBridge::Map(RegisterWindow& window) {
  for (uint32_t offset = 0; offset < kWindowSize; offset += 4) {
    runtime_.Register(window, offset, kByte | kWord | kDword,
                      [this](uint32_t at, unsigned width) {
                        const uint64_t mask = width >= 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
                        return static_cast<uint32_t>((ReadDword(at / 4) >> (8 * (at % 4))) & mask);
                      },
                      [this](uint32_t at, unsigned width, uint32_t value) {
                        const uint32_t written = ByteMask(at, width);
                        const uint32_t merged = (registers_[at / 4] & ~written) | ((value << (8 * (at % 4))) & written);
                        WriteDword(at / 4, merged, written);
                      });
  }
}

uint32_t PlxBridge::ReadDword(uint32_t index) const {
  const uint32_t stored = registers_[index];
  switch (index * 4) {
    case kIntcsr: {
      const bool local = (stored & kIntLocalEnable) && local_.request && local_.request();
      return (stored & ~kIntcsrReadOnly) | (local ? kIntLocalActive : 0) | (dmaInterrupt_ ? kIntDma0Active : 0);
    }
    case kDmaCsr:
      return (stored & 0xFF00) | (stored & kCsrEnable) | (dmaDone_ ? kCsrDone : 0);
    default:
      return stored;
  }
}

void PlxBridge::WriteDword(uint32_t index, uint32_t value, uint32_t written) {
  const uint32_t before = registers_[index];
  switch (index * 4) {
    case kIntcsr:
      registers_[index] = value & ~kIntcsrReadOnly;
      if (local_.changed) local_.changed();
      return;
    case kCntrl: {
      registers_[index] = value | kCntrlEepromPresent;
      const uint32_t rose = value & ~before, fell = before & ~value;
      if (rose & kCntrlReload) events_.Add("plx", "reload configuration");
      if ((rose | fell) & kCntrlSoftwareReset) {
        const bool inReset = (value & kCntrlSoftwareReset) != 0;
        events_.Add("plx", inReset ? "software reset on" : "software reset off");
        if (inReset && dmaBusy_) {
          runtime_.Cancel(dmaEnd_);
          DmaDone(false);
        }
        if (local_.reset) local_.reset(inReset);
      }
      return;
    }
    case kDmaCsr:
      registers_[index] = (value & 0xFF00) | (value & kCsrEnable);
      if (!(written & 0xFF)) return;  // only DMACSR1 written
      if (value & kCsrClearInterrupt) {
        dmaInterrupt_ = false;
        if (local_.changed) local_.changed();
      }
      if ((value & kCsrAbort) && dmaBusy_) {
        runtime_.Cancel(dmaEnd_);
        events_.Add("dma", "abort");
        DmaDone(abortInterrupt_);
      } else if ((value & kCsrStart) && (value & kCsrEnable)) {
        StartDma();
      }
      return;
    default:
      registers_[index] = value;
  }
}

bool PlxBridge::PciInterrupt() const {
  const uint32_t intcsr = ReadDword(kIntcsr / 4);
  if (!(intcsr & kIntPciEnable)) return false;
  const bool dma = (intcsr & kIntDma0Enable) && dmaInterrupt_ && (registers_[kDmaMode0 / 4] & kModeInterruptToPci);
  return (intcsr & kIntLocalActive) || dma;
}

// ---- DMA channel 0 ----

void PlxBridge::StartDma() {
  if (dmaBusy_) return;
  dmaBusy_ = true;
  dmaDone_ = false;
  dmaError_ = false;
  if (dmaStuck_) {
    events_.Add("dma", "start (stuck)");
    return;
  }
  uint64_t moved = 0;
  const bool ok = RunChain(&moved);
  events_.Add("dma", (ok ? "moved " : "master abort after ") + std::to_string(moved) + " bytes");
  if (!ok) {
    dmaError_ = true;
    DmaDone(true);
    return;
  }
  const Time duration = config_.dmaBytesPerSecond ? static_cast<Time>(moved * kSecond / config_.dmaBytesPerSecond) : 0;
  if (duration == 0) {
    DmaDone(true);
  } else {
    dmaEnd_ = runtime_.After(duration, [this] { DmaDone(true); });
  }
}

bool PlxBridge::RunChain(uint64_t* moved) {
  const uint32_t mode = registers_[kDmaMode0 / 4];
  uint32_t pointer = registers_[kDmaDescriptor0 / 4];
  if (!(mode & kModeChaining)) {
    const Descriptor d{registers_[kDmaPciAddress0 / 4], registers_[kDmaLocalAddress0 / 4], registers_[kDmaSize0 / 4], 0};
    return Move(d, (pointer & kNextLocalToPci) != 0, moved);
  }
  for (unsigned n = 0; n < kMaxDescriptors; ++n) {
    Descriptor d{};
    const uint32_t at = pointer & ~0xFu;
    const bool read = (pointer & kNextPciSpace) ? device_.BusRead(at, &d, sizeof d)
                                                : local_.read(at, false, reinterpret_cast<uint8_t*>(&d), sizeof d);
    if (!read) return false;
    if (!Move(d, (d.next & kNextLocalToPci) != 0, moved)) return false;
    if (d.next & kNextEndOfChain) return true;
    pointer = d.next;
  }
  events_.Add("dma", "chain longer than " + std::to_string(kMaxDescriptors) + " descriptors: stopped");
  return true;
}

bool PlxBridge::Move(const Descriptor& d, bool toPci, uint64_t* moved) {
  const bool constant = (registers_[kDmaMode0 / 4] & kModeConstantLocal) != 0;
  std::vector<uint8_t> buffer(std::min(d.bytes, kChunk));
  for (uint32_t done = 0; done < d.bytes;) {
    const uint32_t n = std::min(d.bytes - done, kChunk);
    const uint32_t local = constant ? d.localAddress : d.localAddress + done;
    const bool ok = toPci ? local_.read(local, constant, buffer.data(), n) && device_.BusWrite(d.pciAddress + done, buffer.data(), n)
                          : device_.BusRead(d.pciAddress + done, buffer.data(), n) && local_.write(local, constant, buffer.data(), n);
    if (!ok) return false;
    done += n;
    *moved += n;
  }
  return true;
}

void PlxBridge::DmaDone(bool raise) {
  dmaEnd_ = 0;
  dmaBusy_ = false;
  dmaDone_ = true;
  if (raise && (registers_[kDmaMode0 / 4] & kModeDoneInterrupt)) dmaInterrupt_ = true;
  if (local_.changed) local_.changed();
}

// ---- configuration space: capabilities and VPD ----

uint32_t PlxBridge::ConfigRead(uint32_t offset, unsigned width) {
  uint8_t bytes[4] = {};
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    if (at < kVpdAddress) {
      bytes[i] = capabilities_[at - kCapabilities];
    } else if (at < kVpdData) {
      const uint32_t word = 0x03 | vpdAddress_;  // capability 3, the last of the list
      bytes[i] = static_cast<uint8_t>(word >> (8 * (at - kVpdAddress)));
    } else {
      bytes[i] = static_cast<uint8_t>(vpdData_ >> (8 * (at - kVpdData)));
    }
  }
  uint32_t value = 0;
  std::memcpy(&value, bytes, width);
  return value;
}

void PlxBridge::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
  bool addressWritten = false;
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    if (at < kVpdAddress) {
      capabilities_[at - kCapabilities] = byte;
    } else if (at >= kVpdAddress + 2 && at < kVpdData) {
      const unsigned shift = 8 * (at - kVpdAddress);
      vpdAddress_ = (vpdAddress_ & ~(0xFFu << shift)) | (uint32_t{byte} << shift);
      addressWritten = true;
    } else if (at >= kVpdData) {
      const unsigned shift = 8 * (at - kVpdData);
      vpdData_ = (vpdData_ & ~(0xFFu << shift)) | (uint32_t{byte} << shift);
    }
  }
  if (addressWritten) Vpd(vpdAddress_);
}

void PlxBridge::Vpd(uint32_t word) {
  runtime_.Cancel(vpdDone_);
  const bool write = (word & kVpdFlag) != 0;
  const uint32_t address = ((word >> 16) & 0x7FFC) % eeprom_->size();
  if (vpdStuck_) {
    events_.Add("vpd", std::string(write ? "write " : "read ") + Hex(address) + " (stuck)");
    return;
  }
  vpdDone_ = runtime_.After(write ? config_.vpdWriteTime : config_.vpdReadTime, [this, write, address] {
    vpdDone_ = 0;
    if (write) {
      const uint32_t protectedBelow = ((registers_[kProtectArea / 4] >> 16) & 0xFF) * 4;
      if (address < protectedBelow) {
        events_.Add("vpd", "write " + Hex(address) + " refused: write-protected below " + Hex(protectedBelow));
      } else {
        eeprom_->Write(address, &vpdData_, 4);
        events_.Add("vpd", "write " + Hex(address) + " " + Hex(vpdData_));
      }
      vpdAddress_ &= ~kVpdFlag;
    } else {
      std::memcpy(&vpdData_, eeprom_->data() + address, 4);
      vpdAddress_ |= kVpdFlag;
    }
  });
}

void PlxBridge::AddControls(ModelControls& controls) {
  controls.Add("dma", "stuck on|off | abort-interrupt on|off | rate <bytes/s> | state", [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      bool on;
      uint64_t rate;
      if (a.size() == 1 && a[0] == "state") {
        return std::string("ok ") + (dmaBusy_ ? "busy" : "idle") + (dmaError_ ? " master-abort" : "") +
               (dmaInterrupt_ ? " interrupt" : "");
      }
      if (a.size() == 2 && a[0] == "stuck" && ModelControls::Switch(a[1], &on)) {
        dmaStuck_ = on;
        return "ok";
      }
      if (a.size() == 2 && a[0] == "abort-interrupt" && ModelControls::Switch(a[1], &on)) {
        abortInterrupt_ = on;
        return "ok";
      }
      if (a.size() == 2 && a[0] == "rate" && ModelControls::Number(a[1], &rate)) {
        config_.dmaBytesPerSecond = rate;
        return "ok";
      }
      return "error usage: dma stuck on|off | abort-interrupt on|off | rate <bytes/s> | state";
    });
  });
  controls.Add("vpd", "stuck on|off", [this](const ModelControls::Arguments& a) {
    bool on;
    if (a.size() != 2 || a[0] != "stuck" || !ModelControls::Switch(a[1], &on)) return std::string("error usage: vpd stuck on|off");
    runtime_.Locked([&] { vpdStuck_ = on; });
    return std::string("ok");
  });
}

}  // namespace qv::sim
