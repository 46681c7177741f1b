// The configuration of a system: the acquisition record on every board in the order the
// master/slave hardware needs, the channel front ends, the trigger engines, the validation of a
// record against the system's memory and firmware images, the defaults of a reset and the flash
// image an acquisition mode asks for.
#include <algorithm>
#include <cstring>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kModeReferenceClock = 0x400;
constexpr uint32_t kModeImageMask = QV_MODE_FLASH_IMAGE_1 | QV_MODE_FLASH_IMAGE_2;
constexpr uint32_t kAddonNoReferenceClock = 0x4;  // add-on option mask: mode bit 10 refused
constexpr int64_t kDefaultSize = 8192;
constexpr uint32_t kOneMegaOhm = 1'000'000;
constexpr uint32_t kDefaultRange = 2000;
constexpr uint32_t kDefaultCoupling = 1;
constexpr uint32_t kInfiniteTicks = 0xFFFFFFFF;
constexpr int64_t kTimeoutUnitsPerSecond = 10'000'000;
// Indexed by image number, 0 being the base image. Boards for which IsBrodEdition() holds use the
// separate address below for their processing image.
constexpr uint32_t kImageAddress[3] = {0, 0x100000, 0x200000};
constexpr uint32_t kBrodImage1Address = 0x1F0000;
// The averaging buffers are sized from the segment limits below: 49024 samples fit in 0xC000 =
// 49152 and 90000 fit in 90040, at 4 bytes each. Raising a limit means raising its buffer.
constexpr uint32_t kAveragingImageBuffer = 4 * 0xC000, kBrodAveragingImageBuffer = 4 * 90040;
constexpr uint32_t kHardwareAveragingBuffer = 2 * 0x80010;
// Validation limits of the image modes.
constexpr int64_t kAveragingSegmentMax = 49024, kBrodAveragingSegmentMax = 90000;
constexpr uint32_t kAveragingSegmentsMax = 1024, kBrodAveragingSegmentsMax = 4096;
constexpr int64_t kMinMaxSegmentMax = 0x8FFFFFF;
// Both tables must have the same number of entries, because IsCascadeSegmentSize searches either
// one with the length of the dual table.
constexpr int64_t kCascadeSizesSingle[] = {0x4000, 8192, 4096, 2048, 1024, 512, 256};
constexpr int64_t kCascadeSizesDual[] = {8192, 4096, 2048, 1024, 512, 256, 128};
constexpr uint32_t kHardwareAveragingSegmentsMax = 4096;

// If both image bits are set, image 1 wins.
uint32_t ImageIndexOfMode(uint32_t mode) {
  if (mode & QV_MODE_FLASH_IMAGE_1) return 1;
  if (mode & QV_MODE_FLASH_IMAGE_2) return 2;
  return 0;
}

// Ticks of the trigger time-out register: the time-out (100 ns units) in ticks of one capture word
// (2^shift samples), rounded up; 2^32 and more (or a negative time-out) waits for ever. A product
// past 64 bits is far past 2^32 ticks, so nothing wraps.
uint32_t TimeoutTicks(int64_t timeout, int64_t rate, unsigned shift, int64_t* kept) {
  // A time-out of 0 stays 0 ticks. For 1 ms (10,000 units) at 100,000,000 samples per second and
  // shift 1, the product is 10^12 and the divisor 2 * 10^7, which gives 50,000 ticks.
  if (timeout == 0) return 0;
  const uint64_t divisor = (uint64_t{1} << shift) * uint64_t{kTimeoutUnitsPerSecond};
  uint64_t product = 0;
  if (timeout > 0 && rate > 0 &&
      !__builtin_mul_overflow(static_cast<uint64_t>(timeout), static_cast<uint64_t>(rate), &product)) {
    const uint64_t ticks = product / divisor + (product % divisor != 0);
    // The largest finite result is 0xFFFFFFFE, since 0xFFFFFFFF in the register means no time-out.
    if (ticks <= kInfiniteTicks - 1) return static_cast<uint32_t>(ticks);
  }
  *kept = -1;
  // For an endless wait, the record's time-out has been set to -1 as well, so it reads back the
  // way the board behaves.
  return kInfiniteTicks;
}

}  // namespace

// Fills the cached configuration without writing to the board; the values reach the hardware when
// a later commit applies them.
void CBoardDevice::SetConfigurationDefaults() {
  // Nothing calibrated: every table at its defaults.
  calibration_.valid = 0;
  for (CalTable table : kCalTables) SetCalTableDefaults(calibration_, table, *family().calDefaults, digitalTriggerAvailable_);
  // The configuration a first commit of the cached settings applies: the defaults of a reset.
  acquisition_.Size = sizeof acquisition_;
  acquisition_.SampleRate = family().defaultSampleRate;
  acquisition_.Mode = kModeDual;
  acquisition_.SegmentCount = 1;
  acquisition_.Depth = acquisition_.SegmentSize = kDefaultSize;
  acquisition_.TriggerTimeout = -1;
  for (CHANNEL_SETTINGS& channel : channelSettings_) channel = {kDefaultCoupling, kDefaultRange, 50, 0, 0, 0};
  // The external trigger input defaults to one megaohm, unlike the channels' 50 ohms.
  externalInput_ = {kDefaultCoupling, kDefaultRange, kOneMegaOhm};
}

int16_t CBoardDevice::TriggerOffsetCode(uint32_t engine, int32_t source, uint32_t condition, uint32_t range) const {
  // Channel sources share group 0; the external input has group 2 for the default range and group
  // 3 for other ranges.
  const unsigned group = source >= 0 ? 0 : range == kDefaultRange ? 2 : 3;
  // Three codes per engine, and conditions above 2 share the third. Engine 2 with condition 1
  // reads entry 3 + 1 = 4. Engines count from 1; 0 would wrap the index.
  return calibration_.triggerCodes[group][(engine - 1) * 3 + std::min(condition, 2u)];
}

int16_t CBoardDevice::TriggerGainCode(uint32_t engine, int32_t source, uint32_t condition, uint32_t range) const {
  // Gain codes follow the selection of TriggerOffsetCode, with groups 1, 4 and 5 in place of 0, 2
  // and 3.
  const unsigned group = source >= 0 ? 1 : range == kDefaultRange ? 4 : 5;
  return calibration_.triggerCodes[group][(engine - 1) * 3 + std::min(condition, 2u)];
}

// ---- acquisition ----

