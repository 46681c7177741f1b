// A kernel runtime in the test process, over a machine with test boards, in the checked mode: a
// broken rule ends the test program.
// The machine's clock moves only when the code under test moves it, so virtual time is exact.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "QvKernel.h"
#include "QvKernelRuntime.h"
#include "QvSimMachine.h"

namespace qv::kernel::test {

class KernelTest : public ::testing::Test {
 protected:
  KernelTest() : runtime(machine) { SetRuleMode(RuleMode::FailFast); }
  ~KernelTest() override { SetRuleMode(RuleMode::Count); }

  // Plugs a test board into a slot (its own interrupt line unless one is given).
  std::shared_ptr<sim::PciDevice> Board(unsigned slot, const std::string& attributes = "memory=1M");

  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  Runtime runtime;
};

// The drivers' interval-timer delay of count periods of about 100 us: channel 2 square wave,
// edges of port 0x61 bit 5, each wait bounded by a millisecond of tick time. beforeRead (when
// given) runs before each read of the output.
void PitDelay(uint32_t count, const std::function<void()>& beforeRead = {});

}  // namespace qv::kernel::test
