// Data transfer of the older drivers: the window of valid samples around a segment's trigger, the
// result record, and the three ways to move samples of the ring into the caller's buffer: bus-master
// DMA straight into the locked pages (synchronous, or queued and advanced by the DPC), programmed
// reads through the bridge's FIFO, and the sum over the segments of an averaging acquisition.
// Also the capture geometry every family starts from (AdjustSegmentSize, GetMaxSegmentCount and
// the plain windows of a board without a family's trigger encoding).
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "QvRk300Device.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

namespace {

constexpr uint32_t kTransferAveraged = 0x10, kTransferProgrammed = 0x80000000;
constexpr uint32_t kSelectInput1 = 0x40, kSelectInput2 = 0x20;
constexpr uint32_t kAveragingLimit = 0x80000;  // samples
constexpr uint32_t kCommonBufferBytes = 4096;
// The bridge's write count has 26 bits.
constexpr uint64_t kBridgeWriteLimit = (uint64_t{1} << 26) - 1;

// (a + offset) mod m for a signed offset.
uint32_t RingAdd(uint32_t a, int64_t offset, uint32_t m) {
  const int64_t sum = (static_cast<int64_t>(a) + offset) % static_cast<int64_t>(m);
  return static_cast<uint32_t>(sum < 0 ? sum + m : sum);
}

// A pool block of samples freed when it goes out of scope.
template <class T>
class PoolArray {
 public:
  explicit PoolArray(uint64_t count) : data_(static_cast<T*>(AllocatePoolBlock(std::max<uint64_t>(count, 1) * sizeof(T), false))) {}
  ~PoolArray() { FreePoolBlock(data_); }
  PoolArray(const PoolArray&) = delete;
  PoolArray& operator=(const PoolArray&) = delete;
  T* get() const { return data_; }

 private:
  T* data_;
};

// What a read into a pool block brought, into the caller's buffer (never beyond it): the read's
// status, or -48 when the buffer cannot take it. A read that succeeded counts its bytes; an aborted
// one leaves the buffer as it was (only part of the block was read), a failed one still gives what
// it filled (a capture not usable: 0xFF).
int32_t CopyRead(RK300_TRANSFER& t, Mdl& mdl, int32_t read, const void* block, size_t bytes) {
  if (read == QV_E_INVALID_STATE) return read;
  const size_t n = std::min<size_t>(bytes, mdl.ByteCount());
  if (!mdl.SystemAddress()->Write(0, block, n)) return QV_E_INVALID_POINTER;
  if (read == QV_STATUS_SUCCESS) t.bytesTransferred += n;
  return read;
}

}  // namespace

// ---- capture geometry ----

int64_t CRk300Base::AdjustSegmentSize(uint32_t mode, int64_t /*rate*/, int64_t depth, int64_t* pretrigger) {
  const int64_t g = granule ? granule : 64;
  const int64_t m = static_cast<int64_t>(memorySize / std::max<uint32_t>(sampleSize, 1)) >> ((mode & kModeDual) ? 1 : 0);
  depth = std::max<int64_t>((std::max<int64_t>(depth, 1) + g - 1) / g * g, g);
  depth = std::min(depth, m);
  if (!alternateImage) depth = std::min(depth, m - ((mode & kModeSingle) ? 4 : 2) * g);
  if (pretrigger) {
    if (mode & kModeExtra64) {
      *pretrigger = 64 >> ((mode & kModeDual) ? 1 : 0);
    } else {
      *pretrigger = std::clamp<int64_t>(*pretrigger, 0, std::max<int64_t>(m - depth, 0));
    }
  }
  return depth;
}

int64_t CRk300Base::ProposedPretrigger(const QVACQUISITIONCONFIG& a) const {
  if (a.SegmentCount < 2) return a.SegmentSize > a.Depth ? a.SegmentSize - a.Depth : 0;
  return family_.checkExtra64Room && (a.Mode & kModeExtra64) ? 64 >> ((a.Mode & kModeDual) ? 1 : 0) : 0;
}

