// The mailbox of a board's on-board processor: data, command and control registers, and the
// processor behind them, which runs the board's command table.
//
// Protocol: the driver writes the command and the data (the value of a write command, the
// argument of a read), then control := 1 (go); the processor runs the command and, after a few
// reads of the control register, shows done (bit 0), with error (bit 2) when it does not know the
// command or refuses it; an answer is left in the data register. control := 2 clears done and
// error. The board's command table decides each command; commands in the 0x80xxyy (read) and
// 0x81xxyy (write) groups reach on-board registers xx on bus yy, kept in a register file unless the
// table answers them itself.
//
// The processor runs only once the board's FPGA is configured, and answers with the error bit
// while it boots. Events, topic "nios": each command as "<command> <value>" and, when it answers,
// " -> <answer>" or " -> error".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"

namespace qv::sim {

struct MailboxResult {
  bool error = false;
  std::optional<uint32_t> answer;  // left in the data register

  static MailboxResult Done() { return {}; }
  static MailboxResult Error() { return {true, std::nullopt}; }
  static MailboxResult Answer(uint32_t value) { return {false, value}; }
};

struct MailboxConfig {
  unsigned readsUntilDone = 2;  // control reads before done shows
  Time bootTime = 50 * kMillisecond;
};

// Registers reached by the 0x80xxyy / 0x81xxyy commands: (bus, register) -> value, 0 until written.
class RegisterFile {
 public:
  static bool IsRead(uint32_t command) { return (command & 0xFF0000) == 0x800000; }
  static bool IsWrite(uint32_t command) { return (command & 0xFF0000) == 0x810000; }
  static uint8_t Bus(uint32_t command) { return static_cast<uint8_t>(command); }
  static uint8_t Index(uint32_t command) { return static_cast<uint8_t>(command >> 8); }

  uint32_t Read(uint8_t bus, uint8_t index) const;
  void Write(uint8_t bus, uint8_t index, uint32_t value) { values_[Key(bus, index)] = value; }
  void Clear() { values_.clear(); }

 private:
  static uint16_t Key(uint8_t bus, uint8_t index) { return static_cast<uint16_t>(bus << 8 | index); }
  std::map<uint16_t, uint32_t> values_;
};

class Mailbox {
 public:
  using Execute = std::function<MailboxResult(uint32_t command, uint32_t value)>;

  Mailbox(const MailboxConfig& config, ModelRuntime& runtime, ModelLog& events, Execute execute)
      : config_(config), runtime_(runtime), events_(events), execute_(std::move(execute)) {}

  uint32_t ReadData() const { return data_; }
  void WriteData(uint32_t value) { data_ = value; }
  void WriteCommand(uint32_t value) { command_ = value; }
  uint32_t ReadControl();
  void WriteControl(uint32_t value);

  // The FPGA configured: the processor boots and runs after its boot time. Halt: it stops.
  void Start();
  void Halt();
  bool running() const { return state_ == State::Running; }

  // Controls "nios dead|hung|normal" (dead: every command gets the error bit; hung: none ever
  // finishes), "nios fail <command>|none" (that command gets the error bit), "nios latency <reads>".
  void AddControls(ModelControls& controls);

 private:
  enum class State { Halted, Booting, Running };
  enum class Fault { None, Dead, Hung };

  void Go();

  MailboxConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  Execute execute_;
  State state_ = State::Halted;
  ModelRuntime::Id booted_ = 0;
  uint32_t data_ = 0, command_ = 0;
  bool pending_ = false, done_ = false, error_ = false;
  unsigned readsLeft_ = 0;
  Fault fault_ = Fault::None;
  std::set<uint32_t> failing_;
};

}  // namespace qv::sim
