/*
 * Configures the FPGA from image bytes in two steps: Load checks the header at once, and Finish
 * applies the result after the configure time. Each Load first drops the old configuration and
 * cancels a pending Finish, so an earlier load cannot complete over a later one.
 */
#include "QvSimFpga.h"

#include <algorithm>

namespace qv::sim {

void Fpga::Load(std::span<const uint8_t> bytes, uint32_t address) {
  Unconfigure();
  address_ = address;
  state_ = State::Loading;
  FpgaImageHeader header;
  const FpgaImageCheck check = CheckFpgaImage(bytes, &header);
  if (check == FpgaImageCheck::NoImage) {
    // The state stays Loading with no Finish scheduled, so waiting lasts until another Load or
    // Unconfigure.
    events_.Add(config_.topic, "load " + Hex(address) + ": no image, waiting");
    return;
  }
  const bool valid = check == FpgaImageCheck::Valid && header.length <= config_.maxImageBytes &&
                     std::find(config_.targets.begin(), config_.targets.end(), header.target) != config_.targets.end();
  events_.Add(config_.topic, "load " + Hex(address));
  // The switch is read only here; changing it later neither stops nor completes a load under way.
  if (never_) return;
  done_ = runtime_.After(config_.configureTime, [this, valid, header] { Finish(valid, header); });
}

void Fpga::Finish(bool valid, const FpgaImageHeader& image) {
  done_ = 0;
  if (!valid) {
    state_ = State::Unconfigured;
    events_.Add(config_.topic, "image at " + Hex(address_) + " refused: unconfigured");
    return;
  }
  state_ = State::Configured;
  image_ = image;
  events_.Add(config_.topic, "configured version " + Hex(image.version) + " options " + Hex(image.options));
  if (onChange_) onChange_();
}

void Fpga::Unconfigure() {
  runtime_.Cancel(done_);
  // Taken before the state changes, so the callback runs only when a configuration was actually
  // lost.
  const bool was = configured();
  state_ = State::Unconfigured;
  if (was && onChange_) onChange_();
}

void Fpga::AddControls(ModelControls& controls, const std::string& name) {
  controls.Add(name, "never on|off", [this, name](const ModelControls::Arguments& a) {
    bool on;
    if (a.size() != 2 || a[0] != "never" || !ModelControls::Switch(a[1], &on)) return "error usage: " + name + " never on|off";
    runtime_.Locked([&] { never_ = on; });
    return std::string("ok");
  });
}

}  // namespace qv::sim