uint32_t CRk300Base::GetMaxSegmentCount(uint32_t mode, int64_t depth) {
  if (mode & kModeExtra64) depth += 64 << (mode & kModeSingle);
  const int64_t m = static_cast<int64_t>(memorySize / std::max<uint32_t>(sampleSize, 1)) >> ((mode & kModeDual) ? 1 : 0);
  if ((mode & kModeDual) && depth < 128) return static_cast<uint32_t>(m / 128);
  if (!(mode & kModeDual) && depth < 256) return static_cast<uint32_t>(m / 256);
  return static_cast<uint32_t>(m / std::max<int64_t>(depth, 1));
}

void CRk300Base::GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) {
  const uint32_t m = std::max<uint32_t>(ringSize, 1);
  *trigger = ReadRegister(board::kTriggerAddress) % m;
  *last = RingAdd(*trigger, acquisition.depth - 1, m);
  *first = HasMemoryWrapped() ? RingAdd(*last, 1, m) : 0;
}

void CRk300Base::GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) {
  const uint32_t d = static_cast<uint32_t>(std::max<int64_t>(acquisition.depth, 1));
  *base = d * (std::max<uint32_t>(segment, 1) - 1);
  *start = *base;
  *last = *base + d - 1;
}

uint32_t CRk300Base::GetSegmentTriggerAddress(uint32_t base) { return base; }

int CRk300Base::ReadSegmentData(uint32_t address, uint32_t input, uint16_t* buffer, uint32_t count) {
  if (ReadRegister(board::kStatus) & board::kStatusCaptureUnusable) {
    FillBytes(buffer, 0xFF, size_t{count} * 2);
    if (device && device->master) device->master->hardware().ResetBoard();
    return 0;
  }
  const bool dual = (acquisitionMode & kModeDual) != 0;
  inputSelect = input == 2 ? kSelectInput2 : kSelectInput1;
  uint32_t byteAddress;
  if (dual) {
    byteAddress = address * 4;
  } else {
    // Stream 1 holds the even samples, stream 2 the odd ones, two per memory word.
    byteAddress = 2 * (input == 1 ? (address + 1) & ~1u : address & ~1u);
  }
  // An odd count's last sample comes with one more word (the buffer has room for it).
  return ReadMemoryPio(reinterpret_cast<uint8_t*>(buffer), (count + 1) / 2, byteAddress);
}

// ---- the request ----

NTSTATUS CRk300Device::HandleTransferData(Irp& irp) {
  QVDRV_TRANSFER_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  const auto statusAddress = reinterpret_cast<UserAddress>(request.Status);
  const auto resultAddress = reinterpret_cast<UserAddress>(request.Result);
  if (!ProbeUserWrite(statusAddress, sizeof(int32_t), 1) || !ProbeUserWrite(resultAddress, sizeof(OUT_PARAMS_TRANSFERDATA), 1)) {
    return STATUS_INVALID_PARAMETER;
  }
  const RK300_FAMILY& family = driver_.family();
  const CRk300Base& masterHw = *system->masterHardware;
  int32_t status = QV_STATUS_SUCCESS;
  CRk300Device* board = nullptr;
  if (system->owner && system->owner != irp.RequestorProcess()) {
    status = QV_E_HANDLE_LOCKED;
  } else if (family.checkTransferMode &&
             ((request.Mode != 0 && !(request.Mode & (kTransferAveraged | kTransferProgrammed))) ||
              ((request.Mode & kTransferAveraged) != 0) != masterHw.acquisition.averaging)) {
    status = QV_E_TRANSFER_MODE;
  } else if (!(board = FindBoardByChannel(request.Channel))) {
    status = QV_E_CHANNEL_INDEX;
  } else if (request.Segment < 1 || request.Segment > std::max<uint32_t>(board->hardware().acquisition.segmentCount, 1)) {
    // Each board captured the segments its own memory holds: a chain's boards may differ.
    status = QV_E_SEGMENT;
  } else if (AcquisitionRuns(true) || !board->BeginTransfer()) {
    // A running capture is overwriting the memory; one transfer at a time per board.
    status = QV_E_ASYNC_PENDING;
  } else {
    bool pending = false;
    status = board->PrepareTransfer(irp, request, &pending);
    if (pending) {
      WriteUser(statusAddress, &status, sizeof status);
      return STATUS_PENDING;
    }
    board->LeaveTransfer();
  }
  WriteUser(statusAddress, &status, sizeof status);
  irp.IoStatus.Information = 0;
  return STATUS_SUCCESS;
}

