// The parameter ids whose record or answer differs on the eight-channel boards; every other id
// the generation serves (BoardParams.cpp) as it is, and an id neither knows answers 1 (set) or
// -47 (get). Records are probed and copied in once with the sizes the family's library sends.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>

#include "QvArbor.h"
#include "QvFerroxDevice.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

constexpr uint32_t kParamFir = 8, kParamTimeStampClock = 10, kParamFftInfo = 15, kParamFftTable = 16;
constexpr uint32_t kParamSendDac = 27, kParamSaveCalibration = 36, kParamTriggerAddressOffset = 38;
constexpr uint32_t kParamTriggerOffsetCode = 39, kParamTriggerGainCode = 43, kParamParamBlockWrite = 42;
constexpr uint32_t kParamTriggerOut = 44, kParamCalibMode = 47, kParamClockOut = 50,
                   kParamTestWord = 51, kParamAuxCode = 57;
constexpr uint32_t kCmdAuxCode = 0x2910000;
// The status bit the interrupt sets for the streaming block overflow: the stream stopped.
constexpr uint32_t kStreamStopBit = 0x100000;
// Control register 0x10 with the streaming image: the channel mode's code in bits 20-21, a counted
// (finite) capture, and the stream start's two values.
constexpr uint32_t kStreamModeShift = 20, kStreamModeMask = 0x300000;
constexpr uint32_t kStreamCountedSegments = 0x20000, kStreamControlB = 0x40000, kStreamControlA = 0x80000;
// Segment counts above this stream until the abort.
constexpr uint32_t kStreamEndlessSegments = 0x1FFFFFF;
// The set ids the generation's table serves for this family as well.
constexpr uint32_t kGenerationSetIds[] = {QV_PARAM_SYSTEM_CONFIG, QV_PARAM_CHANNELS, QV_PARAM_TRIGGERS, 21, 23, 30, 31,
                                          34, QV_PARAM_RESET_TIMESTAMP, kParamParamBlockWrite, 45};

// The board-addressed records of ids 27 (12 bytes), 38, 39 and 43 (8 bytes): the board at byte 4.
struct BOARD_RECORD {
  uint32_t size;
  uint8_t board;
  uint8_t value;
  uint16_t word;
};
static_assert(sizeof(BOARD_RECORD) == 8);

// Id 57: the channel (u16 at 4), the select flag (byte 6) and the code (byte 7).
struct AUX_CODE_RECORD {
  uint32_t size;
  uint16_t channel;
  uint8_t select;
  uint8_t code;
};
static_assert(sizeof(AUX_CODE_RECORD) == 8);

// The board-parameter record of id 48 (160 bytes) by its dwords: the option words ANDed over the
// system's boards, the first board's image versions, the PCI device id at byte 152.
enum BoardParamsWord : uint32_t {
  kParamsSize = 0,
  kParamsBoardOptions = 1,     // the add-on identity's board option flags
  kParamsAddonOptions = 2,     // the option word of the add-on image in use
  kParamsImageOptions = 3,     // base images 0, 1, 2
  kParamsAddonImageOptions = 11,
  kParamsImageVersions = 19,   // packed, as the image table holds them
  kParamsAddonImageVersions = 27,
  kParamsProcessingOptions = 36,  // on-board-processing images 1 and 2
  kParamsDeviceId = 38,           // the low half
  kParamsWords = 40,
};

template <class T>
QV_STATUS Answer(UserAddress record, const T& value) {
  return WriteUser(record, &value, sizeof value) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
}

// Codes of other families' rings and buffers.
constexpr uint32_t kUnservedCodes[] = {IOCTL_QV_REGISTER_STREAM_BUFFERS, IOCTL_QV_RELEASE_STREAM_BUFFERS,
                                       IOCTL_QV_REGISTER_RESULT_RING, IOCTL_QV_RELEASE_RESULT_RING,
                                       IOCTL_QV_ADVANCE_RESULT_RING};

}  // namespace

NTSTATUS CFerroxDevice::DeviceControl(Irp& irp) {
  if (std::find(std::begin(kUnservedCodes), std::end(kUnservedCodes), irp.IoControlCode()) == std::end(kUnservedCodes)) {
    return CBoardDevice::DeviceControl(irp);
  }
  irp.IoStatus.Information = 0;
  irp.IoStatus.Status = STATUS_INVALID_PARAMETER;
  irp.CompleteRequest();
  return STATUS_INVALID_PARAMETER;
}

