// The transfer engine: which samples a transfer request really gets (start, alignment, length),
// the read-out it programs, and how the data moves: programmed reads of the data FIFO, or DMA
// channel 0 over descriptor chains built from the caller's locked buffer, polled in the
// requesting thread or interrupt-driven through the board's transfer queue and the DPC. Time
// stamps, the averaging modes' results and the processing results are served here too.
#include <algorithm>
#include <cstring>
#include <functional>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kTransferTimeStamps = 0x2, kTransferProcessed = 0x10, kTransferProgrammed = 0x80000000;
constexpr uint32_t kAveragingReadoutMode = 4;
constexpr uint32_t kChainCapacity = 512, kChainAlignment = 16;
// The read-out register bit the decimating FIR's DMA runs with.
constexpr uint32_t kFirDmaBit = 0x1000;
// The averaging image's results in 32-bit words (the Brod edition holds more).
constexpr uint32_t kAveragingWords = 0xC000, kBrodAveragingWords = 0x15FB8;
// Samples read from the FIFO per pass of a programmed read (even: two per FIFO read).
constexpr uint32_t kFifoBlock = 0x10000;

// The system channel's board (channels 1 and 2 on board 1, 3 and 4 on board 2 ...).
uint32_t BoardOfChannel(uint32_t channel) { return (channel + 1) / 2; }

}  // namespace

bool CBoardDevice::WriteTransferResult(const TRANSFER_CONTEXT& t) {
  return CopyToUser(reinterpret_cast<UserAddress>(t.request.Result), &t.result, sizeof t.result);
}

CTransferQueue::CTransferQueue(CBoardDevice& board) : RequestQueue(board), board_(board) {}

void CTransferQueue::StartIo(Irp& irp) { board_.TransferQueueStartIo(irp); }

// ---- routing ----

NTSTATUS CBoardDevice::HandleTransferData(Irp& irp) {
  TRANSFER_CONTEXT t = {};
  std::memcpy(&t.request, irp.SystemBuffer(), sizeof t.request);
  t.irp = &irp;
  t.buffer = irp.MdlAddress();
  const auto statusAddress = reinterpret_cast<UserAddress>(t.request.Status);
  const bool resultWritable = ProbeUserWrite(reinterpret_cast<UserAddress>(t.request.Result), sizeof t.result, 1);
  if (!ProbeUserWrite(statusAddress, sizeof(int32_t), 1) || (!resultWritable && !family().resultProbeAnswersStatus)) {
    return STATUS_INVALID_PARAMETER;
  }
  QV_STATUS status = QV_STATUS_SUCCESS;
  const QVDRV_TRANSFER_REQUEST& r = t.request;
  const uint32_t mode = r.Mode & ~kTransferProgrammed;
  const bool averaging = AveragingTransfers();
  const bool processing = averaging || onboardFftEnabled_ || decimatingFir_;
  CBoardDevice* board = r.Channel ? FindTransferBoard(r.Channel) : nullptr;
  if (!resultWritable) {
    status = QV_E_INVALID_POINTER;
  } else if (StreamBlocksTransfers()) {
    status = QV_E_INVALID_REQUEST;
  } else if (AcquisitionCaptures()) {
    // The read-out would take the boards from the owner's running capture: it waits for its end,
    // judged as a commit judges it, by the state the boards are in.
    status = QV_E_ASYNC_PENDING;
  } else if (r.ProcessingResult) {
    status = board ? board->TransferProcessingResults(t) : QV_E_CHANNEL_INDEX;
  } else if (r.Mode & kTransferTimeStamps) {
    status = TransferTimeStamps(t);
  } else if (mode == kTransferProcessed ? !processing : (mode != 0 && mode != 4 && mode != 8) || processing) {
    status = QV_E_TRANSFER_MODE;
  } else if (!board) {
    status = QV_E_CHANNEL_INDEX;
  } else if (r.Segment < 1 || r.Segment > board->TransferSegmentCount()) {
    status = QV_E_SEGMENT;
  } else {
    board->processingResultRead_ = false;
    if (board->transferState_ == 1) {
      status = QV_E_ASYNC_PENDING;
    } else {
      board->programmedRead_ = (r.Mode & kTransferProgrammed) || !board->busMasterAvailable();
      if (board->onboardFftEnabled_) {
        status = board->TransferFftResults(t);
      } else {
        status = averaging ? board->PrepareTransfer(t) : board->TransferSamples(t);
      }
    }
  }
  if (status == kTransferQueued) return STATUS_PENDING;
  CopyToUser(statusAddress, &status, sizeof status);
  return STATUS_SUCCESS;
}