void CRk300Device::SegmentWindow(uint32_t segment, uint32_t* trigger, uint32_t* first, uint32_t* last) {
  CRk300Base& hw = *hardware_;
  if (hw.acquisition.multipleRecordFlags & 1) {
    uint32_t base = 0;
    hw.GetSegmentWindow(segment, first, &base, last);
    *trigger = hw.GetSegmentTriggerAddress(base);
  } else {
    hw.GetSingleRecordWindow(trigger, first, last);
  }
}

// Runs on the board that holds the channel, its transfer begun; the caller ends it unless the
// request stays pending (queued: its end completes the request).
int32_t CRk300Device::PrepareTransfer(Irp& irp, const QVDRV_TRANSFER_REQUEST& request, bool* pending) {
  CRk300Base& hw = *hardware_;
  RK300_TRANSFER& t = hw.transfer;
  const bool averaged = (request.Mode & kTransferAveraged) != 0;
  bool dma = !(request.Mode & kTransferProgrammed) && hw.busMasterCapable && adapter_;
  const bool single = (hw.acquisitionMode & kModeSingle) != 0;
  const uint32_t m = std::max<uint32_t>(hw.ringSize, 1);
  const bool bySize = driver_.family().transferInSampleSize;
  const uint32_t sampleBytes = TransferSampleBytes();
  const int64_t length = std::max<int64_t>(request.Length, 0);
  const uint32_t callerSampleBytes = averaged ? 4 : std::max<uint32_t>(hw.sampleSize, 1);
  uint64_t samples = static_cast<uint64_t>(length) / callerSampleBytes;
  // Never more than the caller's buffer holds, whatever the request's length says.
  if (Mdl* buffer = irp.MdlAddress()) samples = std::min<uint64_t>(samples, buffer->ByteCount() / callerSampleBytes);
  // The ring holds no more than m samples of an input.
  const uint32_t L = static_cast<uint32_t>(std::min<uint64_t>(samples, m));
  if (request.FirstChunkToo) t.bytesTransferred = 0;
  t.status = QV_STATUS_SUCCESS;

  uint32_t T = 0, F = 0, E = 0;
  SegmentWindow(request.Segment, &T, &F, &E);
  const int64_t P = int64_t{RingDistance(T, E, m)} + 1;
  const int64_t V = std::max<int64_t>(std::min<int64_t>(RingDistance(F, T, m), hw.acquisition.segmentSize - hw.acquisition.depth), 0);
  int64_t start = request.StartAddress;
  // Every way ends with the board's transfer status, which the asynchronous result reports.
  auto finish = [&](int32_t status) {
    t.status = status;
    return status;
  };
  if (start >= P) return finish(QV_E_START_ADDRESS);
  start = std::max(start, -V);
  const int64_t valid = P - start;
  int64_t resultLength = std::min<int64_t>(valid, L);
  uint32_t D = RingAdd(T, start, m);
  uint32_t extra = 0;
  // The DMA starts aligned, with samples in front of the start; where those would lie before the
  // segment's first sample, programmed reads start at the start itself: a transfer never returns
  // samples of no segment.
  const uint32_t alignment = single && driver_.family().dmaStartsOnWord ? 2 : bySize ? std::max<uint32_t>(hw.DmaStartAlignment(), 1) : 1;
  if (dma && !averaged && start - int64_t{D % alignment} < -V) dma = false;
  if (dma && single && (D & 1) && driver_.family().dmaStartsOnWord && !averaged) {
    // The engine moves 32-bit words: one sample more in front, never more than the buffer holds.
    --start;
    resultLength = std::min<int64_t>(valid + 1, L);
    D = RingAdd(D, -1, m);
    extra = 1;
  } else if (dma && bySize && !averaged) {
    // The samples in front of the aligned start come too, never more than the buffer holds.
    extra = D % std::max<uint32_t>(hw.DmaStartAlignment(), 1);
    start -= extra;
    resultLength = std::min<int64_t>(valid + extra, L);
    D = RingAdd(D, -static_cast<int64_t>(extra), m);
  }
  t.triggerAddress = T;
  t.startAddress = D;
  t.input = GetInputForChannel(request.Channel);
  OUT_PARAMS_TRANSFERDATA result = {start, resultLength, 0, static_cast<int32_t>(extra)};
  if (!WriteUser(reinterpret_cast<UserAddress>(request.Result), &result, sizeof result)) return finish(QV_E_INVALID_POINTER);
  Mdl* mdl = irp.MdlAddress();
  if (!mdl || L == 0) return finish(QV_STATUS_SUCCESS);

  if (averaged) {
    PoolArray<int32_t> sums(L);
    if (!sums.get()) return finish(QV_E_KERNEL_MEMORY);
    // The segments' reads go into the driver's block: only the sums reach the caller.
    const uint64_t counted = t.bytesTransferred;
    const int32_t status = ReadAveragedSegments(request.StartAddress, std::max<uint32_t>(hw.acquisition.segmentCount, 1), sums.get(),
                                                std::min(L, kAveragingLimit));
    t.bytesTransferred = counted;
    if (status != QV_STATUS_SUCCESS) return finish(status);
    return finish(CopyRead(t, *mdl, status, sums.get(), size_t{std::min(L, kAveragingLimit)} * 4));
  }
  if (!dma && hw.sampleSize == 1) {
    PoolArray<uint8_t> bytes(L);
    if (!bytes.get()) return finish(QV_E_KERNEL_MEMORY);
    const int32_t status = hw.ReadByteSamples(D, t.input, bytes.get(), L);
    return finish(CopyRead(t, *mdl, status, bytes.get(), L));
  }
  if (!dma && bySize) {
    PoolArray<uint8_t> samples(uint64_t{L} * sampleBytes + 4);
    if (!samples.get()) return finish(QV_E_KERNEL_MEMORY);
    const int32_t status = hw.ReadSegmentData(D, t.input, reinterpret_cast<uint16_t*>(samples.get()), L);
    return finish(CopyRead(t, *mdl, status, samples.get(), size_t{L} * sampleBytes));
  }
  if (!dma) {
    // An odd count is read into one sample more; exactly L samples reach the caller.
    PoolArray<uint16_t> buffer(uint64_t{L} + 2);
    if (!buffer.get()) return finish(QV_E_KERNEL_MEMORY);
    const int32_t status = ReadInputByPio(buffer.get(), L);
    return finish(CopyRead(t, *mdl, status, buffer.get(), size_t{L} * 2));
  }
  uint32_t offset = 0;
  uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{L} * sampleBytes, mdl->ByteCount()));
  hw.BeforeDmaTransfer();
  if (hw.BusMasterGroup() > 1) {
    t.status = ReadByteSamplesByDma(*mdl, bytes, &offset, &bytes);
    if (t.status != QV_STATUS_SUCCESS || bytes == 0) return finish(t.status);
  }
  t.interruptDriven = request.Asynchronous && hw.interruptConnected;
  if (t.interruptDriven) {
    // A completion left latched by an earlier synchronous transfer is not this transfer's.
    const uint32_t intcsr = hw.ReadBridge(bridge::kIntcsr);
    hw.WriteBridge(bridge::kIntcsr, (intcsr & ~(bridge::kIntMailbox | bridge::kIntMasterAbort | bridge::kIntTargetAbort)) |
                                        bridge::kIntWriteComplete);
    t.writeCompleted = false;
    hw.EnableInterruptSource(CRk300Base::kSourceWriteComplete);
    irp.DriverContext[0] = reinterpret_cast<void*>(uintptr_t{bytes});
    irp.DriverContext[1] = reinterpret_cast<void*>(uintptr_t{offset});
    {
      SpinLockGuard guard(transferLock_);
      dmaStarted_ = false;
    }
    // The board's transfer holds no request in the queue before it ends: the request starts at
    // once, on this thread.
    transferQueue_.QueueIrp(irp);
    *pending = true;
    bool cancelled;
    {
      SpinLockGuard guard(transferLock_);
      cancelled = !dmaStarted_ && !transferQueue_.Busy();
    }
    // A request cancelled before it could start (its handle closing) never reached the start
    // routine, which would have ended the transfer.
    if (cancelled) {
      EndTransfer();
      LeaveTransfer();
    }
    return QV_STATUS_SUCCESS;
  }
  hw.DisableInterruptSource(CRk300Base::kSourceWriteComplete);
  return finish(StartTransferDma(*mdl, bytes, offset));
}