// ---- the stream object ----

void CFerroxDevice::SwapStream(std::unique_ptr<CFerroxStream>& other) {
  // The service routine uses the stream: it changes under the interrupt's lock.
  struct Swap {
    std::unique_ptr<CFerroxStream>* mine;
    std::unique_ptr<CFerroxStream>* other;
  } swap{&stream_, &other};
  RunSynchronized(interrupt(), [](void* context) {
    auto& s = *static_cast<Swap*>(context);
    s.mine->swap(*s.other);
    return true;
  }, &swap);
}

void CFerroxDevice::ReleaseStream() {
  if (stream_ && systemRecord()) {
    ForEachSystemBoard([](CBoardDevice& b) {
      b.AbortDma();
      static_cast<CFerroxDevice&>(b).ReleaseSegmentHeaderBuffer();
    });
  }
  std::unique_ptr<CFerroxStream> released;
  SwapStream(released);
  UserEvent* events[3] = {};
  {
    // The DPC sets these events under the system lock.
    std::optional<SpinLockGuard> guard;
    if (systemRecord()) guard.emplace(systemRecord()->systemLock);
    std::swap(events, streamEvents_);
  }
  for (UserEvent* event : events) {
    if (event) event->Dereference();
  }
}

NTSTATUS CFerroxDevice::HandleStreamStart(Irp& irp) {
  QVDRV_STREAM_START_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  // By the state the boards show: a finite stream's end that no interrupt reported is over.
  if (AcquisitionRuns()) return ReplyStatus(irp, QV_E_INVALID_REQUEST);
  ReleaseStream();
  uint32_t boards = 0;
  ForEachSystemBoard([&](CBoardDevice&) { ++boards; });
  auto stream = std::make_unique<CFerroxStream>(boards, channels(), request.ValueB, request.ValueC);
  UserEvent* events[3] = {};
  const HANDLE handles[3] = {request.StreamEvent1, request.StreamEvent2, request.StreamEvent3};
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (int i = 0; i < 3 && status == QV_STATUS_SUCCESS; ++i) {
    if (!NT_SUCCESS(ReferenceEventByHandle(static_cast<uint64_t>(handles[i]), &events[i]))) status = QV_E_EVENT_TYPE;
  }
  if (status == QV_STATUS_SUCCESS) status = stream->Allocate(request.ValueA);
  if (status == QV_STATUS_SUCCESS) {
    ForEachSystemBoard([&](CBoardDevice& b) {
      if (status == QV_STATUS_SUCCESS) status = static_cast<CFerroxDevice&>(b).AllocateSegmentHeaderBuffer();
    });
  }
  if (status != QV_STATUS_SUCCESS) {
    ForEachSystemBoard([](CBoardDevice& b) { static_cast<CFerroxDevice&>(b).ReleaseSegmentHeaderBuffer(); });
    for (UserEvent* event : events) {
      if (event) event->Dereference();
    }
    return ReplyStatus(irp, status);
  }
  {
    SpinLockGuard guard(systemRecord()->systemLock);
    std::copy(std::begin(events), std::end(events), streamEvents_);
  }
  SwapStream(stream);
  return ReplyStatus(irp, QV_STATUS_SUCCESS);
}

// ---- the stream capture ----

void CFerroxDevice::StartFamilyStream() {
  // The previous capture's blocks stop before the ring is laid out anew.
  AbortSystemDma();
  const uint32_t active = committed_.Mode & QV_MODE_CHANNEL_MASK;
  {
    struct Layout {
      CFerroxStream* stream;
      uint32_t active;
    } layout{stream_.get(), active};
    RunSynchronized(interrupt(), [](void* context) {
      auto& l = *static_cast<Layout*>(context);
      l.stream->Configure(l.active);
      return true;
    }, &layout);
  }
  const uint32_t modeCode = 3 - static_cast<uint32_t>(std::countr_zero(std::clamp(active, 1u, 8u)));
  uint32_t control = modeCode << kStreamModeShift;
  if (committed_.SegmentCount <= kStreamEndlessSegments) control |= kStreamCountedSegments;
  if (stream_->secondValue() == 0) control |= kStreamControlB;
  if (stream_->firstValue() != 0) control |= kStreamControlA;
  StartBlockStream(kStreamModeMask | kStreamCountedSegments | kStreamControlB | kStreamControlA, control,
                   stream_->blockBytes(), true);
}

