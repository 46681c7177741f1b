// The transfers of an eight-channel board: where a channel's samples lie in the board's memory (a
// segment's trigger slot, the pre-trigger samples it holds), the read-out of one channel's group,
// the plain channel transfer's arithmetic, the time stamps' sub-slot samples and the driver-side
// averaging over every segment. The data move through the generation's transfer engine
// (BoardTransfer.cpp): programmed reads of the FIFO or DMA, polled or queued.
#include <algorithm>

#include "QvBoardRegisters.h"
#include "QvFerroxDevice.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

constexpr uint32_t kTransferProcessed = 0x10;
constexpr uint32_t kCmdAveragedReadout = 0x610000;
// Register 0x84 while a read-out is set up with the filter on.
constexpr uint32_t kFirReadoutHold = 0x200;
constexpr uint32_t kWrappedBit = 1u << 25;
constexpr uint32_t kAverageSamplesMax = 0x80000;
// Samples read past an averaged count: the address's and the trigger's places within their slots.
constexpr uint32_t kAverageLead = 16;
// The averaging image's record: 32-bit sums, groups of 8 words.
constexpr uint32_t kAveragedRecordWords = 49088;

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// ---- where the samples lie ----

void CFerroxDevice::ReadSegmentTrigger(uint32_t segment, uint32_t* slot, uint32_t* sample, bool* wrapped) {
  *slot = *sample = 0;
  *wrapped = false;
  if (settings_.zeroTrigAddress) return;
  const uint32_t position = ReadNios(segment - 1, board::kCmdPositionWord);
  const uint32_t high = ReadNios(segment - 1, board::kCmdTriggerAddress);
  *slot = ((high & 0xF8000007) | position >> 5) >> 3;
  // Bits 4-7 count half samples.
  *sample = (position >> 4 & 0xF) / 2;
  *wrapped = high & kWrappedBit;
}

uint32_t CFerroxDevice::ComputeTriggerAddress(int64_t address, uint32_t segment, uint32_t* group, uint32_t* sample) {
  const uint32_t s = SlotShift(channelMode_);
  const int64_t perSlot = int64_t{1} << s;
  const int64_t ring = std::max<int64_t>((window_.segmentSize >> s) + ((activeImageOptions_ & kImageFir) ? 32 >> s : 0), 1);
  const int64_t pretrigger = std::max<int64_t>(ring - (window_.depth >> s), 0);
  // From the ring's first pre-trigger slot: the group position is the address's sample in its slot.
  const int64_t moved = address + (pretrigger << s);
  *group = static_cast<uint32_t>(moved & (perSlot - 1));
  uint32_t slot = 0;
  bool wrapped = false;
  ReadSegmentTrigger(segment, &slot, sample, &wrapped);
  int64_t start = (FloorDiv(moved, perSlot) % ring + ring) % ring;
  start = (slot + start + (slot < pretrigger ? ring : 0) - pretrigger) % ring;
  return static_cast<uint32_t>(start);
}

uint64_t CFerroxDevice::PretriggerSamples(uint32_t segment) {
  const uint32_t s = SlotShift(channelMode_);
  const int64_t a = ComputeHoldoffPadding(committed_.Mode);
  const int64_t capacity = std::max<int64_t>(
      ((committed_.SegmentSize + a) >> s) - ((committed_.Depth + committed_.TriggerDelay + a) >> s), 0);
  uint32_t slot = 0, sample = 0;
  bool wrapped = false;
  ReadSegmentTrigger(segment, &slot, &sample, &wrapped);
  const uint64_t slots = slot < capacity && !wrapped ? slot : static_cast<uint64_t>(capacity);
  return slots << s;
}

