// Parameters, actions and status: the three configuration copies through commit, start and reset,
// the record checks of QvGet and QvSet, driver parameters, and what QvGetStatus asks.
#include <chrono>
#include <cstring>
#include <vector>

#include "FakeLowerLayers.h"
#include "QvSync.h"

namespace qv::test {
namespace {

// The size word has to be filled in before the call, since a wrong one is refused. A failed read
// is only recorded, because the ASSERT macros need a void function, so the caller still gets
// whatever SampleRate holds.
int64_t Rate(QV_SYSTEM_HANDLE handle, uint32_t selector) {
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  EXPECT_EQ(QvGet(handle, QV_INDEX_ACQUISITION, selector, &acquisition), 1);
  return acquisition.SampleRate;
}

// Reads the whole current record and changes one field, so the set writes the other fields back
// with the values they had. Only the current copy changes; a commit has to follow for the rate to
// go further. A failed ASSERT leaves this helper, not the test that called it.
void SetRate(QV_SYSTEM_HANDLE handle, int64_t rate) {
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  ASSERT_EQ(QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acquisition), 1);
  acquisition.SampleRate = rate;
  ASSERT_EQ(QvSet(handle, QV_INDEX_ACQUISITION, &acquisition), 1);
}

// A timeout of 0 polls the event and returns at once, so an unsignalled event gives false instead
// of blocking the test.
bool IsSet(HANDLE event) { return os::WaitForSingleObject(event, 0) == os::WAIT_OBJECT_0; }

TEST_F(ApiTest, CommitTakesBackWhatTheDriverApplied) {
  const QV_SYSTEM_HANDLE handle = Open();
  SetRate(handle, 50'000'000);
  EXPECT_EQ(QvDo(handle, QV_ACTION_COMMIT), 1);
  // The fake records driver calls as text and Count tells how often a line occurred. The last
  // number is 0 for a plain commit and 1 for a coercing one.
  EXPECT_EQ(fake->Count("DrvValidateParams 0x2000b 0"), 1u);
  EXPECT_EQ(State(handle), "SSM::Ready");

  // With this step the fake turns 123'456'789 into 123'000'000, so the applied rate differs from
  // the requested one and the copies show which of the two they took.
  fake->rateStep = 1'000'000;
  SetRate(handle, 123'456'789);
  // The set has reached the current copy only; the committed one still holds the rate of the first
  // commit.
  EXPECT_EQ(Rate(handle, QV_CONFIG_COMMITTED), 50'000'000);
  // Coercion is reported by its own status instead of 1, so a caller can tell that the values were
  // changed and read them back.
  EXPECT_EQ(QvDo(handle, QV_ACTION_COMMIT_COERCE), QV_STATUS_COERCED);
  EXPECT_EQ(fake->Count("DrvValidateParams 0x2000b 1"), 1u);
  // A coercing commit reaches the driver as a commit.
  EXPECT_EQ(fake->Count("DrvDo 0x2000b 1"), 2u);
  EXPECT_EQ(Rate(handle, QV_CONFIG_CURRENT), 123'000'000);
  EXPECT_EQ(Rate(handle, QV_CONFIG_COMMITTED), 123'000'000);
  EXPECT_EQ(Rate(handle, QV_CONFIG_ACQUIRED), kDefaultRate);  // until the next start

  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  EXPECT_EQ(Rate(handle, QV_CONFIG_ACQUIRED), 123'000'000);
}

TEST_F(ApiTest, FailedValidationLeavesTheCommittedCopy) {
  const QV_SYSTEM_HANDLE handle = Open();
  SetRate(handle, 0);  // the fake driver refuses a rate of 0
  EXPECT_EQ(QvDo(handle, QV_ACTION_COMMIT), QV_E_SAMPLE_RATE);
  EXPECT_EQ(State(handle), "SSM::InvalidConfiguration");
  EXPECT_EQ(Rate(handle, QV_CONFIG_COMMITTED), kDefaultRate);
  // Validation runs before the commit action, so a refused configuration never gets as far as
  // DrvDo.
  EXPECT_EQ(fake->Count("DrvDo 0x2000b 1"), 0u);
}

TEST_F(ApiTest, StartAfterAnUncommittedSetRunsWithTheCommittedCopy) {
  const QV_SYSTEM_HANDLE handle = Open();
  SetRate(handle, 7'000'000);
  EXPECT_EQ(Rate(handle, QV_CONFIG_COMMITTED), kDefaultRate);
  EXPECT_EQ(QvDo(handle, QV_ACTION_START), 1);
  // The start overwrites the current copy with the committed one, so the edit to 7'000'000 is lost
  // and not kept for a later commit.
  EXPECT_EQ(Rate(handle, QV_CONFIG_CURRENT), kDefaultRate);
  EXPECT_EQ(State(handle), "SSM::Wait");
  EXPECT_EQ(fake->Count("DrvDo 0x2000b 2"), 1u);
}

TEST_F(ApiTest, LockedSystemStillBusyRefusesTheCommitAfterAWait) {
  const QV_SYSTEM_HANDLE handle = Open();
  ASSERT_EQ(QvLock(handle, 1), 1);
  fake->acquisitionStatus = QV_ACQUISITION_BUSY;
  // A steady clock cannot be set back during the measurement, and only a lower bound is checked,
  // so a slow machine does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QvDo(handle, QV_ACTION_COMMIT), QV_E_MISC);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  // Exactly two queries: the status is asked again after the wait, and the commit gives up when
  // the system is still busy then.
  EXPECT_EQ(fake->Count("DrvGetAcquisitionStatus 0x2000b"), 2u);
  EXPECT_EQ(fake->Count("DrvDo 0x2000b 1"), 0u);
  // The refused commit ends in the same state as a failed validation, although no configuration
  // value was edited here.
  EXPECT_EQ(State(handle), "SSM::InvalidConfiguration");
}

TEST_F(ApiTest, DriverParametersPassThrough) {
  const QV_SYSTEM_HANDLE handle = Open();
  uint32_t record[8] = {};
  // For a driver parameter the third argument is the parameter's number, not one of the three
  // configuration copies: the 40 arrives unchanged in DrvGetParams.
  EXPECT_EQ(QvGet(handle, 7, 40, record), 1);
  EXPECT_EQ(fake->Count("DrvGetParams 0x2000b 40"), 1u);
  // The 99 is no valid copy either, yet the call succeeds and the recorded driver call carries no
  // trace of it.
  EXPECT_EQ(QvGet(handle, QV_INDEX_BOARDS_INFO, 99, record), 1);
  EXPECT_EQ(fake->Count("DrvGetBoardsInfo 0x2000b"), 1u);

  // A driver parameter walks the state machine through a commit and back.
  EXPECT_EQ(QvSet(handle, 40, record), 1);
  EXPECT_EQ(State(handle), "SSM::Ready");
  Acquire(handle);
  EXPECT_EQ(QvSet(handle, 40, record), 1);
  // The state found is the state restored: a set from Ready ends in Ready, and one from DataReady
  // ends in DataReady, not in Ready.
  EXPECT_EQ(State(handle), "SSM::DataReady");
  EXPECT_EQ(fake->Count("DrvSetParams 0x2000b 40"), 2u);

  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  // Once started, the system refuses the set before the driver sees it, which is why the count
  // below stays at 2.
  EXPECT_EQ(QvSet(handle, 40, record), QV_E_INVALID_STATE);
  EXPECT_EQ(fake->Count("DrvSetParams 0x2000b 40"), 2u);
}

// A caller's record of up to 64 bytes with a size word and an index.
struct Record {
  // Sixteen words make 64 bytes, enough for the accepted sizes of 32 and 48. The acquisition case
  // claims 105 bytes, so it relies on the size being refused before the record is used.
  uint32_t words[16] = {};
  // For the array indices the same two words mean something else: the first is the row count and
  // the second is the size word of the first row.
  Record(uint32_t size, uint32_t index) { words[0] = size, words[1] = index; }
};

TEST_F(ApiTest, RecordChecksOfGetAndSet) {
  const QV_SYSTEM_HANDLE handle = Open();
  struct Case {
    const char* what;
    uint32_t index;
    Record record;
    QV_STATUS set;  // QvSet's answer
    QV_STATUS get;  // QvGet's answer (current copy)
  };
  constexpr QV_STATUS kSize = QV_E_STRUCT_SIZE, kChannel = QV_E_CHANNEL_INDEX,
                      kTrigger = QV_E_TRIGGER_INDEX;
  // Indices count from 1, so 0 is refused everywhere and the last valid index equals the count:
  // trigger 3 of 3 passes, channel 3 of 2 does not. A size of 0 is the one case where the calls
  // differ: QvSet accepts it, QvGet refuses it. A bad row count gives the index error, not the
  // size error.
  const Case cases[] = {
      {"channel index 0", QV_INDEX_CHANNEL, {32, 0}, kChannel, kChannel},
      {"channel index 3 of 2", QV_INDEX_CHANNEL, {32, 3}, kChannel, kChannel},
      {"channel size 40", QV_INDEX_CHANNEL, {40, 1}, kSize, kSize},
      {"channel size 0", QV_INDEX_CHANNEL, {0, 1}, 1, kSize},
      {"channel", QV_INDEX_CHANNEL, {32, 2}, 1, 1},
      {"trigger index 0", QV_INDEX_TRIGGER, {48, 0}, kTrigger, kTrigger},
      {"trigger 3 of 3", QV_INDEX_TRIGGER, {48, 3}, 1, 1},
      {"trigger size 49", QV_INDEX_TRIGGER, {49, 1}, kSize, kSize},
      {"acquisition size 105", QV_INDEX_ACQUISITION, {105, 0}, kSize, kSize},
      {"channel array of 0", QV_INDEX_CHANNEL_ARRAY, {0, 0}, kChannel, kChannel},
      {"channel array of 3", QV_INDEX_CHANNEL_ARRAY, {3, 32}, kChannel, kChannel},
      {"trigger array of 4", QV_INDEX_TRIGGER_ARRAY, {4, 48}, kTrigger, kTrigger},
  };
  for (const Case& c : cases) {
    Record record = c.record;
    EXPECT_EQ(QvSet(handle, c.index, record.words), c.set) << c.what;
    // QvGet writes into the record it is given, so each call starts from a fresh copy of the case.
    record = c.record;
    EXPECT_EQ(QvGet(handle, c.index, QV_CONFIG_CURRENT, record.words), c.get) << c.what;
  }
  Record record(32, 1);
  // A configuration record does check the selector: 4 names none of the copies, unlike the free
  // numbers that driver parameters accept.
  EXPECT_EQ(QvGet(handle, QV_INDEX_CHANNEL, 4, record.words), QV_E_INVALID_REQUEST);
  EXPECT_EQ(QvGet(handle, QV_INDEX_CHANNEL, QV_CONFIG_CURRENT, nullptr), QV_E_NULL_POINTER);
  EXPECT_EQ(QvSet(handle, QV_INDEX_CHANNEL, nullptr), QV_E_NULL_POINTER);
  EXPECT_EQ(QvGet(kSystemB, QV_INDEX_CHANNEL, QV_CONFIG_CURRENT, record.words),
            QV_E_INVALID_HANDLE);
}

TEST_F(ApiTest, ArraysAndPartialRecords) {
  const QV_SYSTEM_HANDLE handle = Open();
  // More trigger engines than channels: the trigger count bounds the trigger array.
  struct {
    // An array record is a count word followed by its rows, and each row brings its own size word
    // and index.
    uint32_t count = kTriggers;
    QVTRIGGERCONFIG rows[kTriggers];
  } triggers;
  // Rows start at 0 but trigger indices at 1, so rows 0, 1 and 2 ask for triggers 1, 2 and 3.
  for (uint32_t i = 0; i < kTriggers; ++i) triggers.rows[i] = {sizeof(QVTRIGGERCONFIG), i + 1};
  EXPECT_EQ(QvGet(handle, QV_INDEX_TRIGGER_ARRAY, QV_CONFIG_CURRENT, &triggers), 1);
  EXPECT_EQ(triggers.rows[2].TriggerIndex, 3u);

  struct {
    uint32_t count = kChannels;
    QVCHANNELCONFIG rows[kChannels];
  } channels;
  channels.rows[0] = {sizeof(QVCHANNELCONFIG), 1, 2, 500};
  channels.rows[1] = {sizeof(QVCHANNELCONFIG), 2, 2, 1000};
  EXPECT_EQ(QvSet(handle, QV_INDEX_CHANNEL_ARRAY, &channels), 1);
  // Clears the values just written, so that what is checked below can only come from QvGet.
  channels = {};
  channels.count = kChannels;
  // The rows ask for channel 2 first and channel 1 second. Each row is filled by its index, not
  // its position, so row 0 gets 1000 and row 1 gets 500.
  channels.rows[0] = {sizeof(QVCHANNELCONFIG), 2};
  channels.rows[1] = {16, 1};  // a shorter row: 16 bytes, and its size word stays 16
  EXPECT_EQ(QvGet(handle, QV_INDEX_CHANNEL_ARRAY, QV_CONFIG_CURRENT, &channels), 1);
  EXPECT_EQ(channels.rows[0].InputRange, 1000u);
  EXPECT_EQ(channels.rows[1].Size, 16u);
  EXPECT_EQ(channels.rows[1].InputRange, 500u);
  // InputRange still lies within the first 16 bytes, but Impedance comes after them and keeps the
  // 0 from the clearing above.
  EXPECT_EQ(channels.rows[1].Impedance, 0u);

  // A bad row refuses the whole array: the good row before it is not written.
  channels.rows[0] = {sizeof(QVCHANNELCONFIG), 1, 1, 8000};
  // Index 9 is beyond the two channels. If rows were written as they were checked, channel 1 would
  // read 8000 below instead of 500.
  channels.rows[1] = {sizeof(QVCHANNELCONFIG), 9, 1, 8000};
  EXPECT_EQ(QvSet(handle, QV_INDEX_CHANNEL_ARRAY, &channels), QV_E_CHANNEL_INDEX);
  QVCHANNELCONFIG one{sizeof one, 1};
  EXPECT_EQ(QvGet(handle, QV_INDEX_CHANNEL, QV_CONFIG_CURRENT, &one), 1);
  EXPECT_EQ(one.InputRange, 500u);
  // The edit is in the current copy only.
  EXPECT_EQ(QvGet(handle, QV_INDEX_CHANNEL, QV_CONFIG_COMMITTED, &one), 1);
  // No commit has run in this test, so this is still the value the system was opened with.
  EXPECT_EQ(one.InputRange, 2000u);
}

TEST_F(ApiTest, ActionsAndTheirStates) {
  const QV_SYSTEM_HANDLE handle = Open();
  HANDLE trigger = 0, end = 0;
  ASSERT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_TRIGGER, &trigger), 1);
  ASSERT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);

  EXPECT_EQ(QvDo(handle, QV_ACTION_CALIBRATE), 1);
  // Calibration is over when the call returns: the system is back in Ready and can be started at
  // once.
  EXPECT_EQ(State(handle), "SSM::Ready");
  EXPECT_EQ(QvDo(handle, QV_ACTION_START), 1);
  // Checked before the second start, so that the signals seen afterwards can only come from its
  // refusal.
  EXPECT_FALSE(IsSet(trigger));
  // A refused start wakes whoever waits for this acquisition.
  EXPECT_EQ(QvDo(handle, QV_ACTION_START), QV_E_INVALID_STATE);
  EXPECT_TRUE(IsSet(trigger));
  EXPECT_TRUE(IsSet(end));
  EXPECT_EQ(QvDo(handle, QV_ACTION_CALIBRATE), QV_E_INVALID_STATE);
  EXPECT_EQ(QvDo(handle, QV_ACTION_FORCE_TRIGGER), 1);
  EXPECT_EQ(QvDo(handle, QV_ACTION_TIMESTAMP_RESET), 1);
  EXPECT_EQ(QvDo(handle, QV_ACTION_ABORT), 1);
  // The abort does not end the wait by itself; the system stays in Wait.
  EXPECT_EQ(State(handle), "SSM::Wait");
  for (int action : {QV_ACTION_CALIBRATE, QV_ACTION_START, QV_ACTION_FORCE_TRIGGER,
                     QV_ACTION_TIMESTAMP_RESET, QV_ACTION_ABORT}) {
    // Start and calibrate were each called twice, but the refused second calls never reached the
    // driver, so each action counts once.
    EXPECT_EQ(fake->Count("DrvDo 0x2000b " + std::to_string(action)), 1u) << action;
  }
}