void CFerroxDevice::StoreFamilyStreamBlock(CBoardDevice& board) {
  const uint8_t* block = static_cast<CFerroxDevice&>(board).segmentHeader();
  if (!stream_ || !block) return;
  const CFerroxStream::Stored stored = stream_->StoreBlock(board.position() - 1u, block);
  if (stored == CFerroxStream::Stored::Block || stored == CFerroxStream::Stored::Dropped) return;
  if (interruptLatch() & kStreamStopBit) {
    EndSegmentStreamAcquisition();
    return;
  }
  const uint32_t segments = committed_.SegmentCount;
  if (segments > kStreamEndlessSegments || stream_->slotsSeen() < segments) {
    const uint32_t length = stream_->blockBytes();
    ForEachSystemBoard([length](CBoardDevice& b) { static_cast<CFerroxDevice&>(b).StartHeaderDma(length); });
  }
}

void CFerroxDevice::SignalFamilyStreamEvents() {
  struct Flags {
    const std::unique_ptr<CFerroxStream>* stream;
    bool data, pending;
  } flags{&stream_, false, false};
  RunSynchronized(interrupt(), [](void* context) {
    auto& f = *static_cast<Flags*>(context);
    if (*f.stream) {
      f.data = (*f.stream)->completedSlots() != 0;
      f.pending = (*f.stream)->pending();
    }
    return true;
  }, &flags);
  const bool signal[3] = {flags.data, (interruptLatch() & kStreamStopBit) != 0, flags.pending};
  SpinLockGuard guard(systemRecord()->systemLock);
  for (int i = 0; i < 3; ++i) {
    if (signal[i] && streamEvents_[i]) streamEvents_[i]->Set();
  }
}

NTSTATUS CFerroxDevice::HandleStreamStop(Irp& irp) {
  if (AcquisitionRuns()) return ReplyStatus(irp, QV_E_INVALID_REQUEST);
  ReleaseStream();
  return ReplyStatus(irp, QV_STATUS_SUCCESS);
}

NTSTATUS CFerroxDevice::HandleStreamRead(Irp& irp) {
  QVDRV_STREAM_READ_INPUT input;
  std::memcpy(&input, irp.SystemBuffer(), sizeof input);
  const auto statusAddress = reinterpret_cast<UserAddress>(input.Status);
  if (!ProbeUserWrite(statusAddress, sizeof(int32_t), 1)) return STATUS_INVALID_PARAMETER;
  QV_STATUS status = QV_E_INVALID_REQUEST;
  if (stream_) {
    MappedBuffer* buffer = irp.MdlAddress() ? irp.MdlAddress()->SystemAddress() : nullptr;
    PoolBuffer slot(stream_->slotBytes());
    if (irp.OutputBufferLength() < stream_->slotBytes()) {
      status = QV_E_BUFFER_TOO_SMALL;
    } else if (!buffer || !slot.as<uint8_t>()) {
      status = QV_E_KERNEL_MEMORY;
    } else {
      // The service routine writes the ring: read it under the interrupt's lock.
      struct Take {
        CFerroxStream* stream;
        uint8_t* slot;
        uint64_t size;
        bool stopped;
        QV_STATUS status;
      } take{stream_.get(), slot.as<uint8_t>(), stream_->slotBytes(), (interruptLatch() & kStreamStopBit) != 0, 0};
      RunSynchronized(interrupt(), [](void* context) {
        auto& t = *static_cast<Take*>(context);
        t.status = t.stream->Read(t.slot, t.size, t.stopped);
        return true;
      }, &take);
      status = take.status;
      if (status == QV_STATUS_SUCCESS && !buffer->Write(0, slot.as<uint8_t>(), stream_->slotBytes())) status = QV_E_KERNEL_MEMORY;
    }
  }
  CopyToUser(statusAddress, &status, sizeof status);
  return STATUS_SUCCESS;
}

