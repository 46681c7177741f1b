// The Gorse family's board control: defaults at start and the model from the PCI device id, the
// EEPROM and its calibration block, the capture mode with the sample clock (internal rate table or
// external clock) and the clock trims, the trigger-address offsets, the serial trim DACs.
#include <algorithm>
#include <cstring>

#include "QvDrvMessages.h"
#include "QvGorseHw.h"
#include "QvRk300SerialDac.h"

namespace qv::kdrv::rk300::gorse {

namespace {

constexpr uint32_t kModeRaw = 0x100;
constexpr uint16_t kDeviceGorse = 0x10C;
// Bit 30 of the option word switches AdjustChainTriggerOffset off. ParseEepromImage sets bit 28 to
// mark a word that came from a valid EEPROM image.
constexpr uint32_t kOptionNoChainCorrection = 1u << 30, kOptionFromEeprom = 0x10000000;
constexpr int64_t kDefaultRate = 1'000'000'000;

// Register 0x40, 0x44.
constexpr uint32_t kControlConfigured = 0x20, kControlNoRole = 0x40, kControlSlave = 0x80;
// The internal code goes in under the mask kClockSourceBits and leaves bit 0 clear; a slave or an
// externally clocked board gets all three source bits cleared.
constexpr uint32_t kClockSourceBits = 0x20000003, kClockInternal = 0x20000002, kClockRateBits = 0x74, kClockDual = 0x80;
// Extended registers.
constexpr unsigned kExtCleared = 30;

// Calibration block offsets.
constexpr unsigned kBlockRatePoints = 48, kBlockFastTables = 288, kBlockInternalOffsets = 576, kRatePoints = 24;
// Bytes 0 to 287 are the external-clock part: two rows of 24 trigger offsets, 24 two-byte rate
// points from 48, DAC tables from 96. The fast tables fill bytes 288 to 479, the slow ones 696 to
// 887.
constexpr unsigned kExtClockPart = 288, kFastTablesBytes = 192, kBlockSlowTables = 696;
// Each table is three clock groups of eight steps: group 1, step 2 of DAC 16 is byte 624 + 8 + 2 =
// 634.
constexpr unsigned kInternalClockDacs[4] = {600, 624, 648, 672};  // DACs 15, 16, 11, 12
// Each table is two rows of 24 rate points, the first for clock group 0, the second for groups 1
// and 2.
constexpr unsigned kExternalClockDacs[4] = {96, 144, 192, 240};
// Must keep the order of the two offset arrays above, because SetClockTableDacs walks all three
// with one index.
constexpr unsigned kClockDacNumbers[4] = {15, 16, 11, 12};

// The defaults of an empty external-clock part.
constexpr uint16_t kDefaultRatePoints[10] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
// Row 0 serves clock group 0 (single-channel mode), row 1 the other groups; the columns belong to
// the points of kDefaultRatePoints.
constexpr uint8_t kDefaultExtOffsets[2][10] = {{91, 92, 93, 94, 95, 96, 97, 99, 100, 101}, {46, 46, 47, 47, 48, 48, 49, 50, 51, 51}};
constexpr uint8_t kDefaultDac15[2] = {184, 128}, kDefaultDac16[2] = {144, 128};
constexpr uint8_t kDefaultDac11And12[10] = {180, 180, 180, 50, 50, 50, 50, 170, 170, 40};

// The internal rate table: per mode and rate, register 0x44's bits 2, 4, 5, 6 and the group and step.
struct RateRow {
  bool single;
  int64_t rate;
  uint32_t bits;
  uint8_t group, step;
};
// Mode and rate together are the key, since a rate such as 1'000'000'000 occurs in both modes with
// different bits. Group and step then index the internal tables of the calibration block.
constexpr RateRow kRateRows[] = {
    {true, 2'000'000'000, 0x00, 0, 0}, {true, 1'000'000'000, 0x10, 0, 1}, {true, 500'000'000, 0x20, 0, 2},
    {true, 250'000'000, 0x30, 0, 3},   {true, 200'000'000, 0x40, 0, 4},   {true, 100'000'000, 0x50, 0, 5},
    {true, 40'000'000, 0x60, 0, 6},    {true, 20'000'000, 0x70, 0, 7},    {false, 1'000'000'000, 0x00, 1, 0},
    {false, 500'000'000, 0x10, 1, 1},  {false, 250'000'000, 0x20, 1, 2},  {false, 125'000'000, 0x30, 1, 3},
    {false, 100'000'000, 0x40, 1, 4},  {false, 50'000'000, 0x50, 1, 5},   {false, 20'000'000, 0x60, 1, 6},
    {false, 10'000'000, 0x70, 1, 7},   {false, 5'000'000, 0x14, 2, 0},    {false, 2'000'000, 0x24, 2, 1},
    {false, 1'000'000, 0x44, 2, 2},    {false, 500'000, 0x54, 2, 3},      {false, 200'000, 0x64, 2, 4},
    {false, 100'000, 0x74, 2, 5}};

constexpr RK300_SERIAL_DAC_PORT kDacPort{.loadBits = {4, 1}};

// Turns Gray code into binary by XORing all right shifts of the input: 6 gives 6 ^ 3 ^ 1 = 4.
uint8_t Ungray(uint8_t x) {
  uint8_t y = x;
  for (uint8_t shift = x >> 1; shift; shift >>= 1) y ^= shift;
  return y;
}
// Mirrors the bit order, so 0x01 becomes 0x80.
uint8_t Reverse8(uint8_t x) {
  uint8_t y = 0;
  for (int i = 0; i < 8; ++i) y = static_cast<uint8_t>(y << 1 | ((x >> i) & 1));
  return y;
}

}  // namespace

// A failed allocation leaves a null pointer here; CreateGorseHardware checks HasBuffers afterwards
// and deletes the object.
CQvGorseHw::CQvGorseHw(const RK300_FAMILY& family, CEventLogWriter& log) : CRk300Base(family, log) {
  block = static_cast<uint8_t*>(AllocatePoolBlock(kBlockBytes, true));
  // Zeros until a valid EEPROM fills it: an invalid one leaves the defaults of an empty block.
  if (block) std::memset(block, 0, kBlockBytes);
  // ReadSample uses this memory as one 0x4000-byte page in single mode or as two 0x2000-byte
  // pages, one per input, in dual mode.
  pages_ = static_cast<uint8_t*>(AllocatePoolBlock(CRk300Device::kSampleBufferBytes, false));
}

CQvGorseHw::~CQvGorseHw() {
  FreePoolBlock(block);
  FreePoolBlock(pages_);
  if (segmentTable) qv::kernel::FreePool(segmentTable);
}

// ---- start ----

void CQvGorseHw::SetupBoardDefaults() {
  // One table entry per 512 bytes of sample memory: 0x400000 bytes give 8192 entries. The old
  // table is freed first, so the defaults can be set up again.
  segmentEntries = static_cast<uint32_t>(memorySize >> 9);
  if (segmentTable) qv::kernel::FreePool(segmentTable);
  segmentTable = static_cast<uint32_t*>(qv::kernel::AllocatePool(qv::kernel::NonPagedPool, uint64_t{segmentEntries} * 4, kSegmentTableTag));
  boardType = PciDeviceId() == kDeviceGorse ? kModelGorse : kModelGorseOther;
  optionWord = optionSource & ~0x80u;
  ringSize = static_cast<uint32_t>(memorySize);
  sampleBits = 8;
  sampleResolution = 128;
  sampleOffset = 127;
  sampleSize = 1;
  eepromBoardType = boardVersion;
  channelsPerBoard = 2;
  triggersPerBoard = 1;
  acquisition.mode = 2;
  // Bit 1 asks for a capture hold before readout, and the bits from 2 up are a delay for PitDelay,
  // here zero.
  holdWord = 2;
  granule = 128;
  // Comes after the defaults because its first run parses the EEPROM, which may replace
  // optionWord, holdWord and eepromBoardType, and because it derives ringSize anew from the mode.
  ConfigureCaptureMode(2, kDefaultRate, false);
  transfer.active = false;
}

// Reads the whole part and takes from it the board type, options, hold delay and calibration
// block. A result of 0 still leaves a usable board, so ConfigureCaptureMode ignores it. The block
// is copied from word 580, byte 1160, so the word buffer must reach kBlockBytes beyond that.
int CQvGorseHw::ParseEepromImage() {
  ProbeEeprom(&eepromPart.addressBits, &eepromPart.addressMask, &eepromPart.hasProtect);
  auto* words = static_cast<uint16_t*>(AllocatePoolBlock(kEepromMaxWords * sizeof(uint16_t), true));
  if (!words) return 0;
  bool valid = false;
  if (eepromWidthCode != 0xFF) {
    // The part carries no size word: all of its words are read.
    for (uint32_t i = 0; i < kEepromMaxWords; ++i) words[i] = ReadEepromWord(i);
    uint32_t signature;
    std::memcpy(&signature, words, 4);
    valid = signature == kEepromSignature;
  }
  // An invalid image or a zero type word counts as type 304. The type later decides the decode
  // table, the counters and the readout path.
  eepromBoardType = valid && words[kEepromBoardTypeWord] ? words[kEepromBoardTypeWord] : kType304;
  // Only the FIFO readout of types 288 and up masters the bus.
  if (eepromBoardType < kType288) busMasterCapable = false;
  if (valid) {
    optionWord = (words[8] | uint32_t{words[9]} << 16) | kOptionFromEeprom;
    // Replaces the delay and keeps the two low flag bits: a word of 5 with holdWord 2 gives 22,
    // and 22 >> 2 is 5 again.
    if (words[38]) holdWord = static_cast<uint32_t>(words[38]) << 2 | (holdWord & 3);
    // Word 0's high byte 0xFF marks an image without a calibration block.
    if ((words[0] >> 8) != 0xFF) std::memcpy(block, words + 580, kBlockBytes);
  }
  FreePoolBlock(words);
  ReadCalibrationBlock();
  return valid ? 1 : 0;
}

// Fills gaps in the block, whether it came from the EEPROM or is still zero, so that the clock
// code can index it without asking about its origin.
void CQvGorseHw::ReadCalibrationBlock() {
  auto allZero = [this](unsigned first, unsigned count) {
    return std::all_of(block + first, block + first + count, [](uint8_t b) { return b == 0; });
  };
  if (allZero(kBlockFastTables, kFastTablesBytes)) std::memcpy(block + kBlockFastTables, block + kBlockSlowTables, kFastTablesBytes);
  // A single nonzero byte in the 288 keeps the part as it is; defaults are not mixed with stored
  // values.
  if (allZero(0, kExtClockPart)) {
    for (unsigned j = 0; j < 10; ++j) {
      // Low byte first, as SetExternalClock reads it: 1000 is stored as 0xE8, 0x03. The remaining
      // 14 points stay zero, which marks them as unused.
      block[kBlockRatePoints + 2 * j] = static_cast<uint8_t>(kDefaultRatePoints[j]);
      block[kBlockRatePoints + 2 * j + 1] = static_cast<uint8_t>(kDefaultRatePoints[j] >> 8);
      for (unsigned group = 0; group < 2; ++group) {
        block[24 * group + j] = kDefaultExtOffsets[group][j];
        block[96 + 24 * group + j] = kDefaultDac15[group];
        block[144 + 24 * group + j] = kDefaultDac16[group];
        block[192 + 24 * group + j] = kDefaultDac11And12[j];
        block[240 + 24 * group + j] = kDefaultDac11And12[j];
      }
    }
  }
}

// Places the data at the end of the block: 100 bytes replace the last 100 and leave the front
// alone. The DACs and the trigger offset follow at the next ConfigureCaptureMode.
int CQvGorseHw::WriteCalibrationBlock(const uint8_t* bytes, uint32_t length) {
  if (!block) return 0;
  length = std::min(length, kBlockBytes);
  std::memcpy(block + kBlockBytes - length, bytes, length);
  return 1;
}

// ---- capture mode and clock ----

void CQvGorseHw::BuildDecodeTable(bool raw) {
  // The table depends on eepromBoardType, so it must be built after the EEPROM is parsed.
  for (unsigned x = 0; x < 256; ++x) {
    const auto b = static_cast<uint8_t>(x);
    uint8_t y;
    if (eepromBoardType == kType256) {
      // Type 256 ignores the raw flag. Byte 0x01 is mirrored to 0x80, becomes 0xFF in binary and
      // ends as 0.
      y = static_cast<uint8_t>(255 - Ungray(Reverse8(b)));
    } else if (eepromBoardType >= kType288) {
      // Without raw mode the table is the identity from type 288 on, which lets ReadSample skip
      // the lookup.
      y = raw ? static_cast<uint8_t>(Ungray(b) ^ 0x55) : b;
    } else {
      y = static_cast<uint8_t>(255 - (raw ? Ungray(b) : b));
    }
    decode_[x] = y;
  }
}

// Configures the slaves first, each passing the call down the chain, then this board. A failing
// slave ends the call before this board is touched. A rate missing from the internal table fails
// too.
int CQvGorseHw::ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) {
  if (withSlaves) {
    if (CQvGorseHw* slave = NextSlave(); slave && !slave->ConfigureCaptureMode(mode, rate, true)) {
      qv::kernel::DbgPrint("%s. (File %s, line %d)\n", "Error Capture Mode", __FILE__, __LINE__);
      return 0;
    }
  }
  // Cleared until FinishConfiguration sets it again, so any failure on the way leaves the board
  // marked as not configured.
  flags &= ~kConfigured;
  if (LoadFpgaImage(0, 1) != 1) return 0;
  WriteExtended(kExtCleared, 0);
  const bool single = (mode & kModeSingle) != 0;
  acquisitionMode = single ? 1 : 2;
  // ringSize counts samples per channel: 0x400000 bytes are 0x400000 samples in single mode and
  // 0x200000 per input in dual mode.
  if (single) {
    ringSize = static_cast<uint32_t>(memorySize);
    ClearRegisterBits(0x44, kClockDual);
  } else {
    SetRegisterBits(0x44, kClockDual);
    ringSize = static_cast<uint32_t>(memorySize / 2);
  }
  // The flag is set before parsing, so the EEPROM is read once even if its image turns out
  // invalid.
  if (!(flags & kEepromParsed)) {
    flags |= kEepromParsed;
    ParseEepromImage();
  }
  // The raw bit is split off here and put back when acquisition.mode is stored.
  raw_ = (mode & kModeRaw) != 0;
  mode &= ~kModeRaw;
  BuildDecodeTable(raw_);
  // Any other memory size gets code 0. The resulting readoutBase_ is kept because the readout code
  // adds the run bit to it and later writes it back to stop.
  const uint32_t memoryCode = memorySize == 0x400000 ? 1 : memorySize == 0x800000 ? 2 : memorySize == 0x1000000 ? 3 : 0;
  readoutBase_ = (raw_ ? 0 : 16) | memoryCode;
  WriteExtended(kExtReadout, readoutBase_);
  granule = 128;
  role == 0 ? SetRegisterBits(0x40, kControlNoRole) : ClearRegisterBits(0x40, kControlNoRole);
  if (role == kRoleSlave) {
    SetRegisterBits(0x40, kControlSlave);
    ClearRegisterBits(0x44, kClockSourceBits);
  } else {
    ClearRegisterBits(0x40, kControlSlave);
    if (acquisition.extClock) {
      ClearRegisterBits(0x44, kClockSourceBits);
    } else {
      WriteRegister(0x44, (Shadow(0x44) & ~kClockSourceBits) | kClockInternal);
    }
  }
  // Must be stored before SetExternalClock, which takes its rate from here.
  acquisition.sampleRate = rate;
  acquisition.mode = mode | (raw_ ? kModeRaw : 0);
  externalClock = acquisition.extClock != 0;
  if (externalClock) return SetExternalClock();
  extClockFactor = 0;
  const RateRow* row = nullptr;
  for (const RateRow& r : kRateRows) {
    if (r.single == single && r.rate == rate) row = &r;
  }
  if (!row) return 0;
  WriteRegister(0x44, (Shadow(0x44) & ~kClockRateBits) | row->bits);
  clockGroup = row->group;
  clockStep = row->step;
  // Read as unsigned, unlike the external-clock offset: group 2, step 3 takes byte 576 + 16 + 3 =
  // 595.
  triggerAddressOffset = block[kBlockInternalOffsets + 8 * clockGroup + clockStep];
  return FinishConfiguration();
}

// Accepts any rate: floors choose the clock group and step, and the block's rate points choose the
// column for the offset and the DAC values.
int CQvGorseHw::SetExternalClock() {
  const bool single = Single();
  extClockFactor = single ? 500 : 1000;
  // Single mode doubles the rate for the comparison, so 100 MS/s is judged as 200'000'000 and
  // lands on step 4.
  const int64_t e = single ? 2 * acquisition.sampleRate : acquisition.sampleRate;
  // Gives the index of the first floor that e reaches, or the length of the list below all of
  // them. The floors must therefore descend, and a list may hold at most seven unless its last
  // floor is already guaranteed.
  auto step = [e](std::initializer_list<int64_t> floors) {
    uint32_t s = 0;
    for (int64_t floor : floors) {
      if (e >= floor) return s;
      ++s;
    }
    return s;
  };
  if (single) {
    clockGroup = 0;
    clockStep = step({1'500'000'000, 750'000'000, 375'000'000, 225'000'000, 150'000'000, 70'000'000, 30'000'000});
  } else if (e >= 7'500'000) {
    clockGroup = 1;
    clockStep = step({750'000'000, 375'000'000, 187'500'000, 112'500'000, 75'000'000, 35'000'000, 15'000'000, 7'500'000});
  } else {
    clockGroup = 2;
    clockStep = step({3'500'000, 1'500'000, 750'000, 350'000, 150'000});
  }
  unsigned counted = 0;
  auto point = [this](unsigned i) { return uint32_t{block[kBlockRatePoints + 2 * i]} | uint32_t{block[kBlockRatePoints + 2 * i + 1]} << 8; };
  // The search below looks at the first counted entries, so the used points must stand at the
  // front in ascending order.
  for (unsigned i = 0; i < kRatePoints; ++i) counted += point(i) != 0;
  ratePoint = 0;
  // Takes the first point, in MHz, not below the rate, or the last one if the rate exceeds them
  // all. With the defaults 250 MS/s takes index 2 (300). Fewer than two points leave index 0.
  if (counted >= 2) {
    ratePoint = counted - 1;
    for (unsigned i = 0; i < counted; ++i) {
      if (int64_t{point(i)} * 1'000'000 >= acquisition.sampleRate) {
        ratePoint = i;
        break;
      }
    }
  }
  triggerAddressOffset = static_cast<int8_t>(block[24 * (clockGroup ? 1 : 0) + ratePoint]);
  return FinishConfiguration();
}

// The end of both clock paths: the chain's correction, the capture control bits, the configured
// mark and the clock trims.
int CQvGorseHw::FinishConfiguration() {
  // Adds to the offset that the caller has just assigned; a second call without a new assignment
  // would add the correction twice.
  AdjustChainTriggerOffset();
  multipleRecord_ ? SetRegisterBits(0x40, kControlMultiple) : ClearRegisterBits(0x40, kControlMultiple);
  SetRegisterBits(0x40, kControlConfigured);
  // Must precede SetClockTableDacs, since WriteGorseDac refuses a board that is not configured.
  flags |= kConfigured;
  PitDelay(holdWord >> 2);
  SetClockTableDacs();
  return 1;
}

void CQvGorseHw::AdjustChainTriggerOffset() {
  // Boards outside a chain need no correction. In a chain it applies at the top speed: 16 samples
  // in single mode, 8 in dual mode.
  if (role == 0 || (optionWord & kOptionNoChainCorrection)) return;
  const int64_t rate = acquisition.sampleRate;
  if (Single()) {
    if (externalClock ? 2 * rate > 1'499'999'999 : rate == 2'000'000'000) triggerAddressOffset += 16;
  } else if (externalClock ? rate >= 750'000'000 : rate == 1'000'000'000) {
    triggerAddressOffset += 8;
  }
}

void CQvGorseHw::SetClockTableDacs() {
  for (unsigned i = 0; i < 4; ++i) {
    // External clock, group 1, rate point 2 puts DAC 15 at 96 + 24 + 2 = 122; internal clock,
    // group 1, step 0 puts DAC 11 at 648 + 8 = 656.
    const unsigned at = externalClock ? kExternalClockDacs[i] + 24 * (clockGroup ? 1 : 0) + ratePoint
                                      : kInternalClockDacs[i] + 8 * clockGroup + clockStep;
    WriteGorseDac(kClockDacNumbers[i], block[at]);
  }
}

// DACs are numbered from 1 to 16, and just the low byte of the value is sent. A bad number gives
// the error code, an unconfigured board 0.
int CQvGorseHw::WriteGorseDac(unsigned dac, uint32_t value) {
  if (dac == 0 || dac > 16) return QV_E_FW_DAC_ADDRESS;
  if (!IsConfigured()) return 0;
  WriteSerialDacWord(*this, kDacPort, dac, static_cast<uint8_t>(value));
  return 1;
}

// ---- extended registers and counters ----

uint32_t CQvGorseHw::ReadExtended(unsigned index) {
  // Register 0x68 selects and 0x6C carries the data, so no other extended access may come between
  // the two.
  WriteRegister(0x68, index);
  return ReadRegisterDirect(0x6C);
}

void CQvGorseHw::WriteExtended(unsigned index, uint32_t value) {
  WriteRegister(0x68, index);
  WriteRegister(0x6C, value);
}

}  // namespace qv::kdrv::rk300::gorse

// ---- the family ----

namespace qv::kdrv::rk300::gorse {

namespace {

// Both model codes are the same board to the application.
constexpr RK300_MODEL kModels[] = {{kDeviceGorse, kModelGorse, "QVGorse"}, {0, kModelGorseOther, "QVGorse"}};

// A 16384-bit part without protect register on register 0x48's low byte (only its pins change).
const EEPROM_PART kGorseEeprom{.addressBits = 10, .addressMask = 1023, .hasProtect = 0, .controlRegister = 8, .dataOutRegister = 8,
                               .dataInBit = 0, .clockBit = 3, .protectBit = 5, .selectBit = 6, .dataOutBit = 7,
                               .portOffset = 0x40, .dataOffset = 0};

CRk300Base* CreateGorseHardware(const RK300_FAMILY& family, CEventLogWriter& log) {
  auto* hw = qv::kernel::PoolNew<CQvGorseHw>(qv::kernel::NonPagedPool, kDriverPoolTag, family, log);
  if (hw && !hw->HasBuffers()) {
    qv::kernel::PoolDelete(hw);
    return nullptr;
  }
  return hw;
}

}  // namespace

// Designated initializers must follow the order in which RK300_FAMILY declares its fields, so new
// entries go in at the declared place.
const RK300_FAMILY kGorseFamily{
    .token = "QvGorse",
    .models = kModels,
    .capabilityFlags = kCapabilityRangeA | kCapabilityBusMaster,
    .ranges = kRangeB | kRangeC,
    .rangeCBar = 3,
    .parameters = kParamTestTessel | kParamSystemRoot,
    .triggersPerBoard = 1,
    .isrStartsPostTriggerTimer = false,
    .setParamIds = ParamBit(21) | ParamBit(23) | ParamBit(27) | ParamBit(28) | ParamBit(33),
    .reloadAfterNvramWrite = false,
    .configOrder = {RK300_CONFIG_STEP::kAcquisition, RK300_CONFIG_STEP::kChannels, RK300_CONFIG_STEP::kTriggers},
    .startClearsTriggerLatch = false,
    .checkTransferMode = false,
    .dmaStartsOnWord = false,
    .transferInSampleSize = true,
    .eventsNeedUseInterrupt = false,
    .eventsMinBoardType = kType304,
    .calibrationBlockBytes = kBlockBytes,
    .boardsInfoVersionScale = 16,
    .eeprom = &kGorseEeprom,
    .createHardware = &CreateGorseHardware,
};

}  // namespace qv::kdrv::rk300::gorse
