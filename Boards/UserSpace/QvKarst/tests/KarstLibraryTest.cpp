// libQvKarst.so loaded by name, as the dispatcher loads it, against the scripted driver in a
// kernel host under the Karst names ("QvKarstDrv", "QvKarstDevice<n>"): the entry points of the
// driver interface, the table shared with a second process, and the dispatcher's view.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "KarstFixture.h"
#include "ProbeProcess.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::hwlib::test {
namespace {

// Tests script the driver through host, call the entry points, then compare the results with the
// request log and the rows of the shared table, which the test process maps itself. Enumerated()
// gets as far as the count and list requests; Initialised() leaves the first system ready for use.
// A test that wants the library to start over calls library.Unload() before either of them.
class KarstLibraryTest : public KarstFixture {};

// Uses plain TEST rather than the fixture, so no scripted driver is running and yet the library
// has to load. Zero is not QV_STATUS_SUCCESS, which is 1, so a caller can tell an absent driver
// from an answered request.
TEST(KarstWithoutDriverTest, EveryEntryPointAnswersZero) {
  KarstLibrary library;
  ASSERT_TRUE(library.Load()) << os::GetLastErrorText();
  Karst& k = library.entries;
  // A nonzero marker: if the count call wrote a zero along with its zero result, the last check of
  // this test would notice.
  uint16_t count = 7;
  // One zeroed block of 256 bytes stands in for several kinds of record, because without a driver
  // the contents should make no difference to the answer.
  uint32_t words[64] = {};
  QVSYSTEMINFO info{sizeof info};
  QVSYSTEMCONFIG config{};
  HANDLE handle = 0;
  void* state = nullptr;
  QVOPTION_TEXT_REQUEST text{sizeof text};
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemCount(0, &count), 0);
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemHandles(words, sizeof words), 0);
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemInfo(kFirst, &info), 0);
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemCaps(kFirst, QV_CAPS_SAMPLE_RATE, nullptr, nullptr, words), 0);
  EXPECT_EQ(k.QvDrvAcquisitionSystemCleanup(kFirst), 0);
  EXPECT_EQ(k.QvDrvGetAcquisitionStatus(kFirst, words), 0);
  EXPECT_EQ(k.QvDrvGetBoardsInfo(kFirst, reinterpret_cast<QVBOARDINFO_ARRAY*>(words)), 0);
  EXPECT_EQ(k.QvDrvGetParams(kFirst, QV_PARAM_ACQUISITION, words), 0);
  EXPECT_EQ(k.QvDrvSetParams(kFirst, QV_PARAM_ACQUISITION, words), 0);
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 0, &config), 0);
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_START, nullptr), 0);
  EXPECT_EQ(k.QvDrvTransferData(kFirst, IN_PARAMS_TRANSFERDATA{}, nullptr), 0);
  EXPECT_EQ(k.QvDrvGetAsyncTransferDataResult(kFirst, 1, nullptr, false), 0);
  EXPECT_EQ(k.QvDrvRegisterEventHandle(kFirst, 0, &handle), 0);
  EXPECT_EQ(k.QvDrvAcquisitionSystemInit(kFirst, 1), 0);
  EXPECT_EQ(k.QvDrvRegisterStreamingBuffers(kFirst, 1, nullptr, &handle, &state), 0);
  EXPECT_EQ(k.QvDrvReleaseStreamingBuffers(kFirst, 1), 0);
  EXPECT_EQ(k.QvDrvOpenSystemForRm(kFirst), 0);
  EXPECT_EQ(k.QvDrvCloseSystemForRm(kFirst), 0);
  EXPECT_EQ(k.QvDrvAutoFirmwareUpdate(), 0);
  EXPECT_EQ(k.QvDrvArborCall(kFirst, nullptr), 0);
  EXPECT_EQ(k._QvDrvGetBoardType(words, words + 1), 0);
  EXPECT_EQ(k._QvDrvGetHwOptionText(&text), 0);
  EXPECT_EQ(k._QvDrvGetFwOptionText(&text), 0);
  EXPECT_EQ(k._QvDrvGetBoardCaps(0x203, QV_PARAM_BOARD_CAPS, nullptr, words), 0);
  EXPECT_EQ(count, 7);
}

