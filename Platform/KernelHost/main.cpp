// QvKernelHost: the kernel of the simulated machine (see KernelHost.h).
//
//   QvKernelHost [--model-module <name>]... [--checked] [--manual-clock] [--lock-limit <bytes>]
//                [--map-registers <n>]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KernelHost.h"
#include "QvDbgUtil.h"
#include "QvRoot.h"

int main(int argc, char** argv) {
  qv::kernelhost::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--model-module" && hasValue) {
      options.modelModules.push_back(argv[++i]);
    } else if (arg == "--checked") {
      options.checked = true;
    } else if (arg == "--manual-clock") {
      options.manualClock = true;
    } else if (arg == "--lock-limit" && hasValue) {
      options.limits.lockLimitBytes = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--map-registers" && hasValue) {
      options.limits.mapRegisterLimit = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      std::fprintf(stderr,
                   "usage: QvKernelHost [--model-module <name>]... [--checked] [--manual-clock] "
                   "[--lock-limit <bytes>] [--map-registers <n>]\n");
      return 2;
    }
  }
  // A crash, or a broken kernel rule in the checked mode, is reported with its call stacks in the
  // root's log directory.
  const std::string report = (qv::os::LogDir() / "QvKernelHost.CrashReport.txt").string();
  g_dbgUtil.SetChannelFile(__dbg_util::DBG_REPORT_CHANNEL, report.c_str(),
                           __dbg_util::DBG_OPEN_WRITE_THROUGH | __dbg_util::DBG_OPEN_TRUNCATE);
  qv::kernelhost::KernelHost host(options);
  if (!host.Start()) return 1;
  return host.Run();
}