void CBoardDevice::SetDataFormat(uint32_t format) {
  static constexpr struct {
    uint32_t size;
    int32_t resolution, offset;
  } kFormats[] = {{4, -0x200000, -256}, {4, -0x8000, -4}, {2, -8192, -1}}, kRaw{2, -0x8000, -4};
  // Formats 1 to 3 pick a table row; 0 and any larger number give the raw format. In each row the
  // resolution is 8192 times the offset, for example -256 * 8192 = -0x200000, so change the two
  // together.
  const auto& row = format >= 1 && format <= std::size(kFormats) ? kFormats[format - 1] : kRaw;
  model_.sampleBits = 14;
  model_.sampleSize = row.size;
  model_.sampleResolution = row.resolution;
  model_.sampleOffset = row.offset;
}

READOUT_WINDOW CBoardDevice::ComputeReadoutAdjust(uint32_t mode, uint32_t segmentCount, int64_t segmentSize,
                                                  int64_t depth, int64_t triggerDelay, int64_t holdoff) const {
  return ImageReadoutWindow(loadedImageOptions, mode, segmentCount, segmentSize, depth, triggerDelay, holdoff);
}

READOUT_WINDOW CBoardDevice::RequestedImageWindow(uint32_t, const QVACQUISITIONCONFIG& r) const {
  return ComputeReadoutAdjust(r.Mode, r.SegmentCount, r.SegmentSize, r.Depth, r.TriggerDelay, r.TriggerHoldoff);
}

READOUT_WINDOW CBoardDevice::ImageReadoutWindow(uint32_t imageOptions, uint32_t mode, uint32_t segmentCount,
                                                int64_t segmentSize, int64_t depth, int64_t triggerDelay,
                                                int64_t holdoff) const {
  READOUT_WINDOW w{segmentCount, depth, segmentSize, holdoff, 0};
  // With the registry's ZeroDepthAdjust set, the board gets the record's sizes as they are,
  // without padding or image corrections.
  if (settings_.zeroDepthAdjust) return w;
  const bool dual = mode & kModeDual;
  const bool fir = imageOptions & flashmap::kOptionFir;
  int64_t extra = 0;
  // The MinMax branch below sets no padding, so it keeps that of the window written last; the
  // other branches replace it.
  w.padding = window_.padding;
  if (imageOptions & flashmap::kOptionProcessingUnit) {
    w.padding = dual ? 128 : 160;
    extra = 16;
  } else if (minMax_) {
    // The count goes up by one and is capped so that the result stays within 25 bits: at most
    // 0x1FFFFFF.
    w.segmentCount = std::min<uint32_t>(segmentCount, 0x1FFFFFE) + 1;
  } else if (averagingImage_) {
    w.padding = 64;
  } else if (cascadeStreaming_) {
    w.padding = 0;
  } else {
    w.padding = dual ? 64 : 96;
  }
  // Base image, dual mode, segment and depth 8192, delay 100: the segment becomes 8192 + 64 = 8256
  // and the depth 8192 + 64 + 100 = 8356. The delay lengthens the depth but not the segment.
  w.segmentSize = segmentSize + extra + w.padding;
  w.depth = depth + w.padding + triggerDelay;
  if (cascadeStreaming_) {
    // A cascade segment is shortened instead of padded: 8192 in dual mode becomes 8184.
    w.segmentSize -= dual ? 8 : 16;
    w.depth -= dual ? 8 : 16;
  }
  // The filter lengthens the segment and the holdoff by 48 samples but leaves the depth alone; the
  // 8256 above would become 8304.
  if (fir) w.segmentSize += 48;
  w.holdoff = holdoff + (fir ? 48 : 0);
  return w;
}

READOUT_WINDOW CBoardDevice::DefaultReadoutWindow(uint32_t mode) const {
  // Gives 8256 samples in dual mode and 8288 otherwise, the same padding as ImageReadoutWindow
  // uses for the base image.
  const uint32_t padding = (mode & kModeDual) ? 64 : 96;
  return {1, kDefaultSize + padding, kDefaultSize + padding, 0, padding};
}

QV_STATUS CBoardDevice::WriteReadoutWindow(const READOUT_WINDOW& w) {
  // Stored before the writes, so the padding is known to later window calculations even when a
  // command fails.
  window_ = w;
  // The running capture is aborted before its window is changed.
  QV_STATUS status = SendAbortCapture();
  const unsigned shift = CaptureWordShift(acquisition_.Mode);
  const struct {
    uint64_t value;
    // The board counts sizes in capture words, so samples are shifted down: 8256 becomes 4128 in
    // dual mode. The segment count is no size and goes out unshifted.
    uint32_t command;
  } words[] = {{static_cast<uint64_t>(w.segmentSize) >> shift, board::kCmdWindowSegmentSize},
               {static_cast<uint64_t>(w.holdoff) >> shift, board::kCmdWindowHoldoff},
               {static_cast<uint64_t>(w.depth) >> shift, board::kCmdWindowDepth},
               {w.segmentCount, board::kCmdWindowCount}};
  for (const auto& word : words) {
    const QV_STATUS written = WriteNios(static_cast<uint32_t>(word.value), word.command);
    // All four words are attempted even after a failure, and the first failure is the one
    // returned.
    if (status == QV_STATUS_SUCCESS) status = written;
  }
  return status;
}

QV_STATUS CBoardDevice::WriteDecimation(uint32_t value) { return WriteNios(value, board::kCmdSystemDecimation); }

void CBoardDevice::SetModeControlBits() {
  // Bits 16 and 17 are cleared first, so a former mode leaves nothing behind; they then follow
  // single mode and a decimation of 2 or more. Bit 14 is set in each case.
  uint32_t control = ReadBoardRegister(board::kControl) & ~(1u << 16 | 1u << 17);
  if (decimation() >= 2) control |= 1u << 17;
  if (acquisition_.Mode & kModeSingle) control |= 1u << 16;
  WriteBoardRegister(board::kControl, control | 1u << 14);
}

uint32_t CBoardDevice::CaptureBufferBytes() const {
  // Any mode without an averaging image gets the hardware averaging size, so ask for it only when
  // one of the two kinds of averaging is on.
  return averagingImage_ ? (IsBrodEdition() ? kBrodAveragingImageBuffer : kAveragingImageBuffer) : kHardwareAveragingBuffer;
}