TEST_F(KarstLibraryTest, CountsAndListsTheSystems) {
  ASSERT_TRUE(library.Load());
  Karst& k = library.entries;
  uint16_t count = 0;
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemCount(0, &count), QV_STATUS_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(table.systemCount, 2);
  EXPECT_EQ(table.attachedCount, 1u);
  uint32_t handles[2] = {};
  // The second argument is a size in bytes and the result is the number of handles written: 4
  // bytes hold one handle, so the answer is 1 although two systems exist, and 8 bytes hold both.
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemHandles(handles, 4), 1);
  EXPECT_EQ(handles[0], kFirst);
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemHandles(handles, 8), 2);
  EXPECT_EQ(handles[1], kSecond);
  // The device names follow the handles, not the row index: the second row is handle 0x30002 and
  // its name ends in 2.
  EXPECT_STREQ(table.rows[0].deviceName, "QvKarstDevice0");
  EXPECT_STREQ(table.rows[1].deviceName, "QvKarstDevice2");
  // The count call reports a null argument as QV_E_NULL_POINTER, while the info, board and event
  // calls below use QV_E_INVALID_POINTER for theirs.
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemCount(0, nullptr), QV_E_NULL_POINTER);

  // A firmware problem: the driver's status, and no system any more.
  Answers problem;
  problem.countStatus = QV_E_FIRMWARE_VERSION;
  ASSERT_TRUE(host.SetAnswers(problem));
  // Counting again asks the driver again. The failure also overwrites the 2 left in count from the
  // first call with 0, so a caller who ignores the status still sees no systems.
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemCount(0, &count), QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(count, 0);
  // The handles listed a moment ago are now refused. The streaming call gets three null pointers
  // as well and still answers QV_E_INVALID_HANDLE, so the handle is judged ahead of the pointers.
  EXPECT_EQ(k.QvDrvAcquisitionSystemInit(kFirst, 1), QV_E_INVALID_HANDLE);
  EXPECT_EQ(k.QvDrvAcquisitionSystemCleanup(kFirst), QV_E_INVALID_HANDLE);
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_START, nullptr), QV_E_INVALID_HANDLE);
  EXPECT_EQ(k.QvDrvRegisterStreamingBuffers(kFirst, 1, nullptr, nullptr, nullptr), QV_E_INVALID_HANDLE);
}

TEST_F(KarstLibraryTest, SecondProcessSharesTheTable) {
  Karst& k = Enumerated();
  ASSERT_EQ(k.QvDrvAcquisitionSystemInit(kFirst, 1), QV_STATUS_SUCCESS);
  ASSERT_EQ(k.QvDrvAcquisitionSystemInit(kSecond, 1), QV_STATUS_SUCCESS);
  // Both systems are initialised here first, so the rows have contents for the probe to find. Its
  // line "attached 2" counts this process and the probe together, and each row ends with the board
  // type 15 and the segment size 8192.
  const std::string output = disp::test::RunProbe(QVHWLIB_PROBE, {"load", "QvKarst.dll", "table", "QvKarst-shared"});
  EXPECT_EQ(output,
            "load 1 \n"
            "attached 2 systems 2\n"
            "row 0 0x30000 QvKarstDevice0 15 8192\n"
            "row 1 0x30002 QvKarstDevice2 15 8192\n");
  // The probe has exited by now, so the count is back to this process alone.
  EXPECT_EQ(table.attachedCount, 1u);

  // A process that dies holding the table's lock blocks nobody's attach, and a process id
  // written into the table's lock word (a live one: 1) takes no lock.
  library.Unload();
  {
    disp::test::ProbeProcess holder(QVHWLIB_PROBE, {"hold-lock", "QvKarst-shared"});
    // Waiting for this line guarantees that the lock is held when Kill() comes. Wait() then makes
    // sure the process is gone before the library attaches again.
    ASSERT_EQ(holder.ReadLine(), "holding");
    holder.Kill();
    holder.Wait();
  }
  // The lock word is a plain field in memory shared between processes, hence the atomic_ref. A
  // lock that believed the number would see a running owner, and the Load() below would not get
  // through.
  std::atomic_ref<uint32_t>(table.lockWord).store(1);
  ASSERT_TRUE(library.Load());
  EXPECT_EQ(table.attachedCount, 1u);
}

