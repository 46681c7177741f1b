// FPGA configuration of an older board: the image file's directory, the base targets clocked
// serially through register 0x08, the embedded bitstream, the daughter memory board's FPGA through
// the DMB data register, the add-on FPGA through indexed register 255 and a PLD on board registers
// 0x70 (port) and 0x74 (done).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QvDrvMessages.h"
#include "QvFirmwareFiles.h"
#include "QvRk300Base.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

namespace {

constexpr uint32_t kNvBlockBytes = 128;
constexpr unsigned kTrailingClocks = 10;
constexpr unsigned kAddonInitPolls = 200;
// The PLD's port: data bit 0, clock bit 1, the program line the target's wiring names; its status
// register's done bits likewise; nine clocks after the stream.
constexpr uint32_t kPldPort = 0x70, kPldStatus = 0x74, kPldData = 0x01, kPldClock = 0x02;
constexpr unsigned kPldTrailingClocks = 9;

// Assembled byte by byte, so the result depends neither on the alignment of p nor on the host's
// byte order: bytes 34 12 give 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before its shift; as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The EEPROM width code of the nvRAM's EEPROM size: 2 for 1024 bits, 0 for 4096 and 16384, 0xFF
// for no such EEPROM.
uint8_t EepromWidthCode(uint16_t bits) {
  if (bits == 1024) return 2;
  if (bits == 4096 || bits == 16384) return 0;
  return 0xFF;
}

// Closes a firmware file and frees a chunk buffer when the loader leaves.
struct FileAndChunk {
  FILE_HANDLE file = nullptr;
  uint8_t* chunk = nullptr;
  // Runs on every return path of a loader, including the one where AllocateChunk failed, so
  // FreePoolBlock may then be handed null.
  ~FileAndChunk() {
    if (file) CloseFileHandle(file);
    FreePoolBlock(chunk);
  }
};

}  // namespace

// Returns the nvRAM read's own result when that is not 1, 0 when the image file does not open or
// the board version is too low, else 1. The nvRAM fields come first because ReadImageDirectory
// filters the file by targetCount and expectedIds.
int CRk300Base::LoadBoardConfiguration(const char* fileName) {
  uint8_t block[kNvBlockBytes];
  const int read = ReadNvRamBlock(block);
  if (read != 1) return read;
  boardVersion = block[72];
  role = block[40];
  linkId = Le32(block + 32);
  ownId = Le32(block + 36);
  // A blank nvRAM counts 255 targets: the directory and the expected ids have room for four.
  targetCount = std::min<uint8_t>(block[41], kFpgaTargets);
  // The two halves lie apart in the block: the low 16 bits at byte 46, the high 16 bits at byte
  // 62.
  optionSource = Le16(block + 46) | uint32_t{Le16(block + 62)} << 16;
  // The memory mask names 4 KB to 256 MB: a smaller memory leaves no segment geometry (its depths
  // would come out negative), a larger one is more than the address bits hold.
  memorySize = uint32_t{0} - ((Le32(block + 88) & ~0xFFFu) | 0xF0000000u);
  eepromWidthCode = EepromWidthCode(Le16(block + 44));
  // Ids are 16-bit words from byte 48 on, so target 3 has bytes 54 and 55. Slots past the board's
  // target count are zeroed rather than left with what the block holds there.
  for (unsigned t = 0; t < kFpgaTargets; ++t) expectedIds[t] = t < targetCount ? Le16(block + 48 + 2 * t) : 0;

  if (TestBusMaster()) {
    if (capabilities & kCapabilityBusMaster) LogEvent(QVDRV_MSG_NO_BUS_MASTER);
    capabilities &= ~kCapabilityBusMaster;
    busMasterCapable = false;
  }

  // Targets 1 and 2 share bit 0x04, so pulling it low for one reaches the other as well. Target 3
  // has no lines in this register: its image goes through the DMB registers, and FailTarget clears
  // no bits for it.
  wiring_[0] = {0x02, 0x01, 0x01};
  wiring_[1] = {0x04, 0x08, 0x04};
  wiring_[2] = {0x04, 0x00, 0x01};
  wiring_[3] = {};
  // Image 0 is a real image, so "nothing loaded" has to be -1; otherwise the first request for
  // image 0 would return as already done.
  for (int& image : loadedImage_) image = -1;
  SetShadow(board::kConfig, board::kConfigInitial);
  ClearRegisterBits(board::kConfig, board::kConfigProgramBits);

  FILE_HANDLE file = OpenDriverFile(fileName);
  if (!file) {
    LogEvent(QVDRV_MSG_FILE_OPEN_ERROR, fileName);
    return 0;
  }
  // The name is kept because the file is closed below and the loaders open it again for an image.
  // A longer name is cut to the buffer and still terminated.
  std::snprintf(fileName_, sizeof fileName_, "%s", fileName);
  ReadImageDirectory(file);
  CloseFileHandle(file);
  ResetBoard();
  ReadDmbConfiguration();

  // Bit 0x80 of the device id is ignored, so 0x187 is handled as 0x107.
  switch (PciDeviceId() & ~0x80) {
    // This id drops the padding and then also takes the trim byte and the version check of 0x101.
    case 0x107:
      pretriggerPadding = segmentOverhead = 0;
      [[fallthrough]];
    case 0x101:
      trimBytes[0] = 0x80;
      if (boardVersion < 17) {
        LogEvent(QVDRV_MSG_ERROR_TEXT, "Invalid board version");
        return 0;
      }
      break;
    case 0x10C:
    case 0x10D:
      trimBytes[0] = trimBytes[1] = 0x80;
      pretriggerPadding = segmentOverhead = 0;
      break;
    case 0x102: case 0x105: case 0x106: case 0x109: case 0x10A: case 0x10B: case 0x10E: case 0x10F:
      // Register 0 is status: the control registers' shadows start from what the board holds.
      for (unsigned index = 1; index < 16; ++index) ReadIndexedRegisterBit(index, 0);
      break;
    default: break;
  }
  return 1;
}