QV_STATUS CFerroxDevice::SetupReadout(uint32_t segment, uint32_t boardChannel, uint32_t address) {
  SetSegmentCount(segment - 1);
  const bool firOn = firConfig().enable;
  if (firOn) WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) | kFirReadoutHold);
  // The channel's group among the active ones, and log2 of their count.
  const uint32_t groupIndex = (boardChannel - 1) / GetChannelStep(boardChannel);
  const uint32_t selection = groupIndex << 4 | static_cast<uint32_t>(std::countr_zero(std::max(channelMode_, 1u)));
  LatchChannelSelect(windowOverride_ ? 0 : selection);
  if (activeImageOptions_ & kImageAveraging) {
    WriteNios(0, kCmdAveragedReadout);
  } else {
    SetCaptureDepth(address);
  }
  if (firOn) WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) & ~kFirReadoutHold);
  return QV_STATUS_SUCCESS;
}

// ---- the plain channel transfer ----

CBoardDevice* CFerroxDevice::FindTransferBoard(uint32_t channel) {
  uint32_t boardIndex = 0, boardChannel = 0;
  return ToBoardChannel(channel, &boardIndex, &boardChannel) ? FindBoardByNumber(boardIndex) : nullptr;
}

QV_STATUS CFerroxDevice::CheckTransfer(const TRANSFER_CONTEXT& t, uint32_t* channel, int64_t* end) const {
  uint32_t boardIndex = 0;
  if (!ToBoardChannel(t.request.Channel, &boardIndex, channel)) return QV_E_CHANNEL_INDEX;
  *end = committed_.Depth + committed_.TriggerDelay;
  if (t.request.StartAddress >= *end) return QV_E_START_ADDRESS;
  // Every byte the read-out moves lands inside the caller's locked buffer.
  if (t.buffer && static_cast<uint32_t>(t.request.Length) > t.buffer->ByteCount()) return QV_E_LENGTH;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CFerroxDevice::TransferSamples(TRANSFER_CONTEXT& t) {
  const QVDRV_TRANSFER_REQUEST& r = t.request;
  uint32_t channel = 0;
  int64_t end = 0;
  const QV_STATUS checked = CheckTransfer(t, &channel, &end);
  if (checked != QV_STATUS_SUCCESS) return checked;
  const uint32_t bytes = static_cast<uint32_t>(r.Length);
  const uint32_t sampleBytes = std::max<uint32_t>(model_.sampleSize, 1);
  const int64_t samples = bytes / sampleBytes;

  int64_t window = end - committed_.SegmentSize;
  const int64_t pretrigger = static_cast<int64_t>(PretriggerSamples(r.Segment));
  if (window < 0 && window < -pretrigger) window = -pretrigger;
  int64_t start = std::max(r.StartAddress, window);
  const bool firImage = activeImageOptions_ & kImageFir;
  const bool firOn = firImage && captureFilter_.enable;
  const bool reverseOrder = captureFilter_.reverseOrder;
  uint32_t address = static_cast<uint32_t>(start), group = 0;
  if (!windowOverride_) {
    uint32_t sample = 0;
    const int64_t lead = firOn ? (reverseOrder ? 32 : 19) : 0;
    address = ComputeTriggerAddress(start - lead + GetTrigAddrOffset(), r.Segment, &group, &sample);
    start -= group + sample;
  }
  if (firImage) start -= firOn ? (reverseOrder ? 65 : 31) : 2;
  // The slot's samples before the window are dropped: a transfer never starts before it (the
  // first chunk of a transfer in chunks keeps them: each chunk moves whole words).
  int64_t dropped = 0;
  if (!windowOverride_ && !firImage && start < window && r.LastChunk) {
    dropped = window - start;
    start = window;
  }
  int64_t length = samples;
  if (start < r.StartAddress) length = std::min(samples, length + (r.StartAddress - start));
  length = std::max<int64_t>(std::min(length, end - start), 0);
  t.result = {start, length, 0, static_cast<int32_t>(dropped ? std::max<int64_t>(r.StartAddress - start, 0) : group)};
  WriteTransferResult(t);
  if (!t.buffer) return QV_STATUS_SUCCESS;
  const QV_STATUS status = ReadOutTransfer(
      t, static_cast<uint64_t>(length),
      [&] {
        SetupReadout(r.Segment, channel, address);
        SetTriggerAddressRegister(r.Mode);
        return QV_STATUS_SUCCESS;
      },
      static_cast<uint64_t>(dropped) * sampleBytes);
  // A read-out that failed (a DMA that never ended) is stopped.
  if (status < 0) SendReadoutStop();
  return status;
}

QV_STATUS CFerroxDevice::TransferProcessingResults(TRANSFER_CONTEXT& t) {
  if (t.request.FirstChunkToo) {
    const int64_t size = committed_.SegmentSize + ComputeHoldoffPadding(committed_.Mode);
    const QV_STATUS opened = WriteCaptureGeometry({1, size, size, committed_.TriggerHoldoff});
    if (opened < 0) return opened;
  }
  windowOverride_ = true;
  QV_STATUS status = TransferSamples(t);
  windowOverride_ = false;
  if (t.request.LastChunk) {
    const QV_STATUS restored = WriteCaptureGeometry(window_);
    if (restored < 0) status = restored;
  }
  return status;
}

// ---- time stamps ----

void CFerroxDevice::AdjustTimeStamps(uint32_t first, int64_t* stamps, uint32_t count) {
  const uint32_t s = SlotShift(channelMode_);
  if (s == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    stamps[i] = (stamps[i] << s) + (ReadNios(first + i, board::kCmdPositionWord) >> 5 & 7);
  }
}

uint32_t CFerroxDevice::TimeStampClock() const {
  constexpr uint32_t kStampClock = 150'000'000;
  return (committed_.TimeStampConfig & 0x1) ? kStampClock << SlotShift(channelMode_) : static_cast<uint32_t>(rate_);
}

// ---- averaging ----

QV_STATUS CFerroxDevice::AverageSegments(int64_t address, uint32_t boardChannel, int32_t* sums, uint32_t count,
                                         bool programmed) {
  count = std::min(count, kAverageSamplesMax);
  PoolBuffer block((uint64_t{count} + kAverageLead) * sizeof(uint16_t));
  auto* samples = block.as<uint16_t>();
  if (!samples) return QV_E_KERNEL_MEMORY;
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t segment = 1; segment <= committed_.SegmentCount && status == QV_STATUS_SUCCESS; ++segment) {
    uint32_t group = 0, sample = 0;
    SetupReadout(segment, boardChannel, ComputeTriggerAddress(address, segment, &group, &sample));
    if (programmed) {
      ReadDataFifo(samples, count + kAverageLead);
    } else {
      status = ReadOutByDma(samples, (count + kAverageLead) * sizeof(uint16_t));
    }
    // The read-out starts group + sample samples before the wanted one; the codes are signed.
    const uint16_t* wanted = samples + group + sample;
    for (uint32_t i = 0; i < count; ++i) sums[i] = (segment == 1 ? 0 : sums[i]) + static_cast<int16_t>(wanted[i]);
  }
  return status;
}