TEST_F(KarstLibraryTest, InitialisationReadsTheSystemRecords) {
  // An initialisation the driver refuses closes the device again.
  Answers refusing = TwoSystems();
  // The expected log holds no info or parameter request: a refused initialisation stops before the
  // system records are read. It is collected up to the close record, so the comparison does not
  // run ahead of the close.
  refusing.initStatus = QV_E_FLASH_BAD;
  ASSERT_TRUE(host.SetAnswers(refusing));
  EXPECT_EQ(Enumerated().QvDrvAcquisitionSystemInit(kFirst, 1), QV_E_FLASH_BAD);
  EXPECT_EQ(Codes(host.TakeLogUntil(scripted::kLogClose)),
            (std::vector<uint32_t>{IOCTL_QV_GET_SYSTEM_COUNT, IOCTL_QV_GET_SYSTEM_LIST, IOCTL_QV_SYSTEM_INIT,
                                   scripted::kLogCleanup, scripted::kLogClose}));
  // Unloading here makes the next Enumerated() begin with a fresh load and the normal answers.
  library.Unload();
  ASSERT_TRUE(host.SetAnswers(TwoSystems()));

  // The firmware record is read for board types above 12 only.
  struct Case {
    uint32_t boardType;
    std::vector<uint32_t> parameters;  // the parameters read, in order
  };
  // Type 15 lies above the limit and gives three parameter reads, beginning with the firmware
  // record; type 12 is the limit itself and gives only the two acquisition reads.
  for (const Case& c : {Case{15, {QV_PARAM_BOARD_PARAMS, QV_PARAM_ACQUISITION, QV_PARAM_ACQUISITION}},
                        Case{12, {QV_PARAM_ACQUISITION, QV_PARAM_ACQUISITION}}}) {
    ASSERT_TRUE(host.SetRecord(scripted::kRecordSystemInfo, Info(c.boardType)));
    // The table outlives Unload(), so in the second pass the row would still hold the 0x203 read
    // for type 15. Cleared, it proves that type 12 leaves the firmware record unread: PciDeviceId
    // must stay 0.
    std::memset(table.rows[0].boardParams, 0, sizeof table.rows[0].boardParams);
    Karst& k = Enumerated();
    // Drops the enumeration's requests, so that the loop below sees those of the initialisation
    // alone.
    host.TakeLog();
    ASSERT_EQ(k.QvDrvAcquisitionSystemInit(kFirst, 1), QV_STATUS_SUCCESS);
    std::vector<uint32_t> parameters;
    int infos = 0;
    for (const LogRecord& record : host.TakeLog()) {
      if (record.code == IOCTL_QV_GET_SYSTEM_INFO) {
        ++infos;
        EXPECT_EQ(record.outputLength, 88u);
      }
      QVDRV_PARAMS_REQUEST request;
      // The input is copied for each record, but ParamId means something only when the code is
      // IOCTL_QV_GET_PARAMS, which is why it is used only behind that test.
      std::memcpy(&request, record.input, sizeof request);
      if (record.code == IOCTL_QV_GET_PARAMS) parameters.push_back(request.ParamId);
    }
    EXPECT_EQ(infos, 2) << c.boardType;
    EXPECT_EQ(parameters, c.parameters) << c.boardType;
    EXPECT_EQ(ReadInfo(table.rows[0]).BoardType, c.boardType);
    EXPECT_EQ(ReadAcquisition(table.rows[0]).SegmentSize, 8192);
    EXPECT_EQ(ReadBoardParams(table.rows[0]).PciDeviceId, c.boardType > 12 ? 0x203 : 0);
    EXPECT_EQ(k.QvDrvAcquisitionSystemCleanup(kFirst), QV_STATUS_SUCCESS);
    library.Unload();
  }
}

