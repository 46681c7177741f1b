// An FPGA configured from images in the simulator's format (QvSimFpgaImage.h), read from a flash
// at the address the board's loader names.
//
// A load unconfigures the FPGA and keeps it busy for the configuration time; then it is configured
// with the image, or, when the image is damaged, meant for another target or too large, it gives up
// unconfigured. Where there is no image at all (an erased flash) it waits for a start that never
// comes: busy until the next load or reset. Events (topic of the configuration): loads, results.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "QvSimFpgaImage.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

struct FpgaConfig {
  std::string topic = "fpga";
  std::vector<uint16_t> targets{0};  // image targets it accepts
  uint32_t maxImageBytes = 0x100000;
  Time configureTime = 200 * kMillisecond;
};

class Fpga {
 public:
  enum class State { Unconfigured, Loading, Configured };

  Fpga(const FpgaConfig& config, ModelRuntime& runtime, ModelLog& events)
      : config_(config), runtime_(runtime), events_(events) {}

  // Configures from the image at the start of bytes (read from address).
  void Load(std::span<const uint8_t> bytes, uint32_t address);
  void Unconfigure();
  // Called after the FPGA became configured or stopped being so.
  void OnChange(std::function<void()> listener) { onChange_ = std::move(listener); }

  State state() const { return state_; }
  bool busy() const { return state_ == State::Loading; }
  bool configured() const { return state_ == State::Configured; }
  // The configured image (meaningful while configured).
  const FpgaImageHeader& image() const { return image_; }

  // Control "<name> never on|off": configurations never finish.
  void AddControls(ModelControls& controls, const std::string& name);

 private:
  void Finish(bool valid, const FpgaImageHeader& image);

  FpgaConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  std::function<void()> onChange_;
  State state_ = State::Unconfigured;
  FpgaImageHeader image_;
  uint32_t address_ = 0;
  ModelRuntime::Id done_ = 0;
  bool never_ = false;
};

}  // namespace qv::sim