NTSTATUS CFerroxDevice::HandleStreamAcknowledge(Irp& irp) {
  if (!stream_) return ReplyStatus(irp, QV_E_INVALID_REQUEST);
  stream_->Acknowledge();
  return ReplyStatus(irp, QV_STATUS_SUCCESS);
}

std::array<uint32_t, 40> CFerroxDevice::BuildBoardParams() const {
  std::array<uint32_t, kParamsWords> w{};
  w[kParamsSize] = kParamsWords * sizeof(uint32_t);
  w[kParamsBoardOptions] = w[kParamsAddonOptions] = UINT32_MAX;
  for (uint32_t i = 0; i < 3; ++i) w[kParamsImageOptions + i] = w[kParamsAddonImageOptions + i] = UINT32_MAX;
  ForEachSystemBoard([&](CBoardDevice& b) {
    const auto& board = static_cast<const CFerroxDevice&>(b);
    w[kParamsBoardOptions] &= board.identity_.optionFlags;
    w[kParamsAddonOptions] &= board.identity_.currentOptions;
    for (uint32_t i = 0; i < 3; ++i) {
      w[kParamsImageOptions + i] &= board.firmwareInfo().imageOptions[i];
      w[kParamsAddonImageOptions + i] &= board.identity_.imageOptions[i];
    }
  });
  // Image 0 is the board's base image whatever its option word (0 on a plain one): its version
  // stays. An image 1 or 2 whose option word the boards do not share came out 0: it is none, and
  // has no version.
  w[kParamsImageVersions] = firmwareInfo().imageVersions[0];
  w[kParamsAddonImageVersions] = versions_.info.Versions[2];
  for (uint32_t i = 1; i < 3; ++i) {
    w[kParamsImageVersions + i] = w[kParamsImageOptions + i] ? arborImageVersion(i) : 0;
    w[kParamsAddonImageVersions + i] = w[kParamsAddonImageOptions + i] ? addonImageVersion(i) : 0;
    w[kParamsProcessingOptions + i - 1] = w[kParamsImageOptions + i];
  }
  w[kParamsDeviceId] = PciDeviceId();
  return w;
}

CFerroxDevice* CFerroxDevice::BoardAt(uint32_t index) {
  return index == 0 ? nullptr : static_cast<CFerroxDevice*>(FindBoardByNumber(index));
}

bool CFerroxDevice::GetFamilyParams(uint32_t id, UserAddress record, QV_STATUS* status) {
  switch (id) {
    case QV_PARAM_ACQUISITION: {
      // The committed record with the samples' format the board delivers in it.
      QVACQUISITIONCONFIG acquisition = committed_;
      acquisition.SampleBits = model_.sampleBits;
      acquisition.SampleResolution = model_.sampleResolution;
      acquisition.SampleSize = model_.sampleSize;
      acquisition.SampleOffset = model_.sampleOffset;
      *status = Answer(record, acquisition);
      return true;
    }
    case kParamTimeStampClock:
      *status = Answer(record, uint64_t{TimeStampClock()});
      return true;
    case kParamTriggerOffsetCode:
    case kParamTriggerGainCode: {
      BOARD_RECORD value;
      if (!ReadUser(record, &value, sizeof value)) {
        *status = QV_E_INVALID_POINTER;
      } else if (!BoardAt(value.board)) {
        *status = QV_E_CARD_INDEX;
      } else {
        value.word = 0;
        *status = Answer(record, value);
      }
      return true;
    }
    case kParamTriggerOut: {
      const uint16_t words[2] = {static_cast<uint16_t>(triggerOutSelection_), 0};
      *status = triggerOutCapable_ ? Answer(record, words) : QV_E_INVALID_FUNCTION;
      return true;
    }
    case kParamClockOut:
      *status = Answer(record, static_cast<uint16_t>(ferrox_.clockOut));
      return true;
    case QV_PARAM_CAPS_RECORD: {
      QVDRV_CAPS_SEGMENT_FERROX caps;
      FillCapsSegment(caps);
      *status = Answer(record, caps);
      return true;
    }
    case kParamTestWord:
      *status = Answer(record, testOutput_.ReadTestWord());
      return true;
    case QV_PARAM_BOARD_PARAMS:
      *status = Answer(record, BuildBoardParams());
      return true;
    // The FFT ids are another family's.
    case kParamFftInfo:
    case kParamFftTable:
      *status = QV_E_PARAMETER_ID;
      return true;
    default:
      return false;
  }
}

