// The system table: boards joined into master/slave chains by their nvRAM roles and link ids (or
// each board alone), one record per system with its information block, and the lookups on a
// board's system.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

#include "QvKernelHelpers.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

// Sorts the driver's boards into systems and answers which board of a system serves a channel,
// trigger or source. BuildSystemTable takes boards off the driver's list, and AddSystem gives each
// group a record and joins its boards to it. The list and the chains share the nextBoard link, so
// a board is in one or the other. The lookups start at master and rely on the chainPosition set
// while grouping. Tearing down frees the records before the list is rebuilt from the separate
// nextListed links.
RK300_SYSTEM_RECORD::RK300_SYSTEM_RECORD()
    : watchdogDpc([](Dpc&, void* context, void*, void*) { static_cast<RK300_SYSTEM_RECORD*>(context)->nudge.Set(); }, this),
      endDpc([](Dpc&, void* context, void*, void*) { PollAcquisitionEnd(*static_cast<RK300_SYSTEM_RECORD*>(context)); }, this) {}

uint16_t CRk300Driver::BuildSystemTable(uint8_t mode) {
  if (mode != tableMode_) {
    DismantleSystems();
    tableMode_ = mode;
  }
  // In an unchanged mode the existing table is reused. After an empty or failed build systems_ is
  // still null, so the next call tries again.
  if (systems_) return systemCount_;
  systemCapacity_ = deviceCount_;
  if (systemCapacity_ == 0) return 0;
  auto* block = static_cast<RK300_SYSTEM_RECORD*>(AllocatePoolBlock(sizeof(RK300_SYSTEM_RECORD) * systemCapacity_, false));
  if (!block) return 0;
  // The pool block is raw memory, so every slot is constructed here, used or not; FreeSystemTable
  // therefore destroys systemCapacity_ records, not systemCount_.
  for (uint32_t i = 0; i < systemCapacity_; ++i) new (&block[i]) RK300_SYSTEM_RECORD();
  systems_ = block;
  systemCount_ = 0;
  CRk300Device* head = nullptr;
  if (mode == 0) {
    for (uint16_t boards; (boards = TakeMasterSlaveChain(&head)) != 0;) AddSystem(*head, boards);
    while (TakeSingleBoard(&head)) AddSystem(*head, 1);
  } else {
    // Every started board alone, in list order.
    for (CRk300Device* board = listHead_; board;) {
      CRk300Device* next = board->nextBoard;
      if (board->started()) {
        UnlinkBoard(*board);
        board->master = board;
        board->chainPosition = 1;
        AddSystem(*board, 1);
      }
      board = next;
    }
  }
  return systemCount_;
}

// Follows ids from board to board: each slave's linkId must equal the ownId of the board before
// it. A master with ownId 5, a slave with linkId 5 and ownId 6, and a slave with both ids 6 make a
// chain of three.
uint16_t CRk300Driver::TakeMasterSlaveChain(CRk300Device** first) {
  CRk300Device* chainMaster = listHead_;
  while (chainMaster && !(chainMaster->started() && chainMaster->hardware().role == kRoleMaster)) {
    chainMaster = chainMaster->nextBoard;
  }
  if (!chainMaster) return 0;
  UnlinkBoard(*chainMaster);
  chainMaster->master = chainMaster;
  chainMaster->chainPosition = 1;
  *first = chainMaster;
  if (!listHead_) return 0;
  uint16_t count = 1;
  CRk300Device* last = chainMaster;
  // Each match restarts the scan from the head, so slaves listed before their master are found.
  for (CRk300Device* board = listHead_; board;) {
    CRk300Base& hw = board->hardware();
    if (!board->started() || hw.role != kRoleSlave || hw.linkId != last->hardware().ownId) {
      board = board->nextBoard;
      continue;
    }
    UnlinkBoard(*board);
    last->nextBoard = board;
    board->master = chainMaster;
    board->chainPosition = ++count;
    last = board;
    // A slave whose two ids are equal closes the chain. If none does, the scan stops when no
    // listed board matches, and two or more linked boards still count.
    if (hw.linkId == hw.ownId) return count;
    board = listHead_;
  }
  return count > 1 ? count : 0;
}

// Only started boards with the stand-alone role qualify; others stay on the list without a record.
bool CRk300Driver::TakeSingleBoard(CRk300Device** board) {
  for (CRk300Device* b = listHead_; b; b = b->nextBoard) {
    if (!b->started() || b->hardware().role != kRoleAlone) continue;
    UnlinkBoard(*b);
    b->master = b;
    b->chainPosition = 1;
    *board = b;
    return true;
  }
  return false;
}

void CRk300Driver::AddSystem(CRk300Device& head, uint16_t boards) {
  RK300_SYSTEM_RECORD& record = systems_[systemCount_];
  if (systemCount_ > 0) systems_[systemCount_ - 1].next = &record;
  ++systemCount_;
  record.master = &head;
  record.head = &head;
  record.masterHardware = &head.hardware();
  // The handle comes from the head board's unit, not from the record's index, so the order of the
  // table does not affect it.
  record.handle = kSystemHandleBase + head.unit();
  const std::string name = head.linkName().ToAnsi();
  std::snprintf(record.name, sizeof record.name, "%s", name.c_str());
  // Runs to the end of the nextBoard links, so the head must already be off the driver's list, or
  // boards of other systems would join this record.
  for (CRk300Device* board = &head; board; board = board->nextBoard) board->JoinSystem(record);
  head.FillSystemInfo(record, boards);
  record.state = kSystemIdle;
}

