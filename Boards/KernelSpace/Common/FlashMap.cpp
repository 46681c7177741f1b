// The flashes of a board: the base flash through the configuration CPLD, the add-on flash through
// the add-on CPLD, both written by the one flash engine; loading the FPGA from an image; what the
// flashes tell of the board's firmware.
#include <cstring>

#include "QvBoardHardware.h"
#include "QvBoardRegisters.h"
#include "QvConfCpld.h"
#include "QvDrvMessages.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;
using namespace flashmap;

namespace {

// The base flash, a byte at a time through the configuration CPLD's address, data and control
// registers.
class ConfCpldBus final : public FlashByteBus {
 public:
  explicit ConfCpldBus(CBoardHardware& board) : board_(board) {}

  // The order matters: control goes to read idle before the address changes, the data register is
  // read while the strobe is on, and idle ends the access. Without a mapped CPLD window nothing is
  // touched and *value keeps what it held.
  QV_STATUS ReadByte(uint32_t address, uint8_t* value) override {
    if (!board_.WindowMapped(CBoardHardware::kBarCpld)) return QV_E_FLASH_BAD;
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlReadIdle);
    SetAddress(address);
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlReadStrobe);
    *value = static_cast<uint8_t>(board_.ReadConfCpldRegister(cpld::kFlashData));
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlReadIdle);
    return QV_STATUS_SUCCESS;
  }

  // Address and data are both in place before the strobe goes out, so a half-set address is not
  // strobed. Success means only that the registers were written; nothing here reads the flash back
  // to see whether it took the byte.
  QV_STATUS WriteByte(uint32_t address, uint8_t value) override {
    if (!board_.WindowMapped(CBoardHardware::kBarCpld)) return QV_E_FLASH_BAD;
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlWriteIdle);
    SetAddress(address);
    board_.WriteConfCpldRegister(cpld::kFlashData, value);
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlWriteStrobe);
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlWriteIdle);
    return QV_STATUS_SUCCESS;
  }

  QV_STATUS ResetInterface() override {
    if (!board_.WindowMapped(CBoardHardware::kBarCpld)) return QV_E_FLASH_BAD;
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlInterfaceReset);
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlInterfaceReset);
    board_.WriteConfCpldRegister(cpld::kControl, cpld::kControlOff);
    return QV_STATUS_SUCCESS;
  }

  // Sends 22 address bits as 8 + 8 + 6: 0x123456 goes out as 0x56, 0x34, 0x12. Bits 22 and up are
  // dropped, so 0x400000 would address byte 0. The window is not checked here; ReadByte and
  // WriteByte do that before they call.
  void SetAddress(uint32_t address) {
    board_.WriteConfCpldRegister(cpld::kFlashAddress0, address & 0xFF);
    board_.WriteConfCpldRegister(cpld::kFlashAddress1, address >> 8 & 0xFF);
    board_.WriteConfCpldRegister(cpld::kFlashAddress2, address >> 16 & 0x3F);
  }

 private:
  CBoardHardware& board_;
};

// The add-on flash, a byte at a time through the add-on CPLD's ports.
class AddonCpldBus final : public FlashByteBus {
 public:
  explicit AddonCpldBus(CBoardHardware& board) : board_(board) {}
  QV_STATUS ReadByte(uint32_t address, uint8_t* value) override { return board_.ReadAddonCpld(address, value); }
  QV_STATUS WriteByte(uint32_t address, uint8_t value) override { return board_.WriteAddonCpld(address, value); }
  QV_STATUS ResetInterface() override { return board_.PulseAddonControl(); }
  // Only this bus overrides ReadPort; ConfCpldBus leaves it to the base class.
  QV_STATUS ReadPort(uint32_t port, uint32_t* value) override { return board_.ReadAddonPort(port, value); }

 private:
  CBoardHardware& board_;
};

// Copies instead of casting, because the add-on table has words at offsets 14 and 18, which are
// not multiples of 4. The bytes are taken in host order: 78 56 34 12 gives 0x12345678 on a
// little-endian machine.
uint32_t Dword(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

}  // namespace

// ---- parts and commands ----

