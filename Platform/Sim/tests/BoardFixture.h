// A machine of new-generation boards on a manual clock, and the register sequences their pages
// give for the parts they share (mailbox, CPLD flash bytes, add-on ports, VPD): the boards' own
// fixtures derive from it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "QvSimMachine.h"
#include "QvSimPlxBridge.h"
#include "QvTestSupport.h"

namespace qv::sim::test {

// The windows and board registers every new-generation board has at the same places.
namespace board {
inline constexpr unsigned kBarBridge = 0, kBarBoard = 2, kBarCpld = 3;
inline constexpr uint32_t kRegMailboxData = 0x00, kRegCommandStatus = 0x04, kRegMailboxControl = 0x08;
inline constexpr uint32_t kRegAddonData = 0x14, kRegAddonCommand = 0x18, kRegStatus = 0x1C, kRegAddonWord = 0x34;
inline constexpr uint32_t kStatusIdle = 1u << 4;
inline constexpr unsigned kStatusStateShift = 17;
inline constexpr uint32_t kNoAnswer = 0xA5A5A5A5;
}  // namespace board

class BoardTest : public ::testing::Test {
 protected:
  // Each test starts from the files its own attributes make: a slot's flash keeps its images
  // across the restarts of one test only, never into the next test of the same process.
  explicit BoardTest(const char* family) : dir_(qv::test::Root() / family) {
    std::filesystem::remove_all(dir_);
  }

  // Builds the machine of a description (again: a restart keeps the slot directories).
  void Start(const std::string& description) {
    machine_.reset();
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / Machine::kDescriptionFile) << description;
    machine_ = std::make_unique<Machine>(dir_, Clock::Mode::Manual);
    const auto errors = machine_->Load();
    ASSERT_TRUE(errors.empty()) << errors.front();
  }
  void Restart() {
    machine_.reset();
    machine_ = std::make_unique<Machine>(dir_, Clock::Mode::Manual);
    ASSERT_TRUE(machine_->Load().empty());
  }
  void Advance(Time t) { machine_->clock().Advance(t); }
  void Drain() { machine_->clock().Drain(); }

  std::shared_ptr<PciDevice> Board(unsigned slot = 0) { return machine_->bus().DeviceAt(slot); }
  RegisterWindow& Window(unsigned bar, unsigned slot = 0) { return *Board(slot)->Window(bar); }
  uint32_t Reg(uint32_t offset, unsigned slot = 0) { return static_cast<uint32_t>(Window(board::kBarBoard, slot).Read(offset, 4)); }
  void SetReg(uint32_t offset, uint32_t value, unsigned slot = 0) { Window(board::kBarBoard, slot).Write(offset, 4, value); }
  uint32_t Plx(uint32_t offset, unsigned slot = 0) { return static_cast<uint32_t>(Window(board::kBarBridge, slot).Read(offset, 4)); }
  void SetPlx(uint32_t offset, uint32_t value, unsigned slot = 0) { Window(board::kBarBridge, slot).Write(offset, 4, value); }
  uint32_t Cpld(uint32_t offset, unsigned slot = 0) { return static_cast<uint32_t>(Window(board::kBarCpld, slot).Read(offset, 1)); }
  void SetCpld(uint32_t offset, uint32_t value, unsigned slot = 0) { Window(board::kBarCpld, slot).Write(offset, 1, value); }
  std::string Control(const std::string& command, unsigned slot = 0) { return Board(slot)->controls().Execute(command); }

  // The mailbox as the page describes it: 1, -100 (error bit) or -101 (done never came).
  int WriteNios(uint32_t value, uint32_t command, unsigned slot = 0, unsigned polls = 1000) {
    SetReg(board::kRegCommandStatus, command, slot);
    SetReg(board::kRegMailboxData, value, slot);
    SetReg(board::kRegMailboxControl, 1, slot);
    uint32_t control = 0;
    for (unsigned i = 0; i < polls && !(control & 1); ++i) control = Reg(board::kRegMailboxControl, slot);
    SetReg(board::kRegMailboxControl, 2, slot);
    return (control & 4) ? -100 : (control & 1) ? 1 : -101;
  }
  // board::kNoAnswer for the error bit.
  uint32_t ReadNios(uint32_t argument, uint32_t command, unsigned slot = 0) {
    SetReg(board::kRegMailboxControl, 2, slot);
    SetReg(board::kRegCommandStatus, command, slot);
    SetReg(board::kRegMailboxData, argument, slot);
    SetReg(board::kRegMailboxControl, 1, slot);
    uint32_t control = 0;
    for (unsigned i = 0; i < 1000 && !(control & 1); ++i) control = Reg(board::kRegMailboxControl, slot);
    const uint32_t data = (control & 4) ? board::kNoAnswer : Reg(board::kRegMailboxData, slot);
    SetReg(board::kRegMailboxControl, 2, slot);
    return data;
  }

  uint32_t State(unsigned slot = 0) { return Reg(board::kRegStatus, slot) >> board::kStatusStateShift & 0xFF; }
  bool Idle(unsigned slot = 0) { return (Reg(board::kRegCommandStatus, slot) & board::kStatusIdle) != 0; }

