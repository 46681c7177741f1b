// An older family's driver in the kernel host for the family's tests: the package's registry
// entries and image files installed in the test's root, the family's simulated boards, and a
// client of raw requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QvDevice.h"
#include "QvDriverIoctl.h"
#include "TestHost.h"

namespace qv::kdrv::rk300::test {

// The values of a model's decoded front end by name.
using Values = std::map<std::string, int64_t>;

// A register write in a board's access log: its virtual time (100 ns units), offset and value.
struct LoggedWrite {
  int64_t time;
  uint32_t offset;
  uint32_t value;
};

// One handle of a device and the requests the family's library sends.
class Client {
 public:
  explicit Client(const std::string& name, bool overlapped = false);
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void Close();
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  // Whether the request succeeded; the bytes it returned.
  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* bytes = nullptr);
  QVDRV_SYSTEM_COUNT_OUT Count(uint16_t mode);
  // A request whose reply is an int32 status (0x7FFFFFFF when the request itself failed).
  int32_t Status(uint32_t code, const void* in, uint32_t inLength);
  int32_t Init(uint32_t flag = 1) { return Status(IOCTL_QV_SYSTEM_INIT, &flag, sizeof flag); }
  int32_t Get(uint32_t id, void* record);
  int32_t Set(uint32_t id, void* record, uint64_t value = 0);
  bool Action(uint32_t code) { return Request(code, nullptr, 0, nullptr, 0); }
  uint32_t State();
  // A transfer of length samples (2 bytes each, 4 with averaging) into a buffer of bufferBytes
  // (negative: bytes); the status the driver wrote.
  int32_t Transfer(uint16_t channel, int64_t start, void* buffer, int64_t bytes, OUT_PARAMS_TRANSFERDATA* result,
                   uint32_t mode = 0, uint32_t segment = 1, int64_t bufferBytes = -1);

 private:
  HANDLE handle_;
};

// A transfer of a channel's first segment from a start (relative to the trigger) that the driver
// queues: sent asynchronously through an overlapped handle of the board, left in flight.
class InFlightTransfer {
 public:
  InFlightTransfer(Client& handle, uint16_t channel, void* buffer, uint32_t bytes, int64_t start = 0);
  ~InFlightTransfer();
  InFlightTransfer(const InFlightTransfer&) = delete;
  InFlightTransfer& operator=(const InFlightTransfer&) = delete;

