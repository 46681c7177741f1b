// Acquisition systems: the cable probed between the boards, chains ordered and checked, the
// table of system records built, and dissolved again before any board's part in it changes.
#include <algorithm>
#include <cstdio>
#include <new>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint16_t kPulseOutAnnounce = 4;  // ORed into every pulse-out word sent
constexpr uint32_t kPulseOutSettle = 30;   // PitDelay periods (3 ms) after a pulse-out word
// Bounds the skew: SetSkewCount limits the count so that clock skew times count stays within 48,
// and GetClockSkewTrim limits the low byte of that product.
constexpr uint32_t kMaxSkew = 48;
constexpr uint32_t kTrigCpldMsMinimum = 0x105;
constexpr uint32_t kTriggerEngines = 2;

// The text is cut to 63 characters and a terminator, so a longer format loses its tail but never
// overruns the buffer.
void LogText(CEventLogWriter& log, uint32_t messageId, const char* format, uint32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  LogEvent(log, messageId, text, 1);
}

}  // namespace

// ---- a board's master/slave words ----

QV_STATUS CBoardDevice::DriveMsLine(bool on) {
  // Only the drive bit changes here. The rest of the word is kept in msModeWord_, so the register
  // need not be read back first.
  msModeWord_ = static_cast<uint16_t>(on ? msModeWord_ | board::kMsLineDrive : msModeWord_ & ~board::kMsLineDrive);
  return WriteNios(msModeWord_, board::kCmdMsModeWrite);
}

// A board that gives no answer counts as sensing nothing, so a failed read cannot make a chain
// link.
bool CBoardDevice::SenseMsLine() {
  const uint32_t word = ReadNios(0, board::kCmdMsModeRead);
  return word != board::kNoAnswer && (word & board::kMsLineSensed);
}

// The role is the index into the table, so the words must stay in the order of the role values.
// The whole mode word is replaced, including whatever DriveMsLine left in it.
QV_STATUS CBoardDevice::WriteMsMode() {
  static constexpr uint16_t kModeWords[] = {0x800D, 0x8008, 0x8032, 0x8036};  // by role
  if (role_ >= std::size(kModeWords)) return QV_E_INVALID_PARAMETER;
  msModeWord_ = kModeWords[role_];
  return WriteNios(msModeWord_, board::kCmdMsModeWrite);
}

// The role is kept even when the write fails. SelectPulseOut and GetClockSkewTrim go by it, so it
// has to be set before they are called.
QV_STATUS CBoardDevice::SetMsRole(MasterSlaveRole role) {
  role_ = role;
  return WriteMsMode();
}

QV_STATUS CBoardDevice::SelectPulseOut() {
  static constexpr uint16_t kByPulseOut[] = {0x8002, 0x8000, 0x8010, 0x8020, 0x8030, 0x8040};
  const bool slave = role_ == kRoleMiddle || role_ == kRoleEnd;
  uint16_t word;
  // With the slave option on, a middle or end board knows only two words, and any non-zero
  // pulseOut setting selects 0x8001.
  if (slave && settings_.slaveOption) {
    word = settings_.pulseOut ? 0x8001 : 0x8000;
  } else {
    // A setting past the table takes its last word: pulseOut 9 is read as index 5 and gives
    // 0x8040.
    word = kByPulseOut[std::min<uint32_t>(settings_.pulseOut, std::size(kByPulseOut) - 1)];
  }
  pulseOutWord_ = word | kPulseOutAnnounce;
  const QV_STATUS status = WriteNios(pulseOutWord_, board::kCmdPulseOut);
  PitDelay(kPulseOutSettle);
  return status;
}

// With a clock skew of 5 the count is at most 48 / 5 = 9, so a value of 12 becomes 9 and the
// product 45. A zero skew gives count 0 and avoids the division.
void CBoardDevice::SetSkewCount(uint32_t value) {
  skewCount_ = static_cast<uint8_t>(settings_.clockSkew ? std::min(kMaxSkew / settings_.clockSkew, value) : 0);
}

