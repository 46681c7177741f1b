// The parameter requests of a system: driver parameter ids read back (get) and applied (set).
// A caller's record is probed and copied in once; only the copy is used, and results go out only
// to ranges probed for writing (-48 otherwise). Counts and lengths are bounded by the system
// (channels -23, triggers -52, boards -68) and by the flash, in 64 bits, before anything is
// touched.
#include <algorithm>
#include <cstring>
#include <memory>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

// The base flash is 4 MiB. Ids 29 and 30 check their ranges against this length, while ids 20 and
// 21 use the add-on's own size.
constexpr uint32_t kFlashSize = 0x400000;
constexpr uint32_t kCmdProcessorCommand34 = 0x3000000;
constexpr uint32_t kParamDelayLine = 32;        // a timing channel's trim
constexpr uint32_t kParamMeasureReferences = 35;  // the reference table of every range measured again
constexpr uint32_t kParamSaveCalibration = 36;    // the working calibration block into the add-on flash
// The processor's parameter blocks (ids 41 read, 42 write): a selector, then four words.
constexpr uint32_t kParamReadParameterBlock = 41, kParamWriteParameterBlock = 42;
// The loop index is added to the word command, so the four words go out under 0x210020 to
// 0x210023. The store command then carries the selector.
constexpr uint32_t kCmdParameterWords = 0x210020, kCmdParameterStore = 0x1410000;
// Reading runs the other way round: the selector goes first, then the words come back from
// 0x200020 to 0x200023.
constexpr uint32_t kCmdParameterSelect = 0x1300000, kCmdParameterReadWords = 0x200020;

// One layout serves both directions: id 42 takes the selector and words, and id 41 takes the
// selector and returns the whole record with read filled in.
struct PARAMETER_BLOCK_RECORD {
  uint32_t selector;
  uint32_t words[4];  // written by id 42
  uint32_t read[4];   // filled by id 41
};
// The record is copied to and from user memory by its size (4 + 16 + 16 bytes), so a changed field
// would shift what callers see.
static_assert(sizeof(PARAMETER_BLOCK_RECORD) == 36);

// The board-addressed records of ids 27, 38, 39 and 43.
struct BOARD_VALUE_RECORD {
  uint32_t size;
  // Resolved with FindBoardByNumber; a number that finds no board is answered with
  // QV_E_CARD_INDEX.
  uint8_t board;
  uint8_t value;  // id 38: the offset; ids 39, 43: the engine
  // The signed trigger code: an offset for id 39, a gain for id 43. A get fills it and a set takes
  // it; id 38 leaves it as it came.
  int16_t code;
};
static_assert(sizeof(BOARD_VALUE_RECORD) == 8);

// Id 32: a timing channel's trim (SetTimingTrim); the flags count when not 0.
struct DELAY_LINE_RECORD {
  uint16_t channel;
  uint16_t value;
  uint16_t fineCoarse;
  uint16_t fallingEdge;
};
static_assert(sizeof(DELAY_LINE_RECORD) == 8);

// Id 27: one calibration DAC of one board. The reserved fields keep value on an even offset and
// the record at 12 bytes.
struct DAC_RECORD {
  uint32_t size;
  uint8_t board;
  // The DAC is written when this is 0; any other value is answered with success and writes
  // nothing.
  uint8_t flag;
  uint8_t dac;
  uint8_t reserved;
  uint16_t value;
  uint16_t reserved2;
};
static_assert(sizeof(DAC_RECORD) == 12);

// A counted array of the caller (count, then count rows), copied in once; the count bounded by
// limit (refused with tooMany) before anything else is read.
template <class Row>
QV_STATUS ReadArray(UserAddress address, uint32_t limit, QV_STATUS tooMany, uint32_t* count,
                    std::unique_ptr<PoolBuffer>* rows) {
  // The count is fetched once and bounded here, so the allocation and the copy below both work
  // from the same checked number even if the caller changes its memory meanwhile.
  if (!ReadUser(address, count, sizeof *count)) return QV_E_INVALID_POINTER;
  if (*count > limit) return tooMany;
  *rows = std::make_unique<PoolBuffer>(uint64_t{*count} * sizeof(Row));
  if (!(*rows)->template as<Row>()) return QV_E_KERNEL_MEMORY;
  // The rows start right behind the 4-byte count. A count of 0 skips the read and succeeds with no
  // rows, so the callers then run with an empty array.
  if (*count && !ReadUser(address + sizeof *count, (*rows)->template as<Row>(), *count * sizeof(Row))) {
    return QV_E_INVALID_POINTER;
  }
  return QV_STATUS_SUCCESS;
}

