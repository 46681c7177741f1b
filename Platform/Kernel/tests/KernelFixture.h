// A kernel runtime in the test process, over a machine with test boards, with broken rules thrown.
// The machine's clock moves only when the code under test moves it, so virtual time is exact.
#pragma once

#include <gtest/gtest.h>

#include "QvKernel.h"
#include "QvKernelRuntime.h"
#include "QvSimMachine.h"

namespace qv::kernel::test {

class KernelTest : public ::testing::Test {
 protected:
  KernelTest() : runtime(machine) { SetRuleMode(RuleMode::Throw); }
  ~KernelTest() override { SetRuleMode(RuleMode::Count); }

  // Plugs a test board into a slot (its own interrupt line unless one is given).
  std::shared_ptr<sim::PciDevice> Board(unsigned slot, const std::string& attributes = "memory=1M");

  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  Runtime runtime;
};

}  // namespace qv::kernel::test
