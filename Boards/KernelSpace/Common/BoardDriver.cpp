/*
 * Keeps the driver's table of boards: unit numbers, two linked lists and the control link that
 * points to one started board. AddDevice takes the table lock itself, while BoardRemoved and
 * PublishControlLink are called by the device code with the lock already held. A board enters both
 * lists when it is created, may receive the link when it starts, and passes the link on when it is
 * removed. The search for the earliest started board depends on new boards being put at the front
 * of the list.
 */
#include <algorithm>
#include <string>

#include "QvBoardDevice.h"
#include "QvBoardDriver.h"
#include "QvDrvMessages.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv {

using namespace qv::kernel;

NTSTATUS CBoardDriver::DriverEntry(const CountedString& registryPath) {
  eventLog.SetEventLogSource(*this);
  RegistryKey parameters;
  // A missing parameters key is not an error; loading is skipped and the driver starts anyway.
  if (NT_SUCCESS(parameters.Open(registryPath, QVDRV_PARAMETERS_KEY))) LoadRegistryParameters(parameters);
  std::fill(std::begin(servicePath_), std::end(servicePath_), u'\0');
  // A longer path is cut by one character less than the array, so the zero fill above still ends
  // the string.
  const auto path = registryPath.view().substr(0, std::size(servicePath_) - 1);
  std::copy(path.begin(), path.end(), servicePath_);
  deviceCount_ = 0;
  unitMask_ = 0;
  controlLink_ = {};
  controlLinkHolder_ = nullptr;
  return STATUS_SUCCESS;
}

void CBoardDriver::LoadRegistryParameters(const RegistryKey& parameters) {
  testTessel_ = parameters.QueryDword("TestTessel", 0u);
  skipMasterSlaveDetection_ = parameters.QueryDword("SkipMasterSlaveDetection", 0u) != 0;
  LoadSystemRoot(parameters);
}

NTSTATUS CBoardDriver::AddDevice(Device& physicalDevice) {
  uint8_t header[64] = {};
  PciConfig(physicalDevice).Read(0, header, sizeof header);
  // The device ID sits little-endian in bytes 2 and 3 of the PCI header: 0x34, 0x12 gives 0x1234.
  const auto deviceId = static_cast<uint16_t>(header[2] | header[3] << 8);
  // A count beside it never meets a device that is in the driver's list but not yet a board.
  TableGuard guard(*this);
  // Takes the lowest free number, so numbers of removed boards are used again: with units 0, 1 and
  // 3 taken, the new board becomes unit 2.
  uint32_t unit = 0;
  while (unit < kMaxUnits && (unitMask_ & (uint64_t{1} << unit))) ++unit;
  if (unit == kMaxUnits) {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "AddDevice error: all 64 unit numbers are in use", 1);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::u16string name(family_.NamesFor(deviceId).device);
  for (char c : std::to_string(unit)) name.push_back(static_cast<char16_t>(c));
  CBoardDevice* device = nullptr;
  const NTSTATUS status = family_.createDevice(*this, physicalDevice, unit, name, &device);
  if (!NT_SUCCESS(status)) return status;
  device->SetModelDefaults();
  ++deviceCount_;
  device->SetPowerState(DevicePowerState::D0);
  // Marked only after the device exists, so a failed creation leaves the number free.
  unitMask_ |= uint64_t{1} << unit;
  device->nextListed = listedHead_;
  listedHead_ = device;
  InsertBoard(*device);
  return STATUS_SUCCESS;
}

void CBoardDriver::InsertBoard(CBoardDevice& board) {
  board.nextBoard = boardHead_;
  boardHead_ = &board;
  if (!boardTail_) boardTail_ = &board;
}

// Does nothing when the board is not in the list.
void CBoardDriver::UnlinkBoard(CBoardDevice& board) {
  CBoardDevice* previous = nullptr;
  for (CBoardDevice* b = boardHead_; b; previous = b, b = b->nextBoard) {
    if (b != &board) continue;
    (previous ? previous->nextBoard : boardHead_) = b->nextBoard;
    // Removing the last board moves the tail back to its predecessor, or to null when the list
    // becomes empty.
    if (boardTail_ == b) boardTail_ = previous;
    b->nextBoard = nullptr;
    return;
  }
}

void CBoardDriver::BoardRemoved(CBoardDevice& board) {
  --deviceCount_;
  ReleaseUnitNumber(board.unit());
  for (CBoardDevice** at = &listedHead_; *at; at = &(*at)->nextListed) {
    if (*at != &board) continue;
    *at = board.nextListed;
    board.nextListed = nullptr;
    break;
  }
  UnlinkBoard(board);
  // Done last, when the leaving board is out of both lists and its successor can be chosen.
  HandOnControlLink(board);
}

CBoardDevice* CBoardDriver::EarliestStartedBoard(const CBoardDevice* except) const {
  CBoardDevice* earliest = nullptr;
  for (CBoardDevice* board = listedHead_; board; board = board->nextListed) {
    // The list runs from newest to oldest, so the last match is the board that was added first.
    // The loop therefore must not stop at the first hit.
    if (board != except && board->started()) earliest = board;
  }
  return earliest;
}

void CBoardDriver::PublishControlLink(CBoardDevice& starting) {
  // One link serves the whole driver: later starts leave an existing one alone.
  if (!controlLink_.empty()) return;
  CBoardDevice* holder = EarliestStartedBoard(nullptr);
  if (!holder) return;
  CountedString link(u"\\DosDevices\\");
  link.Append(family_.NamesFor(starting.PciDeviceId()).controlLink);
  // The link is recorded only on success. After a failure it stays empty, and the next board to
  // start tries again.
  if (NT_SUCCESS(CreateSymbolicLink(link, holder->name()))) {
    controlLink_ = link;
    controlLinkHolder_ = holder;
  }
}

void CBoardDriver::HandOnControlLink(CBoardDevice& leaving) {
  if (controlLinkHolder_ != &leaving) return;
  // The old link goes first because the new one has the same name. If no started board can take it
  // over, the fields are emptied so that a later start publishes it afresh.
  DeleteSymbolicLink(controlLink_);
  CBoardDevice* next = EarliestStartedBoard(&leaving);
  if (next && NT_SUCCESS(CreateSymbolicLink(controlLink_, next->name()))) {
    controlLinkHolder_ = next;
  } else {
    controlLink_ = {};
    controlLinkHolder_ = nullptr;
  }
}

}  // namespace qv::kdrv
