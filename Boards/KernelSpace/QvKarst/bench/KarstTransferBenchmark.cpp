// A 64 MB synchronous DMA transfer from a simulated Karst board through QvKarstWdm in the kernel
// host, against memcpy of the same bytes in the same run (HostDmaBenchmark.h).
#include "HostDmaBenchmark.h"
#include "KarstPackage.h"

namespace {

using namespace qv::kdrv;

// The system owned and one segment captured (the data past it reads as zeros: the bytes still move).
bool Prepare(test::Client& system) {
  if (system.Init() != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  if (system.Get(QV_PARAM_ACQUISITION, &acquisition) != 1) return false;
  acquisition.TriggerTimeout = 10'000;
  return system.Set(QV_PARAM_ACQUISITION, &acquisition) == 1 && system.Action(IOCTL_QV_START_ACQUISITION) &&
         bench::WaitCaptureEnd(system);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Source() = {nullptr, 1, -4096};
  return bench::RunDmaBenchmark(argc, argv, "BM_KarstDma64MB", test::InstallKarstPackage, "slot 0 Karst dma_rate=0\n", 0,
                                test::kSystemDevice, Prepare);
}
