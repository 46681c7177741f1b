// The high-speed board's side of the generation's transfer engine: where a segment's samples lie in
// its ring (trigger word, pre-trigger samples, read-out start), the read-out's set-up and its 8-bit
// programmed reads, the skew between chained boards, the debug captures, the driver's segment
// averaging and the averaging image's layout, the time stamps, and the 32-bit data path.
#include <algorithm>
#include <cstring>
#include <vector>

#include "QvBoardRegisters.h"
#include "QvFlashMap.h"
#include "QvKernelHelpers.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;

namespace {

constexpr uint32_t kWrappedBit = 1u << 25;
// Board register 0x10: the 32-bit output and the data path's averaging code; 0x84's bit set around
// a read-out set-up while a stream buffer exists.
constexpr uint32_t kDataPathControl = 0x10, kDataPathDual = 0x10000, kDataPath32Bit = 64, kDataPathOtherFactor = 10;
constexpr uint32_t kDataPathStampBits = 0x3;
constexpr uint32_t kStreamReadoutBit = 0x200;
// The averaging image's results in 32-bit words, read in groups of eight: four of input 1, then
// the same positions of input 2.
constexpr uint32_t kAveragingWords = 0xFF40, kAveragingRun = 4, kAveragingAlignment = 8;
// Bytes a programmed read moves per pass (a multiple of the FIFO's four bytes).
constexpr uint32_t kReadBlock = 0x10000;
constexpr uint32_t kDebugCaptureBytes = 4096;

}  // namespace

// ---- where a segment's samples lie ----

CQuendaDevice::SEGMENT_RING CQuendaDevice::SegmentRing() const {
  const unsigned s = CaptureWordShift(acquisition().Mode);
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(readoutWindow().segmentSize, 0));
  const uint64_t words = size >> s, depth = static_cast<uint64_t>(std::max<int64_t>(readoutWindow().depth, 0)) >> s;
  return {size, words, words > depth ? words - depth : 0, s};
}

uint32_t CQuendaDevice::ReadSegmentTrigger(uint32_t segment, bool* wrapped) {
  const uint32_t b = ReadNios(segment - 1, board::kCmdPositionWord);
  triggerSample_ = b >> 4 & 0xF;
  const uint32_t c = master()->ReadNios(segment - 1, board::kCmdTriggerAddress);
  *wrapped = c & kWrappedBit;
  return b >> 8 | (c >> 3 & 0x1F000000);
}

uint32_t CQuendaDevice::ComputeTriggerAddress(int64_t offset, uint32_t segment, uint32_t* sub) {
  const SEGMENT_RING ring = SegmentRing();
  bool wrapped = false;
  const uint64_t trigger = ReadSegmentTrigger(segment, &wrapped);
  *sub = 0;
  if (ring.words == 0) return 0;
  // The offset from the ring's first pre-trigger word, kept inside the ring.
  const auto size = static_cast<int64_t>(ring.size);
  int64_t r = (static_cast<int64_t>(ring.pre << ring.s) + offset) % size;
  if (r < 0) r += size;
  *sub = static_cast<uint32_t>(r) & ((1u << ring.s) - 1);
  const uint64_t first = trigger >= ring.pre ? trigger - ring.pre : trigger + ring.words - ring.pre;
  return static_cast<uint32_t>((first + (static_cast<uint64_t>(r) >> ring.s) % ring.words) % ring.words);
}

uint64_t CQuendaDevice::ComputePretriggerSamples(uint32_t segment) {
  const SEGMENT_RING ring = SegmentRing();
  bool wrapped = false;
  const uint64_t trigger = ReadSegmentTrigger(segment, &wrapped);
  // A segment triggered before its ring filled holds only what came since its arm.
  return (trigger < ring.pre && !wrapped ? trigger : ring.pre) << ring.s;
}

int64_t CQuendaDevice::ComputeTransferStart(uint32_t segment, int64_t offset, uint32_t* word, uint32_t* sub) {
  *word = ComputeTriggerAddress(offset + GetTrigAddrOffset(), segment, sub);
  return -static_cast<int64_t>(triggerSample_ + *sub);
}

uint32_t CQuendaDevice::ResultReadoutStart(uint32_t segment, int64_t offset, uint32_t* lead) {
  uint32_t word = 0, sub = 0;
  *lead = static_cast<uint32_t>(-ComputeTransferStart(segment, offset, &word, &sub));
  return word;
}

CBoardDevice* CQuendaDevice::FindTransferBoard(uint32_t channel) { return FindBoardForChannel(channel); }

void CQuendaDevice::SetTriggerAddressRegister(uint32_t) { WriteBoardRegister(board::kTriggerAddressOffset, 0); }