bool CFerroxDevice::SetFamilyParams(uint32_t id, UserAddress record, QV_STATUS* status) {
  switch (id) {
    case QV_PARAM_ACQUISITION: {
      QVACQUISITIONCONFIG acquisition;
      *status = ReadUser(record, &acquisition, sizeof acquisition)
                    ? static_cast<CFerroxDevice*>(systemHead())->CommitAcquisition(&acquisition)
                    : QV_E_INVALID_POINTER;
      return true;
    }
    case kParamFir: {
      // Only an image with the filter has one: nothing is written otherwise. (The generation's
      // table has refused it while a capture or transfer runs: the board fixes the delay at a
      // capture's start.)
      FIR_CONFIG config;
      if (!(activeImageOptions_ & kImageFir)) {
        *status = QV_E_INVALID_REQUEST;
      } else if (!ReadUser(record, &config, sizeof config)) {
        *status = QV_E_INVALID_POINTER;
      } else {
        *status = QV_STATUS_SUCCESS;
        ForEachSystemBoard([&](CBoardDevice& b) {
          if (*status == QV_STATUS_SUCCESS) *status = b.ConfigureFirFilter(config);
        });
      }
      return true;
    }
    case kParamSendDac:
    case kParamTriggerAddressOffset:
    case kParamTriggerOffsetCode:
    case kParamTriggerGainCode: {
      // The record names a board of the system; this family keeps no trigger codes or offsets to
      // set. A DAC record: board (byte 4), DAC number (byte 6), value (bytes 8-9), no settling.
      uint8_t bytes[12];
      const size_t length = id == kParamSendDac ? sizeof bytes : sizeof(BOARD_RECORD);
      CFerroxDevice* board = nullptr;
      if (!ReadUser(record, bytes, length)) {
        *status = QV_E_INVALID_POINTER;
      } else if (!(board = BoardAt(bytes[4]))) {
        *status = QV_E_CARD_INDEX;
      } else {
        *status = id == kParamSendDac ? board->WriteCalibrationDac(bytes[6], bytes[8] | bytes[9] << 8, 0) : QV_STATUS_SUCCESS;
      }
      return true;
    }
    case kParamTriggerOut: {
      uint32_t words = 0;
      *status = ReadUser(record, &words, sizeof words) ? SetTriggerOut(words & 0xFFFF) : QV_E_INVALID_POINTER;
      return true;
    }
    case kParamClockOut: {
      uint16_t selection = 0;
      *status = ReadUser(record, &selection, sizeof selection) ? SetClockOut(selection) : QV_E_INVALID_POINTER;
      return true;
    }
    case kParamTestWord: {
      uint32_t word = 0;
      *status = ReadUser(record, &word, sizeof word) ? testOutput_.SendTestWord(word) : QV_E_INVALID_POINTER;
      return true;
    }
    case kParamAuxCode: {
      AUX_CODE_RECORD aux;
      if (!ReadUser(record, &aux, sizeof aux)) {
        *status = QV_E_INVALID_POINTER;
      } else {
        *status = SetChannelAuxCode(aux.channel, aux.select != 0, aux.code);
      }
      return true;
    }
    case kParamSaveCalibration: {
      uint32_t word = 0;
      *status = ReadUser(record, &word, sizeof word) ? SaveCalibration(word) : QV_E_INVALID_POINTER;
      return true;
    }
    case kParamCalibMode: {
      // The channel (u16 at 4) switched to the source (mode not 0) of that mode and frequency.
      uint32_t words[4];
      uint32_t board = 0, boardChannel = 0;
      if (!ReadUser(record, words, sizeof words)) {
        *status = QV_E_INVALID_POINTER;
      } else if (!ToBoardChannel(words[1] & 0xFFFF, &board, &boardChannel)) {
        *status = QV_E_CHANNEL_INDEX;
      } else {
        CFerroxDevice& b = *BoardAt(board);
        *status = b.SelectCalInput(b.ChannelToPosition(boardChannel), words[2] == 0);
        // Mode 0 selects no source (0): the request answers 1 all the same.
        if (*status == QV_STATUS_SUCCESS) {
          const QV_STATUS selected = b.SelectCalSource(words[2], words[3]);
          *status = selected < 0 ? selected : QV_STATUS_SUCCESS;
        }
      }
      return true;
    }
    default:
      // An id neither table knows changes nothing and answers 1.
      if (std::find(std::begin(kGenerationSetIds), std::end(kGenerationSetIds), id) == std::end(kGenerationSetIds)) {
        *status = QV_STATUS_SUCCESS;
        return true;
      }
      return false;
  }
}

