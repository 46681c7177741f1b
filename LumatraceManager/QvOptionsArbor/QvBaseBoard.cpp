/*
 * Writes one image slot of a board's flash and checks it, by way of QvSsm.dll. CBaseBoard turns
 * the slot number into flash offsets and requests; FlashWorker hands these to its own thread,
 * which calls QvSet or QvGet while the calling thread keeps pumping messages. Statuses come back
 * the same way and become status lines. Initialize has to come first: the capabilities it reads
 * choose between the two flash layouts.
 */
#include "QvBaseBoard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "QvArborPage.h"
#include "QvManagerPages.h"
#include "QvStatus.h"

namespace qv::manager::arbor {

namespace {

constexpr size_t kErrorTextSize = 260;
constexpr uint32_t kFlashReadIndex = 7;
// One past the last address that a request's 32-bit offset can reach. A transfer may end here but
// not beyond it: offset 0xFFFFFFF8 with length 8 passes, with length 9 it is refused.
constexpr uint64_t kFlashEnd = 0x100000000ull;
// How long the GUI thread sleeps at most between two looks at the toolkit's events during a
// transfer: its timers and repaints keep going; the worker's end and its messages wake it at once.
constexpr std::chrono::microseconds kEventInterval{5000};

using SetFn = int32_t (*)(uint32_t, uint32_t, const void*);
using GetFn = int32_t (*)(uint32_t, uint32_t, uint32_t, void*);

// Driver parameter ids of a flash target: {write, read}.
struct FlashParameters {
  uint32_t write, read;
};

std::optional<FlashParameters> ParametersOf(FlashTarget target) {
  switch (target) {
    case kAddonFlash: return FlashParameters{21, 20};
    case kBaseBoardFlash: return FlashParameters{30, 29};
    case kNonVolatileBlock: return FlashParameters{23, 22};
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The transfer through the API library the worker holds.
int32_t TransferThrough(const ModuleRef& api, const FlashTransferArgs& args) {
  if (!api) {
    BroadcastStatusReport("Error: Could not open QvSsm.dll");
    return kFlashWorkerNoApi;
  }
  const bool write = args.direction == kFlashWrite;
  const auto set = api.Bind<SetFn>("QvSet");
  const auto get = api.Bind<GetFn>("QvGet");
  // Only the function the direction needs is required, so a read still works when QvSet is
  // missing.
  if (write ? !set : !get) {
    BroadcastStatusReport(write ? "Error: Could not get function pointer for QvSet" : "Error: Could not get function pointer for QvGet");
    return kFlashWorkerNoApi;
  }
  const std::optional<FlashParameters> parameters = ParametersOf(args.target);
  if (!parameters) return 0;
  return write ? set(args.handle, parameters->write, args.request)
               : get(args.handle, kFlashReadIndex, parameters->read, args.request);
}

}  // namespace

int32_t FlashTransferThread(IModuleLoader& loader, const FlashTransferArgs& args) {
  return TransferThrough(ModuleRef(loader, "QvSsm.dll"), args);
}

// thread_ is the last member declared, so the mutex, the condition variable and the flags exist
// before Loop can touch them. Keep it last.
FlashWorker::FlashWorker(IModuleLoader& loader) : loader_(loader), thread_([this] { Loop(); }) {}

FlashWorker::~FlashWorker() {
  {
    // Set under the mutex, so that the flag cannot change between Loop's test of it and its sleep,
    // where the notification would be lost.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  job_.notify_one();
  thread_.join();
}

void FlashWorker::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    job_.wait(lock, [this] { return stop_ || !next_.empty(); });
    // Queued transfers are still made when stop_ is set; the thread ends only with nothing queued.
    if (next_.empty()) return;
    const std::vector<FlashTransferArgs> transfers = std::move(next_);
    const std::function<void()> check = std::move(check_);
    // The wait above takes a non-empty next_ for a new job, so leftovers here would be transferred
    // twice.
    next_.clear();
    // Released during the transfers, which can be long; the lock covers only the hand-over of
    // next_, check_ and stop_.
    lock.unlock();
    results_.assign(transfers.size(), 0);
    // Loaded once for the worker's transfers; a load that failed is tried again by the next.
    if (!api_ || !*api_) api_ = std::make_unique<ModuleRef>(loader_, "QvSsm.dll");
    bool failed = false;
    for (size_t i = 0; i < transfers.size() && !failed; ++i) {
      results_[i] = TransferThrough(*api_, transfers[i]);
      failed = results_[i] < 0;
    }
    if (!failed && check) check();
    // Comes after the results and the check, since RunAll reads both once it sees the flag. Waking
    // the GUI thread before the store could let it look too early and sleep on.
    finished_.store(true);
    WakeGuiThread();
    lock.lock();
  }
}

int32_t FlashWorker::Run(const FlashTransferArgs& args) {
  std::vector<int32_t> results;
  RunAll({args}, results);
  return results.front();
}

// One call at a time: the flag, the results and the check exist once per worker. Results of 0 and
// -22 return index 1; two good ones return 2. The requests and whatever check refers to need to
// live only until the return, because the call waits for the worker.
size_t FlashWorker::RunAll(const std::vector<FlashTransferArgs>& transfers, std::vector<int32_t>& results,
                           const std::function<void()>& check) {
  // Loop does not wake for an empty list, so waiting for it would never end.
  if (transfers.empty()) return 0;
  // Cleared before the job is posted; clearing it later could wipe out the worker's signal and
  // leave the loop below running forever.
  finished_.store(false);
  {
    std::lock_guard lock(mutex_);
    next_ = transfers;
    check_ = check;
  }
  job_.notify_one();
  const auto finished = [this] { return finished_.load(); };
  // The GUI thread keeps taking its messages: the worker's status lines, repaints, timers.
  for (;;) {
    PumpMessages();
    if (finished()) break;
    WaitForMessages(kEventInterval, finished);
  }
  // Takes what arrived between the last pump and the end flag, such as the worker's own error
  // lines, before the caller adds lines of its own.
  PumpMessages();
  results = results_;
  const auto failed = std::find_if(results.begin(), results.end(), [](int32_t r) { return r < 0; });
  return static_cast<size_t>(failed - results.begin());
}

int32_t RunFlashTransfer(IModuleLoader& loader, const FlashTransferArgs& args) {
  FlashWorker worker(loader);
  return worker.Run(args);
}

// The worker thread runs from here on, but caps_ is still zero, so the offsets follow the fixed
// layout until Initialize has read the capabilities.
CBaseBoard::CBaseBoard(IModuleLoader& loader, uint32_t handle, uint32_t imageIndex)
    : loader_(loader), worker_(loader), handle_(handle), imageIndex_(imageIndex) {}

CBaseBoard::~CBaseBoard() = default;

void CBaseBoard::Report(const std::string& line) {
  text_ = line;
  BroadcastStatusReport(text_);
}

// Sends two lines; the second is empty when the error-text function is not bound, since the buffer
// starts zeroed.
void CBaseBoard::ReportStatus(const std::string& line, int32_t status) {
  Report(line);
  char text[kErrorTextSize] = {};
  if (getErrorString_) getErrorString_(status, text, static_cast<int32_t>(sizeof text));
  Report(text);
}

bool CBaseBoard::Initialize() {
  api_ = std::make_unique<ModuleRef>(loader_, "QvSsm.dll");
  if (!*api_) {
    Report("Cannot load QvSsm.dll\n" + loader_.LastErrorText());
    return false;
  }
  getErrorString_ = api_->Bind<GetErrorStringFn>("QvGetErrorString");
  if (!getErrorString_) {
    Report("Cannot get function pointer for QvGetErrorString\n" + loader_.LastErrorText());
    return false;
  }
  get_ = api_->Bind<GetFn>("QvGet");
  if (!get_) {
    Report("Cannot get function pointer for QvGet\n" + loader_.LastErrorText());
    return false;
  }
  caps_ = QVBOARD_CAPS{};
  if (get_(handle_, 0, QV_PARAM_BOARD_CAPS, &caps_) < 0) {
    Report("Cannot retrieve system capabilities for flash layout");
    return false;
  }
  return true;
}

// Multiplied in 64 bits, so a large stride cannot wrap before the range check. Slot 2 of the fixed
// layout lies at 2 * 0x100000 = 0x200000.
uint64_t CBaseBoard::ImageOffset() const {
  return uint64_t{imageIndex_} * (TableLayout() ? caps_.ImageStride : kFixedImageStride);
}

// The table layout gives each slot a header of its own; in the fixed layout the slots share one
// table at 0x300000.
uint64_t CBaseBoard::HeaderOffset() const {
  return TableLayout() ? uint64_t{imageIndex_} * caps_.ImageStride + caps_.HeaderOffset : kFixedImageTable;
}

// In the table layout the marker is the second word of the slot's header, so WriteHeader rewrites
// it too. In the fixed layout the markers lie apart: slot 2 has 0x380000 + 8 = 0x380008.
uint64_t CBaseBoard::MarkerOffset() const {
  return TableLayout() ? HeaderOffset() + 4 : kFixedMarkers + 4ull * imageIndex_;
}

int32_t CBaseBoard::Transfer(uint32_t direction, uint64_t offset, uint32_t length, void* data) {
  // Tested on the 64-bit sum, before the cast below cuts the offset to 32 bits.
  if (offset + length > kFlashEnd) return QV_E_INVALID_PARAMETER;
  // The request can live on the stack because Run returns only when the worker is done with it.
  QVDRV_FLASH_REQUEST request{sizeof(QVDRV_FLASH_REQUEST), length, static_cast<uint32_t>(offset), 0, data};
  return worker_.Run(FlashTransferArgs{&request, handle_, kBaseBoardFlash, direction});
}

bool CBaseBoard::ReadHeader(std::vector<uint8_t>& header) {
  Report("Reading baseboard header");
  const uint32_t length = TableLayout() ? 8 : kFixedImageTableSize;
  header.assign(length, 0);
  if (const int32_t status = Transfer(kFlashRead, HeaderOffset(), length, header.data()); status < 0) {
    ReportStatus("Error: Could not read baseboard header", status);
    header.clear();
    return false;
  }
  return true;
}

// Reads the header, changes the slot's part, writes the whole block back and compares a second
// read with it. The first read is needed because the block also holds data that must survive: the
// marker word, or the other slots' entries.
bool CBaseBoard::WriteHeader(uint32_t version, uint32_t optionId) {
  if (!ReadHeader(header_)) return false;
  Report("Writing baseboard header");
  if (TableLayout()) {
    // The marker word keeps the value read: a marker cleared before stays cleared.
    std::memcpy(header_.data(), &optionId, 4);
  } else if (imageIndex_ < kFixedImageTableSize / 8) {
    // Entry k of the image table; the other entries are written back as read.
    const uint32_t entry[2] = {version, optionId};
    // An entry has 8 bytes, so slot 2 fills bytes 16 to 23; the bound of 32 / 8 = 4 entries keeps
    // the copy inside the table.
    std::memcpy(header_.data() + 8 * imageIndex_, entry, sizeof entry);
  }
  const uint32_t length = static_cast<uint32_t>(header_.size());
  if (const int32_t status = Transfer(kFlashWrite, HeaderOffset(), length, header_.data()); status < 0) {
    ReportStatus("Error: Could not write baseboard header", status);
    header_.clear();
    return false;
  }
  std::vector<uint8_t> readBack;
  if (!ReadHeader(readBack)) {
    header_.clear();
    Report("Error: Failure validating header");
    return false;
  }
  Report("Verifying baseboard header");
  const bool equal = readBack == header_;
  header_.clear();
  if (!equal) Report("Error: Verification of baseboard header failed");
  return equal;
}

// True means refused, so callers return false on it. Slot 0 is stopped here before anything is
// sent to the flash.
bool CBaseBoard::RefuseDefaultImage() {
  if (imageIndex_ != 0) return false;
  Report("Error: Program is trying to write to baseboard default image");
  return true;
}

bool CBaseBoard::WriteImage(uint32_t size, const uint8_t* data) {
  if (RefuseDefaultImage()) return false;
  // In the fixed layout the next slot starts one stride further on: 0x100000 bytes fit, one more
  // would run into it.
  const uint32_t limit = TableLayout() ? caps_.LargestImage : kFixedImageStride;
  if (size > limit) {
    Report("Error: Image size in file is too large to fit in FPGA");
    return false;
  }
  const int k = static_cast<int>(imageIndex_);
  Report(FormatText("Writing baseboard image %d: %d bytes", k, static_cast<int>(size)));
  try {
    // Allocated before the write is sent, so that a lack of memory shows up while the slot's image
    // is still untouched.
    readBack_.resize(size);
  } catch (const std::bad_alloc&) {
    Report(FormatText("Error: Cannot allocate memory for verification of baseboard image %d", k));
    return false;
  }
  // The write, its read-back and the comparison in one hand-over to the worker: a thread wakes
  // twice per image, not four times, and the image is compared where it was just read.
  if (ImageOffset() + size > kFlashEnd) {
    ReportStatus("Error: Could not write to baseboard", QV_E_INVALID_PARAMETER);
    return false;
  }
  // The request has one data pointer for both directions, hence the cast; for a write the buffer
  // is the source.
  QVDRV_FLASH_REQUEST write{sizeof(QVDRV_FLASH_REQUEST), size, static_cast<uint32_t>(ImageOffset()), 0, const_cast<uint8_t*>(data)};
  QVDRV_FLASH_REQUEST read{sizeof(QVDRV_FLASH_REQUEST), size, static_cast<uint32_t>(ImageOffset()), 0, readBack_.data()};
  std::vector<int32_t> status;
  bool equal = false;
  // An empty image counts as equal without memcmp, whose pointers must be valid even for zero
  // bytes.
  const size_t failed = worker_.RunAll({FlashTransferArgs{&write, handle_, kBaseBoardFlash, kFlashWrite},
                                        FlashTransferArgs{&read, handle_, kBaseBoardFlash, kFlashRead}},
                                       status, [&] { equal = size == 0 || std::memcmp(readBack_.data(), data, size) == 0; });
  // The index tells which step failed: 0 the write, 1 the read-back, 2 neither. The lines below
  // are sent after all three steps have run, in the order in which they were made.
  if (failed == 0) {
    ReportStatus("Error: Could not write to baseboard", status[0]);
    return false;
  }
  Report(FormatText("Baseboard image %d: successfully written", k));
  Report(FormatText("Reading back baseboard image %d", k));
  if (failed == 1) {
    ReportStatus(FormatText("Error: Could not read baseboard image %d", k), status[1]);
    return false;
  }
  Report(FormatText("Verifying baseboard image %d", k));
  if (!equal) {
    Report(FormatText("Error: baseboard image %d verification failed", k));
    return false;
  }
  Report(FormatText("Baseboard image %d successfully verified", k));
  return true;
}

// Clearing writes 0 and setting writes kFlashSignature, both as one 4-byte word. The caller clears
// before the image is written and sets at the very end, so a slot written halfway carries no valid
// marker.
bool CBaseBoard::WriteChecksum(bool clear) {
  if (RefuseDefaultImage()) return false;
  const int k = static_cast<int>(imageIndex_);
  Report(FormatText(clear ? "Clearing baseboard image %d checksum" : "Writing baseboard image %d checksum", k));
  uint32_t marker = clear ? 0 : kFlashSignature;
  if (const int32_t status = Transfer(kFlashWrite, MarkerOffset(), 4, &marker); status < 0) {
    ReportStatus("Error: Could not write baseboard checksum", status);
    return false;
  }
  return true;
}

}  // namespace qv::manager::arbor