// ---- the read-out ----

QV_STATUS CQuendaDevice::SetupTransferReadout(uint32_t segment, uint32_t step, uint32_t start) {
  const bool stream = SegmentRingReady();
  if (stream) WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) | kStreamReadoutBit);
  QV_STATUS status = SetSegmentCount(segment - 1);
  if (status == QV_STATUS_SUCCESS) status = averagingImage() ? WriteNios(0, board::kCmdCaptureNoDepth) : SetCaptureDepth(start);
  if (stream) WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) & ~kStreamReadoutBit);
  LatchChannelSelect(averagingImage() ? 0 : (step - 1) << 4 | (acquisition().Mode & kModeDual));
  return status == QV_STATUS_SUCCESS ? WaitReadoutReady() : status;
}

void CQuendaDevice::ReadDataBytes(uint8_t* bytes, uint32_t count) {
  // Four samples a FIFO read, the earliest in the low byte: the words' bytes are the samples in
  // order, and the last read's surplus bytes are dropped.
  std::vector<uint16_t> pairs((uint64_t{count} + 1) / 2);
  ReadDataFifo(pairs.data(), static_cast<uint32_t>(pairs.size()));
  std::memcpy(bytes, pairs.data(), count);
}

QV_STATUS CQuendaDevice::ReadTransferSamples(Mdl& buffer, uint64_t count) {
  MappedBuffer* mapped = buffer.SystemAddress();
  if (!mapped) return QV_E_KERNEL_MEMORY;
  const uint64_t bytes = std::min<uint64_t>(count * std::max<uint32_t>(acquisition().SampleSize, 1), buffer.ByteCount());
  PoolBuffer block(kReadBlock);
  if (!block.as<uint8_t>()) return QV_E_KERNEL_MEMORY;
  for (uint64_t done = 0; done < bytes && !TransferAborted();) {
    const auto part = static_cast<uint32_t>(std::min<uint64_t>(bytes - done, kReadBlock));
    ReadDataBytes(block.as<uint8_t>(), part);
    if (!mapped->Write(done, block.as<uint8_t>(), part)) return QV_E_KERNEL_MEMORY;
    done += part;
  }
  return QV_STATUS_SUCCESS;
}

CBoardDevice::FILTER_LEAD CQuendaDevice::TransferFilterLead() const {
  if (!(loadedImageOptions & flashmap::kOptionFir)) return {0, 0};
  return {firConfig().reverseOrder ? 0 : 2, 0};
}

// ---- chained boards' skew and the debug captures ----