int32_t CRk300Device::ReadByteSamplesByDma(Mdl& mdl, uint32_t count, uint32_t* directOffset, uint32_t* directBytes) {
  CRk300Base& hw = *hardware_;
  RK300_TRANSFER& t = hw.transfer;
  const uint32_t group = std::max<uint32_t>(hw.BusMasterGroup(), 1);
  const uint32_t m = std::max<uint32_t>(hw.ringSize, 1);
  const uint32_t first = t.startAddress;
  uint32_t directAddress = first;
  *directOffset = *directBytes = 0;
  for (uint32_t done = 0; done < count;) {
    if (t.aborted) return QV_E_INVALID_STATE;
    const uint32_t address = static_cast<uint32_t>((uint64_t{first} + done) % m);
    uint32_t offset = 0;
    const uint32_t run = std::clamp<uint32_t>(hw.StreamRun(address, count - done, &offset), 1, count - done);
    // The groups go straight into the caller's pages only where the buffer keeps the group's
    // alignment: each element starts the stream again at a group's first sample.
    const bool agrees = (mdl.ByteOffset() + done) % group == offset;
    if (agrees && offset == 0 && run >= group && *directBytes == 0) {
      *directOffset = done;
      *directBytes = run / group * group;
      directAddress = address;
      done += *directBytes;
      continue;
    }
    uint32_t n = std::min(run, kCommonBufferBytes - offset);
    if (agrees && *directBytes == 0) n = std::min(n, group - offset);
    if (!commonBuffer_ && adapter_) commonBuffer_ = static_cast<uint8_t*>(adapter_->AllocateCommonBuffer(kCommonBufferBytes, &commonAddress_, false));
    if (!commonBuffer_) return QV_E_KERNEL_MEMORY;
    t.startAddress = address;
    int32_t status = hw.PrepareBusMasterRead(TransferByteAddress(address));
    if (status == QV_STATUS_SUCCESS) {
      hw.StartBusMasterRead(static_cast<uint32_t>(commonAddress_), (offset + n + group - 1) / group * group);
      status = hw.WaitBusMasterRead();
    }
    hw.EndBusMasterRead();
    if (status != QV_STATUS_SUCCESS) return status;
    if (!mdl.SystemAddress()->Write(done, commonBuffer_ + offset, n)) return QV_E_INVALID_POINTER;
    t.bytesTransferred += n;
    done += n;
  }
  t.startAddress = directAddress;
  return QV_STATUS_SUCCESS;
}