// A capture word holds four samples in single mode and two otherwise. The time-out ticks and the
// window words both depend on this shift.
unsigned CBoardDevice::CaptureWordShift(uint32_t mode) const { return (mode & kModeSingle) ? 2 : 1; }

int64_t CBoardDevice::AveragingImageSegmentMax() const {
  return IsBrodEdition() ? kBrodAveragingSegmentMax : kAveragingSegmentMax;
}

QV_STATUS CBoardDevice::AllocateCaptureBuffer() {
  // A buffer of an earlier mode that is too small for this one is replaced.
  const uint32_t bytes = CaptureBufferBytes();
  // A larger buffer from an earlier mode is kept as it is, so captureBufferBytes_ may exceed what
  // the present mode needs.
  if (captureBuffer_ && captureBufferBytes_ >= bytes) return QV_STATUS_SUCCESS;
  FreeCaptureBuffer();
  captureBuffer_ = AllocatePoolBlock(bytes, false);
  // A failed allocation leaves size 0 with the null pointer, so the next call tries again.
  captureBufferBytes_ = captureBuffer_ ? bytes : 0;
  return captureBuffer_ ? QV_STATUS_SUCCESS : QV_E_KERNEL_MEMORY;
}

void CBoardDevice::FreeCaptureBuffer() {
  // May be called without a buffer; the count of loaded results is reset in that case as well.
  if (captureBuffer_) FreePoolBlock(captureBuffer_);
  captureBuffer_ = nullptr;
  captureBufferBytes_ = 0;
  // The results read so far went with it: the next transfer reads them from the board again.
  resultsLoaded_ = 0;
}