CBoardDevice* CBoardDevice::FindTransferBoard(uint32_t channel) { return FindBoardByNumber(BoardOfChannel(channel)); }

QV_STATUS CBoardDevice::TransferTimeStamps(TRANSFER_CONTEXT& t) {
  const QVDRV_TRANSFER_REQUEST& r = t.request;
  const uint32_t segments = TransferSegmentCount();
  if (r.Segment < 1 || r.Segment > segments) return QV_E_SEGMENT;
  const uint64_t room = t.buffer ? t.irp->OutputBufferLength() / sizeof(int64_t) : 0;
  uint64_t count = std::min<uint64_t>(r.Length > 0 ? static_cast<uint64_t>(r.Length) / sizeof(int64_t) : 0, room);
  count = std::min<uint64_t>(count, segments - r.Segment + 1);
  PoolBuffer stamps(count * sizeof(int64_t));
  if (!stamps.as<int64_t>()) return QV_E_KERNEL_MEMORY;
  QV_STATUS status = master_->ReadSegmentTimeStamps(r.Segment - 1, stamps.as<int64_t>(), static_cast<uint32_t>(count));
  if (status == QV_STATUS_SUCCESS) AdjustTimeStamps(r.Segment - 1, stamps.as<int64_t>(), static_cast<uint32_t>(count));
  if (status == QV_STATUS_SUCCESS && count) {
    MappedBuffer* buffer = t.buffer->SystemAddress();
    if (!buffer || !buffer->Write(0, stamps.as<int64_t>(), count * sizeof(int64_t))) status = QV_E_KERNEL_MEMORY;
  }
  if (status == QV_STATUS_SUCCESS) {
    t.result = {r.Segment, static_cast<int64_t>(count), static_cast<int32_t>(SegmentTimeStampClock()), 0};
    WriteTransferResult(t);
  }
  return status;
}

QV_STATUS CBoardDevice::TransferFftResults(TRANSFER_CONTEXT& t) {
  // The request's channel selects the FFT's input; the result tells the words read.
  uint32_t words = 0;
  const uint64_t bytes = t.buffer ? std::min<uint64_t>(std::max<int64_t>(t.request.Length, 0), t.irp->OutputBufferLength()) : 0;
  const QV_STATUS status = t.buffer ? ReadFftResults(t.request.Channel, *t.buffer, bytes, &words) : QV_E_INVALID_POINTER;
  if (status == QV_STATUS_SUCCESS) {
    t.result = {0, words, 0, 0};
    WriteTransferResult(t);
  }
  return status;
}

// ---- sample arithmetic and the data's way ----

