// The cost of painting a long record: decimation reads every sample once and draws one line per
// pixel column. Baseline: copying the same samples with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "FakeHardware.h"
#include "QvTestDisplayModel.h"
#include "QvTestRenderer.h"
#include "RecordingUi.h"

namespace qv::qvtest::test {
namespace {

// This is 4,194,304 samples, an exact multiple of kWidth, so the fixture's samplesPerPixel comes
// out at 4096 with no remainder.
constexpr int64_t kSamples = int64_t{4} << 20;
constexpr int kWidth = 1024;

// Counts what would be drawn.
class CountingCanvas : public Canvas {
 public:
  int Width() const override { return kWidth; }
  int Height() const override { return 616; }
  void Fill(const Rect&, Rgb) override { ++operations; }
  void SetPen(Pen) override {}
  void Line(Point, Point) override { ++operations; }
  // A polyline counts by its points, so its cost stays comparable with the same shape drawn line
  // by line.
  void Polyline(const std::vector<Point>& points) override { operations += static_cast<int64_t>(points.size()); }
  void SetPixel(Point, Rgb) override { ++operations; }
  void Text(Point, const std::string&, Rgb) override { ++operations; }
  void TextRight(int, int, const std::string&, Rgb) override { ++operations; }
  int64_t operations = 0;
};

// Members are built in declaration order: the program takes the hardware and the ui, and the
// display takes the program, so this order must stay.
struct Fixture {
  Fixture() : fake({Long()}), program(fake.hardware(), ui, Options{}, Timing{0, 0, 0}), display(program) {
    program.InitializeSystems();
    ChannelData& d = program.State().data[0];
    auto* samples = reinterpret_cast<int16_t*>(d.buffer.get());
    // 7919 shares no factor with 4001, so any 4001 consecutive samples take each value from -2000
    // to 2000 once. A column of 4096 samples therefore spans the full range and is never flat.
    for (int64_t i = 0; i < kSamples; ++i) samples[i] = static_cast<int16_t>((i * 7919) % 4001 - 2000);
    d.offset = 0;
    d.validLength = kSamples;
    display.Settings().samplesPerPixel = static_cast<uint32_t>(kSamples / kWidth);
  }
  // Static because it runs in the constructor's initialiser list, before any member exists.
  static FakeSystem Long() {
    FakeSystem s = MakeSystem(0, "Bench", 64, 1);
    s.info.MaxMemory = kSamples * 2;
    s.acquisition.Depth = kSamples;
    return s;
  }
  RecordingUi ui;
  FakeHardware fake;
  Program program;
  DisplayModel display;
};

void BM_PaintDecimatedRecord(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    CountingCanvas canvas;
    PaintDisplay(canvas, f.program, f.display, false);
    benchmark::DoNotOptimize(canvas.operations);
  }
  // Each sample is 2 bytes. The baseline counts its bytes the same way, so the two throughputs
  // compare directly.
  state.SetBytesProcessed(state.iterations() * kSamples * 2);
}
BENCHMARK(BM_PaintDecimatedRecord)->Unit(benchmark::kMillisecond);

void BM_CopyRecordBaseline(benchmark::State& state) {
  std::vector<int16_t> from(kSamples, 1), to(kSamples);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kSamples * 2);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler treat the copied memory as read, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSamples * 2);
}
BENCHMARK(BM_CopyRecordBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::qvtest::test

BENCHMARK_MAIN();