TEST_F(KarstLibraryTest, RecordsAreCheckedBeforeTheyAreSent) {
  Karst& k = Initialised();
  QVSYSTEMINFO info{};
  // 89 is one more than the record's 88 bytes and is refused without a request. A smaller size
  // such as 64 is passed on and refused by the driver, so the log at the end holds two info
  // requests, for 64 and 88.
  info.Size = 89;
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemInfo(kFirst, &info), QV_E_STRUCT_SIZE);
  info.Size = 64;
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemInfo(kFirst, &info), QV_E_MISC);  // the driver takes 88 only
  info.Size = 88;
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemInfo(kFirst, &info), QV_STATUS_SUCCESS);
  EXPECT_STREQ(info.BoardName, "QVKarst M/S - 2");
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemInfo(kFirst + 1, &info), QV_E_NOT_INITIALIZED);
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemInfo(kFirst, nullptr), QV_E_INVALID_POINTER);

  // Lays out a count followed directly by its rows, as the array record expects. The second row's
  // size is one short, which shows that the check covers the rows behind the first too.
  struct {
    uint32_t count = 2;
    QVBOARDINFO rows[2] = {{76, 1}, {75, 2}};
  } boards;
  auto* array = reinterpret_cast<QVBOARDINFO_ARRAY*>(&boards);
  EXPECT_EQ(k.QvDrvGetBoardsInfo(kFirst, array), QV_E_STRUCT_SIZE);
  boards.rows[1].Size = 76;
  EXPECT_EQ(k.QvDrvGetBoardsInfo(kFirst, array), QV_STATUS_SUCCESS);
  EXPECT_STREQ(boards.rows[1].SerialNumber, "SCRIPT2");
  // A count whose rows lie beyond the record, and a record that cannot be written.
  boards.count = (1u << 30) + 1;
  // With rows of 76 bytes, (2^30 + 1) * 76 is 19 * 2^32 + 76, which wraps to 76 in 32 bits. A size
  // computed that way would look like a single readable row.
  EXPECT_EQ(k.QvDrvGetBoardsInfo(kFirst, array), QV_E_INVALID_POINTER);
  boards.count = 2;
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The record is copied in while the page can still be written. Afterwards it is readable and
  // valid, so only a check for write access can refuse it.
  std::memcpy(page, &boards, sizeof boards);
  ::mprotect(page, 4096, PROT_READ);
  EXPECT_EQ(k.QvDrvGetBoardsInfo(kFirst, static_cast<QVBOARDINFO_ARRAY*>(page)), QV_E_INVALID_POINTER);
  EXPECT_EQ(k.QvDrvGetAcquisitionStatus(kFirst, static_cast<uint32_t*>(page)), QV_E_INVALID_POINTER);
  ::munmap(page, 4096);

  Answers transferring = TwoSystems();
  transferring.acquisitionStatus = QV_ACQUISITION_TRANSFER;
  ASSERT_TRUE(host.SetAnswers(transferring));
  uint32_t status = 0;
  EXPECT_EQ(k.QvDrvGetAcquisitionStatus(kFirst, &status), QV_STATUS_SUCCESS);
  EXPECT_EQ(status, static_cast<uint32_t>(QV_ACQUISITION_TRANSFER));
  // Only the requests that passed the checks reached the driver.
  EXPECT_EQ(Codes(host.TakeLog()),
            (std::vector<uint32_t>{IOCTL_QV_GET_SYSTEM_INFO, IOCTL_QV_GET_SYSTEM_INFO, IOCTL_QV_GET_BOARDS_INFO,
                                   IOCTL_QV_GET_ACQUISITION_STATUS}));
}