QV_STATUS CBoardDevice::TransferSamples(TRANSFER_CONTEXT& t) {
  const QVDRV_TRANSFER_REQUEST& r = t.request;
  const bool resultRead = processingResultRead_;
  // A start before every window is taken at the request bound, so that the window arithmetic
  // below stays inside its type.
  const int64_t start = std::max(r.StartAddress, -kRequestSamplesMax);
  // Processing results are the memory's samples as they lie, from its first to its last; a
  // segment's window runs from segment size - depth before the trigger (no earlier than the
  // pre-trigger samples it really holds) to depth after it.
  const int64_t end = resultRead ? static_cast<int64_t>(usableMemory()) : acquisition_.Depth + acquisition_.TriggerDelay;
  const uint32_t step = GetChannelStep(r.Channel);
  const FILTER_LEAD filter = TransferFilterLead();
  if (start >= end) return QV_E_START_ADDRESS;
  const uint32_t sampleBytes = decimatingFir_ ? 4 : std::max<uint32_t>(acquisition_.SampleSize, 1);
  const int64_t samples = std::min(std::max<int64_t>(r.Length, 0) / sampleBytes, kRequestSamplesMax);
  int64_t length = samples;
  int64_t window = 0;
  if (!resultRead) {
    window = acquisition_.Depth - acquisition_.SegmentSize + acquisition_.TriggerDelay;
    const int64_t pretrigger = static_cast<int64_t>(ComputePretriggerSamples(r.Segment));
    if (window < 0 && window < -pretrigger) window = -pretrigger;
  }
  int64_t first = std::max(start, window);
  const int64_t firstAsked = first;
  if (r.FirstChunkToo) ClearTransferTotal();
  if (QV_STATUS debug; ServeDebugTransfer(t, &debug)) return debug;
  int64_t from = first - filter.readoutCorrection;
  if (!resultRead) {
    int64_t skew = 0;
    if (const QV_STATUS status = ReadoutSkew(r.Segment, &skew); status < 0) return status;
    from += skew;
  }
  uint32_t word = 0, sub = 0;
  int64_t adjustment = 0;
  if (resultRead) {
    // Eight samples a memory word; the memory's words all have 32-bit addresses.
    word = static_cast<uint32_t>(first / 8);
    sub = static_cast<uint32_t>(first % 8);
    adjustment = -static_cast<int64_t>(sub);
  } else {
    adjustment = ComputeTransferStart(r.Segment, from, &word, &sub);
  }
  t.result.HighPart = static_cast<int32_t>(sub);
  if (decimatingFir_) {
    length = samples - samples % (int64_t{decimation()} + 1);
  } else {
    first += adjustment;
  }
  first -= filter.lead;
  if (first < start) length += start - first;
  length = std::min(length, samples);
  // The read-out starts at a memory word: the samples it holds before the window are the ring's,
  // of no segment, and are dropped, so that a transfer never delivers a sample outside the window.
  // A chunk that others follow still ends where its words end, and its leading samples are what
  // puts the next one (at start + length - leading samples) at the same place in its word as the
  // first sample asked here: it then starts on the word after this one's last (negative when the
  // window begins after the start asked).
  const bool plainSamples = !resultRead && !decimatingFir_ && filter.lead == 0;
  int64_t dropped = 0;
  if (plainSamples && first < window) {
    dropped = window - first;
    first = window;
    if (r.LastChunk) {
      t.result.HighPart = static_cast<int32_t>(std::max<int64_t>(start - first, 0));
    } else {
      length -= dropped;
    }
  }
  if (plainSamples && !r.LastChunk) t.result.HighPart = static_cast<int32_t>(start - firstAsked + sub - dropped);
  if ((resultRead || !decimatingFir_) && first + length > end) length = end - first;
  const TRIGGER_POSITION& position = triggerPosition_;
  const uint32_t base = baseClockFrequency();
  if ((decimation() <= 1 && position.bit0) || base == 0) {
    t.result.LowPart = 0;
  } else {
    t.result.LowPart = static_cast<int32_t>(std::min<uint64_t>(uint64_t{position.fine} * 2'000'000'000 / base, 0x7FFFFFFF));
  }
  t.result.ActualStart = first;
  t.result.ActualLength = length;
  WriteTransferResult(t);
  if (!t.buffer) return QV_STATUS_SUCCESS;
  // The decimating FIR's samples are 32-bit words: two of the FIFO's 16-bit values each. Its DMA
  // moves the buffer's bytes, whole groups or not, and the programmed read the same bytes, so that
  // both paths deliver one buffer alike.
  const uint64_t fifoSamples = decimatingFir_ ? (uint64_t{t.buffer->ByteCount()} + 1) / 2
                                              : static_cast<uint64_t>(std::max<int64_t>(length, 0));
  return ReadOutTransfer(
      t, fifoSamples,
      [&] {
        const QV_STATUS setup = SetupTransferReadout(r.Segment, step, word);
        if (setup == QV_STATUS_SUCCESS) SetTriggerAddressRegister(r.Mode);
        return setup;
      },
      static_cast<uint64_t>(dropped) * sampleBytes);
}

QV_STATUS CBoardDevice::ReadOutTransfer(TRANSFER_CONTEXT& t, uint64_t samples, const std::function<QV_STATUS()>& setup,
                                        uint64_t dropped) {
  // The DMA moves whole FIFO words into the buffer: a first sample inside a word is reached by
  // programmed reads only, and so is a buffer off a word that crosses a page (a word would have
  // to be split between two pages' descriptors, and the local bus loses the half past the first).
  const bool insideWord = dropped % 4 != 0 ||
                          (t.buffer->ByteOffset() % 4 != 0 && t.buffer->ByteOffset() + t.buffer->ByteCount() > kPageSize);
  // A programmed read whose set-up fails tries again by DMA.
  if ((programmedRead_ || insideWord) && setup() == QV_STATUS_SUCCESS) {
    BeginProgrammedRead();
    if (dropped == 0) return EndProgrammedRead(ReadTransferSamples(*t.buffer, samples));
    // The buffer's bytes, as a DMA moves them.
    return EndProgrammedRead(ReadFifoIntoBuffer(*t.buffer, t.buffer->ByteCount(), dropped));
  }
  if (transferChain_.commonBuffer) FreeDmaChain(transferChain_);
  if (!AllocateDmaChain(transferChain_, nullptr, 0, kChainCapacity, kChainAlignment, false)) return QV_E_KERNEL_MEMORY;
  const QV_STATUS status = setup();
  if (status != QV_STATUS_SUCCESS) return status;
  DropFifoWords(static_cast<uint32_t>(dropped / 4));
  asyncTransfer_ = t.request.Asynchronous;
  if (asyncTransfer_) {
    transferQueue_.QueueIrp(*t.irp);
    return kTransferQueued;
  }
  return StartTransferDma(t.irp, transferChain_);
}

QV_STATUS CBoardDevice::ReadOutByDma(void* buffer, uint32_t bytes) {
  if (transferChain_.commonBuffer) FreeDmaChain(transferChain_);
  if (!AllocateDmaChain(transferChain_, buffer, bytes, kChainCapacity, kChainAlignment, false)) return QV_E_KERNEL_MEMORY;
  asyncTransfer_ = false;
  const QV_STATUS status = StartTransferDma(nullptr, transferChain_);
  FreeDmaChain(transferChain_);
  return status;
}

CBoardDevice::FILTER_LEAD CBoardDevice::TransferFilterLead() const {
  if (!(loadedImageOptions & flashmap::kOptionFir) || !firConfig().enable) return {0, 0};
  return firConfig().reverseOrder ? FILTER_LEAD{18, 38} : FILTER_LEAD{4, 19};
}

QV_STATUS CBoardDevice::SetupTransferReadout(uint32_t segment, uint32_t step, uint32_t word) {
  return SetupCaptureWithTrigger(acquisition_.Mode, segment, static_cast<uint16_t>(step), word);
}

QV_STATUS CBoardDevice::ReadTransferSamples(Mdl& buffer, uint64_t count) {
  return ReadFifoIntoBuffer(buffer, count * sizeof(uint16_t));
}

QV_STATUS CBoardDevice::ReadFifoIntoBuffer(Mdl& buffer, uint64_t bytes, uint64_t dropped) {
  MappedBuffer* mapped = buffer.SystemAddress();
  if (!mapped) return QV_E_KERNEL_MEMORY;
  bytes = std::min<uint64_t>(bytes, buffer.ByteCount());
  DropFifoWords(static_cast<uint32_t>(dropped / 4));
  dropped %= 4;
  PoolBuffer block(kFifoBlock * sizeof(uint16_t));
  if (!block.as<uint8_t>()) return QV_E_KERNEL_MEMORY;
  // Whole words from the FIFO (the block's size is a multiple of 4); the first block's leading
  // bytes are the dropped ones. An abort stops the read at its next block.
  for (uint64_t done = 0; done < bytes && !TransferAborted();) {
    const uint64_t part = std::min<uint64_t>(bytes - done + dropped, kFifoBlock * sizeof(uint16_t));
    ReadDataFifo(block.as<uint16_t>(), static_cast<uint32_t>((part + 1) / 2));
    if (!mapped->Write(done, block.as<uint8_t>() + dropped, part - dropped)) return QV_E_KERNEL_MEMORY;
    done += part - dropped;
    dropped = 0;
  }
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::BeginProgrammedRead() {
  asyncTransfer_ = false;
  transferStatus_ = QV_STATUS_SUCCESS;
  SpinLockGuard guard(system_->systemLock);
  system_->state = kSystemTransfer;
  transferState_ = 1;
}

QV_STATUS CBoardDevice::EndProgrammedRead(QV_STATUS status) {
  {
    SpinLockGuard guard(dmaLock_);
    if (transferState_ == 2) {
      status = transferStatus_;
    } else {
      transferState_ = 0;
    }
  }
  LeaveTransferState();
  return status;
}

void CBoardDevice::DropFifoWords(uint32_t words) {
  uint16_t dropped[64];
  for (uint32_t left = words; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, std::size(dropped) / 2);
    ReadDataFifo(dropped, 2 * n);
    left -= n;
  }
}

// ---- the averaging modes ----

QV_STATUS CBoardDevice::PrepareTransfer(TRANSFER_CONTEXT& t) {
  const QVDRV_TRANSFER_REQUEST& r = t.request;
  if ((r.Mode & ~kTransferProgrammed) != kTransferProcessed) return QV_E_TRANSFER_MODE;
  const int64_t start = r.StartAddress;
  const int64_t words = std::max<int64_t>(r.Length, 0) / 4;
  const int64_t lead = averagingImage_ ? ((acquisition_.Mode & kModeSingle) ? 28 : 14) : 0;
  const int64_t end = acquisition_.Depth + acquisition_.TriggerDelay;
  if (start >= end) return QV_E_START_ADDRESS;
  const int64_t pre = std::min(acquisition_.SegmentSize - acquisition_.Depth, acquisition_.TriggerHoldoff);
  int64_t first = std::max(start, acquisition_.Depth - acquisition_.SegmentSize + acquisition_.TriggerDelay);
  if (first < 0 && first < -pre) first = -pre;
  int64_t length = words;
  if (start + words > end) length = end - start;
  t.result = {first, length, 0, 0};
  if (!t.buffer) {
    WriteTransferResult(t);
    return QV_STATUS_SUCCESS;
  }
  MappedBuffer* mapped = t.buffer->SystemAddress();
  if (!mapped) return QV_E_KERNEL_MEMORY;
  if (transferChain_.commonBuffer) FreeDmaChain(transferChain_);
  const uint32_t step = GetChannelStep(r.Channel);

  if (hardwareAveraging_) {
    // The segments summed here, sample by sample.
    const uint32_t count = static_cast<uint32_t>(std::clamp<int64_t>(length, 0, SegmentSumsMax()));
    PoolBuffer sums(uint64_t{count} * sizeof(int32_t));
    if (!sums.as<int32_t>()) return QV_E_KERNEL_MEMORY;
    const QV_STATUS status = SumSegmentsRead(first + GetTrigAddrOffset(), static_cast<uint16_t>(step), sums.as<int32_t>(), count);
    t.result.ActualLength = count;
    WriteTransferResult(t);
    const uint64_t bytes = std::min<uint64_t>(uint64_t{count} * sizeof(int32_t), t.buffer->ByteCount());
    if (!mapped->Write(0, sums.as<int32_t>(), bytes)) return QV_E_KERNEL_MEMORY;
    return status == QV_STATUS_SUCCESS ? QV_STATUS_SUCCESS : status;
  }

  // The averaging image: the board's results read into the intermediate buffer once per
  // acquisition (again when a request needs more of them), then each channel's words copied out.
  const uint32_t m = acquisition_.Mode & QV_MODE_CHANNEL_MASK;
  const AVERAGING_LAYOUT layout = AveragingImageLayout(r.Channel);
  const int64_t cap = std::min<int64_t>(layout.words, captureBufferBytes() / sizeof(uint32_t));
  if (m == 0 || cap == 0) return QV_E_ACQUISITION_MODE;
  length = std::min<int64_t>(length, cap / m);
  const int64_t o = (settings_.offsetHwAverage >> ((acquisition_.Mode & kModeSingle) ? 0 : 1)) + GetTrigAddrOffset() + lead + first;
  auto* results = static_cast<uint32_t*>(captureBuffer_);
  const bool dual = acquisition_.Mode & kModeDual;
  // Dual mode: runs of the first channel's words, then the same positions of the second's; the
  // read takes whole runs of both, and stays inside the buffer.
  const int64_t run = dual ? layout.dualRun : layout.singleAlignment;
  // A channel's positions the results hold (in dual mode its whole runs), and the first the copy
  // takes (a run's or an aligned group's first).
  const int64_t held = dual ? cap / (2 * run) * run : cap;
  const int64_t copyFrom = o - o % run;
  if (o < 0 || o >= held) return QV_E_START_ADDRESS;
  const int64_t positions = dual ? (std::max<int64_t>(length, 0) + o + run - 1) / run * run : std::max<int64_t>(length, 0) + o;
  const uint32_t span = static_cast<uint32_t>(std::min<int64_t>(positions * m, cap));
  if (span > resultsLoaded_) {
    QV_STATUS status = QV_STATUS_SUCCESS;
    if (programmedRead_) {
      status = SetupTransferReadout(1, step, 0);
      if (status == QV_STATUS_SUCCESS) ReadDataFifo(reinterpret_cast<uint16_t*>(results), span * 2);
    } else if (!AllocateDmaChain(transferChain_, results, span * sizeof(uint32_t), kChainCapacity, kChainAlignment, false)) {
      status = QV_E_KERNEL_MEMORY;
    } else {
      status = SetupTransferReadout(1, step, 0);
      if (status == QV_STATUS_SUCCESS) {
        SetTriggerAddressRegister(kAveragingReadoutMode);
        status = StartTransferDma(nullptr, transferChain_);
      }
      FreeDmaChain(transferChain_);
    }
    if (status != QV_STATUS_SUCCESS) return status;
    resultsLoaded_ = span;
  }
  // Only sums that were read: in dual mode each position past the copy's first is a word of its
  // own channel's runs, so the copy ends with the results' last run.
  const int64_t copied = std::max<int64_t>(dual ? std::min(length, held - copyFrom) : std::min(length, cap - o), 0);
  const uint64_t bytes = std::min<uint64_t>(uint64_t(copied) * sizeof(uint32_t), t.buffer->ByteCount());
  PoolBuffer out(bytes);
  if (!out.as<uint32_t>()) return QV_E_KERNEL_MEMORY;
  uint32_t* words32 = out.as<uint32_t>();
  const uint64_t wanted = bytes / sizeof(uint32_t);
  const uint64_t width = static_cast<uint64_t>(run);
  const uint64_t base = dual ? uint64_t(copyFrom) * 2 + (layout.secondRun ? width : 0) : uint64_t(copyFrom);
  for (uint64_t i = 0; i < wanted; ++i) {
    words32[i] = results[dual ? base + (i / width) * 2 * width + i % width : base + i];
  }
  t.result.ActualLength = copied;
  t.result.ActualStart = first - (o - copyFrom);
  WriteTransferResult(t);
  return mapped->Write(0, words32, bytes) ? QV_STATUS_SUCCESS : QV_E_KERNEL_MEMORY;
}

CBoardDevice::AVERAGING_LAYOUT CBoardDevice::AveragingImageLayout(uint32_t channel) const {
  return {IsBrodEdition() ? kBrodAveragingWords : kAveragingWords, 2, 4, GetChannelStep(channel) == 2};
}

// ---- processing results ----

QV_STATUS CBoardDevice::TransferProcessingResults(TRANSFER_CONTEXT& t) {
  processingResultRead_ = true;
  t.request.Mode = kTransferProcessed;
  t.request.Segment = std::max<uint32_t>(t.request.Segment, 1);
  t.request.Asynchronous = 0;
  programmedRead_ = !busMasterAvailable();
  if (t.request.FirstChunkToo) {
    // The whole memory as one segment.
    READOUT_WINDOW whole = window_;
    whole.segmentCount = 1;
    whole.depth = whole.segmentSize = static_cast<int64_t>(usableMemory());
    whole.holdoff = acquisition_.TriggerHoldoff;
    const READOUT_WINDOW kept = window_;
    const QV_STATUS opened = WriteReadoutWindow(whole);
    processingWindow_ = kept;
    if (opened < 0) return opened;
  }
  QV_STATUS status = TransferSamples(t);
  if (t.request.LastChunk) {
    const QV_STATUS restored = WriteReadoutWindow(processingWindow_);
    if (restored < 0) status = restored;
  }
  processingResultRead_ = false;
  return status;
}

// ---- DMA ----

void CBoardDevice::TransferQueueStartIo(Irp& irp) {
  if (irp.MajorFunction() != IRP_MJ_DEVICE_CONTROL || irp.IoControlCode() != IOCTL_QV_TRANSFER_DATA) {
    transferQueue_.CompleteCurrent(STATUS_INVALID_PARAMETER);
    return;
  }
  StartTransferDma(&irp, transferChain_);
}

QV_STATUS CBoardDevice::StartTransferDma(Irp* irp, DMA_CHAIN& chain) {
  currentChain_ = &chain;
  Mdl* buffer = irp ? irp->MdlAddress() : chain.bufferMdl;
  transferStatus_ = QV_STATUS_SUCCESS;
  {
    // The DPC's state step reads and writes the state word under the system lock: a transfer
    // starting on another thread (the one that completed the request before) is seen whole.
    SpinLockGuard guard(system_->systemLock);
    system_->state = kSystemTransfer;
    transferState_ = 1;
  }
  if (!buffer || !dmaAdapter()) {
    RecordTransferFailure(QV_E_KERNEL_MEMORY);
    FinishTransfer(STATUS_SUCCESS);
    return transferStatus_;
  }
  // Interrupt-driven only where the interrupt can report the chunks' ends.
  if (asyncTransfer_ && irp && system_->interruptsConnected) {
    SetDmaModeInterrupt(decimatingFir_);
    if (!NT_SUCCESS(dmaTransfer_.Initiate(*dmaAdapter(), *buffer, DmaDirection::FromDevice, &OnTransferDmaReady, this))) {
      RecordTransferFailure(QV_E_KERNEL_MEMORY);
    }
    if (transferStatus_ != QV_STATUS_SUCCESS) AbortDataTransfer();
    return kTransferQueued;
  }
  const KIRQL previous = RaiseIrql(std::max(CurrentIrql(), DISPATCH_LEVEL));
  SetDmaModePolled(decimatingFir_);
  // An abort from another thread stops the loop at its next chunk (the abort's status stays).
  if (NT_SUCCESS(dmaTransfer_.Initiate(*dmaAdapter(), *buffer, DmaDirection::FromDevice, &OnTransferDmaReadySync, this))) {
    while (transferStatus_ == QV_STATUS_SUCCESS && dmaTransfer_.BytesRemaining() > dmaTransfer_.BytesInCurrentPart()) {
      dmaTransfer_.Continue();
    }
  } else {
    RecordTransferFailure(QV_E_KERNEL_MEMORY);
  }
  if (transferStatus_ != QV_STATUS_SUCCESS) {
    AbortDma();
    SetDmaModePolled(false);
  }
  LowerIrql(previous);
  // A queued request served by polling (no interrupt connected) completes here.
  FinishTransfer(STATUS_SUCCESS);
  if (&chain != &transferChain_ && chain.commonBuffer) FreeDmaChain(chain);
  return transferStatus_;
}

QV_STATUS CBoardDevice::StartMappedChunk() {
  const auto& list = dmaTransfer_.CurrentList();
  ClearChunkBytes();
  const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(list.size()), currentChain_->capacity);
  if (!BuildDmaChain(*currentChain_, list.data(), count)) return QV_E_KERNEL_MEMORY;
  // Only the chunk's own interrupt ends it (an earlier DMA's may not yet have had its DPC).
  dmaInterrupted_ = false;
  StartDmaChannel0(*currentChain_);
  return QV_STATUS_SUCCESS;
}

// The kit is never continued past the last part, so every call has a part to start.
void CBoardDevice::OnTransferDmaReady(DmaTransfer& transfer, void* context) {
  auto& b = *static_cast<CBoardDevice*>(context);
  if (transfer.BytesRemaining() > 0) b.RecordTransferFailure(b.StartMappedChunk());
}

void CBoardDevice::OnTransferDmaReadySync(DmaTransfer& transfer, void* context) {
  auto& b = *static_cast<CBoardDevice*>(context);
  if (b.transferState_ != 1) return;  // aborted: no further chunk starts
  OnTransferDmaReady(transfer, context);
  if (transfer.BytesRemaining() > 0 && b.transferStatus_ == QV_STATUS_SUCCESS) b.RecordTransferFailure(b.WaitDmaDone());
}

void CBoardDevice::RecordTransferFailure(QV_STATUS status) {
  QV_STATUS expected = QV_STATUS_SUCCESS;
  if (status != QV_STATUS_SUCCESS) transferStatus_.compare_exchange_strong(expected, status);
}

void CBoardDevice::TransferChunkStep() {
  if (!system_ || system_->state != kSystemTransfer || transferState_ != 1 || !transferQueue_.CurrentIrp()) return;
  bool more = false;
  {
    SpinLockGuard guard(dmaLock_);
    if (transferState_ != 1 || !dmaTransfer_.active()) return;
    RecordTransferFailure(WaitDmaDone());
    more = transferStatus_ == QV_STATUS_SUCCESS && dmaTransfer_.BytesRemaining() > chunkBytes();
    // The next part's chunk starts from the kit's callback.
    if (more) dmaTransfer_.Continue();
  }
  if (transferStatus_ != QV_STATUS_SUCCESS) {
    AbortDataTransfer();
  } else if (!more) {
    FinishTransfer(STATUS_SUCCESS);
  }
}

void CBoardDevice::LeaveTransferState() {
  SpinLockGuard guard(system_->systemLock);
  bool transferring = false;
  ForEachSystemBoard([&](CBoardDevice& b) { transferring |= b.transferState_ == 1; });
  if (!transferring && system_->state == kSystemTransfer) system_->state = kSystemIdle;
}

// The state changes under the DMA lock decide who ends a transfer; the queue hands its request
// to one taker only, outside the lock (the next request may start from the completion).
void CBoardDevice::FinishTransfer(NTSTATUS completion) {
  {
    SpinLockGuard guard(dmaLock_);
    // An aborted queued transfer was ended by its abort; an aborted synchronous one leaves the
    // kit's transfer to its requesting thread, which ends it here.
    if (transferState_ == 0 || (transferState_ == 2 && asyncTransfer_)) return;
    if (transferState_ == 1) transferState_ = 0;
    dmaTransfer_.Terminate();
    if (decimatingFir_) WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) & ~kFirDmaBit);
  }
  LeaveTransferState();
  if (!asyncTransfer_) return;
  if (Irp* irp = transferQueue_.TakeCurrent()) transferQueue_.CompleteTaken(*irp, completion, 0);
}