uint32_t CBoardDevice::GetClockSkewTrim() const {
  if (role_ == kRoleNone) return 0;
  const uint32_t trim = uint32_t{settings_.clockSkew} * skewCount_;
  // Only the low byte is limited and the high byte is kept: a trim of 0x140 has low byte 0x40
  // (64), above 48, and becomes 0x130.
  return (trim & 0xFF) > kMaxSkew ? (trim & 0xFF00) + kMaxSkew : trim;
}

// Positions count from 1 along the chain, as the TakeNext methods assign them. The answer is null
// when no board has the position.
CBoardDevice* CBoardDevice::FindBoardByNumber(uint32_t position) {
  CBoardDevice* found = nullptr;
  CBoardDevice::ForEachInChain(systemHead_, [&](CBoardDevice& b) {
    if (b.position_ == position) found = &b;
  });
  return found;
}

CBoardDevice* CBoardDevice::FindBoardForChannel(uint32_t channel) {
  // Two channels to a board: channels 3 and 4 both give position 2. Channel 0 names no board.
  CBoardDevice* board = channel ? FindBoardByNumber((channel + 1) / 2) : nullptr;
  // In single mode a board's even channel does not exist for the caller, so it gets null although
  // the board is there.
  return board && channel % 2 == 0 && (board->acquisition_.Mode & kModeSingle) ? nullptr : board;
}

bool CBoardDevice::SelectMasterBoard(uint32_t position) {
  CBoardDevice* head = systemHead_;
  // A system without a chain head mark is one board: position 1 is accepted without touching a
  // register, and any other is refused.
  if (!head->chainHead_) return position == 1;
  CBoardDevice* selected = head->FindBoardByNumber(position);
  if (!selected) return false;
  uint32_t last = 0;
  CBoardDevice::ForEachInChain(head, [&](CBoardDevice& b) { last = b.position_; });
  // The distance from the selected board to the farther end. With four boards and position 2
  // selected it is max(2, 1) = 2, and the counts along the chain become 1, 2, 1, 0. No board is
  // farther away than this, so the subtraction below cannot wrap.
  const uint32_t reach = std::max(last - position, position - 1);
  CBoardDevice::ForEachInChain(head, [&](CBoardDevice& b) {
    b.master_ = selected;
    const uint32_t distance = b.position_ > position ? b.position_ - position : position - b.position_;
    b.SetSkewCount(reach - distance);
    // The selected board is tested first, since it may itself be the head or the last. When it
    // lies inside the chain, both outer boards become ends.
    b.SetMsRole(&b == selected ? kRoleMaster : (&b == head || b.endOfChain_) ? kRoleEnd : kRoleMiddle);
    // Must follow SetMsRole, because the choice of word depends on the new role.
    b.SelectPulseOut();
  });
  return true;
}

QV_STATUS CBoardDevice::CheckMsFirmware() {
  if (UpdatePending()) return QV_E_FIRMWARE_VERSION;
  // The master is not compared with itself. Its own minimum version is tested below on behalf of
  // each other board, so a master that is too old makes the next board in the chain fail.
  if (master_ == this) return QV_STATUS_SUCCESS;
  QV_STATUS result = QV_STATUS_SUCCESS;
  const uint32_t* mine = versions_.info.Versions;
  const uint32_t* masters = master_->versions_.info.Versions;
  // Differing versions are logged and reported through the result, but do not end the check: the
  // master's minimum version still decides afterwards.
  if (!std::equal(mine, mine + kFirmwareComponents, masters)) {
    LogEvent(eventLog, QVDRV_MSG_FW_DIFFERS_FROM_MASTER, nullptr, 1);
    result = QV_STATUS_UNNECESSARY;
  }
  if (master_->versions_.component[kTrigCpld] < kTrigCpldMsMinimum) {
    LogText(eventLog, QVDRV_MSG_ERROR_TEXT, "TrigCpldFwInfo, M/S require=0x%x or later.", kTrigCpldMsMinimum);
    return QV_E_FIRMWARE_VERSION;
  }
  return result;
}