// Builds the offset and size tables from the header's entry list. A short read ends the scan and
// keeps the entries found so far; a failed header read leaves the tables zeroed, so that no image
// is found.
void CRk300Base::ReadImageDirectory(FILE_HANDLE file) {
  std::memset(offsets_, 0, sizeof(uint32_t) * kFpgaTargets * kFpgaImages);
  std::memset(sizes_, 0, sizeof(uint32_t) * kFpgaTargets * kFpgaImages);
  QVI_LEGACY_FILE_HEADER header;
  const uint32_t start = 0;
  if (ReadFileBlock(file, &header, sizeof header, &start) != sizeof header) return;
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    QVI_LEGACY_IMAGE_ENTRY entry;
    if (ReadFileBlock(file, &entry, sizeof entry, nullptr) != sizeof entry) return;
    // The target is tested first because it indexes expectedIds. Entries for another FPGA type on
    // the same target are passed over, which lets one file serve differently fitted boards.
    if (entry.target >= targetCount || entry.fpgaId != expectedIds[entry.target]) continue;
    if (offsets_[entry.target][entry.imageIndex] != 0) continue;  // the first entry wins
    offsets_[entry.target][entry.imageIndex] = entry.offset;
    sizes_[entry.target][entry.imageIndex] = entry.size;
  }
}

bool CRk300Base::AllocateChunk(uint8_t** chunk) {
  *chunk = static_cast<uint8_t*>(AllocatePoolBlock(kChunkBytes, false));
  if (!*chunk) LogEvent(QVDRV_MSG_NO_MEMORY);
  return *chunk != nullptr;
}

// Opens the stored file for one image. On failure the image's offset is zeroed, so later requests
// stop at the loaders' offset test instead of trying the file again, until the directory is read
// anew.
int CRk300Base::OpenImageOrForget(unsigned target, unsigned image, FILE_HANDLE* file) {
  *file = OpenDriverFile(fileName_);
  if (*file) return 1;
  LogEvent(QVDRV_MSG_FILE_OPEN_ERROR, fileName_);
  offsets_[target][image] = 0;
  return 0;
}