void CRk300Driver::DismantleSystems() {
  FreeSystemTable();
  // Every board back on the global list, newest first.
  listHead_ = listTail_ = nullptr;
  for (CRk300Device* board = listedHead_; board; board = board->nextListed) {
    std::atomic_ref(board->system).store(nullptr, std::memory_order_release);  // a DPC may look
    board->nextBoard = nullptr;
    (listTail_ ? listTail_->nextBoard : listHead_) = board;
    listTail_ = board;
  }
}

void CRk300Driver::FreeSystemTable() {
  if (!systems_) return;
  // No ISR or DPC of a board reaches a record from here on, and nothing of an acquisition outlives
  // its record.
  for (CRk300Device* board = listedHead_; board; board = board->nextListed) board->LeaveSystem();
  for (uint32_t i = 0; i < systemCount_; ++i) ReleaseAcquisition(systems_[i]);
  for (uint32_t i = 0; i < systemCapacity_; ++i) systems_[i].~RK300_SYSTEM_RECORD();
  FreePoolBlock(systems_);
  systems_ = nullptr;
  systemCount_ = 0;
}

// ---- the board's system ----

void CRk300Device::FillSystemInfo(RK300_SYSTEM_RECORD& record, uint16_t boards) {
  const CRk300Base& hw = *hardware_;
  QVSYSTEMINFO& info = record.info;
  info = {};
  info.Size = sizeof(QVSYSTEMINFO);
  // Counted in samples for one board, not the whole chain: 1024 bytes at 2 bytes a sample give
  // 512.
  info.MaxMemory = static_cast<int64_t>(hw.memorySize / std::max<uint32_t>(hw.sampleSize, 1));
  info.SampleBits = hw.sampleBits;
  info.SampleResolution = static_cast<int32_t>(hw.sampleResolution);
  info.SampleSize = hw.sampleSize;
  info.SampleOffset = hw.sampleOffset;
  info.BoardType = hw.boardType;
  if (const char* model = driver_.family().ModelName(hw.boardType)) {
    int length = std::snprintf(info.BoardName, sizeof info.BoardName, "%s", model);
    // snprintf returns the length it wanted, which may exceed the buffer; the suffix is added only
    // if the name fitted, or the remaining size would wrap.
    if (boards > 1 && length >= 0 && static_cast<size_t>(length) < sizeof info.BoardName) {
      std::snprintf(info.BoardName + length, sizeof info.BoardName - static_cast<size_t>(length),
                    driver_.family().masterSlaveFormat, boards);
    }
  }
  info.AddonOptions = hw.optionWord;
  info.BaseBoardOptions = 0;
  // Trigger engines add up over the chain only with option bit 0x80: two boards of two give 4 with
  // it, 2 without.
  info.TriggerEngineCount = (hw.optionWord & 0x80) ? uint32_t{hw.triggersPerBoard} * boards : hw.triggersPerBoard;
  info.ChannelCount = uint32_t{hw.channelsPerBoard} * boards;
  info.BoardCount = boards;
}

// Positions start at 1 with the master, so 0 or a number past the chain's end finds nothing.
CRk300Device* CRk300Device::FindBoardByNumber(uint32_t position) {
  if (!master) return nullptr;
  for (CRk300Device* board = master; board; board = board->nextBoard) {
    if (board->chainPosition == position) return board;
  }
  return nullptr;
}

CRk300Device* CRk300Device::FindBoardByChannel(uint32_t channel) {
  if (!master) return nullptr;
  const CRk300Base& hw = master->hardware();
  if ((hw.acquisitionMode & 1) && channel % 2 == 0) return nullptr;
  const uint32_t perBoard = std::max<uint32_t>(hw.channelsPerBoard, 1);
  // Rounds up to a 1-based position: with two channels per board, channel 3 gives (3 + 1) / 2 = 2,
  // and channel 0 gives 0, which matches no board.
  return FindBoardByNumber((channel + perBoard - 1) / perBoard);
}

CRk300Device* CRk300Device::FindBoardByTrigger(uint32_t trigger) {
  if (!master) return nullptr;
  const uint32_t perBoard = std::max<uint32_t>(master->hardware().triggersPerBoard, 1);
  return FindBoardByNumber((trigger + perBoard - 1) / perBoard);
}

CRk300Device* CRk300Device::FindBoardForSource(int32_t source) {
  if (source == 0) return nullptr;
  if (source > 0) return FindBoardByChannel(static_cast<uint32_t>(source));
  // A negative source names a board, so -2 is the second in the chain. Widening first keeps the
  // negation of the smallest int32_t from overflowing.
  return FindBoardByNumber(static_cast<uint32_t>(-static_cast<int64_t>(source)));
}

// With mode bit 2 set on the master, odd channels give input 1 and even ones 2; otherwise even
// ones give 0.
uint32_t CRk300Device::GetInputForChannel(uint32_t channel) {
  if (master && (master->hardware().acquisitionMode & 2)) return (channel & 1) ? 1 : 2;
  return channel & 1;
}

// A result of 0 can mean no source or an even channel without that mode bit; -1 stands for any
// board source.
int32_t CRk300Device::GetInputForSource(int32_t source) {
  if (source == 0) return 0;
  if (source < 0) return -1;
  return static_cast<int32_t>(GetInputForChannel(static_cast<uint32_t>(source)));
}

}  // namespace qv::kdrv::rk300
