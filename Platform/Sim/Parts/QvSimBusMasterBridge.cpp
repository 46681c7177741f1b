/*
 * Models the bridge's registers and the transfers they start. Map ties the registers of a window
 * to this object's state, so every window mapped shows the same bridge. A count write or a rising
 * write enable leads to StartWrite, which pulls bytes through ReadFifo, writes them over the bus
 * and leaves WriteDone to report completion later. Status bits collect in intcsr_, PciInterrupt
 * derives the line from them, and board_.changed tells the board to look again. MCSR's top bytes
 * drive the nvRAM and the resets.
 */
#include "QvSimBusMasterBridge.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace qv::sim {

using namespace busmaster;

namespace {

uint32_t LaneMask(uint32_t at, unsigned width) {
  // Example: a 2-byte access at 0x3A covers 0xFFFF0000. Width 4 is handled apart because shifting
  // a 32-bit value by 32 is undefined.
  return (width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1) << (8 * (at & 3));
}

}  // namespace

BusMasterBridge::BusMasterBridge(const BusMasterBridgeConfig& config, ModelRuntime& runtime, ModelLog& events, PciDevice& device,
                                 std::unique_ptr<NvStore> nvram, BusMasterBoardSide board)
    : config_(config), runtime_(runtime), events_(events), device_(device), nvram_(std::move(nvram)), board_(std::move(board)) {}

void BusMasterBridge::Map(RegisterWindow& window) {
  for (uint32_t offset : {kMailboxIn, kWriteAddress, kWriteCount, kReadAddress, kReadCount}) {
    runtime_.Register(window, offset, kDword, [this](uint32_t at, unsigned) { return ReadRegister(at); },
                      [this](uint32_t at, unsigned, uint32_t v) { WriteRegister(at, v); });
  }
  runtime_.Register(window, kFifo, kDword, [this](uint32_t, unsigned) {
    uint32_t word = 0;
    ReadFifo(reinterpret_cast<uint8_t*>(&word), 4);
    return word;
  }, nullptr, ReadKind::Data);
  // INTCSR and MCSR take any size: the driver writes INTCSR's top byte and the nvRAM port's bytes.
  for (uint32_t offset : {busmaster::kIntcsr, kMcsr}) {
    // The register is fetched whole by its base offset and shifted to the lane asked for, so a
    // byte read anywhere in MCSR also uses up one nvRAM busy read.
    runtime_.Register(
        window, offset, kDword | kWord | kByte, [this, offset](uint32_t at, unsigned) { return ReadRegister(offset) >> (8 * (at & 3)); },
        [this, offset](uint32_t at, unsigned width, uint32_t v) {
          const uint32_t lanes = LaneMask(at, width);
          const uint32_t value = v << (8 * (at & 3));
          if (offset == busmaster::kIntcsr) {
            const uint32_t cleared = value & lanes & kIntStatus;
            if (cleared & kIntMailbox) mailbox_ = 0;
            // Only enables and top-byte bits in the written lanes are replaced: a byte write at
            // 0x3B leaves the enables alone, and a status bit written as 0 survives.
            intcsr_ = (intcsr_ & ~cleared & ~(lanes & (kIntEnables | 0xFF000000))) | (value & lanes & (kIntEnables | 0xFF000000));
            board_.changed();
            return;
          }
          const uint32_t previous = mcsr_;
          constexpr uint32_t kStored = 0xFFFF & ~kMcsrWriteCountZero & ~kMcsrFifoEmpty;
          mcsr_ = (mcsr_ & ~(lanes & kStored)) | (value & lanes & kStored);
          // Lane 2 goes before lane 3 so that a word written at 0x3E latches its data byte before
          // the command uses it.
          for (unsigned lane = 2; lane < 4; ++lane) {
            if (lanes >> (8 * lane) & 0xFF) WriteMcsrByte(lane, static_cast<uint8_t>(value >> (8 * lane)));
          }
          // A rising write enable starts the count already written (address and count first); a
          // falling one stops the write in flight: it never completes, its count stays.
          if (mcsr_ & ~previous & kMcsrWriteEnable) StartWrite();
          if (previous & ~mcsr_ & kMcsrWriteEnable && writeEnd_) {
            runtime_.Cancel(writeEnd_);
            events_.Add("master", "write stopped with " + std::to_string(writeCount_) + " bytes counted");
          }
          // No edge is needed here: a write to the low half tries each time, and StartRead returns
          // if disabled, at count zero or already running.
          if (lanes & 0xFFFF) StartRead();
        });
  }
}

