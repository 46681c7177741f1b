// Opening, committing, starting, polling and aborting acquisitions.
#include <gtest/gtest.h>

#include <cstring>

#include "ProgramFixture.h"
#include "QvSync.h"
#include "QvTestCommandIds.h"

namespace qv::qvtest::test {
namespace {

using AcquisitionTest = ProgramFixture;

TEST_F(AcquisitionTest, WithoutEventsTheStatusIsPolledAndAsynchronousTransferRefused) {
  Program& p = Make({MakeSystem(0, "A")});
  fake_->results["QvGetEventHandle"] = {QV_E_ASYNC_NOT_SUPPORTED};
  ASSERT_EQ(p.InitializeSystems(), 0);
  EXPECT_TRUE(p.State().eventsUnavailable);
  EXPECT_TRUE(ui_.boxes.empty());
  // The command must leave the transfer type and the menu check mark on the synchronous setting,
  // since asynchronous transfer was found to be unsupported while opening.
  p.OnCommand(ID_TRANSFER_ASYNC);
  EXPECT_EQ(p.State().transferType, TRANSFER_BUSMASTER_SYNC);
  EXPECT_TRUE(p.Menus().FindItem(ID_TRANSFER_SYNC)->checked);

  // Statuses 1 and 2 keep the poll going and 0 ends it, which makes three status calls. The call
  // log is cleared after the start so that the counts cover the polling alone.
  fake_->statuses = {1, 2, 0};
  p.OnCommand(ID_ACQUIRE);
  fake_->ClearCalls();
  PollUntilIdle();
  EXPECT_EQ(fake_->Count("QvGetStatus"), 3u);
  EXPECT_EQ(fake_->Count("QvTransfer"), 2u);  // both channels of the dual-mode board
  EXPECT_EQ(p.State().displayCounter, 1u);
}

// Only QV_E_ASYNC_NOT_SUPPORTED is tolerated, as the test above shows. Any other error from
// QvGetEventHandle must make the open return nonzero and show a box.
TEST_F(AcquisitionTest, OtherEventErrorsEndTheOpen) {
  Program& p = Make({MakeSystem(0, "A")});
  fake_->results["QvGetEventHandle"] = {QV_STATUS_SUCCESS, QV_E_INVALID_HANDLE};
  EXPECT_NE(p.InitializeSystems(), 0);
  EXPECT_EQ(ui_.Captions(), std::vector<std::string>{"Error GetEventHandle"});
}

// The status the poll sees as the events are signalled, per mode.
TEST_F(AcquisitionTest, PollTransitionsFollowTheEvents) {
  // The first two fields say which events are signalled just before the poll. False leaves an
  // event as it is and does not reset it.
  struct Step {
    bool trigger, end;
    int32_t status;  // lastStatus after the poll
    bool acquiring;
  };
  struct Case {
    const char* commandLine;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // API mode: the end event alone means ready.
      {"", {{false, false, 1, true}, {true, false, 2, true}, {true, true, 0, false}}},
      {"", {{false, true, 0, false}}},
      // Event bypass: ready needs both events.
      {"/event", {{false, false, 1, true}, {false, true, 1, true}, {true, true, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    Program& p = Open({MakeSystem(0, "A")}, c.commandLine);
    const bool api = !p.State().options.bypass;
    // The two modes get their events from different places: the fake's API handles in API mode,
    // the handles registered with the driver in bypass mode.
    const HANDLE trigger = api ? fake_->apiTriggerEvent : fake_->registeredTrigger;
    const HANDLE end = api ? fake_->apiEndEvent : fake_->registeredEnd;
    ASSERT_NE(trigger, 0);
    p.OnCommand(ID_ACQUIRE);
    ASSERT_TRUE(p.State().acquiring);
    std::vector<std::string> texts;
    // With "/event" the second step signals the end event alone and the status stays 1; only when
    // the trigger event is signalled as well does it reach 0 and the acquisition finish.
    for (const auto& step : c.steps) {
      if (step.trigger) qv::os::SetEvent(trigger);
      if (step.end) qv::os::SetEvent(end);
      p.PollAcquisitionStatus();
      EXPECT_EQ(p.State().lastStatus, step.status);
      EXPECT_EQ(p.State().acquiring, step.acquiring);
    }
    EXPECT_EQ(p.State().statusText, "Ready");
    EXPECT_EQ(p.State().displayCounter, 1u);
    // The events are reset by the next start.
    p.OnCommand(ID_ACQUIRE);
    // A wait with timeout 0 only tests the event, so any result other than WAIT_OBJECT_0 means the
    // new start has reset it.
    EXPECT_NE(qv::os::WaitForSingleObject(end, 0), qv::os::WAIT_OBJECT_0);
    p.OnClose();
  }
}

TEST_F(AcquisitionTest, PlainBypassPollsTheDriverAndContinuousRestarts) {
  Program& p = Open({MakeSystem(0, "A")}, "/disp");
  // Each 0 completes one acquisition, which is displayed and restarted. Four polls over 1, 0, 2, 0
  // therefore give a display counter of 2 with the program still acquiring.
  fake_->statuses = {1, 0, 2, 0};
  p.OnCommand(ID_CONTINUOUS);
  for (int i = 0; i < 4; ++i) p.PollAcquisitionStatus();
  EXPECT_EQ(p.State().displayCounter, 2u);
  EXPECT_TRUE(p.State().acquiring);
  EXPECT_EQ(fake_->Count("QvDrvGetAcquisitionStatus"), 4u);
  // Abort: the acquisition stops without being displayed (the restart already under way is
  // aborted and given up by the poll after).
  fake_->statuses = {0};
  p.OnCommand(ID_ABORT);
  p.PollAcquisitionStatus();
  p.PollAcquisitionStatus();
  EXPECT_FALSE(p.State().acquiring);
  EXPECT_FALSE(p.State().continuous);
  EXPECT_EQ(p.State().displayCounter, 2u);
}

TEST_F(AcquisitionTest, ANegativeStatusStopsTheAcquisitionWithAnErrorBox) {
  for (const char* commandLine : {"/disp", ""}) {
    SCOPED_TRACE(commandLine);
    Program& p = Make({MakeSystem(0, "A")}, commandLine);
    // Without events the API mode has to ask for the status as well, so the negative value reaches
    // the poll on both paths.
    if (*commandLine == 0) fake_->results["QvGetEventHandle"] = {QV_E_ASYNC_NOT_SUPPORTED};
    ASSERT_EQ(p.InitializeSystems(), 0);
    // Drops whatever the opening may have shown, so the single box expected below is the one from
    // the poll.
    ui_.boxes.clear();
    fake_->statuses = {QV_E_TIMEOUT};
    p.OnCommand(ID_CONTINUOUS);
    p.PollAcquisitionStatus();
    EXPECT_FALSE(p.State().acquiring);
    EXPECT_FALSE(p.State().continuous);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, "text of -46 (-46)");
    p.OnClose();
  }
}

TEST_F(AcquisitionTest, StartFailureStopsContinuous) {
  Program& p = Open({MakeSystem(0, "A")});
  fake_->results["QvDo"] = {QV_E_INVALID_STATE};
  p.OnCommand(ID_CONTINUOUS);
  // The failed start must clear both flags; with continuous still set, the program would go on as
  // if another acquisition were due.
  EXPECT_FALSE(p.State().acquiring);
  EXPECT_FALSE(p.State().continuous);
  EXPECT_EQ(ui_.Captions(), std::vector<std::string>{"Error Start capture"});
}

TEST_F(AcquisitionTest, NoAcquisitionWhileABufferCannotBeHad) {
  FakeSystem s = MakeSystem(0, "A");
  s.acquisition.Depth = INT64_MAX - 8;  // (pretrigger + depth + 32) x sample size does not fit
  Program& p = Make({s});
  ASSERT_EQ(p.InitializeSystems(), 0);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"Not enough memory for data buffers", "QvTest+", BoxIcon::Warning}}));
  fake_->ClearCalls();
  p.OnCommand(ID_ACQUIRE);
  EXPECT_FALSE(p.State().acquiring);
  EXPECT_EQ(fake_->Count("QvDo"), 0u);
  // One box comes from the opening and one from the refused command, which must stop before any
  // QvDo call.
  EXPECT_EQ(ui_.boxes.size(), 2u);
  // Called directly, the transfer must refuse too, returning the memory error without reaching
  // QvTransfer.
  EXPECT_EQ(p.TransferAndDisplay(true), QV_E_MEMORY);
  EXPECT_EQ(fake_->Count("QvTransfer"), 0u);
}