// A start the driver refuses runs no acquisition: the system goes back to the state before it,
// and whoever waits for that acquisition wakes up.
TEST_F(ApiTest, AStartTheDriverRefusesLeavesTheStateItFound) {
  const QV_SYSTEM_HANDLE handle = Open();
  HANDLE end = 0;
  ASSERT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  fake->startResult = QV_E_INVALID_FUNCTION;
  EXPECT_EQ(QvDo(handle, QV_ACTION_START), QV_E_INVALID_FUNCTION);
  EXPECT_EQ(State(handle), "SSM::Ready");
  EXPECT_TRUE(IsSet(end));
  // The same handle starts normally afterwards, so the failed attempt leaves nothing behind that
  // would block a retry.
  fake->startResult = QV_STATUS_SUCCESS;
  EXPECT_EQ(QvDo(handle, QV_ACTION_START), 1);
  EXPECT_EQ(State(handle), "SSM::Wait");
}

TEST_F(ApiTest, ResetReloadsAllThreeCopies) {
  const QV_SYSTEM_HANDLE handle = Open();
  SetRate(handle, 20'000'000);
  ASSERT_EQ(QvDo(handle, QV_ACTION_COMMIT), 1);
  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  // The commit and the start have brought 20'000'000 into all three copies, so a default found in
  // any of them after the reset must have been reloaded.
  EXPECT_EQ(Rate(handle, QV_CONFIG_ACQUIRED), 20'000'000);

  EXPECT_EQ(QvDo(handle, QV_ACTION_RESET), 1);  // the fake driver goes back to its defaults
  EXPECT_EQ(State(handle), "SSM::Ready");
  for (uint32_t selector : {QV_CONFIG_CURRENT, QV_CONFIG_COMMITTED, QV_CONFIG_ACQUIRED}) {
    EXPECT_EQ(Rate(handle, selector), kDefaultRate) << selector;
  }
}