QV_STATUS CBoardDevice::AbortDataTransfer() {
  // A queued request may be starting on the thread that completed the one before: its transfer
  // counts as running only once its StartIo has returned, so it is stopped below, not left to run.
  transferQueue_.AwaitStartIo();
  {
    SpinLockGuard guard(dmaLock_);
    if (transferState_ != 1) return QV_STATUS_SUCCESS;
    transferState_ = 2;
    RecordTransferFailure(QV_E_INVALID_STATE);
    AbortDma();
    SetDmaModePolled(false);
    // A synchronous transfer (DMA polled, or programmed reads) runs on in its requesting thread to
    // its next chunk, which ends it.
    if (asyncTransfer_) dmaTransfer_.Terminate();
    SendReadoutStop();
  }
  LeaveTransferState();
  if (Irp* irp = transferQueue_.TakeCurrent()) {
    transferQueue_.CleanUp(irp->GetFileObject());
    transferQueue_.CompleteTaken(*irp, STATUS_SUCCESS, 0);
  }
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::AbortSystemDma() {
  ForEachSystemBoard([](CBoardDevice& b) {
    b.AbortDma();
    b.SetDmaModePolled(false);
    SpinLockGuard guard(b.dmaLock_);
    b.dmaTransfer_.Terminate();
  });
}

}  // namespace qv::kdrv