QV_STATUS CFerroxDevice::ReadAveragedRecord(TRANSFER_CONTEXT& t, int64_t start, int64_t length, uint32_t boardChannel,
                                            MappedBuffer& out) {
  // The record holds groups of 8 words; in each the channel at position p has 8 / m consecutive
  // samples from word p - 1. X indexes the record; a start outside it moves nothing, and the length
  // is cut so that the read stays inside the record.
  const uint32_t perGroup = 8 / channelMode_;
  const int64_t samples = kAveragedRecordWords / channelMode_;
  const int64_t x = start + GetTrigAddrOffset();
  if (x < 0 || x >= samples) return QV_E_START_ADDRESS;
  const int64_t first = x - x % perGroup;
  length = std::min<int64_t>(length, samples - first);
  const uint64_t groups = static_cast<uint64_t>(first + length + perGroup - 1) / perGroup;
  const uint32_t readWords = static_cast<uint32_t>(std::min<uint64_t>(groups * 8, kAveragedRecordWords));
  if (!averagedRecord_) averagedRecord_ = std::make_unique<PoolBuffer>(uint64_t{kAveragedRecordWords} * sizeof(uint32_t));
  PoolBuffer copy(static_cast<uint64_t>(length) * sizeof(int32_t) + sizeof(int32_t));
  uint32_t* record = averagedRecord_->as<uint32_t>();
  if (!record || !copy.as<int32_t>()) return QV_E_KERNEL_MEMORY;
  // The record is read from the board once per capture, and again only for words this capture's
  // reads did not bring in (a capture start forgets them).
  if (readWords > resultsLoaded()) {
    SetupReadout(t.request.Segment, boardChannel, 0);
    QV_STATUS status = QV_STATUS_SUCCESS;
    if (programmedRead()) {
      ReadDataFifo(reinterpret_cast<uint16_t*>(record), readWords * 2);
    } else {
      status = ReadOutByDma(record, readWords * static_cast<uint32_t>(sizeof(uint32_t)));
    }
    if (status != QV_STATUS_SUCCESS) {
      SetResultsLoaded(0);
      return status;
    }
    SetResultsLoaded(readWords);
  }
  const uint32_t position = ChannelToPosition(boardChannel);
  for (int64_t i = 0; i < length; ++i) {
    const int64_t k = first + i;
    const uint64_t word = static_cast<uint64_t>(k / perGroup) * 8 + (position - 1) + static_cast<uint64_t>(k % perGroup);
    copy.as<int32_t>()[i] = static_cast<int32_t>(record[word]);
  }
  t.result.ActualStart = start - x % perGroup;
  t.result.ActualLength = length;
  WriteTransferResult(t);
  return out.Write(0, copy.as<int32_t>(), static_cast<uint64_t>(length) * sizeof(int32_t)) ? QV_STATUS_SUCCESS
                                                                                           : QV_E_KERNEL_MEMORY;
}

