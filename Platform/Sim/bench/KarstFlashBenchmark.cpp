// The host time of a Karst board's base-flash rewrite through the configuration CPLD, register by
// register as the driver does it (sector erase, then per byte: the program cycles, reset to read,
// read back), against the same number of accesses to a plain stored board register in the same
// run; with the access log recording the CPLD window and without.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "QvSimKarst.h"
#include "QvSimMachine.h"

namespace {

using namespace qv::sim;

constexpr uint32_t kBlock = 0x10000;
constexpr unsigned kAccessesPerByte = 41;

struct Board {
  Board() {
    char pattern[] = "/tmp/qv-karst-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::ofstream(dir / Machine::kDescriptionFile) << "slot 0 Karst\n";
    machine = std::make_unique<Machine>(dir, Clock::Mode::Manual);
    machine->Load();
    machine->clock().Advance(400 * kMillisecond);
    device = machine->bus().DeviceAt(0);
    cpld = device->Window(karst::kBarCpld);
    board = device->Window(karst::kBarBoard);
  }
  ~Board() {
    device.reset();
    machine.reset();
    std::filesystem::remove_all(dir);
  }
  void Cycle(uint32_t address, uint8_t byte) {
    cpld->Write(0x10, 1, 0x81);
    cpld->Write(0x04, 1, address & 0xFF);
    cpld->Write(0x08, 1, (address >> 8) & 0xFF);
    cpld->Write(0x0C, 1, address >> 16);
    cpld->Write(0x00, 1, byte);
    cpld->Write(0x10, 1, 0xA9);
    cpld->Write(0x10, 1, 0x81);
  }
  uint8_t ReadByte(uint32_t address) {
    cpld->Write(0x10, 1, 1);
    cpld->Write(0x04, 1, address & 0xFF);
    cpld->Write(0x08, 1, (address >> 8) & 0xFF);
    cpld->Write(0x0C, 1, address >> 16);
    cpld->Write(0x10, 1, 0x31);
    return static_cast<uint8_t>(cpld->Read(0x00, 1));
  }
  void RewriteBlock(uint32_t block, uint8_t value) {
    const uint32_t base = block * kBlock;
    for (uint8_t c : {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x30}) Cycle(base, c);
    while (ReadByte(base) != ReadByte(base)) machine->clock().Advance(kMillisecond);
    for (uint32_t i = 0; i < kBlock; ++i) {
      for (uint8_t c : {0xAA, 0x55, 0xA0}) Cycle(base, c);
      Cycle(base + i, value);
      Cycle(base, 0xF0);
      if (ReadByte(base + i) != value) std::abort();
    }
  }

  std::filesystem::path dir;
  std::unique_ptr<Machine> machine;
  std::shared_ptr<PciDevice> device;
  RegisterWindow* cpld = nullptr;
  RegisterWindow* board = nullptr;
};

// A whole 4 MB rewrite; argument 1 records the CPLD window's accesses, 0 leaves them out.
void BM_FlashRewrite4MB(benchmark::State& state) {
  Board b;
  b.device->log().SetWindowEnabled(karst::kBarCpld, state.range(0) != 0);
  for (auto _ : state) {
    for (uint32_t block = 0; block < 64; ++block) b.RewriteBlock(block, static_cast<uint8_t>(block));
  }
  state.counters["accesses/s"] = benchmark::Counter(64.0 * kBlock * kAccessesPerByte, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlashRewrite4MB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: as many accesses to the board's plain trigger-offset register.
void BM_PlainRegister4MB(benchmark::State& state) {
  Board b;
  b.device->log().SetWindowEnabled(karst::kBarBoard, state.range(0) != 0);
  const uint64_t accesses = 64ull * kBlock * kAccessesPerByte;
  for (auto _ : state) {
    for (uint64_t i = 0; i < accesses; i += 2) {
      b.board->Write(karst::kRegTriggerOffset, 4, static_cast<uint32_t>(i));
      benchmark::DoNotOptimize(b.board->Read(karst::kRegTriggerOffset, 4));
    }
  }
  state.counters["accesses/s"] = benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainRegister4MB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
