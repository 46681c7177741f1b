// Serial frames in a board's access log: the parts that decode a serial protocol (DAC chains,
// interval counter, serial EEPROM, nvRAM) tell each decoded frame to a sink, which records it with
// the register it came through and the virtual time (AccessKind::Frame).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QvSimAccessLog.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

using FrameSink = std::function<void(uint64_t value, std::string text)>;

inline FrameSink FrameLogger(AccessLog& log, const ModelRuntime& runtime, uint8_t window, uint32_t address) {
  return [&log, &runtime, window, address](uint64_t value, std::string text) {
    AccessRecord r;
    r.time = runtime.Now();
    r.kind = AccessKind::Frame;
    r.window = window;
    r.address = address;
    r.value = value;
    r.note = std::move(text);
    log.Add(std::move(r));
  };
}

}  // namespace qv::sim