// ---- a system's record ----

QV_STATUS CBoardDevice::ConnectSystemInterrupts(KERNEL_SYSTEM_RECORD& record) {
  KIRQL irql = 0;
  bool present = true;
  // All boards of a system share the record's interrupt lock, so each has to be connected at the
  // highest IRQL found among them. The first walk collects that level and finds a missing
  // interrupt before anything is connected.
  CBoardDevice::ForEachInChain(systemHead_, [&](CBoardDevice& b) {
    present = present && b.interruptPresent();
    irql = std::max(irql, b.interrupt().irql());
  });
  if (!present) return QV_E_NO_INTERRUPTS;
  bool connected = true;
  CBoardDevice::ForEachInChain(systemHead_, [&](CBoardDevice& b) {
    // After the first failure the short circuit leaves the remaining boards unconnected. The walk
    // below then disconnects the whole chain, so a system has either all its interrupts or none.
    connected = connected && NT_SUCCESS(b.ConnectBoardInterrupt(&InterruptEntry, &b, &record.interruptLock, irql));
  });
  if (!connected) {
    CBoardDevice::ForEachInChain(systemHead_, [](CBoardDevice& b) { b.DisconnectBoardInterrupt(); });
    return QV_E_KERNEL_MEMORY;
  }
  return QV_STATUS_SUCCESS;
}

// Called on the head board, whose model and firmware stand for the whole system. The memory size
// is the one the TakeNext methods set, so they must have run before.
void CBoardDevice::FillSystemInfo(KERNEL_SYSTEM_RECORD& record) {
  uint32_t boards = 0;
  CBoardDevice::ForEachInChain(systemHead_, [&](CBoardDevice&) { ++boards; });
  QVSYSTEMINFO& info = record.info;
  info = {};
  info.Size = sizeof info;
  info.MaxMemory = static_cast<int64_t>(systemMemory_);
  info.SampleBits = model_.sampleBits;
  info.SampleResolution = model_.sampleResolution;
  info.SampleSize = model_.sampleSize;
  info.SampleOffset = model_.sampleOffset;
  info.BoardType = model_.boardType;
  info.AddonOptions = firmwareInfo().addonImageInUseOptions;
  info.BaseBoardOptions = firmwareInfo().imageOptions[0];
  info.TriggerEngineCount = kTriggerEngines;
  info.ChannelCount = model_.channelsPerBoard * boards;
  info.BoardCount = boards;
  GetBoardName(info);
  // At most 50 characters of the name and the terminator are stored.
  std::snprintf(record.deviceName, 51, "%s", name().ToAnsi().c_str());
}

void CBoardDevice::GetBoardsInfo(QVBOARDINFO* rows, uint32_t count) {
  for (uint32_t i = 1; i <= count; ++i) {
    QVBOARDINFO& row = rows[i - 1];
    row.Size = sizeof row;
    row.BoardIndex = i;
    row.BoardType = model_.boardType;
    CBoardDevice* b = FindBoardByNumber(i);
    // A position without a board keeps only the size, index and type set above; the row's other
    // fields stay as the caller passed them.
    if (!b) continue;
    const FIRMWARE_INFO& firmware = b->firmwareInfo();
    std::snprintf(row.SerialNumber, sizeof row.SerialNumber, "%08x/%08x", b->eeprom_.SerialNumber(),
                  firmware.addonSerialNumber);
    row.BaseBoardVersion = b->eeprom_.HardwareVersion();
    const uint32_t base = b->fpgaVersionWord();
    // Spreads the version's parts over separate bytes: 0x1234 becomes 0x120304.
    row.BaseBoardFwVersion = (base & 0xFF00) << 8 | (base & 0xF0) << 4 | (base & 0xF);
    row.AddonVersion = firmware.addonHardwareVersion;
    const uint32_t addon = b->versions_.addonFpgaWord;
    // The same spreading, but the word's top bit is masked off first: 0x9234 also gives 0x120304.
    row.AddonFwVersion = (addon & 0x7F00) << 8 | (addon & 0xF0) << 4 | (addon & 0xF);
    row.AddonImageOptions = firmware.addonImageInUseOptions;
    row.BaseImageOptions = firmware.imageOptions[0];
    row.OptionBits = firmware.addonOptionMask;
    row.BoardOptions = b->eeprom_.OptionWord();
  }
}