void CRk300Device::FreeCommonBuffer() {
  if (commonBuffer_ && adapter_) adapter_->FreeCommonBuffer(kCommonBufferBytes, commonAddress_, commonBuffer_, false);
  commonBuffer_ = nullptr;
}

int32_t CRk300Device::ReadInputByPio(uint16_t* buffer, uint32_t count) {
  CRk300Base& hw = *hardware_;
  RK300_TRANSFER& t = hw.transfer;
  if (!(hw.acquisitionMode & kModeSingle)) return hw.ReadSegmentData(t.startAddress, t.input, buffer, count);
  // Single-channel mode: the even and the odd samples are two streams, chosen by the start's parity.
  const uint32_t half = (count + 1) / 2;
  PoolArray<uint16_t> second(uint64_t{half} + 1);
  if (!second.get()) return QV_E_KERNEL_MEMORY;
  const uint32_t D = t.startAddress;
  const uint32_t m = std::max<uint32_t>(hw.ringSize, 1);
  int status;
  if (D & 1) {
    status = hw.ReadSegmentData(D, 2, buffer, half);
    if (status == 1) status = hw.ReadSegmentData((D + 1) % m, 1, second.get(), half);
  } else {
    status = hw.ReadSegmentData(D, 1, buffer, half);
    if (status == 1) status = hw.ReadSegmentData(D, 2, second.get(), half);
  }
  InterleaveWords(buffer, second.get(), 2 * half);
  return status;
}

