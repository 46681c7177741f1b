// The host time of one calibration capture on a Quenda board: arming, a forced trigger, the
// 600,512-sample segment of an input on the calibration voltage (computed sample by sample from
// the analog model) and its read-out by polled DMA into host memory; against memcpy of 600,512
// bytes in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "QvSimMachine.h"
#include "QvSimPlxBridge.h"
#include "QvSimQuenda.h"

namespace {

using namespace qv::sim;
using namespace qv::sim::quenda;

constexpr uint32_t kSamples = 600'512;

class CalibrationBoard {
 public:
  CalibrationBoard() {
    char pattern[] = "/tmp/qv-quenda-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream(dir_ / Machine::kDescriptionFile) << "slot 0 Quenda dma_rate=0 trigger_period=0\n";
    machine_ = std::make_unique<Machine>(dir_, Clock::Mode::Manual);
    machine_->Load();
    machine_->clock().Advance(600 * kMillisecond);
    device_ = machine_->bus().DeviceAt(0);
    // Dual mode; input 1 on the calibration voltage, input 2 on its connector.
    Nios(8, kCmdPingPong);
    Nios(0, kCmdActiveInput);
    Nios(kChannelInput[0] | 8, kCmdChannelWord);
    Nios(kChannelInput[1] | 4 | kChannelConnected, kCmdChannelWord);
    Nios(601'024 / 8, kCmdWindowSegmentSize);
    Nios(kSamples / 8, kCmdWindowDepth);
    Nios(1, kCmdWindowCount);
    destination_.resize(kSamples);
    auto& map = machine_->bus().addressMap();
    address_ = static_cast<uint32_t>(*map.Map(std::make_shared<HostMemoryTarget>(destination_.data(), kSamples), kSamples));
  }
  ~CalibrationBoard() {
    device_.reset();
    machine_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Capture() {
    Nios(0, kCmdArm);
    machine_->clock().Advance(kMicrosecond);
    Board(kRegStatus, kStatusWriteForceTrigger);
    machine_->clock().Advance(kMillisecond);
    Nios(0, kCmdSegment);
    Nios(0, kCmdDepth);
    Board(kRegStrobes, 1u << 4 | kSelectionDual | kStrobeLatchSelection);  // step 2: input 1
    Board(kRegStrobes, 1u << 4 | kSelectionDual);
    machine_->clock().Advance(kMillisecond);
    Bridge(plx::kDmaMode0, 0x209C3);  // no chaining, constant local address
    Bridge(plx::kDmaPciAddress0, address_);
    Bridge(plx::kDmaLocalAddress0, kLocalFifo);
    Bridge(plx::kDmaSize0, kSamples);
    Bridge(plx::kDmaDescriptor0, 8);  // local to PCI
    Bridge(plx::kDmaCsr, 3);
    while (!(device_->Window(kBarBridge)->Read(plx::kDmaCsr, 4) & plx::kCsrDone)) {
    }
  }
  const uint8_t* destination() const { return destination_.data(); }

 private:
  void Board(uint32_t offset, uint32_t value) { device_->Window(kBarBoard)->Write(offset, 4, value); }
  void Bridge(uint32_t offset, uint32_t value) { device_->Window(kBarBridge)->Write(offset, 4, value); }
  void Nios(uint32_t value, uint32_t command) {
    auto& w = *device_->Window(kBarBoard);
    w.Write(kRegCommandStatus, 4, command);
    w.Write(kRegMailboxData, 4, value);
    w.Write(kRegMailboxControl, 4, 1);
    while (!(w.Read(kRegMailboxControl, 4) & 1)) {
    }
    w.Write(kRegMailboxControl, 4, 2);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Machine> machine_;
  std::shared_ptr<PciDevice> device_;
  std::vector<uint8_t> destination_;
  uint32_t address_ = 0;
};

void BM_CalibrationCapture(benchmark::State& state) {
  CalibrationBoard board;
  for (auto _ : state) {
    board.Capture();
    benchmark::DoNotOptimize(board.destination()[kSamples - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}
BENCHMARK(BM_CalibrationCapture)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: memcpy of the segment's bytes between two buffers touched before.
void BM_MemcpySegment(benchmark::State& state) {
  std::vector<uint8_t> from(kSamples, 1), to(kSamples, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kSamples);
    benchmark::DoNotOptimize(to[kSamples - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}
BENCHMARK(BM_MemcpySegment)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