TEST_F(AcquisitionTest, CommitSendsEveryRecordThenReadsBack) {
  Program& p = Open({MakeSystem(0, "A", /*boardType=*/13)});
  p.State().acquisition.Depth = 4096;
  p.State().selfTestMode = 3;
  ASSERT_EQ(p.CommitConfiguration(), 0);
  std::vector<std::string> sent;
  for (const auto& c : fake_->calls) {
    if (c.name == "QvSet" || c.name == "QvDo") sent.push_back(c.name + " " + std::to_string(c.args[1]));
  }
  // The order is part of the check: the self-test mode (31) goes first, then the acquisition
  // record (6), then indexes 4 and 5 twice each, and QvDo 1 commits only after all of them.
  EXPECT_EQ(sent, (std::vector<std::string>{"QvSet 31", "QvSet 6", "QvSet 4", "QvSet 4", "QvSet 5", "QvSet 5", "QvDo 1"}));
  const auto acquisition = fake_->Named("QvSet")[1].bytes;
  ASSERT_EQ(acquisition.size(), sizeof(QVACQUISITIONCONFIG));
  int64_t depth;
  // Depth is taken from byte 48 of the sent record, which ties the test to the record's layout.
  // The copy avoids reading an int64_t through a possibly misaligned byte pointer.
  std::memcpy(&depth, acquisition.data() + 48, 8);
  EXPECT_EQ(depth, 4096);
  // The self-test mode travels as a bare 16-bit little-endian word, so 3 becomes the bytes 3 and
  // 0.
  EXPECT_EQ(fake_->Named("QvSet")[0].bytes, (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(fake_->Count("QvGetSystemInfo"), 1u);  // read back after the commit
}

TEST_F(AcquisitionTest, CommitFailuresStopContinuousAcquisition) {
  struct Case {
    const char* commandLine;
    const char* failing;
  };
  // Covers each point where a commit can fail here: the API's QvDo, and in bypass mode the
  // validation and the commit action after it.
  for (const Case c : {Case{"", "QvDo"}, Case{"/disp", "QvDrvValidateParams"}, Case{"/disp", "QvDrvDo"}}) {
    SCOPED_TRACE(c.failing);
    Program& p = Open({MakeSystem(0, "A")}, c.commandLine);
    p.State().continuous = true;
    fake_->results[c.failing] = {QV_E_SAMPLE_RATE};
    // The result is -1 whichever call failed; the driver's own status, -28 here, appears only in
    // the box.
    EXPECT_EQ(p.CommitConfiguration(), -1);
    EXPECT_FALSE(p.State().continuous);
    EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -28 (-28)", "Error in configuration", BoxIcon::None}}));
    p.OnClose();
  }
}

TEST_F(AcquisitionTest, BoardTypeTwoKeepsTheEnteredPretrigger) {
  Program& p = Open({MakeSystem(0, "Old", /*boardType=*/2)}, "/disp");
  EXPECT_TRUE(p.State().options.pretriggerMemory);  // the type's implicit option
  // The fake driver holds 128 while the user entered 100. After the commit the state must still
  // show 100, so the read-back may not replace the entered value for this board type.
  fake_->systems[0].acquisition.TriggerHoldoff = 128;  // what the driver applies
  p.State().acquisition.TriggerHoldoff = 100;
  ASSERT_EQ(p.CommitConfiguration(), 0);
  EXPECT_EQ(p.State().acquisition.TriggerHoldoff, 100);
  const auto validate = fake_->Named("QvDrvValidateParams").at(0);
  EXPECT_EQ(validate.args, (std::vector<int64_t>{BypassHandle(0), QV_PARAM_SYSTEM_CONFIG, 0}));
  EXPECT_EQ(fake_->Named("QvDrvDo").at(0).args, (std::vector<int64_t>{BypassHandle(0), QV_ACTION_COMMIT, 1}));
}

TEST_F(AcquisitionTest, EventBypassFallsBackToPollingWhenEventsCannotBeRegistered) {
  Program& p = Make({MakeSystem(0, "A")}, "/event");
  fake_->results["QvDrvRegisterEventHandle"] = {QV_STATUS_SUCCESS, QV_E_EVENT_TYPE};
  ASSERT_EQ(p.InitializeSystems(), 0);
  // The failed registration must switch the option off and leave no end event behind, so that the
  // single poll below asks the driver for the status.
  EXPECT_FALSE(p.State().options.eventBypass);
  EXPECT_EQ(p.State().endEvent, 0);
  fake_->statuses = {0};
  p.OnCommand(ID_ACQUIRE);
  p.PollAcquisitionStatus();
  EXPECT_EQ(fake_->Count("QvDrvGetAcquisitionStatus"), 1u);
  EXPECT_FALSE(p.State().acquiring);
}

}  // namespace
}  // namespace qv::qvtest::test
