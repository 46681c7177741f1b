/*
 * Simulates an FPGA that is configured bit by bit. A rising program level resets the receiver, Bit
 * packs clocked bits into bytes, Byte waits for the sync and checks the image header as soon as it
 * is complete, and Finish or Fail closes the attempt. After either, the program level must go low
 * and high again before another image is accepted.
 */
#include "QvSimSerialFpga.h"

#include <cstring>

namespace qv::sim {

void SerialFpga::Program(bool high, uint16_t expectedId) {
  // Only a change of level acts; repeating a high level neither restarts reception nor takes a new
  // expectedId.
  if (high == programHigh_) return;
  programHigh_ = high;
  runtime_.Cancel(initTimer_);
  if (!high) {
    if (state_ != State::Idle) events_.Add(config_.topic, "program low: unconfigured");
    state_ = State::Idle;
    initHigh_ = false;
    return;
  }
  state_ = State::Receiving;
  expectedId_ = expectedId;
  synced_ = !config_.sync;
  shift_ = 0;
  shiftBits_ = 0;
  length_ = config_.fixedLength;
  bytes_.clear();
  dataBits_ = clocksAfterDone_ = 0;
  initHigh_ = false;
  // Init then stays low while the state is Receiving, so Bit drops every bit and the load never
  // finishes.
  if (initNever_) return;
  if (config_.initDelay == 0) {
    initHigh_ = true;
  } else {
    initTimer_ = runtime_.After(config_.initDelay, [this] {
      initTimer_ = 0;
      initHigh_ = true;
    });
  }
}

void SerialFpga::Bit(bool bit) {
  if (state_ == State::Configured) {
    ++clocksAfterDone_;
    // A neighbour's whole load may clock past a configured FPGA: amend the event sparingly.
    const bool noteworthy = clocksAfterDone_ <= 64 || (clocksAfterDone_ & (clocksAfterDone_ - 1)) == 0;
    // Past 64 clocks the text changes only at powers of two, so after 200 clocks it still says
    // 128.
    if (noteworthy) events_.Amend(doneEvent_, DoneText() + "; " + std::to_string(clocksAfterDone_) + " clocks after done");
    return;
  }
  if (state_ != State::Receiving || !initHigh_) return;
  ++dataBits_;
  // The same eight bits 1, 0, 0, 0, 0, 0, 0, 0 give 0x80 with msbFirst and 0x01 without.
  shift_ = config_.msbFirst ? static_cast<uint8_t>(shift_ << 1 | bit) : static_cast<uint8_t>(shift_ | (bit ? 1u : 0u) << shiftBits_);
  if (++shiftBits_ < 8) return;
  const uint8_t byte = shift_;
  shift_ = 0;
  shiftBits_ = 0;
  Byte(byte);
}

void SerialFpga::Byte(uint8_t byte) {
  if (!synced_) {
    // The sync byte itself is not stored, so image offsets count from the byte after it.
    synced_ = byte == 0xFF;
    return;
  }
  bytes_.push_back(byte);
  if (crcErrorAt_ && bytes_.size() == *crcErrorAt_) return Fail("CRC error at byte " + std::to_string(bytes_.size()) + " (knob)");
  // Runs once per load, when the last header byte arrives, so a wrong image fails before its body
  // is received. An image id of 0 fits any expected id.
  if (bytes_.size() == kFpgaImageHeaderSize) {
    uint32_t magic, declared;
    uint16_t target, id;
    std::memcpy(&magic, bytes_.data(), 4);
    std::memcpy(&target, bytes_.data() + 6, 2);
    std::memcpy(&declared, bytes_.data() + 16, 4);
    std::memcpy(&id, bytes_.data() + 20, 2);
    if (magic != kFpgaImageMagic || declared < kFpgaImageMinimumLength) return Fail("no image header");
    if (target != config_.target) return Fail("an image for target " + std::to_string(target));
    if (id != 0 && id != expectedId_) return Fail("an image for FPGA id " + Hex(id) + ", expected " + Hex(expectedId_));
    if (config_.fixedLength && declared != config_.fixedLength) return Fail("an image of " + std::to_string(declared) + " bytes");
    length_ = declared;
    bytes_.reserve(length_);
  }
  // A length of 0 means not known yet: without a fixed length, only the header's declared length
  // can end the load.
  if (length_ && bytes_.size() == length_) Finish();
}

void SerialFpga::Finish() {
  FpgaImageHeader header;
  // Every result other than Valid is reported as a CRC error.
  if (CheckFpgaImage(bytes_, &header) != FpgaImageCheck::Valid) return Fail("CRC error");
  if (never_) return Fail("never done (knob)");
  state_ = State::Configured;
  image_ = header;
  bytes_ = {};
  doneEvent_ = events_.Add(config_.topic, DoneText());
}

std::string SerialFpga::DoneText() const {
  return "configured with " + (embedded() ? std::string("the embedded image") : "image " + std::to_string(image_.index)) + " version " +
         Hex(image_.version) + " after " + std::to_string(dataBits_) + " data bits";
}

void SerialFpga::Fail(const std::string& why) {
  state_ = State::Failed;
  // Init drops as the visible sign of failure, and later bits are ignored.
  initHigh_ = false;
  bytes_ = {};
  events_.Add(config_.topic, "configuration failed: " + why);
}

void SerialFpga::AddControls(ModelControls& controls, const std::string& name) {
  controls.Add(name, "never on|off | crc-error <byte>|off | init-never on|off", [this, name](const ModelControls::Arguments& a) {
    bool on = false;
    uint64_t byte = 0;
    if (a.size() == 2 && a[0] == "never" && ModelControls::Switch(a[1], &on)) {
      // These knobs act at different moments: never when a complete image has passed its check,
      // init-never at the next rising program level, and crc-error when the stored byte count
      // equals its number, counted from 1.
      runtime_.Locked([&] { never_ = on; });
    } else if (a.size() == 2 && a[0] == "init-never" && ModelControls::Switch(a[1], &on)) {
      runtime_.Locked([&] { initNever_ = on; });
    } else if (a.size() == 2 && a[0] == "crc-error" && (a[1] == "off" || ModelControls::Number(a[1], &byte))) {
      runtime_.Locked([&] { crcErrorAt_ = a[1] == "off" ? std::nullopt : std::optional<uint64_t>(byte); });
    } else {
      return "error usage: " + name + " never on|off | crc-error <byte>|off | init-never on|off";
    }
    return std::string("ok");
  });
}

}  // namespace qv::sim