// Works in three stages: the stream flags and what they need, the FPGA load if another image is
// wanted, then the data format and filter state of the image now running. Later window
// calculations read the flags and loadedImageOptions set here.
QV_STATUS CBoardDevice::SelectFirmwareImage(uint32_t index) {
  if (index > 2) return QV_E_ACQUISITION_MODE;
  const uint32_t options = firmwareInfo().imageOptions[index];
  cascadeStreaming_ = false;
  if (index != 0 && (options & flashmap::kOptionMinMax)) {
    // MinMax results go through the segment ring, so the image is refused until the ring is ready.
    if (!SegmentRingReady()) return QV_E_MINMAX_QUEUE;
    minMax_ = true;
  } else {
    minMax_ = false;
    if (options & flashmap::kOptionCascade) {
      // Cascade streaming needs the system's ring event, which a board outside a system does not
      // have.
      if (!system_ || !system_->ringEvent) return QV_E_INVALID_REQUEST;
      cascadeStreaming_ = true;
    }
  }
  const uint32_t previous = currentImage_;
  const uint32_t previousOptions = loadedImageOptions;
  if (index != previous) {
    // An option word of 0 means the flash holds no such image.
    if (index != 0 && options == 0) return QV_E_ACQUISITION_MODE;
    // The Brod edition keeps one processing image, at 0x1F0000, whichever index asks for it.
    const uint32_t loaded = index != 0 && IsBrodEdition() ? 1 : index;
    // The comparison uses the image that would really be loaded: when index 2 is served by image 1
    // and that is already running, the load is skipped.
    if (loaded != previous) {
      const QV_STATUS status =
          LoadFpgaFromFlash(index != 0 && IsBrodEdition() ? kBrodImage1Address : kImageAddress[loaded]);
      if (status != QV_STATUS_SUCCESS) return status;
      currentImage_ = loaded;
      // The mode bits name the image that was loaded, which may differ from the index asked for.
      acquisition_.Mode = (acquisition_.Mode & ~kModeImageMask) | (loaded == 1   ? QV_MODE_FLASH_IMAGE_1
                                                                   : loaded == 2 ? QV_MODE_FLASH_IMAGE_2
                                                                                 : 0);
    }
  }
  loadedImageOptions = firmwareInfo().imageOptions[currentImage_];
  const bool switched = currentImage_ != previous;
  // The processing controls are reset and the hook is called after a real change of image, not
  // when the running image is selected again.
  if (switched) {
    ResetProcessingControls();
    OnFirmwareImageSwitched();
  }
  // Register 0x84 outlives the load: an image without the filter must not find the filter's bits
  // there (the FFT-information image reads the register as its information word).
  const bool leftFilter = switched && (previousOptions & flashmap::kOptionFir) && !(loadedImageOptions & flashmap::kOptionFir);
  if (index == 0) {
    SetDataFormat(0);
    averagingImage_ = fftImage_ = false;
  } else if (options & flashmap::kOptionAveraging) {
    SetDataFormat(1);
    averagingImage_ = true;
    if (leftFilter) ForgetFirFilter();
  } else if (options & flashmap::kOptionFft) {
    fftImage_ = true;
    if (leftFilter) ForgetFirFilter();
  } else {
    averagingImage_ = false;
    if ((previousOptions & flashmap::kOptionFir) && switched) {
      // One capture through the filter-less image settles its read-out before the first real one.
      uint16_t samples[64];
      // The FIFO is read when the capture became ready, and the 64 samples are thrown away.
      if (SetupCaptureWithTrigger(acquisition_.Mode, 1, 1, 0) == QV_STATUS_SUCCESS) ReadDataFifo(samples, 64);
      SetDataFormat(3);
      // The filter of the image left behind is off and forgotten: no transfer counts its lead.
      DisableFirFilter();
    }
  }
  ReadFirmwareVersions();
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardDevice::ApplyAcquisitionDefaults() {
  FreeCaptureBuffer();
  acquisition_.ExtClock = acquisition_.ExtClockParam = 0;
  // The mode flags are dropped before the base image is selected and before any window is computed
  // from them.
  hardwareAveraging_ = averagingImage_ = cascadeStreaming_ = minMax_ = false;
  QV_STATUS status = SelectFirmwareImage(0);
  if (status == QV_STATUS_SUCCESS) status = WriteMsMode();
  if (status == QV_STATUS_SUCCESS) status = SetSampleRate(-1, 0xFFFFFFFF, false, false);
  const uint32_t mode = DefaultAcquisitionMode();
  if (status == QV_STATUS_SUCCESS) status = SetAcquisitionMode(mode);
  if (status != QV_STATUS_SUCCESS) return status;
  // The register's endless wait matches the -1 stored in the record below.
  WriteBoardRegister(board::kTriggerTimeout, kInfiniteTicks);
  SetDataFormat(0);
  // Takes the rate that SetSampleRate arrived at, not the -1 that was passed in.
  acquisition_.SampleRate = sampleRate();
  acquisition_.Mode = mode;
  acquisition_.TriggerTimeout = -1;
  acquisition_.Depth = acquisition_.SegmentSize = kDefaultSize;
  acquisition_.Flag = 0;
  acquisition_.TriggerDelay = acquisition_.TriggerHoldoff = 0;
  acquisition_.SegmentCount = 1;
  acquisition_.TimeStampConfig = 0;
  const READOUT_WINDOW w = DefaultReadoutWindow(mode);
  ForEachSystemBoard([&](CBoardDevice& b) {
    const QV_STATUS written = b.WriteReadoutWindow(w);
    // The remaining boards still get their window after one has failed; the first failure is kept.
    if (status == QV_STATUS_SUCCESS) status = written;
    b.timeStampBits_[0] = b.timeStampBits_[1] = false;
    b.SetControlBits(false, false);
  });
  return status;
}

// A null record means the defaults of a reset. Otherwise the record is checked, stored, and
// written to this board; the window, time-stamp bits and decimation go to all boards of the
// system.
QV_STATUS CBoardDevice::ApplyAcquisitionConfig(const QVACQUISITIONCONFIG* record) {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  if (!record) return ApplyAcquisitionDefaults();
  // Works on a copy, because acquisition_ changes below and the caller may have passed that very
  // record.
  const QVACQUISITIONCONFIG r = *record;
  const QV_STATUS checked = CheckAcquisitionRecord(r);
  if (checked != QV_STATUS_SUCCESS) return checked;
  // Until another image is loaded, the stored mode must go on naming the present one;
  // SelectFirmwareImage replaces these bits when it loads.
  const uint32_t kept = acquisition_.Mode & kModeImageMask;
  acquisition_ = r;
  acquisition_.Size = sizeof acquisition_;
  // A sample's bytes are the board's, as the record reads back, whatever a caller wrote there:
  // transfers count their bytes and the samples they drop by it.
  acquisition_.SampleSize = model_.sampleSize;
  acquisition_.ExtClockParam = r.ExtClock ? ExternalClockField(r.Mode) : 0;
  acquisition_.Mode = (r.Mode & ~kModeImageMask) | kept;
  QV_STATUS status = WriteMsMode();
  if (status != QV_STATUS_SUCCESS) return status;

  const uint32_t index = ImageIndexOfMode(r.Mode);
  if (imageHold_ && index != 0) {
    // The first pass only checks; the second loads the image once every board holds its mode.
    if (firmwareInfo().imageOptions[index] == 0) return QV_E_ACQUISITION_MODE;
  } else {
    status = SelectFirmwareImage(index);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  if ((r.Mode & kModeReferenceClock) && (firmwareInfo().addonOptionMask & kAddonNoReferenceClock)) {
    return QV_E_ACQUISITION_MODE;
  }
  // The shift and mask move mode bit 10 to bit 0 and mode bits 18 to 31 to bits 8 to 21; the mode
  // bits between them are dropped.
  status = SetSampleRate(r.SampleRate, (r.Mode >> 10) & 0x3FFF01, r.ExtClock != 0, r.Mode & kModeReferenceClock);
  if (status == QV_STATUS_SUCCESS) status = SetAcquisitionMode(r.Mode);
  if (status == QV_STATUS_SUCCESS) status = SelectPulseOut();
  if (status != QV_STATUS_SUCCESS) return status;

  // Uses sampleRate() after the clock is set, so the ticks fit the real rate even if it differs
  // from the request.
  WriteBoardRegister(board::kTriggerTimeout, TimeoutTicks(r.TriggerTimeout, sampleRate(), CaptureWordShift(r.Mode), &acquisition_.TriggerTimeout));

  // Must come after the image selection, since the padding depends on the loaded image. During the
  // holding pass this is the window of the old image; the second pass writes it again.
  const READOUT_WINDOW w =
      ComputeReadoutAdjust(r.Mode, r.SegmentCount, r.SegmentSize, r.Depth, r.TriggerDelay, r.TriggerHoldoff);
  // MinMax keeps both time-stamp bits off. They are bits 0 and 4 of the record's value.
  const bool stampBit0 = !minMax_ && (r.TimeStampConfig & 0x1), stampBit1 = !minMax_ && (r.TimeStampConfig & 0x10);
  // All boards get the master's decimation, whichever board is being configured.
  const uint32_t masterDecimation = master_->decimation();
  ForEachSystemBoard([&](CBoardDevice& b) {
    QV_STATUS written = b.WriteReadoutWindow(w);
    b.timeStampBits_[0] = stampBit0;
    b.timeStampBits_[1] = stampBit1;
    b.SetControlBits(stampBit0, stampBit1);
    if (written == QV_STATUS_SUCCESS) written = b.WriteDecimation(masterDecimation);
    if (status == QV_STATUS_SUCCESS) status = written;
  });
  if (status != QV_STATUS_SUCCESS) return status;

  // An averaging image takes precedence: hardware averaging stays off while one is in use, even if
  // the mode asks for it.
  hardwareAveraging_ = !averagingImage_ && (r.Mode & QV_MODE_HW_AVERAGING);
  if (hardwareAveraging_) SetDataFormat(2);
  if (hardwareAveraging_ || averagingImage_) {
    status = AllocateCaptureBuffer();
    if (status != QV_STATUS_SUCCESS) return status;
    if (averagingImage_) SetModeControlBits();
  } else {
    // Modes without averaging give the buffer back, along with any results in it.
    FreeCaptureBuffer();
  }
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::ReadAcquisitionConfig(QVACQUISITIONCONFIG& record) const {
  record = acquisition_;
  record.Size = sizeof record;
  // The sample fields come from the board's present data format, not from the caller's request.
  // The time-stamp value is rebuilt from its two bits, so other bits a caller set do not come
  // back.
  record.SampleBits = model_.sampleBits;
  record.SampleResolution = model_.sampleResolution;
  record.SampleSize = model_.sampleSize;
  record.SampleOffset = model_.sampleOffset;
  record.TimeStampConfig = (timeStampBits_[0] ? 0x1 : 0) | (timeStampBits_[1] ? 0x10 : 0);
}

QV_STATUS CBoardDevice::ResolveRequestedImage(QVACQUISITIONCONFIG& record, bool coerce, uint32_t* index, uint32_t* options,
                                              bool* coerced) const {
  *index = ImageIndexOfMode(record.Mode);
  *options = 0;
  if (*index == 0) return QV_STATUS_SUCCESS;
  const uint32_t wanted = firmwareInfo().imageOptions[*index];
  bool same = true;
  // All boards of a system must hold the same kind of image at this index. A difference is refused
  // even with coercion, since no change to the record could cure it.
  ForEachSystemBoard([&](CBoardDevice& b) { same = same && b.firmwareInfo().imageOptions[*index] == wanted; });
  if (!same) return QV_E_MASTER_SLAVE_MISMATCH;
  if (wanted == 0) {
    if (!coerce) return QV_E_ACQUISITION_MODE;
    // Coercion falls back to the base image, and the caller continues with index 0 and no options.
    record.Mode &= ~kModeImageMask;
    *coerced = true;
    *index = 0;
  }
  *options = wanted;
  return QV_STATUS_SUCCESS;
}

// Goes from plain bounds to the image's limits, then the segment size against the memory, then the
// segment count. Returns success, QV_STATUS_COERCED if something was mended, or the first refusal;
// the record may have been partly mended by then.
QV_STATUS CBoardDevice::ValidateAcquisitionConfig(QVACQUISITIONCONFIG& r, bool coerce) {
  QV_STATUS result = QV_STATUS_SUCCESS;
  // A refusal ends the check without coercion; with it the record is mended and the check goes on.
  auto refuse = [&](QV_STATUS code, auto mend) -> QV_STATUS {
    // After mending, refuse returns success and records the coercion in result, so the tests for
    // status == 1 below let the checks go on.
    if (!coerce) return code;
    mend();
    result = QV_STATUS_COERCED;
    return QV_STATUS_SUCCESS;
  };
  const bool dual = r.Mode & kModeDual;
  // A size beyond every memory comes down to the bound, from where the checks below take it to
  // what the mode allows; other fields beyond it are refused before the window adds them up.
  if (r.SegmentSize > kRequestSamplesMax) {
    const QV_STATUS bounded = refuse(QV_E_SEGMENT_SIZE, [&] { r.SegmentSize = kRequestSamplesMax; });
    if (bounded != QV_STATUS_SUCCESS) return bounded;
  }
  // Sizes the arithmetic below divides by, shifts or adds; a record without segments answers as
  // its commit does.
  if (r.SegmentCount == 0) return QV_E_SEGMENT_COUNT;
  // These are refused even with coercion, because no sensible replacement can be derived from
  // them.
  if (!SampleCountsBounded(r) || r.SegmentSize <= 0 || r.Depth < 0 || r.TriggerDelay < 0 || r.TriggerHoldoff < 0) {
    return QV_E_SEGMENT_SIZE;
  }
  // In dual mode the two channels share the memory, so each has half of it.
  const int64_t memory = static_cast<int64_t>(systemMemory_ >> (dual ? 1 : 0));
  const int64_t header = SegmentHeaderSamples(r.Mode);

  QV_STATUS status = QV_STATUS_SUCCESS;
  if ((r.Mode & QV_MODE_STREAMING) && !StreamingImageLoaded()) return QV_E_STREAM_BUFFER;

  uint32_t index = 0, options = 0;
  bool imageCoerced = false;
  status = ResolveRequestedImage(r, coerce, &index, &options, &imageCoerced);
  if (status != QV_STATUS_SUCCESS) return status;
  if (imageCoerced) result = QV_STATUS_COERCED;
  // The largest segment the memory holds once: the window adds the padding and what the image
  // the record asks for adds (the FIR's 48 samples, the processing unit's 16) to every segment.
  const uint32_t windowOptions = firmwareInfo().imageOptions[index];
  READOUT_WINDOW w = RequestedImageWindow(windowOptions, r);
  // What the window adds to a segment is the same for any size, so it can be measured on this
  // record. With 1,000,000 samples of memory, a header of 8 and 64 of padding, the limit is
  // 999,928.
  const int64_t limit = memory - header - (w.segmentSize - r.SegmentSize);
  if (index != 0) {
    const int64_t brod = IsBrodEdition();
    if (options & flashmap::kOptionAveraging) {
      // Dual mode halves the segment limit: 49024 becomes 24512, and 90000 becomes 45000.
      const int64_t most = AveragingImageSegmentMax() >> (dual ? 1 : 0);
      const uint32_t segments = brod ? kBrodAveragingSegmentsMax : kAveragingSegmentsMax;
      if (r.Mode & QV_MODE_HW_AVERAGING) status = refuse(QV_E_ACQUISITION_MODE, [&] { r.Mode &= ~QV_MODE_HW_AVERAGING; });
      // Order matters: the segment is first brought within the depth, so the size check after it
      // can set both to the same limit without raising the depth.
      if (status == 1 && r.SegmentSize > r.Depth) status = refuse(QV_E_SEGMENT_GT_TRIGGER_DEPTH, [&] { r.SegmentSize = r.Depth; });
      if (status == 1 && r.TriggerDelay > 0) status = refuse(QV_E_TRIGGER_DELAY, [&] { r.TriggerDelay = 0; });
      if (status == 1 && r.SegmentSize > most) status = refuse(QV_E_SEGMENT_SIZE, [&] { r.Depth = r.SegmentSize = most; });
      if (status == 1 && r.SegmentCount > segments) status = refuse(QV_E_SEGMENT_COUNT, [&] { r.SegmentCount = segments; });
    } else if (options & flashmap::kOptionMinMax) {
      if (r.SegmentSize > r.Depth) status = refuse(QV_E_SEGMENT_GT_TRIGGER_DEPTH, [&] { r.SegmentSize = r.Depth; });
      if (status == 1 && r.SegmentSize > kMinMaxSegmentMax) {
        status = refuse(QV_E_SEGMENT_SIZE, [&] { r.SegmentSize = kMinMaxSegmentMax; });
      }
    } else if (options & flashmap::kOptionCascade) {
      const int64_t largest = (r.Mode & kModeSingle) ? kCascadeSizesSingle[0] : kCascadeSizesDual[0];
      // The list decides first, then sizes below 256 are refused; this rules out the 128 that the
      // dual table contains. Coercion picks the largest size of the mode.
      if (!IsCascadeSegmentSize(r.Mode, r.SegmentSize) || r.SegmentSize <= 255) {
        status = refuse(QV_E_SEGMENT_SIZE, [&] { r.SegmentSize = largest; });
      }
    }
  } else if (r.Mode & QV_MODE_HW_AVERAGING) {
    const int64_t most = (r.Mode & kModeSingle) ? 0x80000 : 0x40000;
    if (r.SegmentSize > most) {
      status = refuse(QV_E_SEGMENT_SIZE, [&] {
        r.SegmentSize = most;
        // The depth is lowered if it exceeds the new segment size, never raised.
        r.Depth = std::min(r.Depth, most);
      });
    }
    if (status == 1 && r.SegmentCount > kHardwareAveragingSegmentsMax) {
      status = refuse(QV_E_SEGMENT_COUNT, [&] { r.SegmentCount = kHardwareAveragingSegmentsMax; });
    }
  }
  // Segments of the base image and of the images that hold them as it does (the FIR, the
  // processing unit) must fit the memory, a segment of the largest size once.
  const bool segmentsInMemory = !(options & (flashmap::kOptionAveraging | flashmap::kOptionMinMax | flashmap::kOptionCascade));
  // Averaging, MinMax and cascade images and hardware averaging have limits of their own above and
  // skip this one.
  if (status == QV_STATUS_SUCCESS && segmentsInMemory && !(r.Mode & QV_MODE_HW_AVERAGING) && r.SegmentSize > limit) {
    status = refuse(QV_E_SEGMENT_SIZE, [&] {
      // The floor of 1 keeps the size positive when header and padding alone exceed the memory;
      // the fit test below then refuses the record.
      r.SegmentSize = std::max<int64_t>(limit, 1);
      r.Depth = std::min(r.Depth, r.SegmentSize);
    });
  }
  if (status != QV_STATUS_SUCCESS) return status;

  // Computed again because coercion may have changed the sizes.
  w = RequestedImageWindow(windowOptions, r);
  if (!segmentsInMemory) return result;
  // Each segment's header counts as in the limit above, so a segment of the largest size fits once;
  // a segment no memory holds once is refused even with coercion, which would leave no segment.
  const int64_t fit = memory / (header + std::max<int64_t>(w.segmentSize, 1));
  // With 1,000,000 samples of memory, a header of 8 and a window of 8256, 1,000,000 / 8264 gives
  // 121 segments. A request for 200 is refused or comes down to 121.
  if (fit < 1) return QV_E_SEGMENT_SIZE;
  if (fit < r.SegmentCount) {
    status = refuse(QV_E_MULREC, [&] { r.SegmentCount = static_cast<uint32_t>(std::min<int64_t>(fit, UINT32_MAX)); });
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return result;
}

int64_t CBoardDevice::SegmentHeaderSamples(uint32_t mode) const {
  // With 2-byte samples this gives 16 in single mode and 8 in dual; with 4-byte samples 8 and 4.
  // The lower bound of 1 prevents a division by zero before a sample size is set.
  return static_cast<int64_t>((32 / std::max<uint32_t>(model_.sampleSize, 1)) >> ((mode & kModeDual) ? 1 : 0));
}

bool CBoardDevice::IsCascadeSegmentSize(uint32_t mode, int64_t size) {
  const int64_t* sizes = (mode & kModeSingle) ? kCascadeSizesSingle : kCascadeSizesDual;
  return std::find(sizes, sizes + std::size(kCascadeSizesDual), size) != sizes + std::size(kCascadeSizesDual);
}

bool CBoardDevice::StreamingImageLoaded() const {
  // A system streams through a processing image of the stream kind (MinMax or cascade).
  const uint32_t stream = flashmap::kOptionMinMax | flashmap::kOptionCascade;
  // Looks at what images 1 and 2 in the flash can do, not at the image now running, so a streaming
  // record can pass before its image is loaded.
  return (firmwareInfo().imageOptions[1] | firmwareInfo().imageOptions[2]) & stream;
}

// ---- channels ----

QV_STATUS CBoardDevice::ApplyChannelConfig(const QVCHANNELCONFIG* channels, uint32_t count) {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  // Without records, the two channels of this board alone get the defaults; with records, each
  // channel goes to the board of the system that owns it.
  if (!channels) {
    for (uint32_t ch = 1; ch <= 2; ++ch) {
      channelSettings_[ch - 1] = {kDefaultCoupling, kDefaultRange, 50, 0, 0, 0};
      const QV_STATUS status = SetupChannelFrontEnd(ch, kDefaultRange, kDefaultCoupling, 50);
      if (status != QV_STATUS_SUCCESS) return status;
    }
    return QV_STATUS_SUCCESS;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const QVCHANNELCONFIG& c = channels[i];
    CBoardDevice* board = FindBoardForChannel(c.ChannelIndex);
    // A channel that belongs to no board is passed over without an error.
    if (!board) continue;
    const uint32_t ch = (c.ChannelIndex & 1) ? 1 : 2;
    // Stored before the front end is set, so after a failure the settings show what was asked for.
    board->channelSettings_[ch - 1] = {c.Coupling, c.InputRange, c.Impedance, c.Filter, c.DcOffset, c.CalibrationControl};
    const QV_STATUS status =
        board->SetupChannelFrontEnd(ch, c.InputRange, c.Coupling, c.Impedance, c.DcOffset, c.CalibrationControl != 0);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::ReadChannelConfig(QVCHANNELCONFIG* channels, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVCHANNELCONFIG& c = channels[i];
    // Two channels per board: 1 and 2 are on board 1, 3 and 4 on board 2. Index 0 or an unknown
    // board leaves the caller's entry as it was.
    const CBoardDevice* board = c.ChannelIndex ? FindBoardByNumber((c.ChannelIndex + 1) / 2) : nullptr;
    if (!board) continue;
    const CHANNEL_SETTINGS& s = board->channelSettings_[(c.ChannelIndex & 1) ? 0 : 1];
    c.Coupling = s.coupling;
    c.InputRange = s.range;
    c.Impedance = s.impedance;
    c.Filter = s.filter;
    c.DcOffset = s.dcOffset;
    c.CalibrationControl = s.calibrationControl;
  }
}

uint32_t CBoardDevice::GetChannelStep(uint32_t channel) const {
  // Gives 2 for an even channel in dual mode and 1 in all other cases.
  return (acquisition_.Mode & kModeDual) && channel % 2 == 0 ? 2 : 1;
}

int32_t CBoardDevice::MapChannelNumber(int32_t channel) const {
  if (channel == 0) return 0;
  // Negative numbers stand for the external input and all become -1. An even channel has no
  // counterpart unless the mode is dual, so it maps to 0, no source.
  if (channel < 0) return -1;
  if (channel % 2) return 1;
  return (acquisition_.Mode & kModeDual) ? 2 : 0;
}

// ---- triggers ----

QV_STATUS CBoardDevice::GetFreeTriggerEngine(uint32_t* engine) const {
  // An engine is free while its triggerIndex is 0. Finding one does not reserve it; the caller
  // must store a non-zero index before the next search.
  for (uint32_t e = 1; e <= 2; ++e) {
    if (engines_[e - 1].triggerIndex == 0) {
      *engine = e;
      return QV_STATUS_SUCCESS;
    }
  }
  return QV_E_NO_FREE_ENGINE;
}

// Without records this board gets its default engines. With records, all engines of the system are
// switched off and freed, then entries with a source are placed, then those without one.
QV_STATUS CBoardDevice::ApplyTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count) {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  if (!triggers) {
    SelectMasterBoard(1);
    const bool first = position_ == 1;
    // In the default setup a single engine of the whole system has a source: engine 1 of the first
    // board, on channel 1. If defaultTriggerSourceOff_ is set, not even that one has.
    const int32_t source = first && !defaultTriggerSourceOff_ ? 1 : 0;
    externalInput_ = {kDefaultCoupling, kDefaultRange, kOneMegaOhm};
    for (uint32_t e = 1; e <= 2; ++e) {
      const int32_t engineSource = e == 1 ? source : 0;
      // The index is unique across the system: the board at position 2 gets 3 and 4.
      engines_[e - 1] = {1, 0, engineSource, kOneMegaOhm, kDefaultCoupling, kDefaultRange, {}, 2u * position_ - 2 + e};
      const QV_STATUS status = ConfigureTriggerEngine(e, engineSource, 1, 0, kDefaultRange, kDefaultCoupling);
      if (status != QV_STATUS_SUCCESS) return status;
    }
    return WriteTriggerSourceWord();
  }

  // Every engine of the system off and free.
  QV_STATUS status = QV_STATUS_SUCCESS;
  ForEachSystemBoard([&](CBoardDevice& b) {
    // The walk over the boards goes on after a failure, so the status test is what keeps later
    // engines untouched.
    for (uint32_t e = 1; e <= 2 && status == QV_STATUS_SUCCESS; ++e) {
      TRIGGER_ENGINE& engine = b.engines_[e - 1];
      engine.triggerIndex = 0;
      engine.source = 0;
      std::fill(std::begin(engine.working), std::end(engine.working), 0u);
      // The engine is switched off with its last condition and a level held within -100 to 100,
      // and its stored condition and level are kept.
      status = b.ConfigureTriggerEngine(e, 0, engine.condition, std::clamp(engine.level, -100, 100),
                                        b.externalInput_.range, b.externalInput_.coupling);
    }
    if (status == QV_STATUS_SUCCESS) status = b.WriteTriggerSourceWord();
  });
  if (status != QV_STATUS_SUCCESS) return status;

  for (uint32_t i = 0; i < count; ++i) {
    QVTRIGGERCONFIG& t = triggers[i];
    // Left for the second pass, so that entries without a source cannot take engines that real
    // triggers need.
    if (t.Source == 0) continue;
    const bool external = t.Source < 0;
    // A channel the board does not capture (an even one in single-channel mode) takes no engine.
    CBoardDevice* board = external ? FindBoardByNumber(static_cast<uint32_t>(-static_cast<int64_t>(t.Source)))
                                   : FindBoardForChannel(static_cast<uint32_t>(t.Source));
    // Source -2 is the external input of board 2. The number is widened before it is negated,
    // because the lowest 32-bit value has no positive counterpart.
    if (!board) continue;
    uint32_t e = 0;
    status = board->GetFreeTriggerEngine(&e);
    if (status != QV_STATUS_SUCCESS) return status;
    TRIGGER_ENGINE& engine = board->engines_[e - 1];
    engine.triggerIndex = t.TriggerIndex;
    // Odd sources become channel 1 of their board and even ones channel 2: source 3 gives 2 - 1 =
    // 1.
    const int32_t source = board->MapChannelNumber(external ? -1 : 2 - static_cast<int32_t>(t.Source % 2));
    status = board->ConfigureTriggerEngine(e, source, t.Condition, t.Level, t.ExtRange, t.ExtCoupling);
    if (status != QV_STATUS_SUCCESS) return status;
    // The board's external input settings follow a successful setup of an external source; a
    // channel source leaves them alone.
    if (external) board->externalInput_ = {t.ExtCoupling, t.ExtRange, t.ExtImpedance};
    const EXTERNAL_TRIGGER_INPUT kept = external ? board->externalInput_
                                                 : EXTERNAL_TRIGGER_INPUT{t.ExtCoupling, t.ExtRange, t.ExtImpedance};
    engine.condition = t.Condition;
    engine.level = t.Level;
    engine.source = source;
    engine.impedance = kept.impedance;
    engine.coupling = kept.coupling;
    engine.range = kept.range;
    status = board->WriteTriggerSourceWord();
    if (status != QV_STATUS_SUCCESS) return status;
  }

  // Entries without a source hold a free engine for their settings only, board after board.
  CBoardDevice* next = systemHead_;
  for (uint32_t i = 0; i < count; ++i) {
    QVTRIGGERCONFIG& t = triggers[i];
    if (t.Source != 0) continue;
    uint32_t e = 0;
    while (next && next->GetFreeTriggerEngine(&e) != QV_STATUS_SUCCESS) next = next->endOfChain_ ? nullptr : next->chainNext_;
    // The search stays on a board while it has a free engine and otherwise moves along the chain
    // until its end, so it never returns to a board it has left.
    if (!next) return QV_E_NO_FREE_ENGINE;
    TRIGGER_ENGINE& engine = next->engines_[e - 1];
    // Nothing is sent to the engine in this pass; it was switched off above, and just the cached
    // values change. The impedance is also written back to the caller's entry.
    next->externalInput_.range = t.ExtRange;
    next->externalInput_.coupling = t.ExtCoupling;
    t.ExtImpedance = kOneMegaOhm;
    engine = {t.Condition, t.Level, 0, kOneMegaOhm, t.ExtCoupling, t.ExtRange, {}, t.TriggerIndex};
  }
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::ReadTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVTRIGGERCONFIG& t = triggers[i];
    const TRIGGER_ENGINE* found = nullptr;
    const CBoardDevice* holder = nullptr;
    ForEachSystemBoard([&](CBoardDevice& b) {
      for (const TRIGGER_ENGINE& engine : b.engines_) {
        // The walk has no early exit, so the test for found keeps the first match. Index 0 marks a
        // free engine and is never matched; entries without a match stay unchanged.
        if (!found && t.TriggerIndex != 0 && engine.triggerIndex == t.TriggerIndex) {
          found = &engine;
          holder = &b;
        }
      }
    });
    if (!found) continue;
    t.Condition = found->condition;
    t.Level = found->level;
    t.ExtImpedance = found->impedance;
    t.ExtCoupling = found->coupling;
    t.ExtRange = found->range;
    std::copy(std::begin(found->working), std::end(found->working), t.Extra);
    const int32_t position = holder->position_;
    // Turns the board's own source back into a system-wide one: position 2 with source 1 gives 1 +
    // 4 - 2 = 3, and its external input gives -2.
    t.Source = found->source == 0 ? 0 : found->source < 0 ? -position : found->source + 2 * position - 2;
  }
}

// ---- the whole system ----

QV_STATUS CBoardDevice::CommitSystemConfig(const QVACQUISITIONCONFIG& acquisition, const QVCHANNELCONFIG* channels,
                                           uint32_t channelCount, QVTRIGGERCONFIG* triggers, uint32_t triggerCount) {
  QV_STATUS status = QV_STATUS_SUCCESS;
  auto applyAll = [&](bool hold) {
    ForEachSlaveThenMaster([&](CBoardDevice& b) {
      // The walk cannot be stopped, so once a board has failed the others are passed over here.
      if (status != QV_STATUS_SUCCESS) return;
      b.imageHold_ = hold;
      status = b.ApplyAcquisitionConfig(&acquisition);
    });
  };
  // In the first pass each board takes the record but does not load a processing image; that waits
  // until all boards have accepted it.
  applyAll(true);
  if (status != QV_STATUS_SUCCESS) return status;
  // Calibration failures are the calibration's to log; the commit goes on.
  QV_STATUS calibrated = QV_STATUS_SUCCESS;
  ForEachSystemBoard([&](CBoardDevice& b) {
    if (&b != master_) calibrated = b.CalibrateAll();
  });
  if (calibrated >= 0) master_->CalibrateAll();
  status = ApplyChannelConfig(channels, channelCount);
  if (status == QV_STATUS_SUCCESS) status = ApplyTriggerConfig(triggers, triggerCount);
  if (status != QV_STATUS_SUCCESS) return status;
  // The second pass applies the whole record again, now loading the image, which also replaces
  // windows computed for the old one.
  applyAll(false);
  if (status != QV_STATUS_SUCCESS) return status;
  // Known only after the second pass, because selecting the image sets the flag; the ring's DMA is
  // therefore prepared last.
  return cascadeStreaming_ ? PrepareResultRingDma() : status;
}

QV_STATUS CBoardDevice::ResetSystemConfig() {
  QV_STATUS status = QV_STATUS_SUCCESS;
  ForEachSlaveThenMaster([&](CBoardDevice& b) {
    status = b.ApplyAcquisitionConfig(nullptr);
    if (&b != master_) b.SetTimingCalDefaults();
  });
  // Runs after all boards have their default acquisition settings.
  ForEachSlaveThenMaster([](CBoardDevice& b) { b.CalibrateAll(); });
  bool failed = false;
  ForEachSystemBoard([&](CBoardDevice& b) {
    // After the first board that fails, the rest keep their channel and trigger settings.
    if (failed) return;
    if (!b.NiosRunning()) {
      status = QV_E_FLASH_BAD;
    } else {
      status = b.LoadBoardOptions(false);
      if (status >= 0) status = b.ApplyChannelConfig(nullptr, 0);
      if (status >= 0) status = b.ApplyTriggerConfig(nullptr, 0);
    }
    failed = status < 0;
  });
  // The system goes back to idle even if a board failed; a board without a system has no state to
  // set.
  if (system_) system_->state = kSystemIdle;
  return status;
}

// ---- trigger addresses ----

void CBoardDevice::SetTriggerAddressRegister(uint32_t mode) {
  // The top bit is dropped, so a mode with it set selects the same value as one without it.
  const uint32_t m = mode & 0x7FFFFFFF;
  // Both 16-bit halves carry the same number: 0, 3, or 0xFFFC, which is -4 as a signed value.
  const uint32_t value = (m == 1 || m == 2 || m == 4 || m == 16) ? 0 : m == 8 ? 0xFFFCFFFC : 0x30003;
  WriteBoardRegister(board::kTriggerAddressOffset, value);
}

const int8_t* CBoardDevice::TrigAddrOffsetSlot() const {
  const bool dual = acquisition_.Mode & kModeDual;
  // With the external clock the block's word at +958: dual and other mode above the family's
  // split rate, then at or below it.
  if (acquisition_.ExtClock) {
    const bool slow = sampleRate() <= family().externalTrigAddrSplitRate;
    // The entries are dual fast, other fast, dual slow, other slow, so a single-mode capture at or
    // below the split rate uses index 1 + 2 = 3.
    return reinterpret_cast<const int8_t*>(&calibration_.extra[(dual ? 0 : 1) + (slow ? 2 : 0)]);
  }
  // A rate index past the end of the table uses its last row instead of reading beyond it.
  return &calibration_.trigAddrOffsets[std::min<uint32_t>(GetSampleRateIndex(sampleRate()), std::size(calibration_.trigAddrOffsets) - 1)][dual ? 0 : 1];
}

int32_t CBoardDevice::GetTrigAddrOffset() const {
  // The setting hides the stored offset without erasing it; SetTrigAddrOffset still changes the
  // entry underneath.
  if (settings_.zeroTrigAddrOffset) return 0;
  return *TrigAddrOffsetSlot();
}

uint32_t CBoardDevice::SetTrigAddrOffset(int8_t value) {
  *const_cast<int8_t*>(TrigAddrOffsetSlot()) = value;
  // Writing goes through the same slot selection as reading, so both reach the same entry for the
  // present mode, rate and clock. The rate index is returned with an external clock as well,
  // though the slot is then chosen by the split rate.
  return GetSampleRateIndex(sampleRate());
}

}  // namespace qv::kdrv