// A parameter request answered by one of the two tables: the status word, 4 bytes.
template <class Table>
NTSTATUS AnswerParams(Irp& irp, Table table) {
  // DeviceControl's table admits the parameter requests with exactly 24 input bytes, so a shorter
  // buffer is refused before it reaches this copy.
  QVDRV_PARAMS_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  // The table's result travels in the output word; the request itself completes through
  // ReplyStatus, so a refused parameter is not a failed I/O request.
  return ReplyStatus(irp, table(request.ParamId, reinterpret_cast<UserAddress>(request.Record)));
}

}  // namespace

// Copies a flash request in and checks its range against the part it addresses. A range outside
// the part gives the same code as an unreadable record. Callers go on with the copy in request, so
// the length they allocate is the length checked here.
QV_STATUS ReadFlashRequest(UserAddress address, FLASH_REQUEST* request, uint32_t partSize) {
  if (!ReadUser(address, request, sizeof *request)) return QV_E_INVALID_POINTER;
  return FlashRangeValid(request->offset, request->length, partSize) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
}

// Reads need the system's master device but not its owner. Gets and sets both run in turn under
// the system's request lock, so a get does not fall into the middle of a set.
NTSTATUS CBoardDevice::HandleGetParams(Irp& irp) {
  return AnswerParams(irp, [this](uint32_t id, UserAddress record) { return GetBoardParams(id, record); });
}

// Unlike the get, this reaches the handler from the system's owner alone; the dispatcher turns
// others away first.
NTSTATUS CBoardDevice::HandleSetParams(Irp& irp) {
  return AnswerParams(irp, [this](uint32_t id, UserAddress record) { return SetBoardParams(id, record); });
}