bool CBoardHardware::SelectFlashPart(bool addon, uint32_t index) {
  // An index past the family's list returns false and leaves the selected part as it was, so a
  // caller can try index after index until the list ends.
  const auto parts = addon ? family_.addonFlashParts : family_.baseFlashParts;
  if (index >= parts.size()) return false;
  (addon ? addonFlashPart_ : baseFlashPart_) = parts[index];
  return true;
}

QV_STATUS CBoardHardware::ResetFlashInterface() {
  ConfCpldBus bus(*this);
  const QV_STATUS status = bus.ResetInterface();
  // Cleared only after a reset that went through; after a failed one the flag keeps its value and
  // a pending reset stays pending.
  if (status == QV_STATUS_SUCCESS) flashResetNeeded_ = false;
  return status;
}

// Works on whichever base part is selected now and selects none itself, so a part must have been
// chosen before the first command.
QV_STATUS CBoardHardware::SendFlashCommand(uint32_t kind, uint32_t block, uint32_t offset, uint8_t data) {
  ConfCpldBus bus(*this);
  FlashEngine engine(bus, *baseFlashPart_, *family_.baseFlashCommands, *timer_, flashResetNeeded_);
  return engine.SendCommand(kind, block, offset, data);
}

// ---- base flash ----

QV_STATUS CBoardHardware::ReadFlash(void* buffer, uint32_t offset, uint32_t length) {
  // Each read puts the selection back to the family's first part. A later SendFlashCommand, or an
  // update step that does not select, then works on that part.
  SelectFlashPart(false, 0);
  ConfCpldBus bus(*this);
  FlashEngine engine(bus, *baseFlashPart_, *family_.baseFlashCommands, *timer_, flashResetNeeded_);
  return engine.Read(buffer, offset, length);
}

// One update may come in several calls: step 1 opens it, step 3 closes it, other non-zero values
// lie between, and 0 is a complete update in one call. Chunks sent as 1, 2, 3 select the part once
// and reload the FPGA once, after the last chunk.
QV_STATUS CBoardHardware::UpdateFlashRegion(const void* data, uint32_t offset, uint32_t length, uint32_t step) {
  if (step == 0 || step == 1) SelectFlashPart(false, 0);
  // Tested after the selection, as the limit is the size of the selected part. A bad range returns
  // before the write and, on a closing step, before the FPGA reload too.
  if (!FlashRangeValid(offset, length, baseFlashPart_->Size())) return QV_E_INVALID_POINTER;
  ConfCpldBus bus(*this);
  FlashEngine engine(bus, *baseFlashPart_, *family_.baseFlashCommands, *timer_, flashResetNeeded_, &eventLog);
  QV_STATUS status = engine.Write(data, offset, length);
  // The FPGA is reloaded even when the write failed. The write's status wins; the load's status is
  // reported only when the write succeeded.
  if (step == 0 || step == 3) {
    // A reset still pending is dealt with first, because the FPGA is about to load from this same
    // flash.
    engine.ResetIfNeeded();
    const QV_STATUS loaded = LoadFpgaFromFlash(0);
    if (status == QV_STATUS_SUCCESS) status = loaded;
  }
  return status;
}

// The start address is set while control is write idle, and switching control off afterwards lets
// the load go. The result is NiosInit's alone: success means the processor came up from the loaded
// image.
QV_STATUS CBoardHardware::LoadFpgaFromFlash(uint32_t address) {
  ConfCpldBus bus(*this);
  WriteConfCpldRegister(cpld::kControl, cpld::kControlWriteIdle);
  bus.SetAddress(address);
  for (int i = 0; i < 3; ++i) WriteConfCpldRegister(cpld::kControl, cpld::kControlWriteIdle);
  // The value is dropped. On PCI a read completes only after the posted writes ahead of it, so
  // address and control have arrived before control is switched off.
  ReadConfCpldRegister(cpld::kControl);
  WriteConfCpldRegister(cpld::kControl, cpld::kControlOff);
  WriteConfCpldRegister(cpld::kControl, cpld::kControlOff);
  return NiosInit() ? QV_STATUS_SUCCESS : QV_E_FW_NIOS_RESET;
}

// ---- add-on flash ----

