/*
 * Turns writes of the port register into a program line and clocked data bits for pld_, whose
 * configured state the status register shows. port_ keeps the last write, from which the next one
 * detects a rising clock.
 */
#include "QvSimPldPort.h"

namespace qv::sim {

PldPort::PldPort(const PldPortConfig& config, ModelRuntime& runtime, ModelLog& events, std::function<uint16_t()> expectedId)
    : config_(config),
      pld_(SerialFpgaConfig{config.topic, config.target, false, true, 0, 0}, runtime, events),
      expectedId_(std::move(expectedId)) {}

void PldPort::Map(const ModelRuntime& runtime, RegisterWindow& window, uint32_t portOffset, uint32_t statusOffset) {
  runtime.Register(window, portOffset, kDword, [this](uint32_t, unsigned) { return port_; },
                   [this](uint32_t, unsigned, uint32_t v) { WritePort(v); });
  runtime.Register(window, statusOffset, kDword, [this](uint32_t, unsigned) { return status(); }, nullptr);
}

void PldPort::WritePort(uint32_t value) {
  const uint32_t previous = port_;
  port_ = value;
  const bool program = value >> config_.programBit & 1;
  // The program line goes first, so one write can raise it and clock a bit: with the default bits,
  // 0x7 after 0 delivers a 1.
  pld_.Program(program, expectedId_());
  const uint32_t clock = 1u << config_.clockBit;
  if (program && (value & clock) && !(previous & clock)) pld_.Bit(value >> config_.dataBit & 1);
}

}  // namespace qv::sim
