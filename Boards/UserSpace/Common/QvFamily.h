// The description of one new-generation family: what its hardware library has of its own. The
// framework in this folder is the same for every family; each family's folder
// (Boards/UserSpace/Qv<Family>/) gives its description and defines ThisFamily() for its module.
//
// A family is data (identity, the parameter ids it serves, option texts, board capabilities)
// plus its rules (QvFamilyRules.h): the validation and capability behaviour over its tables.
#pragma once

#include <cstdint>
#include <span>

#include "QvDriverInterface.h"

namespace qv::hwlib {

class CFamilyRules;
struct CapsSegmentLayout;

// How a parameter id of QvDrvGetParams or QvDrvSetParams is checked before it reaches the driver.
enum class ParamCheck : uint8_t {
  Record,      // the record-check table (CheckParamRecord)
  Bytes,       // `length` accessible bytes
  SizedBytes,  // `length` accessible bytes whose size word is `length`
  SizedBlock,  // as SizedBytes; the driver receives the address of the bytes after the size word
  FlashBlock,  // a QVDRV_FLASH_REQUEST with its size word, whose buffer reaches `length` bytes
  BoardCaps,   // a QVBOARD_CAPS answered by the library from the system's PCI device id
  BufferRecord,  // a QVDRV_BUFFER_RECORD with its size word, whose buffer reaches its length
  Unchecked,
};
struct ParamRule {
  uint32_t id;
  ParamCheck check;
  uint32_t length = 0;
};

// The names of the 32 option bits of one target (board or add-on, hardware or firmware).
struct OptionTexts {
  uint32_t mask;          // the out mask of every answer
  const char* names[32];  // nullptr: a bit without a name ("??")
  QV_STATUS unnamed;      // the answer for a bit without a name
};

// QVBOARD_CAPS words 1 to 7 of one variant; a word whose bit in `written` is clear is left as the
// caller had it.
struct BoardCapsVariant {
  uint32_t words[7];
  uint8_t written = 0x7F;
};
struct BoardCapsTable {
  BoardCapsVariant addOn;           // word 0 (in) non-zero
  BoardCapsVariant base;            // word 0 zero
  BoardCapsVariant baseWithOption;  // word 0 zero and the board-type code has `option`
  uint32_t option = 0;              // 0: baseWithOption is not used
};

struct Family {
  // The link of the driver's control device, opened as "\\.\<controlDevice>".
  const char* controlDevice;
  // Base name of the system table shared by every process ("<library>-shared"); the region's
  // object name follows the shared-memory naming rule of the dispatcher.
  const char* tableName;
  // The QVSYSTEMINFO board types the library serves (_QvDrvGetBoardType).
  uint32_t lowestBoardType;
  uint32_t highestBoardType;
  // The ids QvDrvGetParams and QvDrvSetParams serve; any other id is QV_E_PARAMETER_ID.
  std::span<const ParamRule> getParams;
  std::span<const ParamRule> setParams;
  // Validation and capabilities; nullptr in a family that offers neither (tests of the proxy).
  const CFamilyRules* rules = nullptr;
  // The driver validates a configuration after the library (IOCTL_QV_VALIDATE_ACQUISITION_CONFIG).
  bool driverValidates = true;
  OptionTexts hardwareBase{};
  OptionTexts hardwareAddOn{};
  OptionTexts firmwareBase{};
  OptionTexts firmwareAddOn{};
  BoardCapsTable boardCaps{};
  // The capability segment the driver fills per system (QvSegmentTables.h); nullptr: the family
  // has constant tables.
  const CapsSegmentLayout* capsSegment = nullptr;
  // The driver parameter that answers capability 0xB0000 (4 bytes); 0: the rules answer it.
  uint32_t recordSizeParam = 0;
  // An older-generation library: the name of its shared data section (QvOlderLibrary.h); it
  // refuses to load without its driver and refuses parameter ids 13 to 16 before the record check.
  const char* sectionName = nullptr;
  // The system information is read again after every action that succeeded.
  bool rereadInfoAfterAction = false;
  // The driver gives a system its default set-up whenever a process takes it with an init: a
  // process that opens a system again after its own cleanup gets the set-up it had committed
  // (CDriverProxy::SystemInit).
  bool initDropsSetUp = false;
};

// The family of the module this code is linked into.
const Family& ThisFamily();

}  // namespace qv::hwlib
