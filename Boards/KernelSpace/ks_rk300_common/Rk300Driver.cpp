/*
 * Keeps the family's devices: it hands out unit numbers, links each new device into two lists, and
 * maintains one symbolic link for the whole driver. The nextListed list holds devices from
 * creation to removal and decides who owns the control link, while the nextBoard list holds the
 * boards. Both grow at the head, so the last nextListed entry is the oldest device. AddDevice
 * takes the table guard itself; the link and unlink methods take none and rely on the caller
 * holding it.
 */
#include "QvRk300Driver.h"

#include <string>

#include "QvKernelHelpers.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

CRk300Driver::~CRk300Driver() { DismantleSystems(); }

NTSTATUS CRk300Driver::DriverEntry(const CountedString& registryPath) {
  eventLog.SetEventLogSource(*this);
  RegistryKey parameters;
  // A missing Parameters key is not an error; the members keep the values they had.
  if (NT_SUCCESS(parameters.Open(registryPath, u"Parameters"))) LoadRegistryParameters(parameters);
  unitMask_ = 0;
  deviceCount_ = 0;
  controlLinkFlag_ = false;
  return STATUS_SUCCESS;
}

void CRk300Driver::LoadRegistryParameters(const RegistryKey& parameters) {
  // Each value is read only if the family declares it, and counts as 0 when absent.
  if (family_.parameters & kParamTestTessel) testTessel_ = parameters.QueryDword("TestTessel", 0u);
  if (family_.parameters & kParamSystemRoot) LoadSystemRoot(parameters);
  if (family_.parameters & kParamUseInterrupt) useInterrupt_ = parameters.QueryDword("UseInterrupt", 0u);
}

NTSTATUS CRk300Driver::AddDevice(Device& physicalDevice) {
  // A count beside it never meets a device that is in the driver's list but not yet a board.
  TableGuard guard(*this);
  // Takes the lowest free unit, so a removed device's number is used again: with units 0, 1 and 3
  // taken, the next is 2.
  uint32_t unit = 0;
  while (unit < kMaxUnits && (unitMask_ & (uint64_t{1} << unit))) ++unit;
  if (unit == kMaxUnits) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string name = AnsiToWide(family_.token);
  name += u"Device";
  for (char c : std::to_string(unit)) name.push_back(static_cast<char16_t>(c));
  CRk300Device* device = nullptr;
  const NTSTATUS status = CreateDevice<CRk300Device>(*this, name, name, FILE_DEVICE_UNKNOWN, 0,
                                                     DO_POWER_PAGABLE | DO_DIRECT_IO, &device, physicalDevice, *this, unit);
  // The unit bit and count change only after this point, so a failed creation leaves nothing to
  // undo.
  if (!NT_SUCCESS(status)) return status;
  ++deviceCount_;
  device->SetPowerState(DevicePowerState::D0);
  unitMask_ |= uint64_t{1} << unit;
  device->nextListed = listedHead_;
  listedHead_ = device;
  PushBoard(*device);
  return STATUS_SUCCESS;
}

void CRk300Driver::BoardRemoved(CRk300Device& board) {
  --deviceCount_;
  // Walks the links rather than the devices, so removing the head needs no special case.
  for (CRk300Device** at = &listedHead_; *at; at = &(*at)->nextListed) {
    if (*at != &board) continue;
    *at = board.nextListed;
    board.nextListed = nullptr;
    return;
  }
}

CountedString CRk300Driver::ControlLinkName() const {
  CountedString link(u"\\DosDevices\\");
  link.AppendAnsi(family_.token);
  link.Append(u"Drv");
  return link;
}

void CRk300Driver::PublishControlLink() {
  CRk300Device* newest = listedHead_;
  if (!newest) return;
  // A lone device writes the link on each start, even if the flag is already set.
  if (!newest->nextListed) {
    if (NT_SUCCESS(CreateSymbolicLink(ControlLinkName(), newest->name()))) controlLinkFlag_ = true;
    return;
  }
  // With several devices an existing link is left alone; otherwise it goes to the oldest, the one
  // HandOnControlLink expects to own it.
  if (controlLinkFlag_) return;
  CRk300Device* oldest = newest;
  while (oldest->nextListed) oldest = oldest->nextListed;
  if (NT_SUCCESS(CreateSymbolicLink(ControlLinkName(), oldest->name()))) controlLinkFlag_ = true;
}

void CRk300Driver::HandOnControlLink(CRk300Device& leaving) {
  // The link is the oldest device's; it moves to the device created after it.
  CRk300Device* before = nullptr;
  CRk300Device* oldest = listedHead_;
  if (!oldest) return;
  while (oldest->nextListed) {
    before = oldest;
    oldest = oldest->nextListed;
  }
  if (oldest != &leaving || !controlLinkFlag_) return;
  DeleteSymbolicLink(ControlLinkName());
  // With no other device left, before is null and the flag falls to false, so a later start
  // publishes the link again.
  controlLinkFlag_ = before && NT_SUCCESS(CreateSymbolicLink(ControlLinkName(), before->name()));
}

void CRk300Driver::PushBoard(CRk300Device& board) {
  board.nextBoard = listHead_;
  listHead_ = &board;
  // Only the first board pushed sets the tail, as later ones go in front of it.
  if (!listTail_) listTail_ = &board;
}

void CRk300Driver::UnlinkBoard(CRk300Device& board) {
  CRk300Device* previous = nullptr;
  for (CRk300Device* b = listHead_; b; previous = b, b = b->nextBoard) {
    if (b != &board) continue;
    (previous ? previous->nextBoard : listHead_) = b->nextBoard;
    // Removing the last board moves the tail back, or to null when the list becomes empty.
    if (listTail_ == b) listTail_ = previous;
    b->nextBoard = nullptr;
    return;
  }
}

}  // namespace qv::kdrv::rk300