// Marks the target as empty, so the next request loads again instead of trusting a half-finished
// stream, and drops its program bit. A null text suppresses the log entry when the caller's helper
// has already reported.
void CRk300Base::FailTarget(unsigned target, const char* text) {
  loadedImage_[target] = -1;
  ClearRegisterBits(board::kConfig, wiring_[target].program);
  if (text) LogEvent(QVDRV_MSG_ERROR_TEXT, text);
}

// Wraps LoadBaseImage to remember whether a base target lacks its image. An image that was already
// loaded also returns 1 and so counts as present.
int CRk300Base::LoadFpgaImage(unsigned target, unsigned image) {
  const int result = LoadBaseImage(target, image);
  if (target < kBaseTargets) baseImageMissing_[target] = result != 1;
  return result;
}

int CRk300Base::LoadBaseImage(unsigned target, unsigned image) {
  if (target >= targetCount || image >= kFpgaImages) return 0;
  if (loadedImage_[target] == static_cast<int>(image)) return 1;
  if (offsets_[target][image] == 0) {
    LogEvent(QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, fileName_);
    return 0;
  }
  FILE_HANDLE file;
  if (!OpenImageOrForget(target, image, &file)) {
    DbgPrint("Error openning qvi file. (File rk300base, line %d)\n", __LINE__);
    return 0;
  }
  const uint32_t offset = offsets_[target][image];
  const uint32_t read = ReadFileBlock(file, imageBuffer_, kBaseImageBytes, &offset);
  // The whole image is in imageBuffer_ by now, so the file need not stay open during the slow
  // bit-by-bit transfer.
  CloseFileHandle(file);
  if (read != kBaseImageBytes) {
    LogEvent(QVDRV_MSG_FILE_READ_ERROR, fileName_);
    offsets_[target][image] = 0;
    return 0;
  }
  // Control is disabled while target 0 is being reprogrammed and enabled again below once loading
  // succeeds; after a failure it stays off.
  if (target == 0) ClearRegisterBits(board::kConfig, board::kConfigControlEnable);
  if (!ClockOutFpgaImage(target, imageBuffer_)) {
    FailTarget(target, "FPGA Initialization error.");
    return 0;
  }
  loadedImage_[target] = static_cast<int>(image);
  if (target == 0) {
    SetRegisterBits(board::kConfig, board::kConfigControlEnable);
    WriteRegister(board::kInterruptStatus, Shadow(board::kInterruptStatus));
  }
  return 1;
}

// Pulses the program bit low and high, raises the enable bit, then sends the bytes least
// significant bit first: 0x05 goes out as 1, 0, 1 and five zeros. Returns whether the target's
// done bits are all up.
bool CRk300Base::ClockOutFpgaImage(unsigned target, const uint8_t* data) {
  const FpgaWiring& wiring = wiring_[target];
  ClearRegisterBits(board::kConfig, wiring.program);
  PitDelay(1);
  SetRegisterBits(board::kConfig, wiring.program);
  PitDelay(1);
  SetRegisterBits(board::kConfig, wiring.enable);
  // Taken after the program and enable bits are set, so each raw write below repeats them; without
  // them the first data write would drop the target out of configuration.
  const uint32_t base = Shadow(board::kConfig) & ~(board::kConfigClock | board::kConfigData);
  WriteRegister(board::kConfig, base);
  for (uint32_t i = 0; i < kBaseImageBytes; ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      const uint32_t value = base | (((data[i] >> bit) & 1) ? board::kConfigData : 0);
      // Data is put out with the clock low, then repeated with the clock high, so the data line is
      // already steady at the rising edge.
      WriteRegisterRaw(board::kConfig, value);
      WriteRegisterRaw(board::kConfig, value | board::kConfigClock);
    }
  }
  for (unsigned clock = 0; clock < kTrailingClocks; ++clock) {
    WriteRegisterRaw(board::kConfig, base);
    WriteRegisterRaw(board::kConfig, base | board::kConfigClock);
  }
  return (ReadRegister(board::kStatus) & wiring.done) == wiring.done;
}