int32_t CRk300Device::ReadAveragedSegments(int64_t requestedStart, uint32_t segmentCount, int32_t* sums, uint32_t count) {
  CRk300Base& hw = *hardware_;
  RK300_TRANSFER& t = hw.transfer;
  const bool dma = hw.busMasterCapable && adapter_;
  const bool single = (hw.acquisitionMode & kModeSingle) != 0;
  const uint32_t m = std::max<uint32_t>(hw.ringSize, 1);
  PoolArray<uint16_t> segment(uint64_t{count} + 16);
  if (!segment.get()) return QV_E_KERNEL_MEMORY;
  Mdl* mdl = nullptr;
  if (dma) {
    mdl = Mdl::AllocateForSystemBuffer(segment.get(), 2 * count + 32);
    if (!mdl) return QV_E_KERNEL_MEMORY;
    mdl->BuildForNonPagedPool();
    hw.DisableInterruptSource(CRk300Base::kSourceWriteComplete);
  }
  int32_t status = QV_STATUS_SUCCESS;
  for (uint32_t k = 1; k <= segmentCount && status == QV_STATUS_SUCCESS; ++k) {
    if (t.aborted) {
      status = QV_E_INVALID_STATE;
      break;
    }
    uint32_t T = 0, F = 0, E = 0;
    SegmentWindow(k, &T, &F, &E);
    const int64_t V = std::max<int64_t>(std::min<int64_t>(RingDistance(F, T, m), hw.acquisition.segmentSize - hw.acquisition.depth), 0);
    const int64_t start = std::max(requestedStart, -V);
    uint32_t D = RingAdd(T, start, m);
    uint32_t skip = 0;
    if (dma && single && (D & 1)) {
      D = RingAdd(D, -1, m);
      skip = 1;
    }
    t.startAddress = D;
    t.interruptDriven = false;
    status = dma ? StartTransferDma(*mdl, 2 * (count + skip + (count + skip) % 2)) : ReadInputByPio(segment.get(), count);
    const uint16_t* samples = segment.get() + skip;
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t value = static_cast<int16_t>(samples[i]);
      sums[i] = k == 1 ? value : sums[i] + value;
    }
  }
  if (mdl) Mdl::Free(mdl);
  return status;
}

// ---- bus-master DMA ----

uint32_t CRk300Device::TransferSampleBytes() const {
  return driver_.family().transferInSampleSize ? std::max<uint32_t>(hardware_->sampleSize, 1) : 2;
}

uint32_t CRk300Device::TransferByteAddress(uint32_t sample) const {
  if (driver_.family().transferInSampleSize) return sample * TransferSampleBytes();
  // A dual-channel memory word holds a sample of each input.
  return sample * ((hardware_->acquisitionMode & kModeDual) ? 4 : 2);
}

// Synchronous: moves the whole transfer and ends it. Interrupt-driven (the caller holds the
// transfer lock): starts its first element, which the DPC follows.
int32_t CRk300Device::StartTransferDma(Mdl& mdl, uint32_t bytes, uint32_t offset) {
  CRk300Base& hw = *hardware_;
  RK300_TRANSFER& t = hw.transfer;
  const bool dual = (hw.acquisitionMode & kModeDual) != 0 && !driver_.family().transferInSampleSize;
  hw.inputSelect = dual ? (t.input == 2 ? kSelectInput2 : kSelectInput1) : 0;
  t.elementsLeft = 0;
  t.status = hw.PrepareBusMasterRead(TransferByteAddress(t.startAddress));
  if (t.status == QV_STATUS_SUCCESS) {
    if (!NT_SUCCESS(dma_.Initiate(*adapter_, mdl, DmaDirection::FromDevice, &OnTransferDmaReady, this, offset, bytes))) {
      t.status = QV_E_KERNEL_MEMORY;
    }
  }
  if (t.interruptDriven) return t.status;
  while (t.status == QV_STATUS_SUCCESS && dma_.active() && dma_.BytesRemaining() > 0) dma_.Continue();
  EndTransfer();
  return t.status;
}