TEST_F(ApiTest, StatusComesFromTheStateWhileWatched) {
  const QV_SYSTEM_HANDLE handle = Open();
  fake->acquisitionStatus = QV_ACQUISITION_BUSY;
  EXPECT_EQ(QvGetStatus(handle), QV_ACQUISITION_BUSY);  // Ready: the driver answers
  fake->acquisitionStatus = QV_ACQUISITION_READY;
  Acquire(handle);
  // Taken after Acquire, because the earlier queries are counted too; only a further one would
  // raise the number.
  const size_t asked = fake->Count("DrvGetAcquisitionStatus 0x2000b");
  EXPECT_EQ(QvGetStatus(handle), QV_ACQUISITION_READY);
  EXPECT_EQ(fake->Count("DrvGetAcquisitionStatus 0x2000b"), asked);
  // The handle is the open one with a single extra bit, and that bit alone gets it refused.
  EXPECT_EQ(QvGetStatus(handle | QV_SYSTEM_HANDLE_REFUSED_BIT), QV_E_INVALID_HANDLE);
}

TEST_F(ApiTest, CapabilitiesAnswerForTheConfigurationBeingEdited) {
  const QV_SYSTEM_HANDLE handle = Open();
  QVSAMPLERATE_ENTRY rows[4];
  uint32_t size = sizeof rows;
  EXPECT_EQ(QvGetSystemCaps(handle, QV_CAPS_SAMPLE_RATE, rows, &size), 1);
  EXPECT_EQ(QvGetSystemCaps(handle, QV_CAPS_SAMPLE_RATE, rows, nullptr), QV_E_NULL_POINTER);
  // With both pointers null the answer differs from the one for a missing size alone.
  EXPECT_EQ(QvGetSystemCaps(handle, QV_CAPS_SAMPLE_RATE, nullptr, nullptr), QV_E_INVALID_POINTER);
  SetRate(handle, 0);  // the fake answers an error for a configuration with rate 0
  // The size is passed by pointer and the first call may have changed it, so it is set again.
  size = sizeof rows;
  // The rate of 0 was never committed, so this error shows that the query used the current copy.
  EXPECT_EQ(QvGetSystemCaps(handle, QV_CAPS_SAMPLE_RATE, rows, &size), QV_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qv::test
