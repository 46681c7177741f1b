// The tools on the real stack (event bypass over the dispatcher and the emulation library): a
// signal file holds exactly the samples of a direct transfer, a virtual system refuses the board
// features the way the tools report, and the performance test runs its cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "QvTestCommandIds.h"
#include "QvTestLinks.h"
#include "QvTestSupport.h"
#include "QvTestToolSet.h"
#include "RecordingUi.h"
#include "ScriptedDialogHost.h"
#include "ToolFixture.h"
#include "VirtualSine.h"

namespace qv::qvtest::test {
namespace {

class ToolsStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dispatcher reads the registry when it is bound.
    ImportVirtualSine();
    links_ = std::make_unique<ProgramLinks>();
    program_ = std::make_unique<Program>(links_->hardware(), ui_, ParseCommandLine("/disp /event"));
    tools_ = std::make_unique<ToolSet>(*program_, links_->hardware(), ui_, dialogs_);
    ASSERT_EQ(program_->InitializeSystems(), 0);
    ui_.boxes.clear();
  }
  void TearDown() override {
    program_->OnClose();
    tools_.reset();
    program_.reset();
  }

  void AcquireOnce() {
    ASSERT_TRUE(program_->OnCommand(ID_ACQUIRE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (program_->State().acquiring && std::chrono::steady_clock::now() < deadline) {
      program_->PollAcquisitionStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(program_->State().acquiring);
  }

  std::unique_ptr<ProgramLinks> links_;
  RecordingUi ui_;
  ScriptedDialogHost dialogs_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<ToolSet> tools_;
};

TEST_F(ToolsStackTest, ASignalFileHoldsTheSamplesOfADirectTransfer) {
  ProgramState& s = program_->State();
  s.acquisition.TriggerHoldoff = 200;
  s.acquisition.SegmentCount = 2;
  ASSERT_EQ(program_->CommitConfiguration(), 0) << ui_.boxes.at(0).text;
  AcquireOnce();
  const auto path = qv::test::Root() / "virtual.sig";
  ui_.fileAnswers.push_back(path.string());
  program_->OnCommand(ID_SAVE_CHANNELS);
  ASSERT_TRUE(ui_.boxes.empty()) << ui_.boxes.front().caption << ": " << ui_.boxes.front().text;

  const auto file = ReadFile(qv::test::Root() / "virtual01.sig");
  ASSERT_GE(file.size(), 512u);
  uint32_t length = 0, total = 0;
  std::memcpy(&length, &file[291], 4);
  std::memcpy(&total, &file[301], 4);
  // The records as the library keeps them: at most the segment size.
  ASSERT_EQ(length, std::min(s.acquisition.Depth + s.acquisition.TriggerHoldoff, s.acquisition.SegmentSize));
  ASSERT_EQ(total, length * 2);
  ASSERT_EQ(file.size(), 512u + total * s.acquisition.SampleSize);
  for (uint32_t record = 1; record <= 2; ++record) {
    std::vector<uint8_t> direct(length * s.acquisition.SampleSize);
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = 1;
    request.Segment = record;
    request.StartAddress = -s.acquisition.TriggerHoldoff;
    request.Length = length;
    request.Buffer = direct.data();
    OUT_PARAMS_TRANSFERDATA result{};
    ASSERT_GE(links_->hardware().QvDrvTransferData(s.driverHandle, request, &result), 0);
    ASSERT_GE(result.ActualStart, request.StartAddress);  // the samples are those from the actual start
    const auto begin = file.begin() + 512 + (record - 1) * direct.size();
    EXPECT_EQ(std::vector<uint8_t>(begin, begin + direct.size()), direct) << "record " << record;
  }
}

// What a virtual system answers the tools: the FIR filter and histograms are refused (and the
// histogram stays off), the self-test mode and the version record are served.
TEST_F(ToolsStackTest, AVirtualSystemRefusesBoardFeatures) {
  dialogs_.scripts["FIR parameters"] = [](DialogModel& d) { d.Click(kIdOk); };
  program_->OnCommand(ID_FIR);
  program_->OnCommand(ID_HISTOGRAM_H);
  dialogs_.scripts["Self Test Register"] = [](DialogModel& d) { d.Click(kIdOk); };
  program_->OnCommand(ID_SELF_TEST);
  EXPECT_EQ(ui_.Captions(), (std::vector<std::string>{"Error send FIR", "Error Histogram"}));
  EXPECT_EQ(ui_.boxes.at(0).text, "Invalid function (-45)");
  EXPECT_EQ(ui_.boxes.at(1).text, "Invalid parameter ID (-47)");
  EXPECT_FALSE(program_->State().histogramMode);
  ui_.boxes.clear();
  program_->OnCommand(ID_FIRMWARE_INFO);
  ASSERT_EQ(ui_.Captions(), std::vector<std::string>{"Info"});
  EXPECT_EQ(ui_.boxes[0].text.rfind("Baseboard fpga\t(", 0), 0u) << ui_.boxes[0].text;
}

TEST_F(ToolsStackTest, PerformanceTestRunsOnAVirtualSystem) {
  PerformanceTest& perf = tools_->Performance();
  std::string result;
  dialogs_.scripts["Performance test"] = [&](DialogModel& d) {
    d.Type(PerformanceTest::kCount, "5");
    d.Click(kIdOk);
    ASSERT_TRUE(dialogs_.RunPostedUntil([&] { return d.At(kIdOk).enabled; }));
    result = perf.StatusText();
  };
  program_->OnCommand(ID_PERFORMANCE_TEST);
  EXPECT_EQ(result.rfind("5 Acquisitions in ", 0), 0u) << result;
  EXPECT_TRUE(ui_.boxes.empty()) << ui_.boxes.front().text;
}

}  // namespace
}  // namespace qv::qvtest::test