QV_STATUS CFerroxDevice::SetClockOut(uint32_t selection) {
  static constexpr uint32_t kBits[] = {0, 0x100, 0x110};
  if (selection >= std::size(kBits)) return QV_E_INVALID_PARAMETER;
  if ((clockControl_ & 0x110) == kBits[selection]) return QV_STATUS_SUCCESS;
  const uint32_t cleared = (clockControl_ & ~0x110u) | (kBits[selection] & 0x10);
  QV_STATUS status = WriteNios(cleared, kCmdClockControl);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(cleared | kBits[selection], kCmdClockControl);
  if (status != QV_STATUS_SUCCESS) return status;
  ferrox_.clockOut = selection;
  clockControl_ = cleared | kBits[selection];
  return QV_STATUS_SUCCESS;
}

QV_STATUS CFerroxDevice::SetChannelAuxCode(uint32_t channel, bool select, uint32_t code) {
  if (!secondVariant_) return QV_E_INVALID_FUNCTION;
  uint32_t board = 0, boardChannel = 0;
  if (!ToBoardChannel(channel, &board, &boardChannel)) return QV_E_CHANNEL_INDEX;
  const uint32_t word = (code & 0x1F) << 5 | ChannelToPosition(boardChannel) | (select ? 16 : 8);
  return BoardAt(board)->WriteNios(word, kCmdAuxCode);
}

// ---- channel and trigger arrays ----

void CFerroxDevice::ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVCHANNELCONFIG& row = rows[i];
    uint32_t board = 0, boardChannel = 0;
    if (!ToBoardChannel(row.ChannelIndex, &board, &boardChannel)) continue;
    const CHANNEL_RECORD& c = BoardAt(board)->channelRecords_[ChannelToPosition(boardChannel) - 1];
    row.Size = sizeof row;
    row.Coupling = c.coupling;
    row.InputRange = c.range;
    row.Impedance = c.impedance;
    row.Filter = c.filter;
    row.DcOffset = c.dcOffset;
  }
}

QV_STATUS CFerroxDevice::CommitSystemConfig(const QVACQUISITIONCONFIG& acquisition, const QVCHANNELCONFIG* channels,
                                            uint32_t channelCount, QVTRIGGERCONFIG* triggers, uint32_t triggerCount) {
  auto commit = [&] {
    QV_STATUS status = QV_STATUS_SUCCESS;
    ForEachSlaveThenMaster([&](CBoardDevice& b) {
      if (status == QV_STATUS_SUCCESS) status = static_cast<CFerroxDevice&>(b).CommitAcquisition(&acquisition);
    });
    if (status == QV_STATUS_SUCCESS) status = CommitSystemChannels(channels, channelCount);
    if (status == QV_STATUS_SUCCESS) status = ApplyTriggerConfig(triggers, triggerCount);
    return status;
  };
  QV_STATUS status = QV_STATUS_SUCCESS;
  auto forEachBoard = [&](auto step) {
    ForEachSystemBoard([&](CBoardDevice& b) {
      if (status == QV_STATUS_SUCCESS) status = step(static_cast<CFerroxDevice&>(b));
    });
  };
  auto select = [&](uint32_t image) { forEachBoard([image](CFerroxDevice& b) { return b.SelectImage(image); }); };
  // Committed again after an image change: the positions keep the codes they had.
  auto commitAgain = [&] {
    if (status == QV_STATUS_SUCCESS) status = commit();
    forEachBoard([](CFerroxDevice& b) {
      for (FRONT_END_STATE& state : b.frontEnds_) state.calibrationNeeded = false;
      return b.RestoreCalibration();
    });
  };
  status = commit();
  if (status != QV_STATUS_SUCCESS) return status;
  const uint32_t requested = RequestedImage(acquisition.Mode);
  bool needed = false;
  ForEachSystemBoard([&](CBoardDevice& b) { needed = needed || static_cast<CFerroxDevice&>(b).NeedsCalibration(); });
  // The positions calibrate on the base image; a failed calibration is reported once the
  // requested image runs.
  QV_STATUS calibrated = QV_STATUS_SUCCESS;
  if (needed) {
    if (activeImage_ != 0) {
      select(0);
      if (status == QV_STATUS_SUCCESS) status = commit();
    }
    forEachBoard([&calibrated](CFerroxDevice& b) {
      const QV_STATUS s = b.CalibrateBoard();
      if (s < 0 && calibrated == QV_STATUS_SUCCESS) calibrated = s;
      return QV_STATUS_SUCCESS;
    });
  }
  if (status == QV_STATUS_SUCCESS && requested != activeImage_) {
    select(requested);
    commitAgain();
  }
  // A FIR image starts with its filter off: the filter set up for it is applied again.
  forEachBoard([](CFerroxDevice& b) {
    return (b.activeImageOptions_ & kImageFir) && b.firConfig().enable ? b.ConfigureFirFilter(b.firConfig()) : QV_STATUS_SUCCESS;
  });
  return status == QV_STATUS_SUCCESS ? calibrated : status;
}

