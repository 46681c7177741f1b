/*
 * Simulates the add-on board's ports and the register transport that reaches them. A transaction
 * runs inside AddonTransport::Control, which decodes the stored command, calls ReadPort or
 * WritePort and sets done or error before it returns, so command and data must be written first.
 * Strobes on the control port move single bytes between the port latches and the flash, and the
 * FPGA is configured from that same flash on reset. The text controls change the fault state under
 * the runtime's lock, and later port accesses show the effect.
 */
#include "QvSimAddon.h"

namespace qv::sim {

using namespace addon;

AddonBoard::AddonBoard(const AddonConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> flash)
    : AddonBoard(config, runtime, events, std::make_unique<FlashPart>(config.flash, runtime, events, std::move(flash))) {}

// Keeps a second copy of the chip-select mask because the spi-fail control edits the one in
// config_, and "none" has to restore it.
AddonBoard::AddonBoard(const AddonConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<FlashChip> flash)
    : config_(config), runtime_(runtime), events_(events), flash_(std::move(flash)), fpga_(config.fpga, runtime, events),
      healthyChipSelects_(config.chipSelects) {}

void AddonBoard::Reset() {
  if (!present()) return;
  if (config_.imageHeader && !HeaderValid()) {
    fpga_.Unconfigure();
    events_.Add("addon", "image header at " + Hex(config_.imageHeader->first) + " invalid: the FPGA stays unconfigured");
    return;
  }
  fpga_.Load(flash_->Array(0), 0);
}

uint32_t AddonBoard::FlashReady(unsigned port) const {
  return port == config_.flashReadyPort && !flash_->busy() ? config_.flashReadyStatus : 0u;
}

// The signature is bytes 4 to 7, low byte first: 34 12 CD AB reads as 0xABCD1234. The caller must
// have checked that imageHeader is set; a header cut short by the end of the flash counts as
// invalid.
bool AddonBoard::HeaderValid() const {
  const auto header = flash_->Array(config_.imageHeader->first);
  uint32_t signature = 0;
  if (header.size() < 8) return false;
  for (int i = 0; i < 4; ++i) signature |= uint32_t{header[4 + i]} << (8 * i);
  return signature == config_.imageHeader->second;
}

std::optional<uint32_t> AddonBoard::ReadPort(unsigned port) {
  if (!present()) return std::nullopt;
  switch (port) {
    case kControl: return control_ | FlashReady(kControl);
    case kFlashAddress: return flashAddress_;
    case kFlashData: return flashData_;
    case kScratch: return scratch_;
    // The comparison acts as an exclusive or: bit 1 follows configured(), or its inverse when
    // statusShowsConfiguring is set.
    case kStatus: return (configured() != config_.statusShowsConfiguring ? kStatusConfigured : 0u) | FlashReady(kStatus);
    case kCpldVersion: return config_.cpldVersion << config_.cpldVersionShift;
    case kScratch2: return scratch2Broken_ ? 0u : scratch2_;
    case kTestControl: return testControl_;
    case kSpiTest: return (testControl_ & 1) ? spiTestAnswer_.value_or(config_.chipSelects) : 0u;
    default:
      // The board's handler is asked last, so it cannot replace a port decoded above. An unknown
      // port still yields a value, so the transport reports done; only a missing add-on gives an
      // error.
      if (config_.ports.read) {
        if (const auto value = config_.ports.read(port)) return value;
      }
      events_.Add("addon", "read of port " + std::to_string(port) + ", which nothing decodes");
      return 0xFFFFFFFF;
  }
}

bool AddonBoard::WritePort(unsigned port, uint32_t value) {
  if (!present()) return false;
  switch (port) {
    case kControl: {
      // The previous value is needed to notice the end of a reset: 16 followed by 0 matches no
      // strobe and reaches the last branch, which configures the FPGA again.
      const uint32_t before = control_;
      control_ = value;
      if (value == kControlRead) {
        // The byte is latched here, so the address must be set before the strobe and port 18 read
        // after it.
        flashData_ = flash_->Read(flashAddress_);
      } else if (value == kControlWrite) {
        flash_->Write(flashAddress_, static_cast<uint8_t>(flashData_));
      } else if (value == kControlFlashReset) {
        flash_->Reset();
      } else if (value == kControlReset) {
        events_.Add("addon", "reset");
        fpga_.Unconfigure();
        if (config_.ports.reset) config_.ports.reset();
      } else if (before == kControlReset) {
        Reset();
      }
      return true;
    }
    // Wraps the address to stay inside the flash, whose size must not be 0.
    case kFlashAddress: flashAddress_ = value % flash_->size(); return true;
    case kFlashData: flashData_ = value & 0xFF; return true;
    case kScratch: scratch_ = value; return true;
    case kScratch2: scratch2_ = value; return true;
    case kTestControl:
      // Tested before testControl_ is overwritten, and only 4 directly followed by 0 counts: 4, 1,
      // 0 does not latch. Reset leaves the flag set.
      if (testControl_ == kTestLatchVersions && value == 0) versionsLatched_ = true;
      testControl_ = value;
      events_.Add("addon", "test control " + Hex(value));
      return true;
    default:
      if (config_.ports.write && config_.ports.write(port, value)) return true;
      events_.Add("addon", "write of port " + std::to_string(port) + ", which nothing decodes");
      return true;
  }
}

void AddonBoard::AddControls(ModelControls& controls) {
  // Static, so the lambda can use it without a capture after this method has returned.
  static const std::string kUsage =
      "spi-fail <1..6>|none | spi-data bad|good | spi-test <answer>|normal | scratch2 bad|good";
  controls.Add("addon", kUsage, [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      uint64_t n;
      if (a.size() == 2 && (a[0] == "spi-data" || a[0] == "scratch2") && (a[1] == "bad" || a[1] == "good")) {
        (a[0] == "spi-data" ? spiDataBroken_ : scratch2Broken_) = a[1] == "bad";
        return "ok";
      }
      if (a.size() == 2 && a[0] == "spi-test" && a[1] == "normal") {
        spiTestAnswer_.reset();
        return "ok";
      }
      if (a.size() == 2 && a[0] == "spi-test" && ModelControls::Number(a[1], &n) && n <= 0xFFFFFFFF) {
        spiTestAnswer_ = static_cast<uint32_t>(n);
        return "ok";
      }
      if (a.size() == 2 && a[0] == "spi-fail" && a[1] == "none") {
        config_.chipSelects = healthyChipSelects_;
        return "ok";
      }
      if (a.size() == 2 && a[0] == "spi-fail" && ModelControls::Number(a[1], &n) && n >= 1 && n <= 6) {
        // Failures add up until "none": from 63, failing 1 gives 62, and failing 3 as well gives
        // 58.
        config_.chipSelects &= static_cast<uint8_t>(~(1u << (n - 1)));
        return "ok";
      }
      return "error usage: addon " + kUsage;
    });
  });
  flash_->AddControls(controls, "addon-flash");
  fpga_.AddControls(controls, "addon-fpga");
}