  bool pending() const { return pending_; }
  // Whether the driver completed the request within the time (a bound against a hang only).
  bool Ended(uint32_t milliseconds = 20'000);
  const OUT_PARAMS_TRANSFERDATA& result() const { return result_; }

 private:
  QVDRV_TRANSFER_REQUEST request_{};
  OUT_PARAMS_TRANSFERDATA result_{};
  int32_t status_ = 0;
  os::OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// The fixture of a family's tests; token the family's ("QvImber").
class FamilyHostTest : public ::testing::Test {
 protected:
  explicit FamilyHostTest(std::string token) : token_(std::move(token)) {}
  // The family whose package the next StartHost installs and whose devices the names give.
  void UseFamily(std::string token) { token_ = std::move(token); }
  // The board device of a unit and the control device.
  std::string BoardDevice(unsigned unit) const { return "\\\\.\\" + token_ + "Device" + std::to_string(unit); }
  std::string ControlDevice() const { return "\\\\.\\" + token_ + "Drv"; }
  // Installs the package's entries (UseInterrupt as given) and starts the host on the machine
  // (with the host's extra arguments: "--manual-clock").
  void StartHost(const std::string& machine, uint32_t useInterrupt = 1, const std::string& hostArguments = "");
  void TearDown() override;
  // Configures the system of the device: the acquisition given, every channel at range, trigger 1
  // on channel 1.
  int32_t Configure(Client& system, const QVACQUISITIONCONFIG& acquisition, uint32_t channels, uint32_t range = 2000);
  static QVACQUISITIONCONFIG Acquisition(int64_t rate, uint32_t mode, int64_t depth, int64_t segmentSize, uint32_t segments = 1);
  // The acquisition record the system reads back.
  static QVACQUISITIONCONFIG ReadAcquisition(Client& system);
  // The acquisition-record check's answer for a record: the segment size, the depth and the
  // segments that fit.
  struct CheckedRecord {
    int64_t segmentSize = 0, depth = 0;
    uint32_t maximum = 0;
  };
  static CheckedRecord CheckAcquisition(Client& system, const QVACQUISITIONCONFIG& acquisition);
  // Commits asked, a record of more segments than the memory holds, and gives the segment count
  // the record reads back: more than one, those of segmentBytes that fit in memoryBytes, and the
  // count the acquisition-record check answers for asked.
  static void CommitMoreSegmentsThanFit(Client& system, const QVACQUISITIONCONFIG& asked, uint32_t segmentBytes, uint32_t memoryBytes,
                                        uint32_t* captured);
  // Starts, forces a trigger, and waits until the status leaves 1 and 2.
  void Acquire(Client& system, bool force = true);
  // Waits until the status leaves 1 and 2 (after a start).
  void WaitForEnd(Client& system);
  // Starts an acquisition with the access log of a slot's board registers on: the start request's
  // writes (the acquisition goes on).
  std::vector<LoggedWrite> StartLoggingWrites(Client& system, unsigned slot = 0);
  // Starts an acquisition as StartLoggingWrites does: the start clears no trigger latch alone, its
  // only write to register 0x84 clears every latch bit at once.
  void ExpectTheStartClearsTheLatchesAtOnce(Client& system);
  std::string Model(const std::string& command, unsigned slot = 0);
  // The model's "front-end" control of a slot, decoded.
  Values FrontEnd(unsigned slot = 0);
  // The virtual time (100 ns units) that PitDelay(units) waits: whole microseconds of 119 counts
  // of 1.193182 MHz a unit.
  static int64_t PitDelayTime(uint32_t units) { return (int64_t{units} * 119'000'000 + 596'591) / 1'193'182 * 10; }
  // The register writes of a window in a slot's access log, oldest first; clear empties the log.
  std::vector<LoggedWrite> AccessWrites(unsigned slot, unsigned bar, bool clear = false);
  // How many entries of the System log carry the id.
  static size_t Logged(uint32_t id);
  // Whether an entry of the System log carries the id and the text as one of its strings.
  static bool LoggedWith(uint32_t id, const std::string& text);
  // A file of 16-bit words in the root (an EEPROM image); its path.
  static std::string WordsFile(const std::vector<uint16_t>& words, const std::string& name);
  // The system's board type and name.
  static std::pair<uint32_t, std::string> Identity(Client& system);
  // One trigger record for engine 1, one channel record; the status.
  static int32_t SetTrigger(Client& system, int32_t source, uint32_t condition, int32_t level);
  static int32_t SetChannel(Client& system, uint32_t channel, uint32_t range, uint32_t coupling = 1, uint32_t impedance = 50,
                            uint32_t calibrationControl = 0);
  // Registers an end-of-acquisition event, starts and waits for the event (20 s at most): the
  // virtual time it took, in 100 ns units (-1 when it never came).
  int64_t TimeToEndEvent(Client& system);
  // Registers an end-of-acquisition event and returns it (manual reset); INVALID_HANDLE_VALUE when
  // refused.
  HANDLE RegisterEndEvent(Client& system);
  // The bridge's INTCSR of a slot as the driver reads it.
  uint32_t Intcsr(unsigned slot = 0);
  // With an end-of-acquisition event registered once, three acquisitions (start, a forced trigger
  // when force, the event, the status back to 0) and transfer (a synchronous DMA transfer that
  // checks its samples) after the first: every acquisition ends with its event, and the bridge
  // keeps its mailbox interrupt enabled (INTCSR 0x1000) after the transfer and each acquisition.
  void ExpectEveryEndAfterSynchronousTransfer(Client& system, bool force, const std::function<void()>& transfer);
  // On a host with the manual clock and an end-of-acquisition event registered: starts (forcing
  // the trigger when force), then moves the clock step by step (100 ns units). While the model of
  // the slot has not logged its capture's end, neither the event nor status 0 may come; after it
  // both come within a tenth of a second of virtual time. Then transfer runs (the samples of the
  // acquisition's last segment, checked).
  void ExpectEndNoEarlierThanTheCapture(Client& system, int64_t step, bool force, const std::function<void()>& transfer,
                                        unsigned slot = 0);
  // On a host with the manual clock, a chain whose slave board sits in slot slave: a first
  // acquisition ends as ExpectEndNoEarlierThanTheCapture wants (the slave's end awaited); then the
  // slave is taken off its cable, so that it neither starts nor ends. A second acquisition neither
  // ends on what the slave latched at the first one's end nor waits for the slave for good: its
  // end event comes when the slave has been awaited for the capture's own length (the system's
  // acquisition record: every segment at the sample rate) and 100 ms after the master's capture
  // ended, not a step earlier, and the System log names the slave's device (its unit is its
  // slot). A third, aborted once the master's capture ended, ends at the abort.
  void ExpectNoEndFromASlavesPreviousCapture(Client& system, int64_t step, unsigned slave);
  // The asynchronous result of a channel's board: its last transfer's status and bytes.
  static QVDRV_ASYNC_TRANSFER_RESULT AsyncResult(Client& system, uint16_t channel = 1);
  // A transfer as Client::Transfer, asynchronous through a second, overlapped handle of the board
  // of unit (the driver queues it and completes it from its DPC), waited for; the driver's status.
  int32_t QueuedTransfer(unsigned unit, uint16_t channel, int64_t start, void* buffer, int64_t bytes, OUT_PARAMS_TRANSFERDATA* result,
                         uint32_t segment = 1);
  // Checks the samples a transfer of count samples brought (sampleBytes each) against
  // expected(position from the trigger) from the result's start on: true when all agree (a
  // failure names the first that does not).
  static bool ExpectSamples(const uint8_t* data, uint32_t sampleBytes, const OUT_PARAMS_TRANSFERDATA& result, uint32_t count,
                            const std::function<uint32_t(int64_t)>& expected);
  // The segments the model's board in a slot captured at its last capture (its log, since the last
  // clear).
  uint32_t CapturedSegments(unsigned slot);
  // Reads count samples of a channel from start into a buffer at offset bytes past 16 guard bytes
  // (synchronously, or queued on unit 0); checks each against expected(position from the trigger),
  // from the result's start on, and that the guards on both sides are untouched. The result.
  OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, int64_t start, uint32_t count, uint32_t mode, uint32_t segment,
                                       const std::function<uint16_t(int64_t)>& expected, unsigned offset = 0, bool queued = false);

  kernelhost::test::TestHost host;

 private:
  std::string token_;
};

}  // namespace qv::kdrv::rk300::test