void CFerroxDevice::OnSystemCleanup() {
  // The stream, the owner's three events and the averaged record go with the owner.
  ReleaseStream();
  ForEachSystemBoard([](CBoardDevice& b) {
    auto& board = static_cast<CFerroxDevice&>(b);
    board.averagedRecord_.reset();
    board.SetResultsLoaded(0);
  });
  bool processing = false;
  ForEachSystemBoard([&](CBoardDevice& b) { processing = processing || static_cast<CFerroxDevice&>(b).activeImage_ != 0; });
  if (!processing) return;
  ForEachSystemBoard([](CBoardDevice& b) { static_cast<CFerroxDevice&>(b).SelectImage(0); });
  ForEachSystemBoard([](CBoardDevice& b) {
    auto& board = static_cast<CFerroxDevice&>(b);
    board.CommitAcquisition(nullptr);
    board.CommitChannels(nullptr, 0);
  });
  ApplyTriggerConfig(nullptr, 0);
  ForEachSystemBoard([](CBoardDevice& b) { static_cast<CFerroxDevice&>(b).RestoreCalibration(); });
}

void CFerroxDevice::ForgetImage() {
  activeImage_ = activeImageOptions_ = loadedImageOptions = 0;
  streamImage_ = false;
}

void CFerroxDevice::OnBaseFlashWritten() {
  ForgetImage();
  InvalidateCalibration();
}

QV_STATUS CFerroxDevice::ReapplySystemConfig(bool full) {
  // The reset loaded image 0 itself.
  if (full) ForEachSystemBoard([](CBoardDevice& b) { static_cast<CFerroxDevice&>(b).ForgetImage(); });
  return CommitDefaults(full);
}