void CRk300Device::OnTransferDmaReady(DmaTransfer& transfer, void* context) {
  auto& self = *static_cast<CRk300Device*>(context);
  CRk300Base& hw = *self.hardware_;
  RK300_TRANSFER& t = hw.transfer;
  if (transfer.BytesInCurrentPart() == 0 || t.status != QV_STATUS_SUCCESS) return;
  const auto& list = transfer.CurrentList();
  t.pieceBytes = 0;
  t.element = 0;
  t.elementsLeft = static_cast<uint32_t>(list.size());
  if (t.interruptDriven) {
    hw.StartBusMasterRead(static_cast<uint32_t>(list[0].address), list[0].length);
    return;
  }
  // Elements whose bus addresses adjoin go as one write of the bridge (as much as its count
  // holds), where the stream runs on from element to element: the same bytes to the same
  // places, with one write and one wait for the run.
  const bool mergeable = hw.BusMasterGroup() == 1;
  for (size_t i = 0; i < list.size();) {
    if (t.aborted) {
      t.status = QV_E_INVALID_STATE;
      return;
    }
    const uint64_t address = list[i].address;
    uint64_t length = list[i].length;
    size_t next = i + 1;
    while (mergeable && next < list.size() && list[next].address == address + length &&
           length + list[next].length <= kBridgeWriteLimit) {
      length += list[next++].length;
    }
    hw.StartBusMasterRead(static_cast<uint32_t>(address), static_cast<uint32_t>(length));
    const int status = hw.WaitBusMasterRead();
    if (status != QV_STATUS_SUCCESS) {
      t.status = status;
      return;
    }
    t.bytesTransferred += length;
    t.pieceBytes += static_cast<uint32_t>(length);
    t.startAddress += static_cast<uint32_t>(length / self.TransferSampleBytes());
    t.elementsLeft -= static_cast<uint32_t>(next - i);
    i = next;
  }
}

void CRk300Device::StartIoTransfer(Irp& irp) {
  if (irp.MajorFunction() != IRP_MJ_DEVICE_CONTROL || irp.IoControlCode() != IOCTL_QV_TRANSFER_DATA) {
    const int32_t foreign = driver_.family().queuedForeignStatus;
    transferQueue_.CompleteCurrent(foreign ? foreign : irp.IoStatus.Status, 0);
    return;
  }
  RK300_TRANSFER& t = hardware_->transfer;
  const auto bytes = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(irp.DriverContext[0]));
  const auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(irp.DriverContext[1]));
  Irp* ended = nullptr;
  {
    // The DPC of the first element waits for the start to be in place; an abort that came first
    // ends the transfer before anything moves.
    SpinLockGuard guard(transferLock_);
    dmaStarted_ = true;
    dmaIrp_ = &irp;
    if (t.aborted) {
      t.status = QV_E_INVALID_STATE;
    } else {
      StartTransferDma(*irp.MdlAddress(), bytes, offset);
    }
    if (t.status != QV_STATUS_SUCCESS || t.elementsLeft == 0) ended = EndQueuedTransferLocked();
  }
  if (ended) CompleteQueuedTransfer(*ended);
}

void CRk300Device::ContinueTransferFromDpc() {
  CRk300Base& hw = *hardware_;
  RK300_TRANSFER& t = hw.transfer;
  Irp* ended = nullptr;
  {
    SpinLockGuard guard(transferLock_);
    // Ended meanwhile (an abort): the element's completion is no longer the transfer's. A
    // completion seen before an abort whose DPC comes only after the next transfer started is
    // not that transfer's element either: the bridge still counts its bytes.
    if (!dmaIrp_ || !dma_.active() || !(hw.ReadBridge(bridge::kMcsr) & bridge::kMcsrWriteCountZero)) return;
    const auto& list = dma_.CurrentList();
    if (t.element >= list.size()) return;
    const ScatterGatherElement& done = list[t.element];
    t.pieceBytes += done.length;
    hw.EndBusMasterRead();
    t.startAddress = (t.startAddress + done.length / TransferSampleBytes()) % std::max<uint32_t>(hw.ringSize, 1);
    --t.elementsLeft;
    t.bytesTransferred += done.length;
    ++t.element;
    if (t.elementsLeft) {
      t.status = hw.PrepareBusMasterRead(TransferByteAddress(t.startAddress));
      if (t.status == QV_STATUS_SUCCESS) {
        hw.StartBusMasterRead(static_cast<uint32_t>(list[t.element].address), list[t.element].length);
        return;
      }
    } else if (dma_.BytesRemaining() > dma_.BytesInCurrentPart()) {
      // The kit maps the next part; its first element starts from the callback.
      t.status = hw.PrepareBusMasterRead(TransferByteAddress(t.startAddress));
      if (t.status == QV_STATUS_SUCCESS) dma_.Continue();
      if (t.status == QV_STATUS_SUCCESS && t.elementsLeft) return;
    }
    ended = EndQueuedTransferLocked();
  }
  CompleteQueuedTransfer(*ended);
}