void AddonTransport::Control(uint32_t value) {
  // Cleared before the early return, so a write without the go bit just clears the status, and a
  // stuck transport shows neither done nor error.
  status_ = 0;
  if (!(value & kTransportGo) || stuck_) return;
  // Command 0x1202 is port 18 (0x12) with operation 2, a read.
  const unsigned port = (command_ >> 8) & 0xFF;
  bool ok = false;
  switch (command_ & 0xFF) {
    case 2:
      if (const auto v = board_.ReadPort(port)) {
        data_ = *v;
        ok = true;
      } else {
        data_ = 0xFFFFFFFF;
      }
      break;
    case 3:
      ok = board_.WritePort(port, data_);
      break;
    // Any other operation leaves the data register alone and ends as an error.
    default:
      break;
  }
  status_ = ok ? kTransportDone : kTransportError;
}

void AddonTransport::AddControls(ModelControls& controls) {
  controls.Add("addon-transport", "stuck on|off", [this](const ModelControls::Arguments& a) {
    bool on;
    if (a.size() != 2 || a[0] != "stuck" || !ModelControls::Switch(a[1], &on)) {
      return std::string("error usage: addon-transport stuck on|off");
    }
    runtime_.Locked([&] { stuck_ = on; });
    return std::string("ok");
  });
}

}  // namespace qv::sim