QV_STATUS CFerroxDevice::PrepareTransfer(TRANSFER_CONTEXT& t) {
  const QVDRV_TRANSFER_REQUEST& r = t.request;
  if (!(r.Mode & kTransferProcessed)) return QV_E_TRANSFER_MODE;
  uint32_t channel = 0;
  int64_t end = 0;
  const QV_STATUS checked = CheckTransfer(t, &channel, &end);
  if (checked != QV_STATUS_SUCCESS) return checked;
  const uint32_t bytes = static_cast<uint32_t>(r.Length);
  const int64_t limit = std::min(committed_.SegmentSize - committed_.Depth, committed_.TriggerHoldoff);
  int64_t start = std::max(r.StartAddress, end - committed_.SegmentSize);
  if (start < 0 && start < -limit) start = -limit;
  const int64_t words = std::clamp<int64_t>(std::min<int64_t>(bytes / 4, end - r.StartAddress), 0, kAverageSamplesMax);
  t.result = {start, words, 0, 0};
  WriteTransferResult(t);
  if (!t.buffer) return QV_STATUS_SUCCESS;
  MappedBuffer* mapped = t.buffer->SystemAddress();
  if (!mapped) return QV_E_KERNEL_MEMORY;
  if (activeImageOptions_ & kImageAveraging) return ReadAveragedRecord(t, start, words, channel, *mapped);
  PoolBuffer sums(static_cast<uint64_t>(words) * sizeof(int32_t) + sizeof(int32_t));
  if (!sums.as<int32_t>()) return QV_E_KERNEL_MEMORY;
  const QV_STATUS status = AverageSegments(start + GetTrigAddrOffset(), channel, sums.as<int32_t>(), static_cast<uint32_t>(words),
                                           programmedRead());
  if (status != QV_STATUS_SUCCESS) return status;
  return mapped->Write(0, sums.as<int32_t>(), static_cast<uint64_t>(words) * sizeof(int32_t)) ? QV_STATUS_SUCCESS
                                                                                              : QV_E_KERNEL_MEMORY;
}

}  // namespace qv::kdrv::ferrox