// Same protocol as ClockOutFpgaImage for target 0, but with fixed register values and the built-in
// array, so it needs neither the image file nor the shadow: 2 is the program bit, 3 adds the
// enable bit.
bool CRk300Base::LoadEmbeddedBitstream() {
  constexpr uint32_t kHeld = 0x03, kControlEnabled = 0x10003;
  WriteRegisterRaw(board::kConfig, 2);
  WriteRegisterRaw(board::kConfig, 0);
  PitDelay(1);
  WriteRegisterRaw(board::kConfig, 2);
  PitDelay(1);
  WriteRegisterRaw(board::kConfig, kHeld);
  WriteRegisterRaw(board::kConfig, kHeld);
  for (uint32_t i = 0; i < kBaseImageBytes; ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      // The shift binds tighter than the or: a set data bit gives 0x23, a clear one 0x03.
      const uint32_t value = kHeld | ((::EmbeddedBitstream[i] >> bit) & 1) << 5;
      WriteRegisterRaw(board::kConfig, value);
      WriteRegisterRaw(board::kConfig, value | board::kConfigClock);
    }
  }
  for (unsigned clock = 0; clock < kTrailingClocks; ++clock) {
    WriteRegisterRaw(board::kConfig, kHeld);
    WriteRegisterRaw(board::kConfig, kHeld | board::kConfigClock);
  }
  // Written before the done bit is read, so control is on again whatever the outcome.
  WriteRegister(board::kConfig, kControlEnabled);
  // The stream reprogrammed target 0 and, with the program bits it cleared, the targets after it.
  loadedImage_[0] = loadedImage_[1] = loadedImage_[kAddonTarget] = -1;
  const bool done = (ReadRegister(board::kStatus) & wiring_[0].done) != 0;
  if (!done) LogEvent(QVDRV_MSG_ERROR_TEXT, "FPGA Initialization error.");
  return done;
}

// Control is off during the stream and comes back on success. StreamDmbImage may return -9 for
// lack of memory; here anything but 1 becomes 0.
int CRk300Base::LoadDmbFpga(unsigned target, unsigned image) {
  if (target >= targetCount || image >= kFpgaImages) return 0;
  if (loadedImage_[target] == static_cast<int>(image)) return 1;
  if (offsets_[target][image] == 0) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Dmb FPGA image offset error");
    return 0;
  }
  ClearRegisterBits(board::kConfig, board::kConfigControlEnable);
  if (StreamDmbImage(target, image) == 1) {
    SetRegisterBits(board::kConfig, board::kConfigControlEnable);
    loadedImage_[target] = static_cast<int>(image);
    return 1;
  }
  FailTarget(target, "Error loading Dmb FPGA");
  return 0;
}

int CRk300Base::StreamDmbImage(unsigned target, unsigned image) {
  FileAndChunk io;
  if (!AllocateChunk(&io.chunk)) return -9;
  if (!OpenImageOrForget(target, image, &io.file)) return 0;
  // The index stays on the configuration port for the whole stream, so the data register writes
  // that follow all reach it.
  WriteRegister(board::kDmbIndex, dmb::kConfigPort);
  WriteRegister(board::kDmbData, 0);
  PitDelay(1);
  WriteRegister(board::kDmbData, 1);
  PitDelay(1);
  uint32_t offset = offsets_[target][image];
  uint32_t left = sizes_[target][image];
  uint32_t lastBit = 0;
  while (left > 0) {
    const uint32_t want = std::min(left, kChunkBytes);
    const uint32_t got = ReadFileBlock(io.file, io.chunk, want, &offset);
    for (uint32_t i = 0; i < got; ++i) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        lastBit = (io.chunk[i] >> bit) & 1;
        // Bit 2 is data, bit 1 the clock, and bit 0 stays high after the opening 0-to-1 pulse: a
        // one is sent as 5 then 7, a zero as 1 then 3.
        WriteRegisterRaw(board::kDmbData, lastBit << 2 | 1);
        WriteRegisterRaw(board::kDmbData, lastBit << 2 | 3);
      }
    }
    // A short read ends the stream without an error of its own; the configured bit read at the end
    // decides.
    if (got != want) break;
    offset += got;
    left -= got;
  }
  // The last data bit is clocked once more before the trailing clocks.
  WriteRegisterRaw(board::kDmbData, lastBit << 2 | 1);
  WriteRegisterRaw(board::kDmbData, lastBit << 2 | 3);
  for (unsigned clock = 0; clock < kTrailingClocks; ++clock) {
    WriteRegisterRaw(board::kDmbData, 3);
    WriteRegisterRaw(board::kDmbData, 1);
  }
  if (ReadRegisterDirect(board::kDmbData) & dmb::kConfigured) {
    ConfigureDmb();
    return 1;
  }
  LogEvent(QVDRV_MSG_ERROR_TEXT, "Error Initializing DMB");
  return 0;
}