TEST_F(KarstLibraryTest, ActionsReachTheDriver) {
  Karst& k = Initialised();
  // Three refusals that cost no request: two action codes this call does not serve, and a handle
  // one past a real one. The empty log confirms it.
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_COMMIT_COERCE, nullptr), QV_E_INVALID_REQUEST);
  EXPECT_EQ(k.QvDrvDo(kFirst, 9, nullptr), QV_E_INVALID_REQUEST);
  EXPECT_EQ(k.QvDrvDo(kFirst + 1, QV_ACTION_START, nullptr), QV_E_INVALID_HANDLE);
  EXPECT_TRUE(host.TakeLog().empty());

  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_FORCE_TRIGGER, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
  // A reset the driver writes no status for succeeded; the acquisition is read again.
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_RESET, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_TIMESTAMP_RESET, nullptr), QV_STATUS_SUCCESS);
  const auto log = host.TakeLog();
  // Five actions give six requests: the reset adds a parameter read, and the timestamp reset
  // travels as a parameter write instead of a code of its own.
  EXPECT_EQ(Codes(log), (std::vector<uint32_t>{IOCTL_QV_START_ACQUISITION, IOCTL_QV_FORCE_TRIGGER, IOCTL_QV_ABORT,
                                               IOCTL_QV_RESET_SYSTEM, IOCTL_QV_GET_PARAMS, IOCTL_QV_SET_PARAMS}));
  ASSERT_EQ(log.size(), 6u);
  QVDRV_PARAMS_REQUEST request;
  std::memcpy(&request, log[4].input, sizeof request);
  EXPECT_EQ(request.ParamId, QV_PARAM_ACQUISITION);
  std::memcpy(&request, log[5].input, sizeof request);
  EXPECT_EQ(request.ParamId, QV_PARAM_RESET_TIMESTAMP);
  EXPECT_EQ(request.Record, nullptr);
  EXPECT_EQ(request.Value, 0u);

  // The driver's answers pass through.
  Answers answers = TwoSystems();
  // Now the driver does write a reset status, so its value replaces the assumed success. The
  // calibration answer combines channel 2 with a code and must arrive unaltered.
  answers.resetWritesStatus = 1;
  answers.resetStatus = QV_E_FW_NIOS_RESET;
  answers.calibrateStatus = QV_CHANNEL_STATUS(2, QV_E_CAL_GAIN);
  ASSERT_TRUE(host.SetAnswers(answers));
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_RESET, nullptr), QV_E_FW_NIOS_RESET);
  EXPECT_EQ(k.QvDrvDo(kFirst, QV_ACTION_CALIBRATE, nullptr), QV_CHANNEL_STATUS(2, QV_E_CAL_GAIN));
}

TEST_F(KarstLibraryTest, EventsAreRegisteredWithTheDriver) {
  Karst& k = Initialised();
  HANDLE event = os::CreateEvent(false, false);
  EXPECT_EQ(k.QvDrvRegisterEventHandle(kFirst, 2, &event), QV_E_EVENT_TYPE_2);
  // A closed handle still has a nonzero value, so this case differs from the null pointer two
  // lines on and gets another code.
  HANDLE closed = os::CreateEvent(false, false);
  os::CloseHandle(closed);
  EXPECT_EQ(k.QvDrvRegisterEventHandle(kFirst, QVDRV_EVENT_END_OF_ACQUISITION, &closed), QV_E_INVALID_HANDLE);
  EXPECT_EQ(k.QvDrvRegisterEventHandle(kFirst, QVDRV_EVENT_END_OF_ACQUISITION, nullptr), QV_E_INVALID_POINTER);

  EXPECT_EQ(k.QvDrvRegisterEventHandle(kFirst, QVDRV_EVENT_END_OF_ACQUISITION, &event), QV_STATUS_SUCCESS);
  ASSERT_TRUE(host.Signal(QVDRV_EVENT_END_OF_ACQUISITION, 1000));
  // The handle is polled as a file descriptor. Its becoming readable shows that the signal reaches
  // the caller's own event, not just that the registration was accepted.
  pollfd ready{static_cast<int>(event), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 10'000), 1);

  // A handle that names no event, and a system without interrupts.
  HANDLE semaphore = os::CreateSemaphore(0, 1);
  EXPECT_EQ(k.QvDrvRegisterEventHandle(kFirst, QVDRV_EVENT_TRIGGER, &semaphore), QV_E_EVENT_TYPE);
  Answers answers = TwoSystems();
  answers.eventStatus = QV_E_NO_INTERRUPTS;
  ASSERT_TRUE(host.SetAnswers(answers));
  EXPECT_EQ(k.QvDrvRegisterEventHandle(kFirst, QVDRV_EVENT_TRIGGER, &event), QV_E_NO_INTERRUPTS);
  os::CloseHandle(semaphore);
  os::CloseHandle(event);
}

TEST_F(KarstLibraryTest, StreamingBuffersAreRefusedByTheDriver) {
  Karst& k = Initialised();
  std::vector<uint8_t> memory(4 * 4096);
  QVSTREAM_BUFFER_LIST list{};
  list.Count = 3;
  for (uint32_t i = 0; i < list.Count; ++i) list.Buffers[i] = {memory.data() + i * 4096, 4096, 0};
  HANDLE semaphore = 0;
  void* state = &list;
  // Indexes 0 and 2 lie on either side of 1, the one that gets as far as the driver's QV_E_MISC.
  EXPECT_EQ(k.QvDrvRegisterStreamingBuffers(kFirst, 0, &list, &semaphore, &state), QV_E_CARD_INDEX);
  EXPECT_EQ(k.QvDrvRegisterStreamingBuffers(kFirst, 2, &list, &semaphore, &state), QV_E_CARD_INDEX);
  EXPECT_EQ(k.QvDrvRegisterStreamingBuffers(kFirst, 1, &list, &semaphore, &state), QV_E_MISC);
  // The caller has a semaphore of its own: count 0, maximum the list's count.
  ASSERT_NE(semaphore, 0);
  // The timeout shows a count of 0. Releasing 3 reaches the maximum taken from list.Count, and one
  // more would make 4, so it fails.
  EXPECT_EQ(os::WaitForSingleObject(semaphore, 0), os::WAIT_TIMEOUT);
  EXPECT_TRUE(os::ReleaseSemaphore(semaphore, 3));
  EXPECT_FALSE(os::ReleaseSemaphore(semaphore, 1));
  EXPECT_EQ(state, &list);  // written only when the driver takes the buffers
  EXPECT_TRUE(os::CloseHandle(semaphore));
  EXPECT_EQ(k.QvDrvReleaseStreamingBuffers(kFirst, 1), QV_E_MISC);
  EXPECT_EQ(k.QvDrvReleaseStreamingBuffers(kFirst, 3), QV_E_CARD_INDEX);

  // Cleanup sends the release on the device it still holds, then closes it.
  host.TakeLog();
  EXPECT_EQ(k.QvDrvAcquisitionSystemCleanup(kFirst), QV_STATUS_SUCCESS);
  const auto log = host.TakeLogUntil(scripted::kLogClose);
  // The release is sent although the driver never accepted any buffers, and ahead of the close,
  // since it needs the open device.
  EXPECT_EQ(Codes(log), (std::vector<uint32_t>{IOCTL_QV_SYSTEM_CLEANUP, IOCTL_QV_RELEASE_STREAM_BUFFERS,
                                               scripted::kLogCleanup, scripted::kLogClose}));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].input[0], 1);
  EXPECT_EQ(log[1].unit, log[3].unit);
  // Leaves time for a late request or a second open to appear in the log.
  os::Sleep(50);
  EXPECT_TRUE(host.TakeLog().empty());  // nothing opened the device again
}