uint32_t BusMasterBridge::ReadRegister(uint32_t offset) {
  switch (offset) {
    case kMailboxIn: return mailbox_;
    case kWriteAddress: return writeAddress_;
    case kWriteCount: return writeCount_;
    case kReadAddress: return readAddress_;
    case kReadCount: return readCount_;
    case busmaster::kIntcsr: return intcsr_ | (PciInterrupt() ? kIntAsserted : 0);
    case kMcsr: {
      // Busy is sampled before the countdown, so the default of 2 gives two busy reads after a
      // command and then a ready one.
      const bool busy = nvramStuck_ || nvramBusyReads_ > 0;
      if (nvramBusyReads_ > 0) --nvramBusyReads_;
      return mcsr_ | (writeCount_ == 0 ? kMcsrWriteCountZero : 0) | (queued_.empty() ? kMcsrFifoEmpty : 0) | uint32_t{nvramData_} << 16 | (busy ? 0x80000000u : 0);
    }
    default: return 0;
  }
}

void BusMasterBridge::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kWriteAddress: writeAddress_ = value; return;
    case kWriteCount: writeCount_ = value & kCountMask; return StartWrite();
    case kReadAddress: readAddress_ = value; return;
    case kReadCount: readCount_ = value & kCountMask; return StartRead();
    default: return;
  }
}

void BusMasterBridge::WriteMcsrByte(unsigned lane, uint8_t byte) {
  if (lane == 2) {
    nvramData_ = byte;
    return;
  }
  // Only bit 0 of this byte is stored. For example, 0xC1 sets the level bit and then runs the
  // nvRAM write command 0xC0.
  mcsr_ = (mcsr_ & ~kMcsrNvramLevel) | (byte & 1u) << 24;
  if (byte & (kMcsrResets >> 24)) {
    mailbox_ = 0;
    queued_.clear();
    board_.resetStream();
  }
  if (byte & kNvramBusy) NvramCommand(byte & 0xE0);
}

void BusMasterBridge::NvramCommand(uint8_t command) {
  nvramBusyReads_ = config_.nvramBusyPolls;
  switch (command) {
    // The address is built by two loads: high 0x01 and low 0x12 give 0x0112, which a 256-byte
    // store wraps to 0x12 while the log gets the full address.
    case kNvramLoadLow: nvramAddress_ = static_cast<uint16_t>((nvramAddress_ & 0xFF00) | nvramData_); return;
    case kNvramLoadHigh: nvramAddress_ = static_cast<uint16_t>((nvramAddress_ & 0xFF) | nvramData_ << 8); return;
    case kNvramRead:
      nvramData_ = (*nvram_)[nvramAddress_ % nvram_->size()];
      return board_.nvramFrames(nvramData_, "nvram read " + Hex(nvramAddress_) + " = " + Hex(nvramData_));
    case kNvramWrite:
      nvram_->Write(nvramAddress_ % nvram_->size(), &nvramData_, 1);
      return board_.nvramFrames(nvramData_, "nvram write " + Hex(nvramAddress_) + " = " + Hex(nvramData_));
    default: return;
  }
}

bool BusMasterBridge::MastersBus() const {
  return config_.busMasterCapable && (device_.command() & kPciCommandBusMaster) != 0;
}

