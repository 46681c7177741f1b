// The test device models (see QvSimTestDevice.h). TestDevice attribute: memory=<bytes> (default 16M).
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <type_traits>
#include <vector>

#include "QvSimDeviceMemory.h"
#include "QvSimMachine.h"
#include "QvSimTestDevice.h"

namespace qv::sim::testdevice {
namespace {

// Keeps the state of one simulated board and turns register accesses into interrupts, delayed
// events and bus-master writes. Register state is guarded by lock_ and the device memory by
// memoryLock_; StartDma takes lock_ while holding memoryLock_, so code added here must not take
// them in the reverse order. Delayed work goes through Later, which needs the object to be owned
// by a shared pointer already.
class TestDevice final : public PciDevice, public std::enable_shared_from_this<TestDevice> {
 public:
  TestDevice(Clock& clock, uint64_t memoryBytes, CablePort cable)
      : PciDevice(kModelName, PciIdentity{kVendorId, kDeviceId, kVendorId, kSubsystemId, 1, 0xFF0000}, clock),
        memory_(memoryBytes), words_(memory_.words<uint32_t>()), cable_(std::move(cable)) {
    RegisterWindow& regs = AddBar(0, kRegisterWindowSize, false);
    auto reg = [&](uint32_t offset, auto read, auto write) { regs.Register(offset, kDword, read, write); };
    reg(kRegId, [](uint32_t, unsigned) -> uint64_t { return kIdValue; }, nullptr);
    // Writing ones clears those causes: with status 0x5, writing 0x1 leaves 0x4, and the line
    // stays asserted if 0x4 is enabled.
    reg(kRegIntStatus, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return status_; }); },
        [this](uint32_t, unsigned, uint64_t v) { Locked([&] { status_ &= ~static_cast<uint32_t>(v); UpdateLine(); }); });
    // The line is recomputed on a write, so enabling a cause that is already pending asserts it at
    // once.
    reg(kRegIntEnable, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return enable_; }); },
        [this](uint32_t, unsigned, uint64_t v) { Locked([&] { enable_ = static_cast<uint32_t>(v); UpdateLine(); }); });
    reg(kRegRaise, nullptr, [this](uint32_t, unsigned, uint64_t v) { Raise(static_cast<uint32_t>(v)); });
    reg(kRegRaiseDelayUs, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return raiseDelayUs_; }); },
        [this](uint32_t, unsigned, uint64_t v) { Locked([&] { raiseDelayUs_ = static_cast<uint32_t>(v); }); });
    reg(kRegRaiseLater, nullptr, [this](uint32_t, unsigned, uint64_t v) {
      // The delay is sampled when the causes are written, so changing it afterwards does not move
      // a raise already scheduled. The lock is released before Later, which takes it again.
      const Time delay = Locked([&] { return raiseDelayUs_; }) * kMicrosecond;
      Later(delay, [causes = static_cast<uint32_t>(v)](TestDevice& d) { d.Raise(causes); });
    });
    reg(kRegOpControl, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return opBusy_ ? 1u : 0u; }); },
        [this](uint32_t, unsigned, uint64_t v) {
          if (!(v & 1)) return;
          const Time duration = Locked([&] { opBusy_ = true; return opDurationMs_; }) * kMillisecond;
          // Busy is cleared before the cause is raised, so a handler entered by this interrupt
          // already reads the operation as finished.
          Later(duration, [](TestDevice& d) {
            d.Locked([&] { d.opBusy_ = false; });
            d.Raise(kCauseOpDone);
          });
        });
    reg(kRegOpDurationMs, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return opDurationMs_; }); },
        [this](uint32_t, unsigned, uint64_t v) { Locked([&] { opDurationMs_ = static_cast<uint32_t>(v); }); });
    Plain(regs, kRegDmaDescriptors, &descriptors_);
    Plain(regs, kRegDmaCount, &count_);
    Plain(regs, kRegDmaSourceOffset, &sourceOffset_);
    Plain(regs, kRegDmaRateMBps, &rateMBps_);
    reg(kRegDmaControl, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return dmaBusy_ ? 1u : 0u; }); },
        [this](uint32_t, unsigned, uint64_t v) {
          if (v & 1) StartDma();
        });
    reg(kRegDmaBytes, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return dmaBytes_; }); }, nullptr);
    reg(kRegDmaErrorAddress, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return errorAddress_; }); },
        nullptr);
    reg(kRegPatternSeed, nullptr, [this](uint32_t, unsigned, uint64_t v) { FillPattern(static_cast<uint32_t>(v)); });
    reg(kRegMemorySize, [this](uint32_t, unsigned) -> uint64_t { return memory_.size(); }, nullptr);
    regs.Register(kRegScratch, kByte | kWord | kDword,
                  [this](uint32_t offset, unsigned width) -> uint64_t {
                    // The offset picks the lowest byte to return: with scratch 0x11223344, a byte
                    // read one past the register shifts by 8 and gives 0x33. The 64-bit one keeps
                    // the shift by 32 of a dword access defined.
                    return Locked([&] { return scratch_ >> (8 * (offset - kRegScratch)); }) & ((1ull << (8 * width)) - 1);
                  },
                  [this](uint32_t offset, unsigned width, uint64_t v) {
                    Locked([&] {
                      const unsigned shift = 8 * (offset - kRegScratch);
                      // Only the addressed bytes change: writing the word 0xABCD at byte 2 over
                      // 0x11223344 uses mask 0xFFFF0000 and leaves 0xABCD3344.
                      const uint32_t mask = static_cast<uint32_t>(((1ull << (8 * width)) - 1) << shift);
                      scratch_ = (scratch_ & ~mask) | (static_cast<uint32_t>(v << shift) & mask);
                    });
                  });

    reg(kRegCableDrive, [this](uint32_t, unsigned) -> uint64_t { return cable_.Driven(CableLine::MasterSlave, cable_.slot()); },
        [this](uint32_t, unsigned, uint64_t v) { cable_.Drive(CableLine::MasterSlave, static_cast<uint32_t>(v)); });
    reg(kRegCableSense, [this](uint32_t, unsigned) -> uint64_t { return cable_.Upstream(CableLine::MasterSlave); }, nullptr);
    reg(kRegCablePulse, nullptr, [this](uint32_t, unsigned, uint64_t v) { cable_.Pulse(CableLine::Trigger, v); });
    reg(kRegCableHeard, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return heard_; }); },
        [this](uint32_t, unsigned, uint64_t) { Locked([&] { heard_ = 0; }); });
    reg(kRegCableLast, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return lastPulse_; }); }, nullptr);

    RegisterWindow& ports = AddBar(1, kPortWindowSize, true);
    ports.Register(kPortScratch8, kByte, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return port8_; }); },
                   [this](uint32_t, unsigned, uint64_t v) { Locked([&] { port8_ = static_cast<uint8_t>(v); }); });
    Plain(ports, kPortScratch32, &port32_);
    // This reads the same status as the memory BAR and clears nothing; causes are acknowledged
    // through kRegIntStatus.
    ports.Register(kPortStatus, kDword, [this](uint32_t, unsigned) -> uint64_t { return Locked([&] { return status_; }); },
                   nullptr);
  }

  // Called once the device is owned by a shared pointer (the listener holds a weak one).
  void ListenToCable() {
    std::weak_ptr<TestDevice> self = shared_from_this();
    cable_.Listen([self](const CablePulse& pulse) {
      if (auto device = self.lock()) {
        device->Locked([&] {
          ++device->heard_;
          device->lastPulse_ = static_cast<uint32_t>(pulse.argument);
        });
        device->events().Add("cable", "trigger from slot " + std::to_string(pulse.from));
      }
    });
  }

 private:
  // Runs f under lock_ and returns its result by value, so callers use a copy after the lock is
  // gone. The mutex is not recursive: f must not call Locked, Raise or Later.
  template <class F>
  std::invoke_result_t<F> Locked(F&& f) {
    std::lock_guard guard(lock_);
    return f();
  }

  // Registers a dword that just stores and returns its value. The handlers keep the raw pointer,
  // so field must be a member of this device.
  void Plain(RegisterWindow& window, uint32_t offset, uint32_t* field) {
    window.Register(offset, kDword, [this, field](uint32_t, unsigned) -> uint64_t { return Locked([&] { return *field; }); },
                    [this, field](uint32_t, unsigned, uint64_t v) { Locked([&] { *field = static_cast<uint32_t>(v); }); });
  }

  // Under lock_.
  void UpdateLine() { SetInterrupt((status_ & enable_) != 0); }

  // Causes accumulate by OR, so raising one that is still pending leaves a single bit to
  // acknowledge. The caller must not hold lock_.
  void Raise(uint32_t causes) {
    Locked([&] {
      status_ |= causes;
      UpdateLine();
    });
  }

  // Runs action on the clock's thread after delay, unless the device has left the bus.
  void Later(Time delay, std::function<void(TestDevice&)> action) {
    std::weak_ptr<TestDevice> self = shared_from_this();
    // Held across both Schedule and the insertion below. An event that fires immediately waits
    // here before erasing its id; otherwise it could erase first and leave a stale id in pending_.
    std::lock_guard guard(lock_);
    // The callback needs its own id, which exists only once Schedule has returned, so both sides
    // share this cell.
    auto id = std::make_shared<Clock::EventId>();
    *id = clock().Schedule(clock().Now() + delay, [self, action = std::move(action), id] {
      if (auto device = self.lock()) {
        device->Locked([&] { device->pending_.erase(*id); });
        // Runs without lock_, because the actions take it themselves.
        action(*device);
      }
    });
    pending_.insert(*id);
  }

  void OnDetach() override {
    cable_.Release();
    std::set<Clock::EventId> pending;
    // The ids are moved out under the lock and cancelled without it, so an event running at that
    // moment can still take lock_. Its own erase then finds nothing, which is harmless.
    Locked([&] { pending.swap(pending_); });
    for (auto id : pending) clock().Cancel(id);
  }

  void FillPattern(uint32_t seed) {
    // Waits for a transfer that is reading the memory, so the data moved comes from one seed. With
    // seed 1, word 0 is 0x9E3779B1 and word 1 is 0x2423441C, the sum modulo 2^32.
    std::lock_guard guard(memoryLock_);
    for (size_t k = 0; k < words_.size(); ++k) words_[k] = PatternWord(seed, k);
  }

  // Snapshots the registers, fetches the descriptor chain, checks the range and writes the data to
  // the bus, all during the register write. Only the completion is delayed: the bytes are
  // delivered before busy falls and kCauseDmaDone is raised.
  void StartDma() {
    uint32_t count, offset, rate;
    uint64_t table;
    {
      std::lock_guard guard(lock_);
      // A start while busy is ignored. Test and set share one lock hold, so two concurrent starts
      // cannot both proceed.
      if (dmaBusy_) return;
      count = count_;
      offset = sourceOffset_;
      rate = rateMBps_;
      table = descriptors_;
      dmaBusy_ = true;
      dmaBytes_ = 0;
    }
    // Ends the transfer with the error address stored and busy cleared before the interrupt rises.
    // The byte count stays at the 0 set above. It must be called without lock_.
    auto fail = [&](uint64_t address) {
      Locked([&] {
        dmaBusy_ = false;
        errorAddress_ = static_cast<uint32_t>(address);
      });
      Raise(kCauseDmaAbort);
    };
    if (count == 0 || count > kMaxDescriptors) return fail(table);
    std::vector<Descriptor> chain(count);
    // The table is read as one contiguous run of 16-byte descriptors, at most 65536 bytes for 4096
    // of them.
    const BusSegment tableSegment{table, count * sizeof(Descriptor)};
    uint64_t failed = 0;
    if (!BusRead({&tableSegment, 1}, reinterpret_cast<uint8_t*>(chain.data()), &failed)) return fail(failed);
    std::vector<BusSegment> segments;
    uint64_t total = 0;
    for (const auto& d : chain) {
      // The high half is widened before the shift: high 1 and low 0x1000 give 0x100001000. The
      // total is 64 bits wide because the lengths together can exceed 4 GB.
      segments.push_back(BusSegment{(uint64_t{d.addressHigh} << 32) | d.addressLow, d.length});
      total += d.length;
    }
    // Held until return, including through fail, done and Later, which take lock_ inside it.
    std::lock_guard guard(memoryLock_);
    // Testing the offset first keeps the subtraction from wrapping. With 16 MiB of memory and an
    // offset 4 bytes before its end, a total of 8 exceeds the remaining 4 and aborts with error
    // address 0.
    if (offset > memory_.size() || total > memory_.size() - offset) {
      log().Add(AccessRecord{0, clock().Now(), AccessKind::Misuse, 0, 0, offset, total, "DMA beyond the device memory"});
      return fail(0);
    }
    const uint8_t* source = memory_.data() + offset;
    if (!BusWrite(segments, source, &failed)) return fail(failed);
    // The rate counts units of 2^20 bytes per second, so 16 MiB at rate 64 takes a quarter of a
    // virtual second. The division truncates, and a result of 0 completes at once like rate 0.
    const Time duration = rate ? static_cast<Time>(total * kSecond / (uint64_t{rate} << 20)) : 0;
    auto done = [total](TestDevice& d) {
      d.Locked([&] {
        d.dmaBusy_ = false;
        d.dmaBytes_ = static_cast<uint32_t>(total);
      });
      d.Raise(kCauseDmaDone);
    };
    if (duration == 0) {
      // Completes on the calling thread, so the cause is pending before the write to
      // kRegDmaControl returns.
      done(*this);
    } else {
      Later(duration, done);
    }
  }

  std::mutex lock_;
  std::mutex memoryLock_;  // the memory while a transfer reads it
  DeviceMemory memory_;
  // A view into memory_, which must stay declared before it because members are initialised in
  // declaration order.
  const std::span<uint32_t> words_;
  std::set<Clock::EventId> pending_;
  uint32_t status_ = 0, enable_ = 0, raiseDelayUs_ = 0, opDurationMs_ = 0;
  bool opBusy_ = false, dmaBusy_ = false;
  uint32_t descriptors_ = 0, count_ = 0, sourceOffset_ = 0, rateMBps_ = 0, dmaBytes_ = 0, errorAddress_ = 0;
  CablePort cable_;
  uint32_t heard_ = 0, lastPulse_ = 0;
  uint32_t scratch_ = 0, port32_ = 0;
  uint8_t port8_ = 0;
};

