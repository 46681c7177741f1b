// QVDRV_MESSAGES: the event-log messages of every kernel driver of the package (facility 7, the
// severity in the top two bits of the id). Insertion string %1 is the device's name, %2 the text
// the driver passes; %r is a line break of the event viewer. Each driver module compiles its own
// message-table section from this one table:
//
//   QV_MESSAGE_TABLE(QVDRV_MESSAGES);         // the new-generation drivers: all 32
//   QV_MESSAGE_TABLE(QVDRV_OLDER_MESSAGES);   // the older core: without the five it never writes
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "QvEventMessageTable.h"

namespace qv::kdrv {

enum : uint32_t {
  QVDRV_MSG_INFO_TEXT = 0x40070001,
  QVDRV_MSG_OVERVOLTAGE = 0x40070002,
  QVDRV_MSG_MS_DETECTED = 0x40070003,
  QVDRV_MSG_BASE_FW_UPDATED = 0x40070004,
  QVDRV_MSG_ADDON_FW_UPDATED = 0x40070005,
  QVDRV_MSG_WARNING_TEXT = 0x80070040,
  QVDRV_MSG_INVALID_EEPROM = 0x80070041,
  QVDRV_MSG_NO_BUS_MASTER = 0x80070042,
  QVDRV_MSG_FW_UPDATE_RECOMMENDED = 0x80070043,
  QVDRV_MSG_FW_DIFFERS_FROM_MASTER = 0x80070044,
  QVDRV_MSG_QVI_OPEN_FAILED = 0x80070045,
  QVDRV_MSG_QVI_INVALID = 0x80070046,
  QVDRV_MSG_FWL_OPEN_FAILED = 0x80070047,
  QVDRV_MSG_FWL_INVALID = 0x80070048,
  QVDRV_MSG_DC_OFFSET_ADJUSTED = 0x80070049,
  QVDRV_MSG_EXT_TRIG_CAL_FAILED = 0x8007004A,
  QVDRV_MSG_ERROR_TEXT = 0xC0070080,
  QVDRV_MSG_FILE_OPEN_ERROR = 0xC0070081,
  QVDRV_MSG_FILE_READ_ERROR = 0xC0070082,
  QVDRV_MSG_NVRAM_READ_ERROR = 0xC0070083,
  QVDRV_MSG_NO_MEMORY = 0xC0070084,
  QVDRV_MSG_ADDON_FPGA_LOAD_ERROR = 0xC0070085,
  QVDRV_MSG_FPGA_IMAGE_NOT_FOUND = 0xC0070086,
  QVDRV_MSG_WATCHDOG_TIMER_ERROR = 0xC0070087,
  QVDRV_MSG_AUTO_CALIBRATION_ERROR = 0xC0070088,
  QVDRV_MSG_HARDWARE_TIMEOUT = 0xC0070089,
  QVDRV_MSG_BOARD_INIT_ERROR = 0xC007008A,
  QVDRV_MSG_INTERRUPT_INIT_ERROR = 0xC007008B,
  QVDRV_MSG_FW_UPDATE_REQUIRED = 0xC007008C,
  QVDRV_MSG_CALIBRATION_ERROR = 0xC007008D,
  QVDRV_MSG_MS_CALIBRATION_FAILED = 0xC007008E,
  QVDRV_MSG_INVALID_FW_CHECKSUM = 0xC007008F,
};

// The texts as the system has them, typos included.
inline constexpr qv::os::MessageDef QVDRV_MESSAGES[] = {
    {QVDRV_MSG_INFO_TEXT, "%2\r\n"},
    {QVDRV_MSG_OVERVOLTAGE, "Over-Voltage trip has occurred on channel(s) %2\r\n"},
    {QVDRV_MSG_MS_DETECTED, "Master/Slave system detected. (%2)\r\n"},
    {QVDRV_MSG_BASE_FW_UPDATED, "Base board firmware has been updated successfully.%r( %2 )\r\n"},
    {QVDRV_MSG_ADDON_FW_UPDATED, "Addon board firmware has been updated successfully.%r( %2 )\r\n"},
    {QVDRV_MSG_WARNING_TEXT, "%2\r\n"},
    {QVDRV_MSG_INVALID_EEPROM, "Invalid EEPROM found. Default values has been used.\r\n"},
    {QVDRV_MSG_NO_BUS_MASTER, "Bus Master transfer is not abailable for this card.\r\n"},
    {QVDRV_MSG_FW_UPDATE_RECOMMENDED, "Firmware update is recommended %2.\r\n"},
    {QVDRV_MSG_FW_DIFFERS_FROM_MASTER, "Firmware version differs from the one of the master card.\r\n"},
    {QVDRV_MSG_QVI_OPEN_FAILED, "Cannot open %2 file.%rFPGA Firmware Autoupdate is not available.\r\n"},
    {QVDRV_MSG_QVI_INVALID, "%2 is not a valid qvi file.%rFPGA Firmware Autoupdate is not available.\r\n"},
    {QVDRV_MSG_FWL_OPEN_FAILED, "Cannot open %2 file.%rArbor Firmware Autoupdate is not available.\r\n"},
    {QVDRV_MSG_FWL_INVALID, "%2 is not a valid fwl file.%rArbor Firmware Autoupdate is not available.\r\n"},
    {QVDRV_MSG_DC_OFFSET_ADJUSTED, "Unable to attain the requested DC offset. DC Offset adjusted %2.\r\n"},
    {QVDRV_MSG_EXT_TRIG_CAL_FAILED, "Fail to calibrate for External Trigger (Offset= %2).\r\n"},
    {QVDRV_MSG_ERROR_TEXT, "%2\r\n"},
    {QVDRV_MSG_FILE_OPEN_ERROR, "Error open file %2\r\n"},
    {QVDRV_MSG_FILE_READ_ERROR, "Error read file %2\r\n"},
    {QVDRV_MSG_NVRAM_READ_ERROR, "Error read NvRam\r\n"},
    {QVDRV_MSG_NO_MEMORY, "Error while allocating memory\r\n"},
    {QVDRV_MSG_ADDON_FPGA_LOAD_ERROR, "Error loading addon FPGA\r\n"},
    {QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, "FPGA image for target or mode not found in %2 file.\r\n"},
    {QVDRV_MSG_WATCHDOG_TIMER_ERROR, "Error creating Watch Dog timer.\r\n"},
    {QVDRV_MSG_AUTO_CALIBRATION_ERROR, "Error auto calibration.\r\n"},
    {QVDRV_MSG_HARDWARE_TIMEOUT, "Timeout error. Hardware does not respond.\r\n"},
    {QVDRV_MSG_BOARD_INIT_ERROR, "Lumatrace board cannot be initialized. Error = %2\r\n"},
    {QVDRV_MSG_INTERRUPT_INIT_ERROR, "Error on initialization and connecting interrrupt.\r\n"},
    {QVDRV_MSG_FW_UPDATE_REQUIRED, "Firmware update is required %2.\r\n"},
    {QVDRV_MSG_CALIBRATION_ERROR, "An error %2 occurred during calibration.\r\n"},
    {QVDRV_MSG_MS_CALIBRATION_FAILED,
     "Acqusition system initialization error (Master/Slave calibration failed).\r\n"},
    {QVDRV_MSG_INVALID_FW_CHECKSUM, "Invalid firmware checksum. (%2)\r\n"},
};
static_assert(std::size(QVDRV_MESSAGES) == 32);

namespace detail {

// The ids the older core never writes: master/slave detection, firmware updates, master/slave
// calibration and the flash checksum.
inline constexpr uint32_t kNewGenerationOnly[] = {QVDRV_MSG_MS_DETECTED, QVDRV_MSG_BASE_FW_UPDATED,
                                                  QVDRV_MSG_ADDON_FW_UPDATED, QVDRV_MSG_MS_CALIBRATION_FAILED,
                                                  QVDRV_MSG_INVALID_FW_CHECKSUM};

constexpr bool OlderCoreWrites(uint32_t id) {
  return std::find(std::begin(kNewGenerationOnly), std::end(kNewGenerationOnly), id) == std::end(kNewGenerationOnly);
}

consteval auto OlderMessages() {
  std::array<qv::os::MessageDef, std::size(QVDRV_MESSAGES) - std::size(kNewGenerationOnly)> table{};
  size_t n = 0;
  for (const auto& message : QVDRV_MESSAGES) {
    if (OlderCoreWrites(message.id)) table[n++] = message;
  }
  return table;
}

}  // namespace detail

// The older core's table: the same ids and texts without the five it never writes.
inline constexpr auto QVDRV_OLDER_MESSAGES = detail::OlderMessages();

}  // namespace qv::kdrv
