// The firmware files of the drivers directory as the new-generation drivers read them: the FPGA
// image file (.qvi), the library of on-board-processing images (.fwl) and the calibration file
// (.cal), whose records are in include/QvFirmwareFiles.h; and the buffer an update reads their
// images into.
//
// Every read is bounded by the file: an entry count is capped by what the file can hold, the walk
// stops at the first short read, and an image is taken only when it was read whole and fits its
// slot. An image is also taken only when it carries its checksum: its last four bytes are the
// CRC-32 (IEEE 802.3) of the bytes before them, the boards' image format (docs/sim/Karst.md).
// A file whose selected image fails it is refused at its check, and an update verifies each image
// again before it erases anything, since the file may have changed since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QvDrvEventLog.h"
#include "QvFirmwareFiles.h"
#include "QvKernelHelpers.h"
#include "QvStatus.h"

namespace qv::kdrv {

// Two packed versions that differ in the first, second or third field (the fourth is ignored).
inline bool VersionsDiffer(uint32_t a, uint32_t b) {
  constexpr uint32_t kFirstThreeFields = 0x1Fu << 9 | 0x1FFu | 0x1FFu << 22;
  return ((a ^ b) & kFirstThreeFields) != 0;
}

// What an image-file entry is to the board whose selection it is.
enum class ImageEntryKind { Skip, Base, Addon, Invalid };

struct IMAGE_FILE_RULES {
  // Classifies an entry by its target and mode flags (its size is checked against the limits).
  ImageEntryKind (*classify)(const QVI_IMAGE_ENTRY& entry, const void* context);
  const void* context;
  uint32_t baseLimit;   // the largest base image
  uint32_t addonLimit;  // the largest add-on image
};

// The CRC-32 (IEEE 802.3) of length bytes, continuing crc (0 to begin).
uint32_t Crc32(const void* bytes, size_t length, uint32_t crc = 0);
// An image of size bytes ends in the CRC-32 of the bytes before it.
bool ImageChecksumValid(const uint8_t* image, uint32_t size);

// Walks an image file: the header must have size 144, signature "VESK" and format version 0 or
// 0x20001; each entry the rules take replaces the earlier one of its kind; an entry above its
// limit, one the rules find invalid, or a short read makes the file invalid; both a base and an
// add-on image must be selected, each right behind its separator and with its checksum (a
// failing entry is named in a QVDRV_MSG_ERROR_TEXT entry). 1 valid (base and addon
// filled), 0 invalid (logged QVDRV_MSG_QVI_INVALID), -32767 when the file does not open (logged
// QVDRV_MSG_QVI_OPEN_FAILED). PASSIVE_LEVEL.
QV_STATUS ParseImageFile(CEventLogWriter& log, const char* name, const IMAGE_FILE_RULES& rules,
                         QVI_IMAGE_ENTRY* base, QVI_IMAGE_ENTRY* addon);

// Walks a library: size 152, the board's type, signature "VESK", format version 0x10201; each
// entry of kind 2 above limit makes it invalid; one whose option id equals slotOptions[i] is copied
// into slots[i] (bit 13 of its version cleared), and must carry its checksum; other kinds are
// skipped. 1 valid, 0 invalid
// (logged QVDRV_MSG_FWL_INVALID), -32767 when it does not open (QVDRV_MSG_FWL_OPEN_FAILED).
QV_STATUS ParseLibraryFile(CEventLogWriter& log, const char* name, uint32_t boardType, uint32_t limit,
                           const uint32_t slotOptions[2], FWL_IMAGE_ENTRY slots[2]);

// Reads the calibration block behind a header of size 144, total size 1108 and the board's type:
// 1 when the block was read whole, matches the header's CRC-32 (when the header has one) and
// holds only values in range in the tables it marks valid (CalTableOutOfRange); else 0, block
// untouched, and a block that was read but refused is logged by file and reason.
QV_STATUS ReadCalibrationFile(CEventLogWriter& log, const char* name, uint32_t boardType,
                              uint8_t block[CAL_BLOCK_SIZE]);

// The buffer an update reads images into: one image at a time, zero-filled to its slot. An image
// already in the buffer (the same file and offset, read whole) is not read again, so boards that
// share an image read it once.
class CImageBuffer {
 public:
  static constexpr uint32_t kCapacity = 0x180000;

  explicit CImageBuffer(uint32_t capacity = kCapacity);
  ~CImageBuffer();
  CImageBuffer(const CImageBuffer&) = delete;
  CImageBuffer& operator=(const CImageBuffer&) = delete;

  bool allocated() const { return data_ != nullptr; }
  // Loads size bytes at offset of the file, the rest of slot bytes zero: 1; -32767 when the file
  // does not open; -27 when the image does not fit its slot; 0 when it was not read whole, -63
  // when it fails its checksum (the buffer then holds no image).
  QV_STATUS Load(const char* file, uint32_t offset, uint32_t size, uint32_t slot);
  const uint8_t* data() const { return data_; }
  // Files read so far.
  uint32_t reads() const { return reads_; }

 private:
  uint32_t capacity_;
  uint8_t* data_;
  char file_[32] = {};
  uint32_t offset_ = 0, size_ = 0, slot_ = 0;
  uint32_t reads_ = 0;
};

}  // namespace qv::kdrv