  void FlashAddress(uint32_t address, unsigned slot) {
    SetCpld(0x04, address & 0xFF, slot);
    SetCpld(0x08, (address >> 8) & 0xFF, slot);
    SetCpld(0x0C, (address >> 16) & 0x3F, slot);
  }
  uint8_t FlashRead(uint32_t address, unsigned slot = 0) {
    SetCpld(0x10, 1, slot);
    FlashAddress(address, slot);
    SetCpld(0x10, 0x31, slot);
    const auto byte = static_cast<uint8_t>(Cpld(0x00, slot));
    SetCpld(0x10, 1, slot);
    return byte;
  }
  void FlashWrite(uint32_t address, uint8_t byte, unsigned slot = 0) {
    SetCpld(0x10, 0x81, slot);
    FlashAddress(address, slot);
    SetCpld(0x00, byte, slot);
    SetCpld(0x10, 0xA9, slot);
    SetCpld(0x10, 0x81, slot);
  }
  // Command cycles at a block's base, as the driver writes them.
  void FlashCommand(uint32_t block, std::initializer_list<uint8_t> cycles, unsigned slot = 0) {
    for (uint8_t c : cycles) FlashWrite(block << 16, c, slot);
  }
  void FlashProgram(uint32_t address, uint8_t byte, unsigned slot = 0) {
    FlashCommand(address >> 16, {0xAA, 0x55, 0xA0}, slot);
    FlashWrite(address, byte, slot);
  }
  void LoadFpga(uint32_t address, unsigned slot = 0) {
    SetCpld(0x10, 0x81, slot);
    FlashAddress(address, slot);
    for (int i = 0; i < 3; ++i) SetCpld(0x10, 0x81, slot);
    Cpld(0x10, slot);
    SetCpld(0x10, 0, slot);
    SetCpld(0x10, 0, slot);
  }

  // The add-on flash's byte interface: port 17 the address, 16 the strobes, 18 the data.
  uint8_t AddonFlashRead(uint32_t address, unsigned slot = 0) {
    WriteAddon(17, address, slot);
    WriteAddon(16, 6, slot);
    const auto byte = static_cast<uint8_t>(ReadAddon(18, slot));
    WriteAddon(16, 0, slot);
    return byte;
  }
  void AddonFlashWrite(uint32_t address, uint8_t byte, unsigned slot = 0) {
    WriteAddon(17, address, slot);
    WriteAddon(18, byte, slot);
    WriteAddon(16, 10, slot);
    WriteAddon(16, 0, slot);
  }
  void AddonPulse(unsigned slot = 0) {
    WriteAddon(16, 1, slot);
    WriteAddon(16, 0, slot);
  }
  uint32_t AddonFlashWord(uint32_t address, unsigned slot = 0) {
    uint32_t word = 0;
    for (unsigned i = 0; i < 4; ++i) word |= uint32_t{AddonFlashRead(address + i, slot)} << (8 * i);
    return word;
  }

  // One add-on transaction; the 0x1C bits it ended with (13 done, 31 error).
  uint32_t AddonTransaction(unsigned port, uint32_t operation, unsigned slot) {
    SetReg(board::kRegAddonCommand, port * 256 + operation, slot);
    SetReg(board::kRegStatus, 0, slot);
    SetReg(board::kRegAddonWord, 0x80000, slot);
    SetReg(board::kRegStatus, 0x100, slot);
    const uint32_t status = Reg(board::kRegStatus, slot) & 0x80002000;
    SetReg(board::kRegAddonCommand, 0, slot);
    return status;
  }
  uint32_t WriteAddon(unsigned port, uint32_t value, unsigned slot = 0) {
    SetReg(board::kRegAddonData, value, slot);
    return AddonTransaction(port, 3, slot);
  }
  uint32_t ReadAddon(unsigned port, unsigned slot = 0) {
    AddonTransaction(port, 2, slot);
    return Reg(board::kRegAddonData, slot);
  }

  // VPD through the configuration space; the flag polled with the clock moving.
  uint32_t VpdRead(uint32_t offset, unsigned slot = 0) {
    Board(slot)->ConfigWrite(plx::kVpdAddress, 4, ((offset & 0x7FFC) << 16) | 3);
    for (int i = 0; i < 100 && !(Board(slot)->ConfigRead(plx::kVpdAddress, 4) & plx::kVpdFlag); ++i) Advance(10 * kMicrosecond);
    return Board(slot)->ConfigRead(plx::kVpdData, 4);
  }
  bool VpdWrite(uint32_t offset, uint32_t value, unsigned slot = 0) {
    Board(slot)->ConfigWrite(plx::kVpdData, 4, value);
    Board(slot)->ConfigWrite(plx::kVpdAddress, 4, (offset / 4) << 18 | 0x80000003);
    for (int i = 0; i < 100; ++i) {
      if (!(Board(slot)->ConfigRead(plx::kVpdAddress, 4) & plx::kVpdFlag)) return true;
      Advance(kMillisecond);
    }
    return false;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Machine> machine_;
};

}  // namespace qv::sim::test