// Models the bridge and data port of the older layout. Its state is two independent atomics, so it
// needs no mutex, and it raises no interrupt.
class OlderTestDevice final : public PciDevice {
 public:
  explicit OlderTestDevice(Clock& clock)
      : PciDevice(older::kModelName, PciIdentity{kVendorId, older::kDeviceId, kVendorId, kSubsystemId, 1, 0xFF0000}, clock) {
    // The bridge's registers, in ports and in memory alike.
    for (const unsigned bar : {0u, 1u}) {
      // BAR 0 is ports and BAR 1 is memory, but both reach the same scratch_, so a value written
      // through one reads back through the other.
      RegisterWindow& bridge = AddBar(bar, older::kBridgeSize, bar == 0);
      bridge.Register(older::kBridgeId, kDword, [](uint32_t, unsigned) -> uint64_t { return older::kBridgeIdValue; }, nullptr);
      bridge.Register(older::kBridgeScratch, kDword, [this](uint32_t, unsigned) -> uint64_t { return scratch_.load(); },
                      [this](uint32_t, unsigned, uint64_t v) { scratch_ = static_cast<uint32_t>(v); });
    }
    // Each read advances the counter and returns the new value, starting at 1, so a repeated or
    // dropped read shows up as a gap in the sequence.
    AddBar(3, older::kBoardPorts, true)
        .Register(older::kBoardFifo, kDword, [this](uint32_t, unsigned) -> uint64_t { return ++fifo_; }, nullptr,
                  ReadKind::Data);
  }

 private:
  std::atomic<uint32_t> scratch_{0};
  std::atomic<uint32_t> fifo_{0};
};

const ModelRegistration kOlderRegistration(older::kModelName, [](const ModelContext& context, std::string*) -> std::shared_ptr<PciDevice> {
  return std::make_shared<OlderTestDevice>(context.clock);
});

const ModelRegistration kRegistration(kModelName, [](const ModelContext& context, std::string* error) -> std::shared_ptr<PciDevice> {
  const auto memory = context.description.Number("memory", 16u << 20);
  // The size must be whole 32-bit words because the pattern is filled through words_: 6 is
  // refused, 1 GiB itself is accepted.
  if (!memory || *memory == 0 || *memory % 4 != 0 || *memory > (1ull << 30)) {
    if (error) *error = "memory must be a multiple of 4 bytes up to 1G";
    return nullptr;
  }
  // Listening is a separate step because shared_from_this does not work until make_shared has
  // returned.
  auto device = std::make_shared<TestDevice>(context.clock, *memory, context.cable);
  device->ListenToCable();
  return device;
});

}  // namespace
}  // namespace qv::sim::testdevice
