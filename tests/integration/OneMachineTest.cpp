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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ApiSuite.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {
namespace {

// The lines of a backend's machine for the boards of the system its clients take (its Slots():
// the resource manager's table holds 16 systems, and a stand-alone board beside each older
// family's chain would overflow it), their slots moved up by firstSlot (their seeds stay the
// slots' own); *next becomes the first slot after them.
std::string Relocated(const std::string& machine, const std::vector<unsigned>& kept, unsigned firstSlot,
                      unsigned* next) {
  const auto isKept = [&](unsigned slot) { return std::find(kept.begin(), kept.end(), slot) != kept.end(); };
  std::istringstream in(machine);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, rest;
    words >> word;
    if (word == "slot") {
      unsigned slot = 0;
      words >> slot;
      std::getline(words, rest);
      if (!isKept(slot)) continue;
      out += "slot " + std::to_string(firstSlot + slot) + rest + "\n";
      *next = std::max(*next, firstSlot + slot + 1);
    } else if (word == "cable") {
      unsigned a = 0, b = 0;
      words >> a >> b;
      if (isKept(a) && isKept(b)) out += "cable " + std::to_string(firstSlot + a) + " " + std::to_string(firstSlot + b) + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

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
  std::string machine;
  std::vector<unsigned> firstSlots;
  unsigned next = 0;
  for (const Backend* backend : backends) {
    firstSlots.push_back(next);
    machine += Relocated(Seeded(backend->Machine()), backend->Slots(), next, &next);
  }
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
