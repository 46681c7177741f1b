// A program over the fake hardware and the recording user interface, with short waits.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "FakeHardware.h"
#include "QvTestOptions.h"
#include "QvTestProgram.h"
#include "RecordingUi.h"

namespace qv::qvtest::test {

inline Timing QuickTiming() { return Timing{0, 50, 200}; }

class ProgramFixture : public ::testing::Test {
 protected:
  // Builds the program for the systems and the command line; InitializeSystems is the caller's.
  Program& Make(std::vector<FakeSystem> systems, const char* commandLine = "") {
    fake_ = std::make_unique<FakeHardware>(std::move(systems));
    program_ = std::make_unique<Program>(fake_->hardware(), ui_, ParseCommandLine(commandLine), QuickTiming());
    return *program_;
  }
  // Builds and opens: InitializeSystems must succeed.
  Program& Open(std::vector<FakeSystem> systems, const char* commandLine = "") {
    Program& p = Make(std::move(systems), commandLine);
    EXPECT_EQ(p.InitializeSystems(), 0);
    EXPECT_TRUE(p.State().systemOpen);
    fake_->ClearCalls();
    ui_.boxes.clear();
    return p;
  }
  // Runs the status poll until the acquisition is no longer pending (at most n passes).
  void PollUntilIdle(int n = 10) {
    for (int i = 0; i < n && program_->State().acquiring; ++i) program_->PollAcquisitionStatus();
  }

  RecordingUi ui_;
  std::unique_ptr<FakeHardware> fake_;
  std::unique_ptr<Program> program_;
};

}  // namespace qv::qvtest::test
