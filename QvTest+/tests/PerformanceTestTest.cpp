// The performance test with its worker thread over the fake hardware: the count's limit, progress
// and result as posted to the dialog's thread, Cancel and program close ending the worker before
// they return, and a failing cycle ending the run. Built and run with the thread sanitizer too.
#include <gtest/gtest.h>

#include <regex>

#include "QvSync.h"
#include "QvTestCommandIds.h"
#include "ToolFixture.h"

namespace qv::qvtest::test {
namespace {

class PerformanceTestTest : public ToolFixture {
 protected:
  PerformanceTest& Perf() { return tools_->Performance(); }
  // The dialog's controls as the worker's posted calls leave them.
  bool WaitFor(const std::function<bool()>& done) { return dialogs_.RunPostedUntil(done); }
};

// 250 acquisitions in API mode: each a start, status polls until ready, and one transfer; the bar
// steps after every 100th; the result in its format.
TEST_F(PerformanceTestTest, RunShowsProgressAndResult) {
  Tools({MakeSystem(0, "A", 64, 1)});
  int steps = 0;
  std::string result;
  dialogs_.scripts["Performance test"] = [&](DialogModel& d) {
    EXPECT_EQ(d.At(PerformanceTest::kCount).text, "1000");
    d.Type(PerformanceTest::kCount, "250");
    d.Click(kIdOk);
    EXPECT_FALSE(d.At(kIdOk).enabled);
    d.Click(kIdOk);  // a disabled Start does nothing
    int64_t progress = 0;
    ASSERT_TRUE(WaitFor([&] {
      if (Perf().Progress() != progress) ++steps;
      progress = Perf().Progress();
      return d.At(kIdOk).enabled;
    }));
    result = Perf().StatusText();
  };
  program_->OnCommand(ID_PERFORMANCE_TEST);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(Perf().Progress(), 200);
  EXPECT_EQ(Perf().At(PerformanceTest::kProgress).progressMax, 250);
  EXPECT_TRUE(std::regex_match(result, std::regex(R"(250 Acquisitions in \d+ ms\. \(\d+\.\d{3} Hz\))"))) << result;
  EXPECT_EQ(fake_->Count("QvTransfer"), 250u);
  size_t starts = 0;
  for (const Call& call : fake_->Named("QvDo")) starts += call.args[1] == QV_ACTION_START;
  EXPECT_EQ(starts, 250u);
  EXPECT_TRUE(ui_.boxes.empty());
  // Kept for the next opening.
  EXPECT_EQ(Perf().Count(), 250u);
}

// Above the maximum the count becomes 1,000,000 and the edit shows it. The first start fails: the
// run ends with the error box and Start is enabled again.
TEST_F(PerformanceTestTest, CountIsLimitedAndAFailingStartEndsTheRun) {
  Tools({MakeSystem(0, "A", 64, 1)});
  fake_->results["QvDo"] = {QV_STATUS_SUCCESS, QV_E_INVALID_STATE};  // the commit, then the start
  dialogs_.scripts["Performance test"] = [&](DialogModel& d) {
    d.Type(PerformanceTest::kCount, "2000000");
    d.Click(kIdOk);
    EXPECT_EQ(d.At(PerformanceTest::kCount).text, "1000000");
    ASSERT_TRUE(WaitFor([&] { return d.At(kIdOk).enabled; }));
    EXPECT_EQ(Perf().StatusText(), "Test In Progress......");
  };
  program_->OnCommand(ID_PERFORMANCE_TEST);
  EXPECT_EQ(Perf().Count(), 1000000u);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -12 (-12)", "Error Start capture", BoxIcon::None}}));
  EXPECT_EQ(fake_->Count("QvTransfer"), 0u);
}

// A negative status while waiting ends the run (plain bypass mode polls the dispatcher).
TEST_F(PerformanceTestTest, ANegativeStatusEndsTheRun) {
  Tools({MakeSystem(0, "A", 64, 1)}, "/disp");
  fake_->statuses = {QV_ACQUISITION_WAIT_TRIGGER, QV_E_TIMEOUT};
  dialogs_.scripts["Performance test"] = [&](DialogModel& d) {
    d.Click(kIdOk);
    ASSERT_TRUE(WaitFor([&] { return d.At(kIdOk).enabled; }));
  };
  program_->OnCommand(ID_PERFORMANCE_TEST);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -46 (-46)", "Error acquisition status", BoxIcon::None}}));
  EXPECT_FALSE(Perf().Running());
}

// Cancel during a run: the worker, waiting for the end of an acquisition that never comes (event
// bypass), is woken and joined before Cancel returns; "Cancelled" and no rate; the acquisition it
// left is aborted.
TEST_F(PerformanceTestTest, CancelJoinsTheWorkerBeforeTheDialogEnds) {
  Tools({MakeSystem(0, "A", 64, 1)}, "/disp /event");
  bool runningBeforeCancel = false;
  dialogs_.scripts["Performance test"] = [&](DialogModel& d) {
    d.Click(kIdOk);
    ASSERT_TRUE(WaitFor([&] { return Perf().StatusText() == "Test In Progress......"; }));
    runningBeforeCancel = Perf().Running();
    d.Click(kIdCancel);
    EXPECT_TRUE(d.Ended());
  };
  fake_->statuses = {QV_ACQUISITION_WAIT_TRIGGER, QV_ACQUISITION_READY};
  program_->OnCommand(ID_PERFORMANCE_TEST);
  EXPECT_TRUE(runningBeforeCancel);
  EXPECT_FALSE(Perf().Running());
  EXPECT_EQ(Perf().StatusText(), "Cancelled");
  // Nothing the cancelled run posted changes the dialog any more.
  dialogs_.RunPosted();
  EXPECT_EQ(Perf().StatusText(), "Cancelled");
  EXPECT_EQ(Perf().Progress(), 0);
  EXPECT_EQ(fake_->Names().back(), "QvDrvGetAcquisitionStatus");
  const auto actions = fake_->Named("QvDrvDo");
  EXPECT_EQ(actions.back().args[1], QV_ACTION_ABORT);
  EXPECT_TRUE(ui_.boxes.empty());
}

// Closing the program while a run waits ends the worker before the system is released.
TEST_F(PerformanceTestTest, ProgramCloseEndsTheWorkerFirst) {
  Tools({MakeSystem(0, "A", 64, 1)}, "/disp /event");
  dialogs_.scripts["Performance test"] = [&](DialogModel& d) {
    d.Click(kIdOk);
    ASSERT_TRUE(WaitFor([&] { return !Perf().StatusText().empty(); }));
    program_->OnClose();
    EXPECT_FALSE(Perf().Running());
  };
  program_->OnCommand(ID_PERFORMANCE_TEST);
  const auto names = fake_->Names();
  const auto cleanup = std::find(names.begin(), names.end(), "QvDrvAcquisitionSystemCleanup");
  ASSERT_NE(cleanup, names.end());
  EXPECT_EQ(std::find(cleanup, names.end(), "QvDrvDo"), names.end());
}

}  // namespace
}  // namespace qv::qvtest::test