// ---- the driver's table ----

void CBoardDriver::AppendBoard(CBoardDevice& board) {
  // The usable and the unusable list share the nextBoard link, so a board can be in one of them at
  // a time and must be unlinked before it is appended to the other.
  board.nextBoard = nullptr;
  (boardTail_ ? boardTail_->nextBoard : boardHead_) = &board;
  boardTail_ = &board;
}

void CBoardDriver::AppendUnusableBoard(CBoardDevice& board) {
  board.nextBoard = nullptr;
  (unusableTail_ ? unusableTail_->nextBoard : unusableHead_) = &board;
  unusableTail_ = &board;
}

const KERNEL_SYSTEM_RECORD* CBoardDriver::SystemOwnedByOther(const KernelProcess* caller) const {
  for (uint16_t i = 0; i < systemCount_; ++i) {
    const KERNEL_SYSTEM_RECORD& record = systems_[i];
    // The owner is read once, so the three tests below judge the same process even if the field
    // changes meanwhile. A process that has ended no longer holds the system.
    KernelProcess* owner = record.owner;
    if (owner && owner != caller && owner->alive()) return &record;
  }
  return nullptr;
}

void CBoardDriver::ReleaseSystem(KERNEL_SYSTEM_RECORD& record) {
  // An owned system goes as its owner's cleanup leaves it: the acquisition aborted with its events
  // signalled, every transfer ended and its request completed, no request waiting in a queue.
  if (record.owned || record.owner) record.master->CleanupSystem();
  // No board goes on capturing, whatever the state word said of it.
  CBoardDevice::ForEachInChain(record.master->systemHead(), [&](CBoardDevice& b) {
    // The capture is stopped before the interrupt is disconnected, and on the whole chain from its
    // head, whichever board the record names as master.
    if (b.started()) b.SendAbortCapture();
    b.DisconnectBoardInterrupt();
  });
  record.interruptsConnected = false;
  record.state = kSystemIdle;
  record.master->ReleaseSegmentStream();
  record.master->ReleaseStreamResources();
  for (UserEvent** event : {&record.triggerEvent, &record.endEvent, &record.streamEvents[0], &record.streamEvents[1],
                            &record.streamEvents[2], &record.ringEvent}) {
    // Gives back the record's reference to the event. The pointer is cleared after it, so
    // releasing the record again drops nothing twice.
    if (*event) (*event)->Dereference();
    *event = nullptr;
  }
  // The exchange takes the owner out in one step, so its reference is dropped by one taker only.
  if (KernelProcess* owner = record.owner.exchange(nullptr)) owner->Dereference();
  record.owned = false;
}

void CBoardDriver::FreeSystemTable() {
  // The records were constructed in place in a pool block, so they are destroyed by hand: by
  // capacity, not by count, since the unused ones were constructed too.
  for (uint32_t i = 0; i < systemCapacity_; ++i) systems_[i].~KERNEL_SYSTEM_RECORD();
  FreePoolBlock(systems_);
  systems_ = nullptr;
  systemCapacity_ = 0;
  systemCount_ = 0;
}