// Answers one parameter id. The board family is asked first: when GetFamilyParams returns true its
// status is final, so a family can add ids or replace those of the switch below.
QV_STATUS CBoardDevice::GetBoardParams(uint32_t id, UserAddress record) {
  if (QV_STATUS status; GetFamilyParams(id, record, &status)) return status;
  switch (id) {
    case QV_PARAM_CHANNELS: {
      uint32_t count = 0;
      std::unique_ptr<PoolBuffer> rows;
      // The caller's rows are input as well as output: ReadChannelConfig works on rows that are
      // already filled in, just as CommitCachedConfig numbers its rows before the same call.
      QV_STATUS status = ReadArray<QVCHANNELCONFIG>(record, SystemChannels(), QV_E_CHANNEL_INDEX, &count, &rows);
      if (status != QV_STATUS_SUCCESS) return status;
      ReadChannelConfig(rows->as<QVCHANNELCONFIG>(), count);
      // The rows go back behind the count, which stays as the caller wrote it.
      return WriteUser(record + 4, rows->as<QVCHANNELCONFIG>(), count * sizeof(QVCHANNELCONFIG)) ? QV_STATUS_SUCCESS
                                                                                                : QV_E_INVALID_POINTER;
    }
    case QV_PARAM_TRIGGERS: {
      uint32_t count = 0;
      std::unique_ptr<PoolBuffer> rows;
      // The limit covers the whole system: with two engines a board and three boards, up to 6 rows
      // are accepted.
      QV_STATUS status = ReadArray<QVTRIGGERCONFIG>(record, TriggerEnginesPerBoard() * SystemBoards(), QV_E_TRIGGER_COUNT, &count, &rows);
      if (status != QV_STATUS_SUCCESS) return status;
      ReadTriggerConfig(rows->as<QVTRIGGERCONFIG>(), count);
      return WriteUser(record + 4, rows->as<QVTRIGGERCONFIG>(), count * sizeof(QVTRIGGERCONFIG)) ? QV_STATUS_SUCCESS
                                                                                                : QV_E_INVALID_POINTER;
    }
    case QV_PARAM_ACQUISITION: {
      QVACQUISITIONCONFIG acquisition;
      ReadAcquisitionConfig(acquisition);
      return WriteUser(record, &acquisition, sizeof acquisition) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case 8:
      return WriteUser(record, &firConfig(), sizeof(FIR_CONFIG)) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    case 9: {
      // Images 1 and 2 only; the options of image 0 are not part of this answer.
      const uint32_t words[2] = {firmwareInfo().imageOptions[1], firmwareInfo().imageOptions[2]};
      return WriteUser(record, words, sizeof words) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case QV_PARAM_FFT_INFO:
      return WriteUser(record, &fftInfo_, sizeof fftInfo_) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    case 10: {
      const uint32_t words[2] = {TimeStampClock(), 0};
      return WriteUser(record, words, sizeof words) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case 16: {
      // The table is only probed: nothing is copied.
      if (!(loadedImageOptions & flashmap::kOptionFft)) return QV_E_INVALID_REQUEST;
      uint16_t count = 0;
      // Entries are 2 bytes each from record + 4. The count has 16 bits, so the length is at most
      // 131,070 bytes and cannot overflow.
      if (!ReadUser(record, &count, sizeof count) || !ProbeUserWrite(record + 4, 2u * count, 1)) return QV_E_INVALID_POINTER;
      return QV_STATUS_SUCCESS;
    }
    case 20:
    case 29: {
      FLASH_REQUEST request;
      // The id picks the part, and with it the limit: 20 reads the add-on flash, 29 the base
      // flash. The same choice is made again at the read below.
      QV_STATUS status = ReadFlashRequest(record, &request, id == 20 ? AddonFlashSize() : kFlashSize);
      if (status != QV_STATUS_SUCCESS) return status;
      // The destination is probed before the flash is read, so a bad buffer costs neither an
      // allocation nor a flash access.
      if (!ProbeUserWrite(request.buffer, request.length, 1)) return QV_E_INVALID_POINTER;
      PoolBuffer bytes(request.length);
      if (!bytes.as<uint8_t>()) return QV_E_KERNEL_MEMORY;
      status = id == 20 ? ReadAddonFlash(bytes.as<uint8_t>(), request.offset, request.length)
                        : ReadFlash(bytes.as<uint8_t>(), request.offset, request.length);
      // The bytes pass through the pool buffer and reach the caller after a successful read. The
      // copy is checked although the range was probed, because the caller can unmap it in between.
      if (status == QV_STATUS_SUCCESS && !CopyToUser(request.buffer, bytes.as<uint8_t>(), request.length)) {
        status = QV_E_INVALID_POINTER;
      }
      return status;
    }
    case 22: {
      if (!ProbeUserWrite(record, sizeof(NVRAM_IMAGE), 1)) return QV_E_INVALID_POINTER;
      NVRAM_IMAGE image;
      const QV_STATUS status = ReadNvRam(image);
      if (status == QV_STATUS_SUCCESS && !CopyToUser(record, &image, sizeof image)) return QV_E_INVALID_POINTER;
      return status;
    }
    case 38:
    case 39:
    case 43: {
      BOARD_VALUE_RECORD value;
      if (!ReadUser(record, &value, sizeof value)) return QV_E_INVALID_POINTER;
      const CBoardDevice* board = FindBoardByNumber(value.board);
      if (!board) return QV_E_CARD_INDEX;
      if (id == 38) {
        // The offset travels as one byte: -3 goes out as 0xFD, and the set request turns it back
        // with a cast to int8_t.
        value.value = static_cast<uint8_t>(board->GetTrigAddrOffset());
      } else {
        // Engines are numbered from 1 while engines_ starts at 0. This check has to stay ahead of
        // the index, since the number comes from the caller.
        if (value.value != 1 && value.value != 2) return QV_E_TRIGGER_INDEX;
        const TRIGGER_ENGINE& e = board->engines_[value.value - 1];
        // The code is looked up for the engine's present source, condition and range, so the same
        // request can give another value after the triggers are configured differently.
        value.code = id == 39 ? board->TriggerOffsetCode(value.value, e.source, e.condition, e.range)
                              : board->TriggerGainCode(value.value, e.source, e.condition, e.range);
      }
      return WriteUser(record, &value, sizeof value) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case QV_PARAM_VERSION_INFO:
      return WriteUser(record, &versions_.info, sizeof versions_.info) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    case kParamReadParameterBlock: {
      PARAMETER_BLOCK_RECORD block;
      // Both the read and the write access are settled before the processor is given a command, so
      // a bad record leaves its selection alone.
      if (!ReadUser(record, &block, sizeof block) || !ProbeUserWrite(record, sizeof block, 1)) return QV_E_INVALID_POINTER;
      // The select must come first: the four read commands carry no selector of their own and
      // return words of the block chosen here.
      QV_STATUS status = WriteNios(block.selector, kCmdParameterSelect);
      for (uint32_t i = 0; i < 4; ++i) block.read[i] = ReadNios(0, kCmdParameterReadWords + i);
      if (!CopyToUser(record, &block, sizeof block)) status = QV_E_INVALID_POINTER;
      return status;
    }
    case 44: {
      // Same two-word layout as the set of id 44: the pulse output value, then the slave option as
      // 0 or 1.
      const uint16_t words[2] = {static_cast<uint16_t>(settings_.pulseOut), settings_.slaveOption ? uint16_t{1} : uint16_t{0}};
      return WriteUser(record, words, sizeof words) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case QV_PARAM_BOARD_PARAMS: {
      const QVBOARD_PARAMS params = BuildBoardParams();
      return WriteUser(record, &params, sizeof params) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    default:
      return QV_E_PARAMETER_ID;
  }
}

// The clock rate that id 10 reports. With bit 0 of TimeStampConfig set it is one of two fixed
// rates chosen by a board option; otherwise it follows the sample rate, divided by 2 in dual mode
// and by 4 elsewhere. At 100,000,000 samples a second that gives 50,000,000 or 25,000,000.
uint32_t CBoardDevice::TimeStampClock() const {
  if (acquisition_.TimeStampConfig & 0x1) return (firmwareInfo().boardOptions[1] & 0x1) ? 111'000'000 : 133'000'000;
  return static_cast<uint32_t>(sampleRate() / ((acquisition_.Mode & kModeDual) ? 2 : 4));
}

// Describes what the whole system can do. The record starts from this board's words and is then
// narrowed with each other board's by a bitwise AND, so an option bit survives only when every
// board has it.
QVBOARD_PARAMS CBoardDevice::BuildBoardParams() const {
  QVBOARD_PARAMS p = {};
  p.Size = sizeof p;
  p.PciDeviceId = PciDeviceId();
  // Word 0 stands for the base flash, any other for the add-on. The result is exactly 0 or 1,
  // which lets the loop below combine boards with &=.
  auto flashValid = [](const CBoardDevice& b, uint32_t word) {
    return word == 0 ? uint32_t{(b.boardFlags() & kBoardFlashImage0Valid) && !b.firmwareInfo().baseChecksumInvalid}
                     : uint32_t{b.addonInitialised && !b.firmwareInfo().addonChecksumInvalid};
  };
  p.FlashValid[0] = flashValid(*systemHead_, 0);
  p.FlashValid[1] = flashValid(*systemHead_, 1);
  p.Options1 = BoardOptionWord(1);
  p.Options2 = BoardOptionWord(2);
  // Per image: the base flash table's option and packed version words, the add-on table's option
  // word; of the add-on images only the running one's version (image 0) is known.
  for (unsigned i = 0; i < 3; ++i) {
    p.ImageOptions[i] = firmwareInfo().imageOptions[i];
    p.AddonImageOptions[i] = firmwareInfo().addonImageOptions[i];
    p.ImageVersions[i] = firmwareInfo().imageVersions[i];
  }
  p.AddonImageVersions[0] = versions_.info.Versions[2];
  // The words common to every board of the system; an image not on every board has no version.
  ForEachSystemBoard([&](CBoardDevice& b) {
    // This board's words are the starting values already.
    if (&b == this) return;
    const FIRMWARE_INFO& f = b.firmwareInfo();
    // Only images 1 and 2 are narrowed; the words of image 0 stay those of this board.
    for (unsigned i = 1; i <= 2; ++i) {
      // For example, option words 0x5 and 0x4 leave 0x4 and keep the version, while 0x1 and 0x4
      // leave 0 and the version is cleared below.
      p.ImageOptions[i] &= f.imageOptions[i];
      p.AddonImageOptions[i] &= f.addonImageOptions[i];
      if (!p.ImageOptions[i]) p.ImageVersions[i] = 0;
      if (!p.AddonImageOptions[i]) p.AddonImageVersions[i] = 0;
    }
    p.FlashValid[0] &= flashValid(b, 0);
    p.FlashValid[1] &= flashValid(b, 1);
    p.Options1 &= b.BoardOptionWord(1);
    p.Options2 &= b.BoardOptionWord(2);
  });
  return p;
}

// Lists the ids that SetBoardParams refuses with QV_E_ASYNC_PENDING while an acquisition or a
// transfer runs. An id left out falls to the default and is applied during a run, so a new
// parameter that disturbs the capture has to be entered here.
bool CBoardDevice::ChangesCapture(uint32_t id) const {
  switch (id) {
    // The configuration: the capture window is written again (the capture stopped), an image may
    // be loaded, the commit calibrates.
    case QV_PARAM_SYSTEM_CONFIG:
    case QV_PARAM_CHANNELS:
    case QV_PARAM_TRIGGERS:
    case QV_PARAM_ACQUISITION:
    // The flash writes load the image or the add-on again.
    case 21:
    case 30:
    // The processing set-ups: the filter and the processing unit work on the capture, and the
    // read-out's arithmetic follows them.
    case 8:
    case 13:
    case 14:
    case 15:
    case 16:
      return true;
    case kParamMeasureReferences:
      // Without calibration DACs the set request refuses this id as unknown. Returning false lets
      // that answer through instead of a pending error during a run.
      return family().calDacs != nullptr;
    default:
      return false;
  }
}

// Applies one parameter id. The order matters: the running capture is checked first, then the
// family is asked, then the common switch. A record is copied in completely before the boards are
// touched.
QV_STATUS CBoardDevice::SetBoardParams(uint32_t id, UserAddress record) {
  // The owner's running acquisition or transfer keeps the capture it was started with.
  if (ChangesCapture(id) && AcquisitionRuns()) return QV_E_ASYNC_PENDING;
  // Coming after the run check, a family's own handling of a listed id is held back during an
  // acquisition too.
  if (QV_STATUS status; SetFamilyParams(id, record, &status)) return status;
  switch (id) {
    case QV_PARAM_SYSTEM_CONFIG:
      return CommitUserConfig(record);
    case QV_PARAM_CHANNELS: {
      uint32_t count = 0;
      std::unique_ptr<PoolBuffer> rows;
      const QV_STATUS status = ReadArray<QVCHANNELCONFIG>(record, SystemChannels(), QV_E_CHANNEL_INDEX, &count, &rows);
      // Rows are applied only when the complete array was copied in; a bad count or pointer leaves
      // the channels as they were.
      return status == QV_STATUS_SUCCESS ? ApplyChannelConfig(rows->as<QVCHANNELCONFIG>(), count) : status;
    }
    case QV_PARAM_TRIGGERS: {
      uint32_t count = 0;
      std::unique_ptr<PoolBuffer> rows;
      const QV_STATUS status = ReadArray<QVTRIGGERCONFIG>(record, TriggerEnginesPerBoard() * SystemBoards(), QV_E_TRIGGER_COUNT, &count, &rows);
      return status == QV_STATUS_SUCCESS ? ApplyTriggerConfig(rows->as<QVTRIGGERCONFIG>(), count) : status;
    }
    case QV_PARAM_ACQUISITION: {
      QVACQUISITIONCONFIG acquisition;
      if (!ReadUser(record, &acquisition, sizeof acquisition)) return QV_E_INVALID_POINTER;
      return systemHead_->ApplyAcquisitionConfig(&acquisition);
    }
    case 8: {
      FIR_CONFIG config;
      // Either option is enough. The image is checked before the record is read, so the wrong
      // image is reported even when the pointer is bad too.
      if (!(loadedImageOptions & (flashmap::kOptionFir | flashmap::kOptionProcessingUnit))) return QV_E_INVALID_REQUEST;
      if (!ReadUser(record, &config, sizeof config)) return QV_E_INVALID_POINTER;
      QV_STATUS status = QV_STATUS_SUCCESS;
      ForEachSystemBoard([&](CBoardDevice& b) { status = b.ConfigureProcessingFir(config); });
      return status;
    }
    case 13:
    case 14: {
      if (!(loadedImageOptions & flashmap::kOptionProcessingUnit)) return QV_E_INVALID_REQUEST;
      ENVELOPE_CONFIG envelope;
      FFT_CONTROL control;
      // One read serves both ids. Destination and length are chosen by the same test and must stay
      // paired; the cast to void* gives the two pointers a common type.
      if (!ReadUser(record, id == 13 ? static_cast<void*>(&envelope) : &control,
                    id == 13 ? sizeof envelope : sizeof control)) {
        return QV_E_INVALID_POINTER;
      }
      QV_STATUS status = QV_STATUS_SUCCESS;
      ForEachSystemBoard([&](CBoardDevice& b) { status = id == 13 ? b.ConfigureEnvelope(envelope) : b.SetFftControl(control); });
      return status;
    }
    case QV_PARAM_FFT_INFO: {
      // Setting needs the FFT image loaded, whereas the get of this id answers from fftInfo_ with
      // any image.
      if (!(loadedImageOptions & flashmap::kOptionFft)) return QV_E_INVALID_REQUEST;
      QVFFT_INFO info;
      if (!ReadUser(record, &info, sizeof info)) return QV_E_INVALID_POINTER;
      QV_STATUS status = QV_STATUS_SUCCESS;
      ForEachSystemBoard([&](CBoardDevice& b) { status = b.SetFftInfo(&info); });
      return status;
    }
    case 16: {
      if (!(loadedImageOptions & flashmap::kOptionFft)) return QV_E_INVALID_REQUEST;
      uint16_t count = 0;
      if (!ReadUser(record, &count, sizeof count) || !ProbeUserRead(record + 4, 2u * count, 1)) return QV_E_INVALID_POINTER;
      ForEachSystemBoard([&](CBoardDevice& b) { b.LoadFftTable(count); });
      return QV_STATUS_SUCCESS;
    }
    case 21:
    case 30: {
      FLASH_REQUEST request;
      // As for the reads: 21 addresses the add-on flash, 30 the base flash, each with its own size
      // limit.
      QV_STATUS status = ReadFlashRequest(record, &request, id == 21 ? AddonFlashSize() : kFlashSize);
      if (status != QV_STATUS_SUCCESS) return status;
      PoolBuffer bytes(request.length);
      if (!bytes.as<uint8_t>()) return QV_E_KERNEL_MEMORY;
      // The new contents are in kernel memory before the flash is touched, so an unreadable buffer
      // leaves it as it was and the caller cannot alter the bytes during the write.
      if (!ReadUser(request.buffer, bytes.as<uint8_t>(), request.length)) return QV_E_INVALID_POINTER;
      // The flash engine's 0 (a byte that would not program, a part that stayed busy) is a failure.
      if (id == 21) {
        status = AddonFlashWritten(FlashWriteResult(WriteAddonFlash(bytes.as<uint8_t>(), request.offset, request.length, 0),
                                                    request.offset));
        if (status == QV_STATUS_SUCCESS) {
          // Only the kSystemTableBuilt bit of the old word is kept; the other bits are replaced by
          // the options of the add-on image now in use.
          system_->info.AddonOptions = (system_->info.AddonOptions & kSystemTableBuilt) | firmwareInfo().addonImageInUseOptions;
        }
      } else {
        status = UpdateFlashRegion(bytes.as<uint8_t>(), request.offset, request.length, 0);
        status = FlashWriteResult(status, request.offset);
        // The driver's copy of the base flash information is renewed before SelectFirmwareImage(0)
        // runs below.
        if (status == QV_STATUS_SUCCESS) ReadBaseFlashInfo(false);
        // The write loaded image 0 again: the driver runs it from here on (its transfers, its data
        // format), and the next request for another image loads that again.
        if (currentImage_ != 0) {
          currentImage_ = 0;
          // The mode bits must agree with currentImage_: left set, they would still name image 1
          // or 2 while image 0 runs.
          acquisition_.Mode &= ~(QV_MODE_FLASH_IMAGE_1 | QV_MODE_FLASH_IMAGE_2);
          SelectFirmwareImage(0);
          ResetProcessingControls();
          OnFirmwareImageSwitched();
        }
        OnBaseFlashWritten();
      }
      return status;
    }
    case 23: {
      NVRAM_IMAGE image;
      if (!ReadUser(record, &image, sizeof image)) return QV_E_INVALID_POINTER;
      const QV_STATUS status = WriteNvRam(image);
      // A successful write is followed by CheckNvRam, and its result becomes the answer.
      return status == QV_STATUS_SUCCESS ? CheckNvRam() : status;
    }
    case 27: {
      DAC_RECORD dac;
      if (!ReadUser(record, &dac, sizeof dac)) return QV_E_INVALID_POINTER;
      CBoardDevice* board = FindBoardByNumber(dac.board);
      if (!board) return QV_E_CARD_INDEX;
      // The DAC belongs to the board named in the record, which need not be the master that
      // received the request.
      return dac.flag == 0 ? board->WriteCalDac(dac.dac, dac.value) : QV_STATUS_SUCCESS;
    }
    case 31: {
      uint16_t mode = 0;
      if (!ReadUser(record, &mode, sizeof mode)) return QV_E_INVALID_POINTER;
      return SetSelfTestMode(mode);
    }
    case kParamDelayLine: {
      DELAY_LINE_RECORD line;
      // A family without calibration DACs answers as if the id did not exist, before the record is
      // looked at.
      if (!family().calDacs) return QV_E_PARAMETER_ID;
      if (!ReadUser(record, &line, sizeof line)) return QV_E_INVALID_POINTER;
      return SetTimingTrim(line.channel, line.value, line.fineCoarse != 0, line.fallingEdge != 0);
    }
    case 34:
      return WriteNios(0, kCmdProcessorCommand34);
    case kParamMeasureReferences:
      if (!family().calDacs) return QV_E_PARAMETER_ID;
      // This comes before the measurement, so the front ends count as uncalibrated by the time the
      // reference table changes.
      ForgetCalibratedFrontEnds();
      return MeasureCalibReferences(-1);
    case kParamWriteParameterBlock: {
      PARAMETER_BLOCK_RECORD block;
      if (!ReadUser(record, &block, sizeof block)) return QV_E_INVALID_POINTER;
      QV_STATUS status = QV_STATUS_SUCCESS;
      // Stops at the first word that fails. The store command below is sent only after all four
      // words went through, so a partly written block is not stored.
      for (uint32_t i = 0; i < 4 && status == QV_STATUS_SUCCESS; ++i) status = WriteNios(block.words[i], kCmdParameterWords + i);
      return status == QV_STATUS_SUCCESS ? WriteNios(block.selector, kCmdParameterStore) : status;
    }
    case kParamSaveCalibration: {
      uint32_t bits = 0;
      if (!ReadUser(record, &bits, sizeof bits)) return QV_E_INVALID_POINTER;
      // The calibration area's offset is passed along, as the other flash writes pass theirs.
      return FlashWriteResult(WriteCalibToAddonFlash(bits), flashmap::kAddonCalibration);
    }
    case QV_PARAM_RESET_TIMESTAMP:
      ResetTimeStampCounter();
      return QV_STATUS_SUCCESS;
    case 38:
    case 39:
    case 43: {
      BOARD_VALUE_RECORD value;
      if (!ReadUser(record, &value, sizeof value)) return QV_E_INVALID_POINTER;
      CBoardDevice* board = FindBoardByNumber(value.board);
      if (!board) return QV_E_CARD_INDEX;
      if (id == 38) {
        // The cast restores the sign before the value is widened: 0xFD becomes -3, not 253.
        board->SetTrigAddrOffset(static_cast<int8_t>(value.value));
        return QV_STATUS_SUCCESS;
      }
      if (value.value != 1 && value.value != 2) return QV_E_TRIGGER_INDEX;
      const TRIGGER_ENGINE& e = board->engines_[value.value - 1];
      // The counterpart of the get: the code is stored for the engine's present source, condition
      // and range, as an offset for id 39 and a gain for id 43.
      board->SetTriggerCode(id == 39, value.value, e.source, e.condition, e.range, value.code);
      return QV_STATUS_SUCCESS;
    }
    case 44: {
      uint16_t words[2];
      if (!ReadUser(record, words, sizeof words)) return QV_E_INVALID_POINTER;
      return SetPulseOutOptions(words[0], words[1] != 0);
    }
    case 45:
      ForEachSlaveThenMaster([](CBoardDevice& b) { b.PulseControlBit1(); });
      return QV_STATUS_SUCCESS;
    case 46: {
      uint16_t value = 0;
      if (!ReadUser(record, &value, sizeof value)) return QV_E_INVALID_POINTER;
      return SetExtTrigEnable(value);
    }
    case 47: {
      // A 16-byte record of which two fields are used: a 16-bit channel at byte 4 and a 32-bit
      // kind at byte 8. They are taken out with memcpy, since a byte array promises no alignment
      // for them.
      uint8_t words[16];
      if (!ReadUser(record, words, sizeof words)) return QV_E_INVALID_POINTER;
      uint16_t channel = 0;
      uint32_t kind = 0;
      std::memcpy(&channel, words + 4, sizeof channel);
      std::memcpy(&kind, words + 8, sizeof kind);
      // Channels count from 1 across the whole system, so 0 is refused as well as a number past
      // the last one.
      if (channel == 0 || channel > SystemChannels()) return QV_E_CHANNEL_INDEX;
      // Odd channels select 1 and even ones 2: channel 3 gives 1, channel 4 gives 2.
      SelectCalSource(channel % 2 ? 1 : 2, kind);
      return QV_STATUS_SUCCESS;
    }
    default:
      return QV_E_PARAMETER_ID;
  }
}

// Stores one trigger code in the working calibration block. The group is chosen by kind, source
// and range; within a group each engine has three consecutive entries, one per condition. The
// engine must be 1 or 2, which the caller has checked, as it is used in the index unchecked.
void CBoardDevice::SetTriggerCode(bool offset, uint32_t engine, int32_t source, uint32_t condition, uint32_t range,
                                  int16_t code) {
  // Offsets use groups 0, 2 and 3, gains 1, 4 and 5. The range counts only for a negative source:
  // with range 2000 an offset goes to group 2 and a gain to group 4.
  const unsigned group = offset ? (source >= 0 ? 0 : range == 2000 ? 2 : 3) : (source >= 0 ? 1 : range == 2000 ? 4 : 5);
  // Conditions above 2 share the third entry: engine 2 with condition 5 gives (2 - 1) * 3 + 2 = 5,
  // the last entry of the two engines.
  calibration_.triggerCodes[group][(engine - 1) * 3 + std::min(condition, 2u)] = code;
}

// ---- commits ----

QV_STATUS CBoardDevice::CommitUserConfig(UserAddress record) {
  // The configuration and the three parts it points to are copied in before anything is committed,
  // so a bad pointer or count in any of them leaves the system unchanged.
  QVSYSTEMCONFIG config;
  if (!ReadUser(record, &config, sizeof config)) return QV_E_INVALID_POINTER;
  // The pointers inside the record are followed only once its size matches this layout.
  if (config.Size != sizeof config) return QV_E_STRUCT_SIZE;
  QVACQUISITIONCONFIG acquisition;
  if (!ReadUser(reinterpret_cast<UserAddress>(config.Acquisition), &acquisition, sizeof acquisition)) {
    return QV_E_INVALID_POINTER;
  }
  uint32_t triggerCount = 0, channelCount = 0;
  std::unique_ptr<PoolBuffer> triggers, channels;
  const UserAddress triggerAddress = reinterpret_cast<UserAddress>(config.Triggers);
  QV_STATUS status =
      ReadArray<QVTRIGGERCONFIG>(triggerAddress, TriggerEnginesPerBoard() * SystemBoards(), QV_E_TRIGGER_COUNT, &triggerCount, &triggers);
  if (status != QV_STATUS_SUCCESS) return status;
  status = ReadArray<QVCHANNELCONFIG>(reinterpret_cast<UserAddress>(config.Channels), SystemChannels(),
                                      QV_E_CHANNEL_INDEX, &channelCount, &channels);
  if (status != QV_STATUS_SUCCESS) return status;
  status = CommitSystemConfig(acquisition, channels->as<QVCHANNELCONFIG>(), channelCount,
                              triggers->as<QVTRIGGERCONFIG>(), triggerCount);
  // The entries without a source learn the impedance their engine keeps.
  if (triggerCount) WriteUser(triggerAddress + 4, triggers->as<QVTRIGGERCONFIG>(), triggerCount * sizeof(QVTRIGGERCONFIG));
  // This is the commit's own result; the write-back above does not alter it.
  return status;
}

// Commits the configuration the driver already holds, through the same CommitSystemConfig as a
// caller's. ReapplySystemConfig uses it after a reset, when the boards have been loaded again. It
// covers every channel and engine of the system and touches no user memory.
QV_STATUS CBoardDevice::CommitCachedConfig() {
  QVACQUISITIONCONFIG acquisition;
  ReadAcquisitionConfig(acquisition);
  const uint32_t channelCount = SystemChannels(), triggerCount = TriggerEnginesPerBoard() * SystemBoards();
  PoolBuffer channels(channelCount * sizeof(QVCHANNELCONFIG)), triggers(triggerCount * sizeof(QVTRIGGERCONFIG));
  if (!channels.as<QVCHANNELCONFIG>() || !triggers.as<QVTRIGGERCONFIG>()) return QV_E_KERNEL_MEMORY;
  for (uint32_t i = 0; i < channelCount; ++i) {
    // Each row gets its size and its number, counted from 1, before ReadChannelConfig fills in the
    // stored settings.
    channels.as<QVCHANNELCONFIG>()[i] = {sizeof(QVCHANNELCONFIG), i + 1, 0, 0, 0, 0, 0, 0};
  }
  for (uint32_t i = 0; i < triggerCount; ++i) {
    // The trigger rows are numbered the same way and start from fixed values, which
    // ReadTriggerConfig then works over.
    triggers.as<QVTRIGGERCONFIG>()[i] = {sizeof(QVTRIGGERCONFIG), i + 1, 1, 0, 0, 1, 2000, 1'000'000, {}};
  }
  ReadChannelConfig(channels.as<QVCHANNELCONFIG>(), channelCount);
  ReadTriggerConfig(triggers.as<QVTRIGGERCONFIG>(), triggerCount);
  return CommitSystemConfig(acquisition, channels.as<QVCHANNELCONFIG>(), channelCount, triggers.as<QVTRIGGERCONFIG>(),
                            triggerCount);
}

}  // namespace qv::kdrv
