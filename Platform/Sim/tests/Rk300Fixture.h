// The fixture of the older boards' register-level tests: a machine of one description on a manual
// clock, the board and bridge registers, the indexed registers, and the serial frames the drivers
// clock out to the calibration and trim DACs and the interval counter.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QvSimMachine.h"
#include "QvTestSupport.h"
#include "Rk300BaseBoard.h"

namespace qv::sim::rk300 {

class Rk300Fixture : public ::testing::Test {
 protected:
  void Start(const std::string& description) {
    machine_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / Machine::kDescriptionFile) << description;
    Restart();
  }
  void Restart() {
    machine_.reset();
    machine_ = std::make_unique<Machine>(dir_, Clock::Mode::Manual);
    const auto errors = machine_->Load();
    ASSERT_TRUE(errors.empty()) << errors.front();
  }
  void Advance(Time t) { machine_->clock().Advance(t); }
  std::shared_ptr<PciDevice> Device(unsigned slot = 0) { return machine_->bus().DeviceAt(slot); }
  Rk300BaseBoard& Board(unsigned slot = 0) { return dynamic_cast<Rk300BaseBoard&>(*Device(slot)); }
  std::string Control(const std::string& command, unsigned slot = 0) { return Device(slot)->controls().Execute(command); }

  uint32_t Reg(uint32_t offset, unsigned slot = 0) { return static_cast<uint32_t>(Device(slot)->Window(kBarBoard)->Read(offset, 4)); }
  void SetReg(uint32_t offset, uint32_t value, unsigned slot = 0) { Device(slot)->Window(kBarBoard)->Write(offset, 4, value); }
  uint32_t Bridge(uint32_t offset, unsigned width = 4, unsigned slot = 0) {
    return static_cast<uint32_t>(Device(slot)->Window(kBarBridge)->Read(offset, width));
  }
  void SetBridge(uint32_t offset, uint32_t value, unsigned width = 4, unsigned slot = 0) {
    Device(slot)->Window(kBarBridge)->Write(offset, width, value);
  }
  uint8_t Idx(unsigned index) {
    SetReg(kRegIndex, index);
    return static_cast<uint8_t>(Reg(kRegIndexData));
  }
  void SetIdx(unsigned index, uint8_t value, unsigned slot = 0) {
    SetReg(kRegIndex, index, slot);
    SetReg(kRegIndexData, value, slot);
  }
  // Arms and starts a capture on a board of the indexed front end (chain start with 1.4 and
  // register 0x80 bit 0x200), with the trigger enables of register 3 bits 0 and 1 (engine 1 as the
  // driver's arming leaves it: the test signal triggers through it).
  void Capture(uint8_t enables = 0x01) {
    SetIdx(3, static_cast<uint8_t>((Idx(3) & ~0x03) | enables));
    SetReg(kRegInterruptStatus, 0xFFFF);
    SetReg(kRegEngine, kEngineCaptureEnable);
    SetIdx(1, 0x08);
    SetIdx(1, 0x10);
    SetIdx(4, static_cast<uint8_t>(Idx(4) | 0x80));
    SetIdx(4, static_cast<uint8_t>(Idx(4) & ~0x80));
  }
  // Register 0x84 bit 0x200: the capture ended.
  bool Ended() { return (Reg(kRegInterruptStatus) & 0x200) != 0; }
  // A memory word as the board's capture holds it (under the model's lock).
  uint32_t Word(uint64_t word) {
    Rk300BaseBoard& board = Board();
    return board.runtime().Locked([&] { return board.capture().MemoryWord(word); });
  }
  std::vector<AccessRecord> Frames(uint32_t address) {
    std::vector<AccessRecord> out;
    for (const auto& r : Device()->log().Records(AccessKind::Frame)) {
      if (r.address == address) out.push_back(r);
    }
    return out;
  }