// Loads the add-on FPGA if needed and then writes the default DAC values, which a new load calls
// for. A missing image returns 0 without a log entry and leaves the present configuration alone.
int CRk300Base::LoadAddonImage(unsigned target, unsigned image) {
  if (target >= targetCount || image >= kFpgaImages) return 0;
  if (loadedImage_[target] == static_cast<int>(image)) return 1;
  if (offsets_[target][image] == 0) return 0;
  if (LoadAddonFpga(target, image) == 1) {
    loadedImage_[target] = static_cast<int>(image);
    SetDefaultDacs();
    return 1;
  }
  // The add-on's program bit is the data FPGA's too.
  FailTarget(target, nullptr);
  loadedImage_[1] = -1;
  return 0;
}

int CRk300Base::LoadAddonFpga(unsigned target, unsigned image) {
  FileAndChunk io;
  if (!AllocateChunk(&io.chunk)) return 0;
  if (!OpenImageOrForget(target, image, &io.file)) return 0;
  uint32_t offset = offsets_[target][image];
  const uint32_t size = sizes_[target][image];
  uint32_t got = ReadFileBlock(io.file, io.chunk, std::min(size, kChunkBytes), &offset);
  // Bytes before the first 0xFF are not sent. The search covers the first chunk alone and comes
  // before any write to the port, so a file without the mark fails early.
  const uint8_t* sync = std::find(io.chunk, io.chunk + got, 0xFF);
  if (sync == io.chunk + got) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "FPGA Initialization error.");
    return 0;
  }
  // Reading the status moves the index register away from the add-on port. The port must be
  // selected again before more data is written, as the loop and the trailing clocks do.
  const auto addonStatus = [this] {
    WriteRegister(board::kIndex, indexed::kStatus);
    return static_cast<uint8_t>(ReadRegisterDirect(board::kIndexData));
  };
  // Bit 2 goes high, low and high again to restart configuration; the init bit is then polled up
  // to 200 times with a delay after each miss.
  for (uint8_t value : {4, 0, 5}) WriteIndexedRegister(indexed::kAddonPort, value);
  bool init = false;
  for (unsigned poll = 0; poll < kAddonInitPolls && !init; ++poll) {
    init = (addonStatus() & indexed::kAddonInit) != 0;
    if (!init) PitDelay(1);
  }
  if (!init) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Timeout while reading QV_FPGA_INIT");
    return 0;
  }
  uint32_t left = size;
  const uint8_t* from = sync;
  // The entry's size includes the skipped bytes. With size 300, a first read of 100 and the mark
  // at 16, left becomes 284 and inChunk 84, so 200 remain after this chunk.
  left -= static_cast<uint32_t>(sync - io.chunk);
  uint32_t inChunk = got - static_cast<uint32_t>(sync - io.chunk);
  for (;;) {
    WriteRegister(board::kIndex, indexed::kAddonPort);
    for (uint32_t i = 0; i < inChunk; ++i) {
      // Most significant bit first, unlike the other streams here. Bit 1 carries data and bit 0
      // the clock: a one is 6, 7, 6 and a zero 4, 5, 4.
      for (int bit = 7; bit >= 0; --bit) {
        const uint32_t value = ((from[i] >> bit) & 1) ? 6 : 4;
        WriteRegisterRaw(board::kIndexData, value);
        WriteRegisterRaw(board::kIndexData, value | 1);
        WriteRegisterRaw(board::kIndexData, value & ~1u);
      }
    }
    left -= inChunk;
    if (left == 0) break;
    if (!(addonStatus() & (indexed::kAddonInit | indexed::kAddonDone))) {
      LogEvent(QVDRV_MSG_ERROR_TEXT, "Timeout while reading QV_FPGA_DONE");
      return 0;
    }
    // Advances by the whole read, not by inChunk, since the skipped bytes occupy the file too.
    offset += got;
    got = ReadFileBlock(io.file, io.chunk, std::min(left, kChunkBytes), &offset);
    if (got == 0) break;
    from = io.chunk;
    inChunk = got;
  }
  WriteRegister(board::kIndex, indexed::kAddonPort);
  for (int clock = 0; clock < 4; ++clock) {
    WriteRegisterRaw(board::kIndexData, 5);
    WriteRegisterRaw(board::kIndexData, 4);
  }
  if (addonStatus() & indexed::kAddonDone) return 1;
  LogEvent(QVDRV_MSG_ERROR_TEXT, "Timeout while reading QV_FPGA_DONE");
  return 0;
}