void CBoardDriver::DismantleSystems() {
  for (uint16_t i = 0; i < systemCount_; ++i) ReleaseSystem(systems_[i]);
  // No DPC queued by a system's interrupts may run once its record is gone.
  FlushQueuedDpcs();
  // A board that runs a processing image runs its base image again (no interrupt or DPC of it is
  // left to see the switch): the next count's firmware check reads the running image's version.
  for (CBoardDevice* b = listedHead_; b; b = b->nextListed) {
    // Has to come before the loop below, which clears system_. Boards that were in no system are
    // left on the image they run.
    if (b->system_ && b->started() && b->currentImage_ != 0) b->SelectFirmwareImage(0);
  }
  FreeSystemTable();
  boardHead_ = boardTail_ = nullptr;
  unusableHead_ = unusableTail_ = nullptr;
  // Rebuilds the usable list from the list of all boards, which hangs on its own link. Boards left
  // out earlier thus return to it and are tried again at the next count.
  for (CBoardDevice* listed = listedHead_; listed; listed = listed->nextListed) {
    auto& board = *listed;
    board.system_ = nullptr;
    board.role_ = kRoleNone;
    AppendBoard(board);
  }
}

void CBoardDevice::ClearChainLinks() {
  chainNext_ = nullptr;
  hasPredecessor_ = endOfChain_ = chainHead_ = false;
}

void CBoardDevice::LinkChain(CBoardDevice* next, bool head) {
  chainNext_ = next;
  endOfChain_ = next == nullptr;
  chainHead_ = head;
  // The successor learns of its predecessor here, so all links must be cleared before the first
  // board is linked; a later clear would lose this mark.
  if (next) next->hasPredecessor_ = true;
}

uint32_t CBoardDriver::DetectMasterSlaveChains() {
  // A family's own detection replaces the probing entirely. TakeNextMasterSlaveSystem then still
  // looks for a head mark together with the master role.
  if (family_.detectChains) return family_.detectChains(*this);
  auto probed = [](const CBoardDevice& b) { return b.broughtUp() && b.NiosRunning(); };
  for (CBoardDevice* p = boardHead_; p; p = p->nextBoard) p->ClearChainLinks();
  for (CBoardDevice* p = boardHead_; p; p = p->nextBoard) {
    if (!probed(*p)) continue;
    p->DriveMsLine(true);
    for (CBoardDevice* q = boardHead_; q && !p->chainNext_; q = q->nextBoard) {
      if (q == p || !probed(*q) || !q->SenseMsLine()) continue;
      // q senses a line: p's only when it follows p's line off and on again.
      p->DriveMsLine(false);
      const bool followsOff = !q->SenseMsLine();
      p->DriveMsLine(true);
      if (followsOff && q->SenseMsLine()) {
        p->chainNext_ = q;
        q->hasPredecessor_ = true;
      }
    }
    p->endOfChain_ = p->chainNext_ == nullptr;
    // The line is released before the next board is probed, so that two boards never drive theirs
    // at once during the search.
    p->DriveMsLine(false);
  }
  uint32_t chains = 0;
  // Roles need a second pass, since a board's predecessor may be probed after it. If A's line
  // reaches B and B's reaches C, they become master, middle and end, and one chain is counted. A
  // board with no neighbour gets kRoleNone.
  for (CBoardDevice* p = boardHead_; p; p = p->nextBoard) {
    if (!probed(*p)) continue;
    MasterSlaveRole role = kRoleNone;
    if (p->hasPredecessor_) {
      role = p->endOfChain_ ? kRoleEnd : kRoleMiddle;
    } else if (p->chainNext_) {
      role = kRoleMaster;
      p->chainHead_ = true;
      ++chains;
    }
    p->SetMsRole(role);
    p->SelectPulseOut();
  }
  return chains;
}

