// Transfers of the displayed channels per acquisition mode, and their timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "QvSync.h"
#include "QvTestProgram.h"

namespace qv::qvtest {

namespace {

// Reads acquired samples from the board into the per-channel buffers of the shared state and notes
// which part of each buffer holds usable data. TransferAndDisplay is the way in: it makes sure of
// the buffers and the sample scale, then picks the histogram, averaged, single-record or
// multi-record path. Each path builds one request per displayed channel and hands it to Transfer,
// which chooses between library and driver. A failed request goes to TransferError, which also
// ends continuous acquisition. Showing several records is spread over event-loop ticks, with the
// progress kept in multiRecord_ between them.
constexpr uint32_t kSlaveTransfer = 0x80000000u;
constexpr uint32_t kOnBoardResults = QV_TRANSFER_FFT;  // 0x10: histograms, 32-bit averaged data

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

}  // namespace

// Indices are zero-based, while the requests count channels from 1. The count is the smallest of
// three limits, so that an index fits the board as well as the arrays. With 8 channels and a step
// of 4 the result is 0 and 4. The step must be at least 1, or the loop would not end.
std::vector<uint32_t> Program::DisplayedChannels() const {
  std::vector<uint32_t> channels;
  const uint32_t count = std::min<uint32_t>({s_.info.ChannelCount, s_.channels.Capacity(), kMaxChannels});
  const uint32_t step = ChannelStep(s_.acquisition.Mode);
  for (uint32_t c = 0; c < count; c += step) channels.push_back(c);
  return channels;
}

// Addresses are relative to the trigger: a holdoff of 64 starts at -64, ahead of it. Without a
// holdoff the start is the trigger delay, except for averaged data, which start at 0.
int64_t Program::RequestedStart(bool averaged) const {
  if (s_.acquisition.TriggerHoldoff > 0) return -s_.acquisition.TriggerHoldoff;
  return averaged ? 0 : s_.acquisition.TriggerDelay;
}

// Depth 8192 with holdoff 64 asks for 8288 samples. The 32 extra can make up for those skipped
// when the data start earlier than requested. A negative holdoff counts as 0.
int64_t Program::RequestedLength() const {
  return s_.acquisition.Depth + std::max<int64_t>(s_.acquisition.TriggerHoldoff, 0) + 32;
}

// The data may start before the requested address, and the offset skips that lead. Requested -64,
// actual start -70 and length 8288 give offset 6 and 8282 valid samples. When the data start later
// than requested, the offset stays 0 and the full length counts.
void Program::SetOffsetAndLength(uint32_t channel, int64_t requestedStart, const OUT_PARAMS_TRANSFERDATA& result) {
  ChannelData& d = s_.data[channel];
  int64_t offset = 0, valid = result.ActualLength;
  if (requestedStart >= result.ActualStart) {
    offset = requestedStart - result.ActualStart;
    valid = result.ActualLength - offset;
  }
  // What the library reports is kept within the buffer, so that the painter never reads past it.
  const int64_t capacity = static_cast<int64_t>(d.bytes / std::max<uint32_t>(s_.acquisition.SampleSize, 1));
  // The offset is limited first, because the limit of the length depends on it. Together they
  // never exceed the capacity, and an offset beyond the actual length leaves a valid length of 0.
  d.offset = std::clamp<int64_t>(offset, 0, capacity);
  d.validLength = std::clamp<int64_t>(valid, 0, capacity - d.offset);
}

void Program::TransferError(uint32_t channel, QV_STATUS status) {
  char caption[64];
  std::snprintf(caption, sizeof caption, "Error transfer (Channel %u)", channel + 1);
  ShowErrorBox(status, caption);
  s_.continuous = false;
}

// Returns a negative status on failure in both variants. With the bypass option the request goes
// to the driver with the driver handle, otherwise to the library with the system handle.
QV_STATUS Program::Transfer(IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA& result, bool async) {
  const bool bypass = s_.options.bypass;
  if (!async) {
    request.NotifyEvent = nullptr;
    return bypass ? hw_.QvDrvTransferData(s_.driverHandle, request, &result)
                  : hw_.QvTransfer(s_.systemHandle, &request, &result);
  }
  // Must come before the request is queued. A signal left from an earlier transfer would end the
  // wait at once, and a reset after queuing could wipe out the signal of this one.
  qv::os::ResetEvent(s_.transferEvent);
  request.NotifyEvent = &s_.transferEvent;
  int32_t token = 0;
  const QV_STATUS status = bypass ? hw_.QvDrvTransferData(s_.driverHandle, request, &result)
                                  : hw_.QvTransferAS(s_.systemHandle, &request, &result, &token);
  // A transfer that was not queued never signals the event.
  if (status < 0) return status;
  // Blocks the calling thread. Any outcome other than a signalled event is reported as a timeout.
  if (qv::os::WaitForSingleObject(s_.transferEvent, timing_.asyncTransferWaitMs) != qv::os::WAIT_OBJECT_0) {
    return QV_E_TIMEOUT;
  }
  return status;
}

// Old buffers are freed before new ones are allocated, so that memory need not hold both sets.
// Failure also ends continuous acquisition.
bool Program::EnsureBuffers() {
  if (BuffersReady()) return true;
  FreeDataBuffers();
  if (AllocateDataBuffers()) return true;
  ui_.MessageBox("Not enough memory for data buffers", "QvTest+", BoxIcon::Warning);
  s_.continuous = false;
  return false;
}

// Does nothing when display is false, so the transfer paths can call it and EndTransferDisplay
// without a test. Only the status strip is redrawn here, as the buffers are about to change.
void Program::BeginTransferDisplay(bool display) {
  if (!display) return;
  SetStatusText(STATUS_TRANSFER);
  ui_.RequestRepaint(true);
}

void Program::EndTransferDisplay(bool display) {
  if (!display) return;
  ++s_.displayCounter;
  SetStatusText(STATUS_READY);
  ui_.RequestRepaint(false);
}

// A selected user image decides through its own option bit 2, and QV_MODE_HW_AVERAGING counts only
// when neither image is selected. Image 1 with options 1 plus the averaging mode bit is therefore
// not averaging.
bool Program::IsAveraging() const {
  const uint32_t mode = s_.acquisition.Mode;
  const bool user1 = mode & QV_MODE_FLASH_IMAGE_1, user2 = mode & QV_MODE_FLASH_IMAGE_2;
  return (user1 && (s_.boardParams.ImageOptions[1] & 2)) || (user2 && (s_.boardParams.ImageOptions[2] & 2)) ||
         (!user1 && !user2 && (mode & QV_MODE_HW_AVERAGING));
}

// The order of the tests matters. Histogram mode wins over averaging, and averaging must be tested
// before SegmentCount, which then holds the number of averages and not of records to show.
QV_STATUS Program::TransferAndDisplay(bool display) {
  if (!s_.systemOpen || !EnsureBuffers()) return QV_E_MEMORY;
  // The scale is cached, and is computed again only when the offset or resolution differs from the
  // cached one.
  if (s_.acquisition.SampleOffset != s_.sampleOffset || s_.acquisition.SampleResolution != s_.sampleResolution) {
    CacheSampleScale();
  }
  if (s_.histogramMode) return TransferHistogram();
  if (IsAveraging()) return TransferAveraged(display);
  if (s_.acquisition.SegmentCount <= 1) return TransferSingleRecord(display);
  return TransferMultiRecord(display);
}

// A failing channel does not stop the others. The status returned is that of the last failure,
// even if later channels succeed.
QV_STATUS Program::TransferSingleRecord(bool display) {
  BeginTransferDisplay(display);
  const int64_t start = RequestedStart(false);
  QV_STATUS last = QV_STATUS_SUCCESS;
  for (uint32_t c : DisplayedChannels()) {
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = static_cast<uint16_t>(c + 1);
    request.Segment = 1;
    request.StartAddress = start;
    request.Length = RequestedLength();
    request.Buffer = s_.data[c].buffer.get();
    if (s_.histogramMode) {
      request.Mode |= kOnBoardResults;
      request.Length = kHistogramBins;
    }
    OUT_PARAMS_TRANSFERDATA result{};
    const auto before = Clock::now();
    QV_STATUS status;
    // Bit 0 selects the synchronous call, and the slave flag is added only there: 0x8001 is
    // synchronous with the flag, 0x8000 alone is asynchronous without it.
    if (s_.transferType & 1) {
      if (s_.transferType & 0x8000) request.Mode |= kSlaveTransfer;
      status = Transfer(request, result, false);
    } else {
      status = Transfer(request, result, true);
    }
    if (status < 0) {
      TransferError(c, status);
      last = status;
      continue;
    }
    // Each successful channel overwrites the time, so the last one remains. For an asynchronous
    // transfer it includes the wait for the event.
    s_.transferTimeUs = Microseconds(before, Clock::now());
    SetOffsetAndLength(c, start, result);
    if (s_.histogramMode) s_.data[c].validLength = std::min<int64_t>(kHistogramBins, s_.data[c].bytes / 4);
  }
  EndTransferDisplay(display);
  return last;
}

// Stops at the first failing channel, unlike TransferSingleRecord. Channels read before it keep
// their new data, and the display is still updated.
QV_STATUS Program::TransferAveraged(bool display) {
  BeginTransferDisplay(display);
  const int64_t start = RequestedStart(true);
  const bool wide = s_.acquisition.SampleSize == 4;
  // At least 1, since it is the divisor of the sums below.
  const uint32_t averaged = std::max<uint32_t>(s_.acquisition.SegmentCount, 1);
  const auto channels = DisplayedChannels();
  QV_STATUS status = QV_STATUS_SUCCESS;
  uint32_t failed = 0;
  const auto before = Clock::now();
  for (size_t i = 0; i < channels.size(); ++i) {
    const uint32_t c = channels[i];
    ChannelData& d = s_.data[c];
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = static_cast<uint16_t>(c + 1);
    request.Mode = (wide ? kOnBoardResults : 0) | ((s_.transferType & 0x8000) ? kSlaveTransfer : 0);
    request.Segment = 1;
    request.StartAddress = start;
    request.Length = RequestedLength();
    request.Buffer = d.buffer.get();
    OUT_PARAMS_TRANSFERDATA result{};
    status = Transfer(request, result, false);
    // Taken after the first channel only, so the time is that of one transfer and leaves out the
    // divisions.
    if (i == 0) s_.transferTimeUs = Microseconds(before, Clock::now());
    if (status < 0) {
      failed = c;
      break;
    }
    // Only 32-bit results hold sums to divide; never past the buffer.
    if (wide) {
      const int64_t words = std::clamp<int64_t>(result.ActualLength, 0, static_cast<int64_t>(d.bytes / 4));
      int32_t* sums = reinterpret_cast<int32_t*>(d.buffer.get());
      // The cast keeps the division signed. With an unsigned divisor a negative sum would be
      // converted to a huge positive number. The result is cut towards zero: -10 over 4 gives -2.
      for (int64_t w = 0; w < words; ++w) sums[w] /= static_cast<int32_t>(averaged);
    }
    SetOffsetAndLength(c, start, result);
  }
  if (status < 0) {
    TransferError(failed, status);
  }
  EndTransferDisplay(display);
  return status < 0 ? status : QV_STATUS_SUCCESS;
}

// Reads one record, counted from 1, into the buffers of the displayed channels. A reset request
// also returns success, so the caller has to look at reset before it uses the data, which may be
// incomplete.
QV_STATUS Program::TransferRecord(uint32_t record, int64_t start, bool& reset) {
  for (uint32_t c : DisplayedChannels()) {
    // The assignment is intended: it passes the request on to the caller and tests it, before each
    // channel.
    if ((reset = s_.resetRequest)) return QV_STATUS_SUCCESS;
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = static_cast<uint16_t>(c + 1);
    request.Segment = record;
    request.StartAddress = start;
    request.Length = RequestedLength();
    request.Buffer = s_.data[c].buffer.get();
    OUT_PARAMS_TRANSFERDATA result{};
    const QV_STATUS status = Transfer(request, result, false);
    if (status < 0) {
      TransferError(c, status);
      return status;
    }
    SetOffsetAndLength(c, start, result);
  }
  return QV_STATUS_SUCCESS;
}

// Without display, the records are read in turn into the same buffers, so the last one read
// remains. With display, only the first record is read here, and the status returned says nothing
// about the later ones.
QV_STATUS Program::TransferMultiRecord(bool display) {
  const int64_t start = RequestedStart(false);
  if (!display) {
    for (uint32_t record = 1; record <= s_.recordsToShow; ++record) {
      bool reset = false;
      const QV_STATUS status = TransferRecord(record, start, reset);
      if (status < 0) return status;
      if (reset || s_.stopRequest) break;
    }
    return QV_STATUS_SUCCESS;
  }
  // One display at a time (F6 while records are being shown).
  if (multiRecord_ && multiRecord_->generation == openGeneration_) return QV_STATUS_SUCCESS;
  SetStatusText(STATUS_TRANSFER);
  ui_.RequestRepaint(true);
  // The start address is fixed for the whole display, and the generation ties the display to the
  // system open now.
  multiRecord_ = MultiRecordDisplay{openGeneration_, start};
  return ShowNextRecord();
}

// Needs multiRecord_ to be set. EndMultiRecordDisplay destroys what m refers to, so m must not be
// used after that call.
QV_STATUS Program::ShowNextRecord() {
  MultiRecordDisplay& m = *multiRecord_;
  bool reset = false;
  const QV_STATUS status = TransferRecord(m.next, m.start, reset);
  if (status < 0 || reset || s_.stopRequest) {
    EndMultiRecordDisplay();
    return status < 0 ? status : QV_STATUS_SUCCESS;
  }
  ++s_.displayCounter;
  ui_.RequestRepaint(false);
  // Counts up before the test: after record 3 of 3, next is 4 and the display ends.
  if (++m.next > s_.recordsToShow) {
    EndMultiRecordDisplay();
    return QV_STATUS_SUCCESS;
  }
  // The next record on the next tick: input pending now (Abort, another system) is served first.
  ui_.RunOnNextTick([this, generation = m.generation] {
    // The display this step was queued for may have ended, or given way to one of another
    // generation. The step then has nothing to do.
    if (!multiRecord_ || multiRecord_->generation != generation) return;
    // Only the state is dropped. EndMultiRecordDisplay could go on to AcquisitionDisplayed, for a
    // system that is no longer the open one.
    if (generation != openGeneration_) {
      // The system was released or replaced meanwhile, and with it the buffers.
      multiRecord_.reset();
      return;
    }
    if (s_.stopRequest) {
      EndMultiRecordDisplay();
    } else {
      ShowNextRecord();
    }
  });
  return QV_STATUS_SUCCESS;
}

void Program::EndMultiRecordDisplay() {
  // Read before the reset, which destroys the flag. The reset in turn precedes
  // AcquisitionDisplayed, so that a transfer started from there is not taken for one already on
  // display.
  const bool endsAcquisition = multiRecord_->endsAcquisition;
  multiRecord_.reset();
  SetStatusText(STATUS_READY);
  ui_.RequestRepaint(true);
  if (endsAcquisition) {
    // Marks the call as made from the poll. The former value is put back rather than false, so
    // that a poll already running stays marked.
    const bool wasInPoll = std::exchange(inPoll_, true);
    AcquisitionDisplayed();
    inPoll_ = wasInPoll;
  }
}

// Updates the display whatever the caller of TransferAndDisplay asked for. As with single records,
// a failing channel is skipped and the last failure returned.
QV_STATUS Program::TransferHistogram() {
  BeginTransferDisplay(true);
  QV_STATUS last = QV_STATUS_SUCCESS;
  for (uint32_t c : DisplayedChannels()) {
    ChannelData& d = s_.data[c];
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = static_cast<uint16_t>(c + 1);
    request.Mode = kOnBoardResults;
    request.Segment = 1;
    request.StartAddress = 0;
    request.Length = kHistogramBins;
    request.Buffer = d.buffer.get();
    OUT_PARAMS_TRANSFERDATA result{};
    const auto before = Clock::now();
    const QV_STATUS status = Transfer(request, result, false);
    s_.transferTimeUs = Microseconds(before, Clock::now());
    if (status < 0) {
      TransferError(c, status);
      last = status;
      continue;
    }
    d.offset = 0;
    d.validLength = kHistogramBins;
    d.stats = {};
    // The buffer holds one 32-bit count per bin. The lower half of the bins adds to positive and
    // the upper half to negative, so the two add up to total.
    for (size_t bin = 0; bin < kHistogramBins; ++bin) {
      uint32_t count;
      std::memcpy(&count, d.buffer.get() + bin * 4, 4);
      d.stats.total += count;
      (bin < kHistogramBins / 2 ? d.stats.positive : d.stats.negative) += count;
      d.stats.maximum = std::max(d.stats.maximum, count);
    }
    if (d.stats.maximum == 0) {
      ShowErrorBox(QV_E_MISC, "All zeros histogram !!");
      // Keeps the maximum at 1 or more after a successful transfer, even when no bin has a count.
      d.stats.maximum = 1;
    }
  }
  EndTransferDisplay(true);
  return last;
}

}  // namespace qv::qvtest