  // A base target loaded as the driver clocks it out: program pulse, enables, each bit presented
  // with the clock low then clocked, ten trailing clocks; the done bits of register 0x0C after it.
  uint32_t ClockOut(unsigned target, const std::vector<uint8_t>& bytes, uint32_t shadow = 0x29) {
    const uint32_t program = target ? kConfigProgram1 : kConfigProgram0, enable = target ? kConfigEnable1 : kConfigEnable0;
    Device()->log().SetWindowEnabled(kBarBoard, false);
    SetReg(kRegConfig, shadow & ~program);
    SetReg(kRegConfig, shadow | program);
    const uint32_t base = (shadow | program | enable) & ~(kConfigClock | kConfigData);
    for (uint8_t byte : bytes) {
      for (unsigned b = 0; b < 8; ++b) {
        const uint32_t data = (byte >> b) & 1 ? kConfigData : 0;
        SetReg(kRegConfig, base | data);
        SetReg(kRegConfig, base | data | kConfigClock);
      }
    }
    for (int i = 0; i < 10; ++i) {
      SetReg(kRegConfig, base);
      SetReg(kRegConfig, base | kConfigClock);
    }
    Device()->log().SetWindowEnabled(kBarBoard, true);
    return Reg(kRegStatus) & (kStatusDone0 | kStatusDone1);
  }
  // The daughter board's trigger address (its registers 20-23).
  uint32_t DmbTriggerAddress(unsigned slot = 0) {
    uint32_t b = 0;
    for (unsigned i = 0; i < 4; ++i) {
      SetReg(kRegDmbIndex, 20 + i, slot);
      b |= (Reg(kRegDmbData, slot) & 0xFF) << (8 * i);
    }
    return b;
  }
  // A calibration-DAC frame (3-bit address, 12-bit code) through indexed register 6.
  void CalDac(unsigned address, unsigned value) {
    SetIdx(kIndexCalDac, dac6_ &= ~2);
    const uint32_t frame = (address & 7) | value << 4;
    for (int b = 15; b >= 0; --b) {
      SetIdx(kIndexCalDac, dac6_ = static_cast<uint8_t>((dac6_ & ~2) | ((frame >> b) & 1) << 1));
      SetIdx(kIndexCalDac, dac6_ &= ~1);
      SetIdx(kIndexCalDac, dac6_ |= 1);
    }
    SetIdx(kIndexCalDac, dac6_ |= 1);
    SetIdx(kIndexCalDac, dac6_ &= ~4);
    SetIdx(kIndexCalDac, dac6_ |= 4);
  }
  // A trim-DAC frame (4-bit address, 8-bit value) through indexed register 11.
  void TrimDac(unsigned address, unsigned value) {
    SetIdx(kIndexTrimDac, dac11_ &= ~2);
    const uint32_t frame = address << 8 | value;
    for (int b = 11; b >= 0; --b) {
      SetIdx(kIndexTrimDac, dac11_ &= ~1);
      SetIdx(kIndexTrimDac, dac11_ = static_cast<uint8_t>((dac11_ & ~2) | ((frame >> b) & 1) << 1));
      SetIdx(kIndexTrimDac, dac11_ |= 1);
    }
    SetIdx(kIndexTrimDac, dac11_ |= 2);
    SetIdx(kIndexTrimDac, dac11_ &= ~2);
  }
  // An interval-counter control word and the count's bytes, LSB first.
  void Counter(uint8_t control, uint32_t count, unsigned bytes = 2) {
    SetIdx(kIndexCounterControl, control);
    for (unsigned i = 0; i < bytes; ++i) SetIdx(((control >> 2) & 0x30) | 0x0E, static_cast<uint8_t>(count >> (8 * i)));
  }

  std::filesystem::path dir_ = qv::test::Root() / "rk300";
  std::unique_ptr<Machine> machine_;
  uint8_t dac6_ = 0, dac11_ = 0;
};

}  // namespace qv::sim::rk300