CBoardDevice* CBoardDriver::TakeNextMasterSlaveSystem() {
  // Each pass takes one chain off the usable list. A chain that fails goes to the unusable list as
  // a whole and the next one is tried, so the loop ends when no head is left.
  for (;;) {
    CBoardDevice* head = boardHead_;
    while (head && !(head->chainHead_ && head->role_ == kRoleMaster)) head = head->nextBoard;
    if (!head) return nullptr;
    uint64_t memory = UINT64_MAX;
    uint16_t position = 0;
    CBoardDevice::ForEachInChain(head, [&](CBoardDevice& b) {
      UnlinkBoard(b);
      b.position_ = ++position;
      b.master_ = b.systemHead_ = head;
      // The smallest board sets the memory of the system, as each board has to hold the same
      // capture: 4 GB beside 2 GB gives 2 GB for both.
      memory = std::min(memory, b.usableMemory());
    });
    CBoardDevice* failed = nullptr;
    if (memory == 0) {
      LogEvent(head->eventLog, QVDRV_MSG_ERROR_TEXT, "Zero memory", 1);
      failed = head;
    }
    // A second walk, because CheckMsFirmware needs master_ set and the memory needs the minimum
    // over the whole chain.
    CBoardDevice::ForEachInChain(head, [&](CBoardDevice& b) {
      if (failed) return;
      // A board whose add-on did not come up cannot take part.
      if (!b.addonInitialised || b.CheckMsFirmware() < 0) failed = &b;
      b.systemMemory_ = memory;
    });
    if (!failed) {
      LogText(head->eventLog, QVDRV_MSG_INFO_TEXT, "Master / Slave system of %d boards initialized", position);
      return head;
    }
    failed->ResetAddonBoard();
    CBoardDevice::ForEachInChain(head, [&](CBoardDevice& b) { AppendUnusableBoard(b); });
  }
}

CBoardDevice* CBoardDriver::TakeNextSingleBoardSystem(uint8_t mode) {
  while (CBoardDevice* b = boardHead_) {
    UnlinkBoard(*b);
    // The board is set up as a chain of one, so the walks and lookups by position work on it as on
    // a master/slave system.
    b->systemHead_ = b->master_ = b;
    b->chainNext_ = nullptr;
    b->position_ = 1;
    b->endOfChain_ = true;
    b->systemMemory_ = b->usableMemory();
    if (!b->broughtUp()) {
      AppendUnusableBoard(*b);
      continue;
    }
    // Any mode but 0 takes a board that was brought up without the memory, readiness and update
    // checks below.
    if (mode != 0) {
      b->ReadFirmwareVersions();
      return b;
    }
    const bool ready = b->NiosRunning() && b->addonInitialised;
    if (!(b->boardFlags() & kBoardMemoryPresent)) {
      LogEvent(b->eventLog, QVDRV_MSG_ERROR_TEXT, "Zero memory", 1);
      // Unless the family leaves such boards out, one without memory is only logged and goes on to
      // the remaining checks.
      if (family_.zeroMemoryLeftOut) {
        AppendUnusableBoard(*b);
        continue;
      }
    } else if (ready) {
      b->PulseControlBit1();
    }
    // These families require the NIOS and the add-on before a pending update is looked at. For the
    // others only the add-on is required, after the update check.
    if (family_.readinessFirst && !ready) {
      LogEvent(b->eventLog, QVDRV_MSG_ERROR_TEXT, family_.notReadyText, 1);
      AppendUnusableBoard(*b);
      continue;
    }
    if (b->UpdatePending()) {
      if (family_.updateMarkedText) LogEvent(b->eventLog, QVDRV_MSG_ERROR_TEXT, family_.updateMarkedText, 1);
      b->ResetAddonBoard();
      AppendUnusableBoard(*b);
      continue;
    }
    if (!b->addonInitialised) {
      LogEvent(b->eventLog, QVDRV_MSG_ERROR_TEXT, family_.notReadyText, 1);
      AppendUnusableBoard(*b);
      continue;
    }
    LogText(b->eventLog, QVDRV_MSG_INFO_TEXT, "System %x initialized", b->eeprom_.SerialNumber());
    return b;
  }
  return nullptr;
}

void CBoardDriver::AddSystemRecord(CBoardDevice& head) {
  // The table has a record for each board and a system uses up at least one board, so this index
  // stays inside it.
  KERNEL_SYSTEM_RECORD& record = systems_[systemCount_];
  record.handle = head.handle();
  record.master = &head;
  head.FillSystemInfo(record);
  if (systemCount_ > 0) systems_[systemCount_ - 1].next = &record;
  ++systemCount_;
}