TEST_F(KarstLibraryTest, FirmwareUpdateAndResourceManagerCalls) {
  Karst& k = Enumerated();
  host.TakeLog();
  Answers answers = TwoSystems();
  answers.firmwareStatus = QV_E_FW_COMMAND;
  ASSERT_TRUE(host.SetAnswers(answers));
  EXPECT_EQ(k.QvDrvAutoFirmwareUpdate(), QV_E_FW_COMMAND);
  // firmwareStatus still holds QV_E_FW_COMMAND, but the driver no longer writes it. As with a
  // reset, a status left unwritten counts as success.
  answers.firmwareWritesStatus = 0;
  ASSERT_TRUE(host.SetAnswers(answers));
  EXPECT_EQ(k.QvDrvAutoFirmwareUpdate(), QV_STATUS_SUCCESS);
  const auto log = host.TakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, IOCTL_QV_AUTO_FIRMWARE_UPDATE);
  EXPECT_EQ(log[0].unit, 0u);  // the control link leads to the oldest board

  EXPECT_EQ(k.QvDrvOpenSystemForRm(kSecond + 1), QV_E_INVALID_HANDLE);
  // Open and close must pair up: a close with nothing open answers QV_STATUS_UNNECESSARY, both
  // before the open and after the matching close.
  EXPECT_EQ(k.QvDrvCloseSystemForRm(kSecond), QV_STATUS_UNNECESSARY);
  EXPECT_EQ(k.QvDrvOpenSystemForRm(kSecond), QV_STATUS_SUCCESS);
  EXPECT_EQ(k.QvDrvCloseSystemForRm(kSecond), QV_STATUS_SUCCESS);
  EXPECT_EQ(k.QvDrvCloseSystemForRm(kSecond), QV_STATUS_UNNECESSARY);
  const auto closed = host.TakeLogUntil(scripted::kLogClose);
  ASSERT_FALSE(closed.empty());
  // Unit 2 belongs to the second system, whose name is QvKarstDevice2, so the right device was
  // closed.
  EXPECT_EQ(closed.back().unit, 2u);
}

}  // namespace
}  // namespace qv::hwlib::test