void BusMasterBridge::StartWrite() {
  if (!(mcsr_ & kMcsrWriteEnable) || writeCount_ == 0 || writeEnd_) return;
  if (!MastersBus() || masterStuck_) {
    // The count stays nonzero and no completion is scheduled, so the driver sees a transfer that
    // does not finish. Clearing the knob does not restart it; a new count write or a rising enable
    // does.
    events_.Add("master", "write of " + std::to_string(writeCount_) + " bytes never runs" + (masterStuck_ ? " (knob)" : " (no bus master)"));
    return;
  }
  // The buffer stays between writes: a write fills what it moves, nothing more.
  std::vector<uint8_t>& data = writeBuffer_;
  data.resize(writeCount_);
  ReadFifo(data.data(), data.size());
  if (!device_.BusWrite(writeAddress_, data.data(), data.size())) {
    events_.Add("master", "write to " + Hex(writeAddress_) + ": master abort, nothing moved");
    intcsr_ |= kIntMasterAbort;
    board_.changed();
    return;
  }
  // The data has already moved; only the completion waits. 4096 bytes at the default rate take
  // about 31 microseconds, and a changed rate applies from the next transfer.
  const Time duration = config_.dmaBytesPerSecond ? static_cast<Time>(data.size() * kSecond / config_.dmaBytesPerSecond) : 0;
  writeEnd_ = runtime_.After(duration, [this] { WriteDone(); });
}

void BusMasterBridge::WriteDone() {
  // A zero id lets StartWrite accept the next transfer. Count and status are settled before
  // changed(), so the board sees the final state.
  writeEnd_ = 0;
  writeCount_ = 0;
  intcsr_ |= kIntWriteComplete;
  board_.changed();
}

void BusMasterBridge::StartRead() {
  if (!(mcsr_ & kMcsrReadEnable) || readCount_ == 0 || readEnd_) return;
  if (!MastersBus()) return;
  // No memory is read: the count just drops to zero after a fixed 100 microseconds, whatever its
  // size, and no interrupt status is set.
  readEnd_ = runtime_.After(100 * kMicrosecond, [this] {
    readEnd_ = 0;
    readCount_ = 0;
  });
}

void BusMasterBridge::ReadFifo(uint8_t* out, size_t bytes) {
  // Reading 10 bytes with one word queued takes 4 from the queue and 6 from the board's stream.
  for (; bytes >= 4 && !queued_.empty(); bytes -= 4, out += 4) {
    const uint32_t word = queued_.front();
    queued_.pop_front();
    std::memcpy(out, &word, 4);
  }
  if (bytes) board_.readStream(out, bytes);
}

void BusMasterBridge::PostMailbox(uint32_t bits) {
  mailbox_ |= bits;
  intcsr_ |= kIntMailbox;
  board_.changed();
}

bool BusMasterBridge::PciInterrupt() const {
  // The abort bits latch in INTCSR but do not raise the line.
  return ((intcsr_ & kIntMailbox) && (intcsr_ & kIntMailboxEnable)) ||
         ((intcsr_ & kIntWriteComplete) && (intcsr_ & kIntWriteCompleteEnable));
}

void BusMasterBridge::AddControls(ModelControls& controls) {
  controls.Add("intcsr", ": the interrupt control and status register as the driver reads it", [this](const ModelControls::Arguments& a) {
    if (!a.empty()) return std::string("error usage: intcsr");
    char text[24];
    runtime_.Locked([&] { std::snprintf(text, sizeof text, "ok 0x%08X", ReadRegister(busmaster::kIntcsr)); });
    return std::string(text);
  });
  controls.Add("nvram", "stuck on|off: the nvRAM stays busy", [this](const ModelControls::Arguments& a) {
    bool on;
    if (a.size() != 2 || a[0] != "stuck" || !ModelControls::Switch(a[1], &on)) return std::string("error usage: nvram stuck on|off");
    // Only the busy bit is affected; commands still run.
    runtime_.Locked([&] { nvramStuck_ = on; });
    return std::string("ok");
  });
  controls.Add("master", "stuck on|off | rate <bytes per second>: bus-master writes never complete; their rate (0: at once)",
               [this](const ModelControls::Arguments& a) {
                 bool on;
                 uint64_t rate;
                 if (a.size() == 2 && a[0] == "stuck" && ModelControls::Switch(a[1], &on)) {
                   // Looked at when a write starts, so a transfer already in flight still
                   // completes.
                   runtime_.Locked([&] { masterStuck_ = on; });
                 } else if (a.size() == 2 && a[0] == "rate" && ModelControls::Number(a[1], &rate)) {
                   runtime_.Locked([&] { config_.dmaBytesPerSecond = rate; });
                 } else {
                   return std::string("error usage: master stuck on|off | rate <bytes per second>");
                 }
                 return std::string("ok");
               });
}

}  // namespace qv::sim
