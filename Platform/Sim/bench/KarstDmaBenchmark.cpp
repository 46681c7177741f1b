// The host time of a 64 MB read-out of a Karst board's capture by DMA (a chain of 64 descriptors
// from the read-out FIFO into host memory, at once on the virtual clock), against memcpy of 64 MB
// in the same run; and the same by a chain of one descriptor per 4 KB page, as a driver builds it
// from a caller's locked buffer (the bridge's walk, not the copy, is what that one measures).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "QvSimKarst.h"
#include "QvSimMachine.h"
#include "QvSimPlxBridge.h"

namespace {

using namespace qv::sim;

constexpr uint32_t kBytes = 64u << 20;

class ReadoutBoard {
 public:
  explicit ReadoutBoard(uint32_t descriptorBytes) {
    char pattern[] = "/tmp/qv-karst-dma-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream(dir_ / Machine::kDescriptionFile) << "slot 0 Karst dma_rate=0 trigger_period=0\n";
    machine_ = std::make_unique<Machine>(dir_, Clock::Mode::Manual);
    machine_->Load();
    machine_->clock().Advance(400 * kMillisecond);
    device_ = machine_->bus().DeviceAt(0);
    // One segment of 32M samples per channel (dual mode), forced.
    Nios(32u << 19, karst::kCmdWindowSegmentSize);
    Nios(1u << 19, karst::kCmdWindowDepth);
    Nios(1, karst::kCmdWindowCount);
    Nios(0, karst::kCmdArm);
    Board(karst::kRegStatus, karst::kStatusWriteForceTrigger);
    machine_->clock().Advance(kSecond);
    destination_.resize(kBytes);
    chain_.resize(kBytes / descriptorBytes);
    auto& map = machine_->bus().addressMap();
    const auto data = *map.Map(std::make_shared<HostMemoryTarget>(destination_.data(), kBytes), kBytes);
    const auto table = *map.Map(std::make_shared<HostMemoryTarget>(chain_.data(), chain_.size() * 16), chain_.size() * 16);
    for (uint32_t i = 0; i < chain_.size(); ++i) {
      const uint32_t next = i + 1 < chain_.size() ? static_cast<uint32_t>(table + 16 * (i + 1)) | 9 : 11;
      chain_[i] = {static_cast<uint32_t>(data) + descriptorBytes * i, karst::kLocalFifo, descriptorBytes, next};
    }
    table_ = static_cast<uint32_t>(table);
    Bridge(plx::kDmaMode0, 0x20BC3);
  }
  ~ReadoutBoard() {
    device_.reset();
    machine_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A read-out of channel 1 from word 0, moved by the chain.
  void Readout() {
    Nios(0, karst::kCmdSegment);
    Nios(0, karst::kCmdDepth);
    Board(karst::kRegStrobes, 2 | karst::kStrobeLatchSelection);
    Board(karst::kRegStrobes, 2);
    Bridge(plx::kDmaDescriptor0, table_ | 9);
    Bridge(plx::kDmaCsr, 3);
    if (!(device_->Window(karst::kBarBridge)->Read(plx::kDmaCsr, 4) & plx::kCsrDone)) std::abort();
  }
  const uint8_t* destination() const { return destination_.data(); }

 private:
  void Board(uint32_t offset, uint32_t value) { device_->Window(karst::kBarBoard)->Write(offset, 4, value); }
  void Bridge(uint32_t offset, uint32_t value) { device_->Window(karst::kBarBridge)->Write(offset, 4, value); }
  void Nios(uint32_t value, uint32_t command) {
    auto& w = *device_->Window(karst::kBarBoard);
    w.Write(karst::kRegCommandStatus, 4, command);
    w.Write(karst::kRegMailboxData, 4, value);
    w.Write(karst::kRegMailboxControl, 4, 1);
    while (!(w.Read(karst::kRegMailboxControl, 4) & 1)) {
    }
    w.Write(karst::kRegMailboxControl, 4, 2);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Machine> machine_;
  std::shared_ptr<PciDevice> device_;
  std::vector<uint8_t> destination_;
  std::vector<plx::Descriptor> chain_;
  uint32_t table_ = 0;
};

void Readouts(benchmark::State& state, uint32_t descriptorBytes) {
  ReadoutBoard board(descriptorBytes);
  for (auto _ : state) {
    board.Readout();
    benchmark::DoNotOptimize(board.destination()[kBytes - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void BM_DmaReadout64MB(benchmark::State& state) { Readouts(state, 1u << 20); }
BENCHMARK(BM_DmaReadout64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DmaReadout64MBPages(benchmark::State& state) { Readouts(state, 4096); }
BENCHMARK(BM_DmaReadout64MBPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: memcpy of 64 MB between two buffers touched before.
void BM_Memcpy64MB(benchmark::State& state) {
  std::vector<uint8_t> from(kBytes, 1), to(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to[kBytes - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