QV_STATUS CQuendaDevice::ComputeMsSkew(uint32_t segment) {
  msSkew_ = 0;
  const KERNEL_SYSTEM_RECORD* record = systemRecord();
  if (!record || record->info.BoardCount < 2) return QV_STATUS_SUCCESS;
  // The board whose trigger recorded the segment (its place in the chain from 1) has none.
  const uint32_t number = systemHead()->ReadNios(segment - 1, board::kCmdPositionWord) & 0xF;
  const auto* trigger = static_cast<const CQuendaDevice*>(FindBoardByNumber(number));
  if (!trigger) trigger = static_cast<const CQuendaDevice*>(master());
  // The edges were measured undecimated.
  const int64_t difference = msEdge_ - trigger->msEdge_;
  const int64_t d = std::max<uint32_t>(decimation(), 1);
  msSkew_ = static_cast<int16_t>(difference >= 0 ? (difference + d / 2) / d : -((-difference + d / 2) / d));
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::ReadoutSkew(uint32_t segment, int64_t* skew) {
  const QV_STATUS status = ComputeMsSkew(segment);
  // The square wave of id 53's second step is read as the boards captured it.
  *skew = skewCorrection_ && msCalSourceStep_ != 2 ? msSkew_ : 0;
  return status;
}

bool CQuendaDevice::ServeDebugTransfer(TRANSFER_CONTEXT& t, QV_STATUS* status) {
  const uint8_t* capture = nullptr;
  if (msCalSourceStep_ == 1) {
    capture = msDebugCapture_.data();
  } else if (extTriggerTestStep_ == 1) {
    capture = extTriggerDebugCapture_[GetChannelStep(t.request.Channel) == 1 ? 0 : 1].data();
  } else {
    return false;
  }
  *status = QV_STATUS_SUCCESS;
  if (!t.buffer) return true;
  MappedBuffer* mapped = t.buffer->SystemAddress();
  const uint64_t bytes = std::min<uint64_t>({static_cast<uint64_t>(std::max<int64_t>(t.request.Length, 0)),
                                             kDebugCaptureBytes, t.buffer->ByteCount()});
  if (!mapped || !mapped->Write(0, capture, bytes)) *status = QV_E_KERNEL_MEMORY;
  return true;
}

// ---- averaging ----

uint32_t CQuendaDevice::SegmentSumsMax() const {
  // Each segment's read brings up to two capture words' samples before the first wanted one.
  const uint32_t lead = 2u << CaptureWordShift(acquisition().Mode);
  const uint32_t room = captureBufferBytes() > lead ? captureBufferBytes() - lead : 0;
  return std::min(room, CBoardDevice::SegmentSumsMax());
}

QV_STATUS CQuendaDevice::SumSegmentsRead(int64_t offset, uint16_t step, int32_t* sums, uint32_t count) {
  count = std::min(count, SegmentSumsMax());
  if (count == 0) return QV_STATUS_SUCCESS;
  uint8_t* samples = captureBuffer();
  const uint32_t bytes = count + (2u << CaptureWordShift(acquisition().Mode));
  DMA_CHAIN& chain = transferChain();
  constexpr uint32_t kChainCapacity = 512, kChainAlignment = 16;
  if (!programmedRead() && !AllocateDmaChain(chain, samples, bytes, kChainCapacity, kChainAlignment, false)) {
    return QV_E_KERNEL_MEMORY;
  }
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t segment = 1; segment <= acquisition().SegmentCount; ++segment) {
    uint32_t sub = 0;
    const uint32_t word = ComputeTriggerAddress(offset, segment, &sub);
    const uint32_t lead = triggerSample_ + sub;
    status = SetupTransferReadout(segment, step, word);
    if (status != QV_STATUS_SUCCESS) break;
    if (programmedRead()) {
      ReadDataBytes(samples, bytes);
    } else if ((status = StartTransferDma(nullptr, chain)) != QV_STATUS_SUCCESS) {
      break;
    }
    constexpr int32_t kMidScale = 128;
    for (uint32_t j = 0; j < count; ++j) {
      const int32_t sample = samples[lead + j] - kMidScale;
      sums[j] = segment == 1 ? sample : sums[j] + sample;
    }
  }
  if (!programmedRead()) FreeDmaChain(chain);
  return status;
}

CBoardDevice::AVERAGING_LAYOUT CQuendaDevice::AveragingImageLayout(uint32_t channel) const {
  return {kAveragingWords, kAveragingRun, kAveragingAlignment, MapChannelToInput(BoardChannelOf(channel)) == 2};
}

// ---- time stamps ----

uint32_t CQuendaDevice::SegmentTimeStampClock() const {
  // The 150 MHz counter counts 16 samples a tick in single mode and 8 in dual mode.
  constexpr uint32_t kCounterClock = 150'000'000;
  if (!(acquisition().TimeStampConfig & 0x1)) return static_cast<uint32_t>(rate_);
  return kCounterClock << (channelMode_ == 1 ? 4 : 3);
}

QV_STATUS CQuendaDevice::ReadSegmentTimeStamps(uint32_t firstSegment, int64_t* stamps, uint32_t count) {
  const unsigned s = CaptureWordShift(acquisition().Mode);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t high = ReadNios(firstSegment + i, board::kCmdTimeStampHigh);
    const uint32_t low = ReadNios(firstSegment + i, board::kCmdTimeStampLow);
    const uint32_t sample = ReadNios(firstSegment + i, board::kCmdPositionWord) >> 4 & 0xF;
    stamps[i] = static_cast<int64_t>(static_cast<uint64_t>(TimeStamp(high, low, -4)) << s) + sample;
  }
  return QV_STATUS_SUCCESS;
}

// ---- the data path ----

QV_STATUS CQuendaDevice::WriteDataPathControl(bool enable32, uint32_t factor) {
  output32_ = enable32;
  uint32_t code = kDataPathOtherFactor;
  if (enable32) {
    code = kDataPath32Bit;
  } else {
    // Factors 2, 4, ... 1024 have the codes 9, 8, ... 0.
    for (uint32_t f = 2, c = 9; f <= 1024; f <<= 1, --c) {
      if (factor == f) code = c;
    }
  }
  // Bits 0 and 1 select the time stamps' clock (the commit's control bits): the 32-bit output is
  // told by its code, and the stamps keep the clock the configuration chose.
  const uint32_t stampClock = ReadBoardRegister(kDataPathControl) & kDataPathStampBits;
  WriteBoardRegister(kDataPathControl, stampClock | ((acquisition().Mode & kModeDual) ? kDataPathDual : 0) | code << 8);
  SetDataFormat(1);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::quenda
