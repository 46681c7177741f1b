// A device of the platform at fixed ports below 0x1000 (a parallel port, ...), plugged by the
// machine description's "port" lines: not on the PCI bus, without configuration space or
// interrupt. Its ports are a register window of its own, logged as a board's are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvSimAccessLog.h"
#include "QvSimClock.h"
#include "QvSimWindow.h"

namespace qv::sim {

class PortDevice {
 public:
  PortDevice(std::string model, uint32_t base, uint32_t ports, Clock& clock)
      : model_(std::move(model)), base_(base), window_(0, true, ports, log_, clock), clock_(clock) {}
  virtual ~PortDevice() = default;
  PortDevice(const PortDevice&) = delete;
  PortDevice& operator=(const PortDevice&) = delete;

  const std::string& model() const { return model_; }
  uint32_t base() const { return base_; }
  uint32_t ports() const { return window_.size(); }
  RegisterWindow& window() { return window_; }
  AccessLog& log() { return log_; }
  Clock& clock() const { return clock_; }

  // What the device has recorded, a line each (the kernel host's control socket shows it), and
  // forgetting it.
  virtual std::vector<std::string> Report() const = 0;
  virtual void ClearReport() = 0;

 private:
  std::string model_;
  uint32_t base_;
  AccessLog log_;
  RegisterWindow window_;
  Clock& clock_;
};

}  // namespace qv::sim