// ---- a PLD on its register pair ----

int CRk300Base::LoadPld(unsigned target, unsigned image) {
  if (target >= targetCount || image >= kFpgaImages) return 0;
  if (loadedImage_[target] == static_cast<int>(image)) return 1;
  if (offsets_[target][image] == 0) return 0;
  // On failure the program bit is cleared at the PLD's own port; FailTarget would clear it in the
  // board's configuration register instead.
  if (!LoadPldImage(target, image)) {
    loadedImage_[target] = -1;
    ClearRegisterBits(kPldPort, wiring_[target].program);
    return 0;
  }
  WriteRegister(board::kInterruptStatus, Shadow(board::kInterruptStatus));
  WriteRegister(0x40, 0);
  loadedImage_[target] = static_cast<int>(image);
  return 1;
}

bool CRk300Base::LoadPldImage(unsigned target, unsigned image) {
  FileAndChunk io;
  if (!AllocateChunk(&io.chunk)) return false;
  if (!OpenImageOrForget(target, image, &io.file)) return false;
  uint32_t offset = offsets_[target][image];
  uint32_t left = sizes_[target][image];
  uint32_t got = ReadFileBlock(io.file, io.chunk, std::min(left, kChunkBytes), &offset);
  const uint8_t* from = std::find(io.chunk, io.chunk + got, 0xFF);
  const FpgaWiring& wiring = wiring_[target];
  ClearRegisterBits(kPldPort, wiring.program);
  PitDelay(1);
  SetRegisterBits(kPldPort, wiring.program);
  PitDelay(1);
  SetRegisterBits(kPldPort, wiring.enable);
  const uint32_t base = Shadow(kPldPort) & ~(kPldData | kPldClock);
  // Three writes per bit: data with the clock low, high, and low again, so the line rests low
  // between bits.
  auto clockBit = [&](bool one) {
    const uint32_t value = base | (one ? kPldData : 0);
    WriteRegisterRaw(kPldPort, value);
    WriteRegisterRaw(kPldPort, value | kPldClock);
    WriteRegisterRaw(kPldPort, value);
  };
  // The entry's bytes from its first 0xFF on, least significant bit first.
  for (;;) {
    for (const uint8_t* p = from; p < io.chunk + got; ++p) {
      for (unsigned bit = 0; bit < 8; ++bit) clockBit((*p >> bit) & 1);
    }
    // Here left was not reduced for the skipped bytes, so the full read is subtracted, whereas
    // LoadAddonFpga takes them off beforehand.
    left -= got;
    if (left == 0) break;
    offset += got;
    got = ReadFileBlock(io.file, io.chunk, std::min(left, kChunkBytes), &offset);
    if (got == 0) break;
    from = io.chunk;
  }
  for (unsigned clock = 0; clock < kPldTrailingClocks; ++clock) clockBit(false);
  WriteRegister(kPldPort, base);
  if (ReadRegisterDirect(kPldStatus) & wiring.done) return true;
  LogEvent(QVDRV_MSG_ERROR_TEXT, "PLD Done signal not raised");
  return false;
}

}  // namespace qv::kdrv::rk300