uint16_t CBoardDriver::BuildSystemTable(uint8_t mode) {
  if (systems_) return systemCount_;
  uint32_t boards = 0;
  for (CBoardDevice* b = boardHead_; b; b = b->nextBoard) ++boards;
  if (boards == 0) return 0;
  systems_ = static_cast<KERNEL_SYSTEM_RECORD*>(AllocatePoolBlock(boards * sizeof(KERNEL_SYSTEM_RECORD), false));
  if (!systems_) return 0;
  for (uint32_t i = 0; i < boards; ++i) new (&systems_[i]) KERNEL_SYSTEM_RECORD();
  systemCapacity_ = boards;
  // Chains are taken first, so the single-board pass below finds only the boards that no chain
  // claimed.
  if (mode == 0 && !skipMasterSlaveDetection_ && DetectMasterSlaveChains() > 0) {
    while (CBoardDevice* head = TakeNextMasterSlaveSystem()) AddSystemRecord(*head);
  }
  while (CBoardDevice* board = TakeNextSingleBoardSystem(mode)) AddSystemRecord(*board);
  // Without systems the boards stay where they went: left out, until systems are dismantled.
  if (systemCount_ == 0) {
    FreeSystemTable();
    return 0;
  }
  for (uint16_t i = 0; i < systemCount_; ++i) {
    KERNEL_SYSTEM_RECORD& record = systems_[i];
    // Set before the interrupts are connected, because the DPC's transfer step returns at once
    // while a board has no system.
    CBoardDevice::ForEachInChain(record.master, [&](CBoardDevice& b) { b.system_ = &record; });
    const QV_STATUS connected = record.master->ConnectSystemInterrupts(record);
    // A system without interrupts stays in the table: StartTransferDma reads this flag and polls
    // its transfers instead.
    record.interruptsConnected = connected == QV_STATUS_SUCCESS;
    if (!record.interruptsConnected) LogEvent(record.master->eventLog, QVDRV_MSG_INTERRUPT_INIT_ERROR, nullptr, 1);
    // FillSystemInfo assigned this field from the firmware, so the flag can only be added after
    // it.
    record.info.AddonOptions |= kSystemTableBuilt;
    record.state = kSystemIdle;
  }
  return systemCount_;
}

QVDRV_SYSTEM_COUNT_OUT CBoardDriver::CountSystems(uint8_t mode) {
  // A table is reused only when both the last count and this one are in mode 0. Any other
  // combination releases the systems and builds them anew.
  if (groupingMode_ != 0 || mode != 0) DismantleSystems();
  groupingMode_ = mode;
  if (systems_) return {QV_STATUS_SUCCESS, systemCount_, 0};
  RegistryKey parameters;
  // Parameters that cannot be opened do not fail the count; it goes on with the values already
  // held.
  if (NT_SUCCESS(parameters.Open(registryPath(), QVDRV_PARAMETERS_KEY))) LoadRegistryParameters(parameters);
  auto forEachBoard = [this](auto visit) {
    for (CBoardDevice* board = listedHead_; board; board = board->nextListed) {
      if (board->broughtUp()) visit(*board);
    }
  };
  forEachBoard([](CBoardDevice& b) { b.ReadParameters(); });
  if (mode == 0) {
    forEachBoard([](CBoardDevice& b) { b.RecheckFirmware(); });
    bool pending = false;
    forEachBoard([&](CBoardDevice& b) { pending = pending || b.UpdatePending(); });
    // One board with a pending update refuses the whole count before a table is built, so the next
    // call goes through the checks again.
    if (pending) return {QV_E_FIRMWARE_VERSION, 0, 0};
  } else {
    forEachBoard([](CBoardDevice& b) { b.RederiveModel(); });
  }
  return {QV_STATUS_SUCCESS, BuildSystemTable(mode), 0};
}

}  // namespace qv::kdrv
