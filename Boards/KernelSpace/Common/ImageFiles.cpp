/*
 * Opens files from the driver directory, checks them and logs most refusals, and keeps one checked
 * image in memory. The parsers run in a fixed order: the header and entry records are read in
 * sequence from the file position, and the chosen images are then checked at explicit offsets, so
 * the position matters only while records are being read. What a parser hands back is entries
 * holding an offset and a size; CImageBuffer::Load takes such values, reads the bytes and checks
 * their CRC-32 once more. The table-driven Crc32 serves the chunked check in the file, the check
 * in memory and the calibration block.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "QvCalibrationBlock.h"
#include "QvDrvMessages.h"
#include "QvImageFiles.h"

namespace qv::kdrv {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit, low bit first: 0xEDB88320 is the bit-reversed CRC-32 polynomial, which
    // matches the right shift in Crc32.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = MakeCrcTable();
constexpr uint32_t kChecksumBytes = sizeof(uint32_t);

// An open firmware file, closed when it goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(const char* name) : file_(OpenDriverFile(name)) {}
  ~OpenFile() { CloseFileHandle(file_); }
  // A copy would close the same handle a second time.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // To be tested before size(), which dereferences the handle; the reads go through ReadFileBlock,
  // which returns 0 for a null one.
  bool open() const { return file_ != nullptr; }
  uint64_t size() const {
    uint64_t bytes = 0;
    // A failed query counts as an empty file, so the entry-count and image-range checks built on
    // the size refuse it.
    return qv::kernel::NT_SUCCESS(file_->QuerySize(&bytes)) ? bytes : 0;
  }
  // Reads a whole record at offset (at the position when null); false on a short read.
  template <class Record>
  bool Read(Record* record, const uint32_t* offset = nullptr) {
    return ReadFileBlock(file_, record, sizeof *record, offset) == sizeof *record;
  }
  bool ReadBytes(void* buffer, uint32_t length, uint32_t offset) {
    return ReadFileBlock(file_, buffer, length, &offset) == length;
  }
  // The image of size bytes at offset lies in the file and ends in the CRC-32 of the bytes before
  // it; read in chunks, so that an image of any size is checked in a small buffer.
  bool ImageChecksumValid(uint32_t offset, uint32_t size) {
    // The sum is taken in 64 bits because it would wrap in 32: offset 0xFFFFFFF0 with size 0x20
    // would give 0x10 and pass as inside the file.
    if (size < kChecksumBytes || uint64_t{offset} + size > this->size()) return false;
    uint8_t chunk[4096];
    const uint32_t body = size - kChecksumBytes;
    uint32_t crc = 0;
    for (uint32_t done = 0; done < body;) {
      const uint32_t length = std::min<uint32_t>(sizeof chunk, body - done);
      if (!ReadBytes(chunk, length, offset + done)) return false;
      // Passing the previous result back in continues the same CRC, so the chunk size has no
      // effect on the final value.
      crc = Crc32(chunk, length, crc);
      done += length;
    }
    uint32_t stored = 0;
    return ReadBytes(&stored, sizeof stored, offset + body) && stored == crc;
  }

 private:
  FILE_HANDLE file_;
};

// How many records of size bytes the file holds behind its header.
uint64_t RecordsFitting(uint64_t fileSize, uint32_t headerSize, uint32_t recordSize) {
  // A file no longer than its header gives 0, which also keeps the unsigned subtraction from
  // wrapping. With 100 bytes, a header of 20 and records of 16, (100 - 20) / 16 = 5 records fit.
  return fileSize > headerSize ? (fileSize - headerSize) / recordSize : 0;
}

bool SeparatorBefore(OpenFile& file, const QVI_IMAGE_ENTRY& entry) {
  char separator[QVI_IMAGE_SEPARATOR_SIZE];
  // The offset is compared first, since subtracting the separator size from a smaller offset would
  // wrap.
  return entry.offset >= QVI_IMAGE_SEPARATOR_SIZE &&
         file.ReadBytes(separator, sizeof separator, entry.offset - QVI_IMAGE_SEPARATOR_SIZE) &&
         std::memcmp(separator, QVI_IMAGE_SEPARATOR, QVI_IMAGE_SEPARATOR_SIZE) == 0;
}

// The entry of a file whose image fails its checksum: "QvKarst.qvi entry 1: image CRC-32 wrong".
void LogBadImageEntry(CEventLogWriter& log, const char* name, uint32_t entry) {
  // Large enough for the longest text: 24 characters of name, 10 digits of index and 27 fixed
  // characters make 61, plus the terminator.
  char text[64];
  std::snprintf(text, sizeof text, "%.24s entry %u: image CRC-32 wrong", name, entry);
  LogEventHeld(log, QVDRV_MSG_ERROR_TEXT, text, 1);
}

// No entry failed its checksum.
constexpr uint32_t kNoBadEntry = ~0u;

// Returns true only when both a base and an addon entry were found, each behind a separator and
// with a good checksum. badEntry is set only for a failed checksum, so the caller can tell that
// case from a malformed file. base and addon are filled during the walk and may hold entries even
// when the result is false.
bool WalkImageEntries(OpenFile& file, const IMAGE_FILE_RULES& rules, QVI_IMAGE_ENTRY* base, QVI_IMAGE_ENTRY* addon,
                      uint32_t* badEntry) {
  QVI_FILE_HEADER header;
  if (!file.Read(&header) || header.headerSize != sizeof header || header.signature != QV_FIRMWARE_SIGNATURE ||
      (header.formatVersion != QVI_FORMAT_VERSION_0 && header.formatVersion != QVI_FORMAT_VERSION_2)) {
    return false;
  }
  // A count the file cannot hold ends in a short read: refused before the walk.
  if (header.entryCount > RecordsFitting(file.size(), sizeof header, sizeof(QVI_IMAGE_ENTRY))) return false;
  // kNoBadEntry doubles as "not found yet" here. When several entries are of the same kind, the
  // last one wins.
  uint32_t baseEntry = kNoBadEntry, addonEntry = kNoBadEntry;
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    QVI_IMAGE_ENTRY entry;
    if (!file.Read(&entry)) return false;
    switch (rules.classify(entry, rules.context)) {
      case ImageEntryKind::Skip:
        break;
      case ImageEntryKind::Base:
        if (entry.size > rules.baseLimit) return false;
        *base = entry;
        baseEntry = i;
        break;
      case ImageEntryKind::Addon:
        if (entry.size > rules.addonLimit) return false;
        *addon = entry;
        addonEntry = i;
        break;
      case ImageEntryKind::Invalid:
        return false;
    }
  }
  if (baseEntry == kNoBadEntry || addonEntry == kNoBadEntry || !SeparatorBefore(file, *base) || !SeparatorBefore(file, *addon)) {
    return false;
  }
  // The base image is checked first, so it is the one reported when both are bad. An image
  // reaching past the end of the file also counts as a failed checksum.
  for (const auto& [entry, index] : {std::pair{base, baseEntry}, std::pair{addon, addonEntry}}) {
    if (file.ImageChecksumValid(entry->offset, entry->size)) continue;
    *badEntry = index;
    return false;
  }
  return true;
}

// Picks the image for each of two option ids. Unlike the base and addon of an image file, a slot
// without an entry is no error: it stays as the caller passed it, and the result can still be
// true.
bool WalkLibraryEntries(OpenFile& file, uint32_t boardType, uint32_t limit, const uint32_t slotOptions[2],
                        FWL_IMAGE_ENTRY slots[2], uint32_t* badEntry) {
  FWL_FILE_HEADER header;
  if (!file.Read(&header) || header.headerSize != sizeof header || header.boardType != boardType ||
      header.signature != QV_FIRMWARE_SIGNATURE || header.formatVersion != FWL_FORMAT_VERSION) {
    return false;
  }
  if (header.entryCount > RecordsFitting(file.size(), sizeof header, sizeof(FWL_IMAGE_ENTRY))) return false;
  constexpr uint32_t kVersionFlag = 1u << 13;
  uint32_t slotEntries[2] = {kNoBadEntry, kNoBadEntry};
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    FWL_IMAGE_ENTRY entry;
    if (!file.Read(&entry)) return false;
    if (entry.kind != FWL_ENTRY_KIND_IMAGE) continue;
    // Applies to each image entry that is reached, including those whose option neither slot asks
    // for.
    if (entry.size > limit) return false;
    // The loop goes on after a match, so equal option ids in slotOptions fill both slots from one
    // entry.
    for (unsigned slot = 0; slot < 2; ++slot) {
      if (entry.optionId != slotOptions[slot]) continue;
      slots[slot] = entry;
      // Bit 13 is removed from the returned copy: 0x2A03 becomes 0x0A03.
      slots[slot].version &= ~kVersionFlag;
      slotEntries[slot] = i;
    }
  }
  for (unsigned slot = 0; slot < 2; ++slot) {
    if (slotEntries[slot] == kNoBadEntry || file.ImageChecksumValid(slots[slot].offset, slots[slot].size)) continue;
    *badEntry = slotEntries[slot];
    return false;
  }
  return true;
}

}  // namespace

// The inversion on entry undoes the one on exit, so a result can be passed back as crc to continue
// over the next bytes, and a length of 0 returns crc unchanged. Starting from 0, the nine
// characters "123456789" give 0xCBF43926.
uint32_t Crc32(const void* bytes, size_t length, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool ImageChecksumValid(const uint8_t* image, uint32_t size) {
  if (size < kChecksumBytes) return false;
  uint32_t stored = 0;
  // Copied rather than read through a cast pointer, because the checksum need not lie on a
  // four-byte boundary.
  std::memcpy(&stored, image + size - kChecksumBytes, sizeof stored);
  return Crc32(image, size - kChecksumBytes) == stored;
}

// QV_E_MISC means the file did not open, QV_STATUS_UNNECESSARY that it was refused. A checksum
// failure writes two events, first the entry and then the general one for the file. Use base and
// addon only on success.
QV_STATUS ParseImageFile(CEventLogWriter& log, const char* name, const IMAGE_FILE_RULES& rules,
                         QVI_IMAGE_ENTRY* base, QVI_IMAGE_ENTRY* addon) {
  OpenFile file(name);
  if (!file.open()) {
    LogEventHeld(log, QVDRV_MSG_QVI_OPEN_FAILED, name, 1);
    return QV_E_MISC;
  }
  uint32_t badEntry = kNoBadEntry;
  if (WalkImageEntries(file, rules, base, addon, &badEntry)) return QV_STATUS_SUCCESS;
  if (badEntry != kNoBadEntry) LogBadImageEntry(log, name, badEntry);
  LogEventHeld(log, QVDRV_MSG_QVI_INVALID, name, 1);
  return QV_STATUS_UNNECESSARY;
}

QV_STATUS ParseLibraryFile(CEventLogWriter& log, const char* name, uint32_t boardType, uint32_t limit,
                           const uint32_t slotOptions[2], FWL_IMAGE_ENTRY slots[2]) {
  OpenFile file(name);
  if (!file.open()) {
    LogEventHeld(log, QVDRV_MSG_FWL_OPEN_FAILED, name, 1);
    return QV_E_MISC;
  }
  uint32_t badEntry = kNoBadEntry;
  if (WalkLibraryEntries(file, boardType, limit, slotOptions, slots, &badEntry)) return QV_STATUS_SUCCESS;
  if (badEntry != kNoBadEntry) LogBadImageEntry(log, name, badEntry);
  LogEventHeld(log, QVDRV_MSG_FWL_INVALID, name, 1);
  return QV_STATUS_UNNECESSARY;
}

QV_STATUS ReadCalibrationFile(CEventLogWriter& log, const char* name, uint32_t boardType,
                              uint8_t block[CAL_BLOCK_SIZE]) {
  OpenFile file(name);
  if (!file.open()) return QV_STATUS_UNNECESSARY;  // none installed: the board's own block serves
  CAL_FILE_HEADER header;
  // Read into a local first, so the caller's block is left untouched unless every check passes.
  CAL_BLOCK read;
  // The block is used only when it is what was written: a whole file of the board's type, its
  // checksum where the file has one, and every table it marks valid within what the board takes.
  // A file that is there and is not used says why in the log.
  char text[64];
  if (!file.Read(&header) || header.headerSize != sizeof header || header.totalSize != CAL_FILE_TOTAL_SIZE) {
    std::snprintf(text, sizeof text, "%.24s: calibration file header damaged", name);
  } else if (header.boardType != boardType) {
    std::snprintf(text, sizeof text, "%.24s: calibration file of board type %u", name, header.boardType);
  } else if (!file.ReadBytes(&read, sizeof read, sizeof header)) {
    std::snprintf(text, sizeof text, "%.24s: calibration block short", name);
  } else if (header.blockCrc != 0 && Crc32(&read, sizeof read) != header.blockCrc) {
    // A blockCrc of 0 marks a file without a checksum, and the comparison is skipped.
    std::snprintf(text, sizeof text, "%.24s: calibration block CRC-32 wrong", name);
  } else if (const uint32_t table = CalTableOutOfRange(read)) {
    // CalTableOutOfRange gives 0 when no table fails; another value selects the name to log. The
    // shorter cut of the file name leaves 28 characters for that table name.
    std::snprintf(text, sizeof text, "%.20s: %s out of range", name, CalTableName(table));
  } else {
    std::memcpy(block, &read, sizeof read);
    return QV_STATUS_SUCCESS;
  }
  LogEventHeld(log, QVDRV_MSG_ERROR_TEXT, text, 1);
  return QV_STATUS_UNNECESSARY;
}

// ---- the update's image buffer ----

CImageBuffer::CImageBuffer(uint32_t capacity)
    : capacity_(capacity), data_(static_cast<uint8_t*>(AllocatePoolBlock(capacity, false))) {}

// data_ is null when the allocation failed, which FreePoolBlock accepts.
CImageBuffer::~CImageBuffer() { FreePoolBlock(data_); }

// Keeps the last image that loaded well and returns at once when the same file, offset, size and
// slot are asked for again. The error tells the stage: QV_E_MISC for the open,
// QV_STATUS_UNNECESSARY for a short read, QV_E_FIRMWARE_VERSION for the checksum.
QV_STATUS CImageBuffer::Load(const char* file, uint32_t offset, uint32_t size, uint32_t slot) {
  if (!data_ || slot > capacity_ || size > slot) return QV_E_INVALID_PARAMETER;
  if (std::strncmp(file_, file, sizeof file_) == 0 && offset_ == offset && size_ == size && slot_ == slot) {
    return QV_STATUS_SUCCESS;
  }
  // The key is dropped before the buffer changes; otherwise a failed load would leave the old name
  // standing for overwritten bytes.
  file_[0] = '\0';
  OpenFile source(file);
  if (!source.open()) return QV_E_MISC;
  ++reads_;
  // Clears the whole slot, so the bytes between size and slot are zero and not left over from a
  // longer image.
  std::memset(data_, 0, slot);
  if (!source.ReadBytes(data_, size, offset)) return QV_STATUS_UNNECESSARY;
  if (!ImageChecksumValid(data_, size)) return QV_E_FIRMWARE_VERSION;
  // The key is stored only after the checksum has passed.
  std::strncpy(file_, file, sizeof file_ - 1);
  offset_ = offset;
  size_ = size;
  slot_ = slot;
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv
