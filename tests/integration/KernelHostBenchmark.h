// What the road benchmarks of simulated boards share: a fresh root with a family's package, the
// kernel host on a machine and the service, around the registered benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "QvRm.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {

// Installs the package (false with a reason in *error), then runs the benchmarks with the host
// and the service; the program's exit code.
template <class Install>
int RunWithKernelHost(int argc, char** argv, Install install, const std::string& machine) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int status = 2;
  std::string error;
  if (install(&error)) {
    PrepareRoot();
    kernelhost::test::TestHost host;
    if (host.Start(machine, "", &error)) {
      auto service = std::make_unique<DebugService>();
      QvRmInitialize();
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      service.reset();
      status = host.Stop() ? 0 : 1;
    }
  }
  if (status == 2) std::fprintf(stderr, "%s\n", error.c_str());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}

}  // namespace qv::road
