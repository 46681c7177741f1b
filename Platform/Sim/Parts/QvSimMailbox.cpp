/*
 * Runs a command as soon as the go bit is written, then holds back the done bit until the control
 * register has been read often enough. The command and data registers must therefore be written
 * before control. Start and Halt decide whether the command table is reached at all, and the
 * controls inject faults into the same path.
 */
#include "QvSimMailbox.h"

namespace qv::sim {

uint32_t RegisterFile::Read(uint8_t bus, uint8_t index) const {
  const auto it = values_.find(Key(bus, index));
  return it == values_.end() ? 0 : it->second;
}

uint32_t Mailbox::ReadControl() {
  // With a latency of 2, the first read leaves one to go and shows no done bit; the second reaches
  // 0 and shows it at once.
  if (pending_ && readsLeft_ > 0 && --readsLeft_ == 0) {
    pending_ = false;
    done_ = true;
  }
  return (done_ ? 1u : 0u) | (error_ ? 4u : 0u);
}

void Mailbox::WriteControl(uint32_t value) {
  // Clearing comes before go, so a value of 3 clears the old result and then runs the command.
  if (value & 2) {
    pending_ = done_ = error_ = false;
  }
  if (value & 1) Go();
}

void Mailbox::Go() {
  std::string text = Hex(command_) + " " + Hex(data_);
  done_ = error_ = false;
  if (fault_ == Fault::Hung) {
    events_.Add("nios", text + " (hung)");
    return;
  }
  // Error is the starting result: it stands when the processor is not running, is dead or has been
  // told to fail this command, and the table is then not called.
  MailboxResult result = MailboxResult::Error();
  if (state_ == State::Running && fault_ == Fault::None && !failing_.count(command_)) result = execute_(command_, data_);
  error_ = result.error;
  if (result.answer) data_ = *result.answer;
  if (result.error) {
    text += " -> error";
  } else if (result.answer) {
    text += " -> " + Hex(*result.answer);
  }
  events_.Add("nios", std::move(text));
  readsLeft_ = config_.readsUntilDone;
  pending_ = readsLeft_ > 0;
  // A latency of 0 shows done at the first read.
  done_ = !pending_;
}

void Mailbox::Start() {
  // Drops an earlier boot still pending, so that a restart waits the full boot time again.
  runtime_.Cancel(booted_);
  state_ = State::Booting;
  booted_ = runtime_.After(config_.bootTime, [this] {
    booted_ = 0;
    state_ = State::Running;
    events_.Add("nios", "running");
  });
}

void Mailbox::Halt() {
  // Without this, a boot in progress would set the processor running after the halt.
  runtime_.Cancel(booted_);
  if (state_ != State::Halted) events_.Add("nios", "halted");
  state_ = State::Halted;
  pending_ = done_ = error_ = false;
}

void Mailbox::AddControls(ModelControls& controls) {
  controls.Add("nios", "dead|hung|normal | fail <command>|none | latency <reads>", [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      uint64_t n;
      if (a.size() == 1 && (a[0] == "dead" || a[0] == "hung" || a[0] == "normal")) {
        fault_ = a[0] == "dead" ? Fault::Dead : a[0] == "hung" ? Fault::Hung : Fault::None;
        return "ok";
      }
      if (a.size() == 2 && a[0] == "fail" && a[1] == "none") {
        failing_.clear();
        return "ok";
      }
      if (a.size() == 2 && a[0] == "fail" && ModelControls::Number(a[1], &n)) {
        failing_.insert(static_cast<uint32_t>(n));
        return "ok";
      }
      if (a.size() == 2 && a[0] == "latency" && ModelControls::Number(a[1], &n)) {
        // Takes effect at the next go, which copies it; a command already waiting keeps its count.
        config_.readsUntilDone = static_cast<unsigned>(n);
        return "ok";
      }
      return "error usage: nios dead|hung|normal | fail <command>|none | latency <reads>";
    });
  });
}

}  // namespace qv::sim