QV_STATUS CBoardHardware::AddonFlashAllowed() const {
  // The processor is tested first, so a board whose Nios is not running reports QV_E_FLASH_BAD
  // whether or not an add-on is present.
  if (!(boardFlags_ & kBoardNiosRunning)) return QV_E_FLASH_BAD;
  if (!(boardFlags_ & kBoardAddonPresent)) return QV_E_ADDON_MISSING;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardHardware::ReadAddonFlash(void* buffer, uint32_t offset, uint32_t length) {
  const QV_STATUS allowed = AddonFlashAllowed();
  if (allowed != QV_STATUS_SUCCESS) return allowed;
  SelectFlashPart(true, 0);
  // Checked ahead of the pulse, so a bad range leaves the add-on's control port alone.
  if (!FlashRangeValid(offset, length, addonFlashPart_->Size())) return QV_E_INVALID_POINTER;
  const QV_STATUS pulse = PulseAddonControl();
  if (pulse != QV_STATUS_SUCCESS) return pulse;
  AddonCpldBus bus(*this);
  FlashEngine engine(bus, *addonFlashPart_, *family_.addonFlashCommands, *timer_, addonFlashResetNeeded_);
  return engine.Read(buffer, offset, length);
}

// The bracket works like the base flash's step: 0 is a complete write, 1 opens, 3 closes, other
// values lie between. Only an opening call selects the part and pulses the control port, so later
// calls depend on one having gone before.
QV_STATUS CBoardHardware::WriteAddonFlash(const void* data, uint32_t offset, uint32_t length, uint32_t bracket) {
  const QV_STATUS allowed = AddonFlashAllowed();
  if (allowed != QV_STATUS_SUCCESS) return allowed;
  const bool opens = bracket == 0 || bracket == 1;
  // The part is looked up without being selected, so that a range refused on an opening call
  // changes neither the selection nor the CPLD.
  const FLASH_PART_DESCRIPTOR* part = opens ? family_.addonFlashParts[0] : addonFlashPart_;
  if (!FlashRangeValid(offset, length, part->Size())) return QV_E_INVALID_POINTER;
  if (opens) {
    SelectFlashPart(true, 0);
    const QV_STATUS pulse = PulseAddonControl();
    if (pulse != QV_STATUS_SUCCESS) return pulse;
  }
  AddonCpldBus bus(*this);
  FlashEngine engine(bus, *addonFlashPart_, *family_.addonFlashCommands, *timer_, addonFlashResetNeeded_, &eventLog);
  const QV_STATUS status = engine.Write(data, offset, length);
  // The add-on is reset after a failed write as well, and the reset does not affect the returned
  // status. The early returns above skip it.
  if (bracket == 0 || bracket == 3) ResetAddonBoard();
  return status;
}

// ---- firmware information ----

void CBoardHardware::LogChecksumInvalid(const char* which) {
  LogEvent(eventLog, QVDRV_MSG_INVALID_FW_CHECKSUM, which, 2);
}

namespace {

// An image's option word as the firmware information keeps it: with erased board option words
// as it is (and ORed into board option word 0), else limited by that word (bit 31 always kept).
uint32_t ImageOptions(uint32_t tableWord, bool boardOptionsErased, uint32_t& boardOption0) {
  // An erased table word means no options, not all of them.
  const uint32_t word = tableWord == kErased ? 0 : tableWord;
  // ReadBoardOptions has zeroed the board words in this case, so word 0 grows from the images:
  // options 0x1 and 0x4 leave it at 0x5.
  if (boardOptionsErased) {
    boardOption0 |= word;
    return word;
  }
  // With board word 0x3 and table word 0x80000005 the image keeps 0x80000001: bit 2 is not allowed
  // by the board, bit 31 passes regardless.
  return (boardOption0 | kOptionWideTriggerAddress) & word;
}

}  // namespace

// Besides reading the two words it clears the image options, versions, board options and the image
// 0 flag, so callers must run it before they fill those in. The words are handed back rather than
// stored, because ImageOptions may still add bits to word 0.
bool CBoardHardware::ReadBoardOptions(uint32_t offset, uint32_t options[2]) {
  if (ReadFlash(options, offset, 2 * sizeof options[0]) != QV_STATUS_SUCCESS) options[0] = options[1] = 0;
  // Both words must be erased. A failed read gives zeros without counting as erased, so the images
  // are then limited to bit 31.
  const bool erased = options[0] == kErased && options[1] == kErased;
  if (erased) options[0] = options[1] = 0;
  std::memset(firmware_.imageOptions, 0, sizeof firmware_.imageOptions);
  std::memset(firmware_.imageVersions, 0, sizeof firmware_.imageVersions);
  std::memset(firmware_.boardOptions, 0, sizeof firmware_.boardOptions);
  firmware_.boardOptionsErased = erased;
  boardFlags_ &= ~kBoardFlashImage0Valid;
  return erased;
}

// Reads the markers, then the board options, then the image table. Only images whose own marker
// holds the signature get options and a version; the others keep the zeros set by
// ReadBoardOptions.
QV_STATUS CBoardHardware::ReadFlashFirmwareInfo(bool checkMarkers) {
  const bool skip = skipCheckFirmware || skipChecksumTest;
  uint32_t markers[3] = {};
  const QV_STATUS read = ReadFlash(markers, kValidBlock, sizeof markers);
  // A failed read counts as a missing marker even when the caller asked for no marker check.
  const bool markerMissing = read != QV_STATUS_SUCCESS || (checkMarkers && markers[0] != FLASH_SIGNATURE);
  if (!skip && markerMissing) {
    if (read != QV_STATUS_SUCCESS) {
      LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Cannot read Fw Checkum (ReadFlash Error).", 2);
    } else {
      LogChecksumInvalid("Baseboard");
    }
    firmware_.baseChecksumInvalid = true;
    return QV_E_FIRMWARE_VERSION;
  }
  // Reached after a failed read only when the check is skipped; zeroing keeps a partly filled
  // buffer from being taken for markers.
  if (read != QV_STATUS_SUCCESS) std::memset(markers, 0, sizeof markers);
  firmware_.baseChecksumInvalid = false;
  uint32_t options[2];
  const bool erased = ReadBoardOptions(kBoardOptions, options);
  uint32_t table[6] = {};
  const QV_STATUS status = ReadFlash(table, kImageTable, sizeof table);
  if (status != QV_STATUS_SUCCESS) return status;
  for (unsigned image = 0; image < 3; ++image) {
    if (markers[image] != FLASH_SIGNATURE) continue;
    if (image == 0) boardFlags_ |= kBoardFlashImage0Valid;
    // The table holds a version and option pair per image: image 2 has its version in word 4 and
    // its options in word 5.
    firmware_.imageOptions[image] = ImageOptions(table[2 * image + 1], erased, options[0]);
    firmware_.imageVersions[image] = table[2 * image] == kErased ? 0 : table[2 * image];
  }
  // Stored after the loop, as the images may have added bits to word 0. If the table read fails,
  // the stored words stay 0.
  firmware_.boardOptions[0] = options[0];
  firmware_.boardOptions[1] = options[1];
  return QV_STATUS_SUCCESS;
}

// In this layout each block holds its option word first and the signature second. Only the options
// of images 0 and 1 are filled; image 2 and the versions stay 0.
QV_STATUS CBoardHardware::ReadBrodFlashInfo(bool checkMarkers) {
  // Only SkipCheckFirmware passes a missing marker here; SkipChecksumTest is the standard layout's.
  const bool skip = skipCheckFirmware;
  uint32_t image0[2] = {};
  const QV_STATUS read = ReadFlash(image0, kBrodImage0Block, sizeof image0);
  if (!skip && (read != QV_STATUS_SUCCESS || (checkMarkers && image0[1] != FLASH_SIGNATURE))) {
    firmware_.baseChecksumInvalid = true;
    return QV_E_FIRMWARE_VERSION;
  }
  if (read != QV_STATUS_SUCCESS) std::memset(image0, 0, sizeof image0);
  firmware_.baseChecksumInvalid = false;
  uint32_t options[2];
  const bool erased = ReadBoardOptions(kBrodBoardOptions, options);
  if (image0[1] == FLASH_SIGNATURE) {
    boardFlags_ |= kBoardFlashImage0Valid;
    firmware_.imageOptions[0] = ImageOptions(image0[0], erased, options[0]);
  }
  uint32_t arbor[2] = {};
  // The second image is optional: a failed read or a missing signature leaves its options at 0 and
  // the call still succeeds.
  if (ReadFlash(arbor, kBrodArborBlock, sizeof arbor) == QV_STATUS_SUCCESS && arbor[1] == FLASH_SIGNATURE) {
    firmware_.imageOptions[1] = ImageOptions(arbor[0], erased, options[0]);
  }
  firmware_.boardOptions[0] = options[0];
  firmware_.boardOptions[1] = options[1];
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardHardware::ReadAddonFlashInfo(bool checkMarker) {
  uint32_t header[3];
  QV_STATUS status = ReadAddonFlash(header, kAddonHeader, sizeof header);
  if (status != QV_STATUS_SUCCESS) return status;
  // Only image 0's marker can fail the call; a missing marker for image 1 or 2 merely zeroes that
  // image's options below.
  if (!skipCheckFirmware && !skipChecksumTest && checkMarker && header[0] != FLASH_SIGNATURE) {
    LogChecksumInvalid("Addon board");
    firmware_.addonChecksumInvalid = true;
    return QV_E_FIRMWARE_VERSION;
  }
  firmware_.addonChecksumInvalid = false;
  uint8_t table[kAddonTableSize];
  status = ReadAddonFlash(table, kAddonTable, sizeof table);
  if (status != QV_STATUS_SUCCESS) {
    // A failed table read clears the values kept from an earlier call, whereas a failed header
    // read returns with them unchanged.
    std::memset(firmware_.addonImageOptions, 0, sizeof firmware_.addonImageOptions);
    firmware_.addonImageInUseOptions = firmware_.addonHardwareVersion = 0;
    firmware_.addonSerialNumber = firmware_.addonOptionMask = 0;
    return status;
  }
  for (unsigned image = 0; image < 3; ++image) {
    const uint32_t word = Dword(table + 4 * image);
    firmware_.addonImageOptions[image] = header[image] == FLASH_SIGNATURE && word != kErased ? word : 0;
  }
  // The table is packed: options in bytes 0 to 11, version in 12 and 13, serial number in 14 to
  // 17, mask in 18 to 21. Version bytes 34 12 give 0x1234.
  firmware_.addonHardwareVersion = static_cast<uint16_t>(table[12] | table[13] << 8);
  firmware_.addonSerialNumber = Dword(table + 14);
  firmware_.addonOptionMask = Dword(table + 18);
  firmware_.addonImageInUseOptions = firmware_.addonImageOptions[0];
  return QV_STATUS_SUCCESS;
}

// An image's version can be read only while it runs, so each one present is loaded into the FPGA
// in turn and its version register read. The board's running image is replaced meanwhile.
QV_STATUS CBoardHardware::ReadArborImageVersions() {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  const bool brod = IsBrodEdition();
  // Refreshes imageOptions, which decide below which images are loaded.
  const QV_STATUS info = ReadBaseFlashInfo(false);
  if (info != QV_STATUS_SUCCESS) return info;
  bool loaded = false;
  for (unsigned image = 1; image < 3; ++image) {
    // Cleared before the test, so an absent image reports 0 and not an earlier result.
    arborVersions_[image] = 0;
    if (!firmware_.imageOptions[image] || (brod && image == 2)) continue;
    LoadFpgaFromFlash(brod ? kBrodArborImage : image * kImageSlotSize);
    arborVersions_[image] = PackVersionFromWord(ReadBoardRegister(board::kVersion));
    loaded = true;
  }
  // Puts the image at address 0 back, needed only if another one was loaded.
  if (loaded) LoadFpgaFromFlash(0);
  if (!addonInitialised) return QV_STATUS_SUCCESS;
  bool reset = false;
  for (unsigned image = 1; image < 3; ++image) {
    addonVersions_[image] = 0;
    if (!firmware_.addonImageOptions[image]) continue;
    ResetAddonBoard();
    reset = true;
    const uint32_t high = ReadNios(0, board::kCmdAddonVersionHigh);
    const uint32_t low = ReadNios(0, board::kCmdAddonVersionLow);
    // The two halves are joined first: high 0x0102 and low 0x0304 give 0x01020304.
    addonVersions_[image] = PackVersionFromHighWord(high << 16 | (low & 0xFFFF));
  }
  if (reset) ResetAddonBoard();
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv
