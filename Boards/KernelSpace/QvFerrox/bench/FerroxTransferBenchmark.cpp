// A 64 MB synchronous DMA transfer (one channel, one segment) from a simulated eight-channel board
// through QvFerroxWdm in the kernel host, against memcpy of the same bytes in the same run
// (HostDmaBenchmark.h).
#include "HostDmaBenchmark.h"
#include "KarstPackage.h"

namespace {

using namespace qv::kdrv;

// One channel of the board in a segment of 32M samples, triggered and captured.
bool Prepare(test::Client& system) {
  if (system.Init() != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  acquisition.SampleRate = 125'000'000;
  acquisition.Mode = 1;
  acquisition.SegmentCount = 1;
  acquisition.Depth = 4096;
  acquisition.SegmentSize = bench::kDmaBulk / 2;
  acquisition.TriggerTimeout = 10'000;
  return system.Set(QV_PARAM_ACQUISITION, &acquisition) == 1 && system.Action(IOCTL_QV_START_ACQUISITION) &&
         bench::WaitCaptureEnd(system);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Source() = {nullptr, 1, -100'000};
  return bench::RunDmaBenchmark(argc, argv, "BM_FerroxDma64MB", test::InstallFerroxPackage, "slot 0 Ferrox dma_rate=0\n", 1,
                                "\\\\.\\QvFerroxDevice0", Prepare);
}