bool CRk300Device::BeginTransfer() {
  SpinLockGuard guard(transferLock_);
  RK300_TRANSFER& t = hardware_->transfer;
  if (t.active) return false;
  transferIdle_.Clear();
  // Every transfer shows as state 3 while it runs, programmed reads too.
  if (system) {
    SpinLockGuard state(system->lock);
    t.active = true;
    system->state = kSystemTransfer;
  } else {
    t.active = true;
  }
  return true;
}

void CRk300Device::LeaveTransfer() {
  SpinLockGuard guard(transferLock_);
  RK300_TRANSFER& t = hardware_->transfer;
  if (system) {
    // The boards' transfers begin and end under the system lock: the last one to end sees no
    // other and leaves state 3 (a start that came meanwhile keeps its own).
    SpinLockGuard state(system->lock);
    t.active = false;
    uint16_t transferring = kSystemTransfer;
    if (!TransferRuns()) system->state.compare_exchange_strong(transferring, kSystemIdle);
  } else {
    t.active = false;
  }
  t.aborted = false;
  transferIdle_.Set();
}

void CRk300Device::EndTransfer() {
  SpinLockGuard guard(transferLock_);
  EndTransferLocked();
}

void CRk300Device::EndTransferLocked() {
  CRk300Base& hw = *hardware_;
  // The interrupt routine stops the bus master at an element's completion too: the engine's
  // shadows change in step with it.
  hw.InStepWithInterrupt([&] { hw.EndBusMasterRead(); });
  if (dma_.active()) dma_.Terminate();
}

Irp* CRk300Device::EndQueuedTransferLocked() {
  CRk300Base& hw = *hardware_;
  // A completion that comes after the end is no one's. In step with the interrupt routine, which
  // writes INTCSR back as it read it.
  hw.InStepWithInterrupt([&] { hw.DisableInterruptSource(CRk300Base::kSourceWriteComplete); });
  EndTransferLocked();
  return std::exchange(dmaIrp_, nullptr);
}

void CRk300Device::CompleteQueuedTransfer(Irp& irp) {
  // The queue lets the request go before the board's transfer ends: a transfer sent as soon as
  // this one is seen ended finds the queue free and starts at once, never waiting behind it.
  if (!transferQueue_.TakeCurrentIf([&](const Irp& current) { return &current == &irp; })) return;
  transferQueue_.StartNextPacket();
  LeaveTransfer();
  irp.Complete(STATUS_SUCCESS, 0);
}

void CRk300Device::AbortDataTransfer(const FileObject* file) {
  RK300_TRANSFER& t = hardware_->transfer;
  Irp* stopped = nullptr;
  {
    SpinLockGuard guard(transferLock_);
    if (!t.active || (file && (!dmaIrp_ || dmaIrp_->GetFileObject() != file))) return;
    t.aborted = true;
    if (dmaIrp_) {
      t.status = QV_E_INVALID_STATE;
      stopped = EndQueuedTransferLocked();
    }
  }
  if (stopped) return CompleteQueuedTransfer(*stopped);
  // A synchronous transfer ends at its next block, element or segment; a queued one that is
  // starting or ending on another thread ends there.
  transferIdle_.Wait();
}

}  // namespace qv::kdrv::rk300
