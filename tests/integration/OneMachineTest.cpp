// One machine holding a system of every family at once, of both generations, beside the virtual
// systems: the kernel host runs every family's driver on its boards, the service counts every
// system, and an application per family takes its family's system, all of them held at once, and
// acquires twice from it, every transfer delivering the samples of its boards' pages. Families
// that number their systems alike (every older driver's first system is 0x1000) must not be
// taken for one another.
//
// The program links every backend (their QV_ONE_MACHINE_BACKEND); of its tests only this one runs
// (the backends' own run in their suites).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiSuite.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {
namespace {

// Lets every application go on only once all have taken their systems (or a step's time is up).
class AllTaken {
 public:
  explicit AllTaken(size_t count) : left_(count) {}
  void Arrive() {
    std::unique_lock lock(lock_);
    if (--left_ == 0) all_.notify_all();
    all_.wait_for(lock, std::chrono::milliseconds(kClientStepMs), [&] { return left_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable all_;
  size_t left_;
};

TEST(OneMachine, EveryFamilysSystemIsTakenAtOnceAndDeliversItsPagesSamples) {
  const std::vector<const Backend*>& backends = OneMachineBackends();
  std::string error;
  for (const Backend* backend : backends) {
    EXPECT_TRUE(backend->Offers(Feature::SecondAcquisition)) << backend->Token() << " would acquire once";
    ASSERT_TRUE(backend->Install(&error)) << backend->Token() << ": " << error;
  }
  // The shipped entries last: every family's driver with the settings the package gives it.
  PrepareRoot();
  std::vector<unsigned> firstSlots;
  const std::string machine = SharedMachine(backends, &firstSlots);
  kernelhost::test::TestHost host;
  ASSERT_TRUE(host.Start(machine, "--lock-limit 4194304", &error)) << error;
  DebugService service;

  AllTaken allTaken(backends.size());
  std::vector<std::thread> applications;
  for (size_t i = 0; i < backends.size(); ++i) {
    applications.emplace_back([&, i] {
      SCOPED_TRACE(backends[i]->Token());
      DeliverThePagesSamples(*backends[i], ClientEnvironment(*backends[i]), firstSlots[i], [&] { allTaken.Arrive(); });
    });
  }
  for (std::thread& application : applications) application.join();
}

}  // namespace

// The backends' suites run in their own programs, not here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AcquisitionRoad);

}  // namespace qv::road