QV_STATUS CFerroxDevice::ValidateAcquisitionConfig(QVACQUISITIONCONFIG& record, bool coerce) {
  bool coerced = false;
  // A refusal, or with coerce the record changed and the check passed.
  auto fix = [&](QV_STATUS refusal, auto change) -> QV_STATUS {
    if (!coerce) return refusal;
    change();
    coerced = true;
    return QV_STATUS_SUCCESS;
  };
  // Counts the window's arithmetic cannot take are refused before it (as the generation's check
  // refuses them).
  if (!SampleCountsBounded(record) || record.SegmentSize <= 0 || record.Depth < 0 || record.TriggerDelay < 0 ||
      record.TriggerHoldoff < 0 || record.SegmentCount == 0) {
    return QV_E_SEGMENT_SIZE;
  }
  if ((record.Mode & QV_MODE_STREAMING) && !stream_) return QV_E_STREAM_BUFFER;
  const uint32_t active = record.Mode & QV_MODE_CHANNEL_MASK;
  if (active != 1 && active != 2 && active != 4 && active != 8) return QV_E_ACQUISITION_MODE;
  uint32_t image = 0, options = 0;
  QV_STATUS status = ResolveRequestedImage(record, coerce, &image, &options, &coerced);
  if (status != QV_STATUS_SUCCESS) return status;
  if (image == 0 && (record.Mode & QV_MODE_HW_AVERAGING)) {
    // The driver sums a segment's samples in its buffer: the depth goes down with the segment.
    const int64_t largest = active == 1 ? 0x80000 : 0x40000;
    if (record.SegmentSize > largest) {
      status = fix(QV_E_SEGMENT_SIZE, [&] {
        record.SegmentSize = largest;
        record.Depth = std::min(record.Depth, largest);
      });
    }
    if (status == QV_STATUS_SUCCESS && record.SegmentCount > 4096) {
      status = fix(QV_E_SEGMENT_COUNT, [&] { record.SegmentCount = 4096; });
    }
  } else if (image != 0) {
    if (options & kImageAveraging) {
      static constexpr int64_t kLargest[] = {0, 49088, 24544, 0, 12272, 0, 0, 0, 6136};
      if (record.Mode & QV_MODE_HW_AVERAGING) {
        status = fix(QV_E_ACQUISITION_MODE, [&] { record.Mode &= ~QV_MODE_HW_AVERAGING; });
      }
      if (status == QV_STATUS_SUCCESS && record.SegmentSize > record.Depth) {
        status = fix(QV_E_SEGMENT_GT_TRIGGER_DEPTH, [&] { record.SegmentSize = record.Depth; });
      }
      if (status == QV_STATUS_SUCCESS && record.TriggerDelay > 0) {
        status = fix(QV_E_TRIGGER_DELAY, [&] { record.TriggerDelay = 0; });
      }
      if (status == QV_STATUS_SUCCESS && record.SegmentSize > kLargest[active]) {
        status = fix(QV_E_SEGMENT_SIZE, [&] { record.SegmentSize = kLargest[active]; });
      }
      if (status == QV_STATUS_SUCCESS && record.SegmentCount > 1024) {
        status = fix(QV_E_SEGMENT_COUNT, [&] { record.SegmentCount = 1024; });
      }
    } else if (options & kImageStreaming) {
      if (record.SegmentSize > record.Depth) {
        status = fix(QV_E_SEGMENT_GT_TRIGGER_DEPTH, [&] { record.SegmentSize = record.Depth; });
      }
      if (status == QV_STATUS_SUCCESS && record.SegmentSize > 0x8FFFFFF) {
        status = fix(QV_E_SEGMENT_SIZE, [&] { record.SegmentSize = 0x8FFFFFF; });
      }
    } else if (options & kImageResultRing) {
      const int64_t largest = active == 1 ? 16384 : 8192;
      const bool fits = record.SegmentSize >= 256 && record.SegmentSize <= largest && std::has_single_bit(
                                                                                           static_cast<uint64_t>(record.SegmentSize));
      if (!fits) status = fix(QV_E_SEGMENT_SIZE, [&] { record.SegmentSize = largest; });
    }
  }
  if (status != QV_STATUS_SUCCESS) return status;
  // Without an averaging, streaming or result-ring image the segments must fit the memory.
  if (!(options & (kImageAveraging | kImageStreaming | kImageResultRing))) {
    const CAPTURE_WINDOW w =
        AdjustCaptureWindow(record.Mode, record.SegmentCount, record.SegmentSize, record.Depth, record.TriggerHoldoff);
    const int64_t memory = static_cast<int64_t>(usableMemory()) * active - 16;
    const int64_t perSegment = w.segmentSize + 8 / active;
    const int64_t fit = perSegment > 0 && memory > 0 ? memory / perSegment : 0;
    // A segment no memory holds once is refused: coercing the count would leave none.
    if (fit < 1) return QV_E_SEGMENT_SIZE;
    if (int64_t{record.SegmentCount} > fit) {
      status = fix(QV_E_MULREC, [&] { record.SegmentCount = static_cast<uint32_t>(std::min<int64_t>(fit, UINT32_MAX)); });
      if (status != QV_STATUS_SUCCESS) return status;
    }
  }
  return coerced ? QV_STATUS_COERCED : QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::ferrox
