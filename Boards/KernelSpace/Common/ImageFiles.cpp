#include <cstring>

#include "QvDrvMessages.h"
#include "QvImageFiles.h"

namespace qv::kdrv {

namespace {

// An open firmware file, closed when it goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(const char* name) : file_(OpenDriverFile(name)) {}
  ~OpenFile() { CloseFileHandle(file_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool open() const { return file_ != nullptr; }
  uint64_t size() const {
    uint64_t bytes = 0;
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

 private:
  FILE_HANDLE file_;
};

// How many records of size bytes the file holds behind its header.
uint64_t RecordsFitting(uint64_t fileSize, uint32_t headerSize, uint32_t recordSize) {
  return fileSize > headerSize ? (fileSize - headerSize) / recordSize : 0;
}

bool SeparatorBefore(OpenFile& file, const QVI_IMAGE_ENTRY& entry) {
  char separator[QVI_IMAGE_SEPARATOR_SIZE];
  return entry.offset >= QVI_IMAGE_SEPARATOR_SIZE &&
         file.ReadBytes(separator, sizeof separator, entry.offset - QVI_IMAGE_SEPARATOR_SIZE) &&
         std::memcmp(separator, QVI_IMAGE_SEPARATOR, QVI_IMAGE_SEPARATOR_SIZE) == 0;
}

bool WalkImageEntries(OpenFile& file, const IMAGE_FILE_RULES& rules, QVI_IMAGE_ENTRY* base, QVI_IMAGE_ENTRY* addon) {
  QVI_FILE_HEADER header;
  if (!file.Read(&header) || header.headerSize != sizeof header || header.signature != QV_FIRMWARE_SIGNATURE ||
      (header.formatVersion != QVI_FORMAT_VERSION_0 && header.formatVersion != QVI_FORMAT_VERSION_2)) {
    return false;
  }
  // A count the file cannot hold ends in a short read: refused before the walk.
  if (header.entryCount > RecordsFitting(file.size(), sizeof header, sizeof(QVI_IMAGE_ENTRY))) return false;
  bool haveBase = false, haveAddon = false;
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    QVI_IMAGE_ENTRY entry;
    if (!file.Read(&entry)) return false;
    switch (rules.classify(entry, rules.context)) {
      case ImageEntryKind::Skip:
        break;
      case ImageEntryKind::Base:
        if (entry.size > rules.baseLimit) return false;
        *base = entry;
        haveBase = true;
        break;
      case ImageEntryKind::Addon:
        if (entry.size > rules.addonLimit) return false;
        *addon = entry;
        haveAddon = true;
        break;
      case ImageEntryKind::Invalid:
        return false;
    }
  }
  return haveBase && haveAddon && SeparatorBefore(file, *base) && SeparatorBefore(file, *addon);
}

bool WalkLibraryEntries(OpenFile& file, uint32_t boardType, uint32_t limit, const uint32_t slotOptions[2],
                        FWL_IMAGE_ENTRY slots[2]) {
  FWL_FILE_HEADER header;
  if (!file.Read(&header) || header.headerSize != sizeof header || header.boardType != boardType ||
      header.signature != QV_FIRMWARE_SIGNATURE || header.formatVersion != FWL_FORMAT_VERSION) {
    return false;
  }
  if (header.entryCount > RecordsFitting(file.size(), sizeof header, sizeof(FWL_IMAGE_ENTRY))) return false;
  constexpr uint32_t kVersionFlag = 1u << 13;
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    FWL_IMAGE_ENTRY entry;
    if (!file.Read(&entry)) return false;
    if (entry.kind != FWL_ENTRY_KIND_IMAGE) continue;
    if (entry.size > limit) return false;
    for (unsigned slot = 0; slot < 2; ++slot) {
      if (entry.optionId != slotOptions[slot]) continue;
      slots[slot] = entry;
      slots[slot].version &= ~kVersionFlag;
    }
  }
  return true;
}

}  // namespace

QV_STATUS ParseImageFile(CEventLogWriter& log, const char* name, const IMAGE_FILE_RULES& rules,
                         QVI_IMAGE_ENTRY* base, QVI_IMAGE_ENTRY* addon) {
  OpenFile file(name);
  if (!file.open()) {
    LogEvent(log, QVDRV_MSG_QVI_OPEN_FAILED, name, 1);
    return QV_E_MISC;
  }
  if (WalkImageEntries(file, rules, base, addon)) return QV_STATUS_SUCCESS;
  LogEvent(log, QVDRV_MSG_QVI_INVALID, name, 1);
  return QV_STATUS_UNNECESSARY;
}

QV_STATUS ParseLibraryFile(CEventLogWriter& log, const char* name, uint32_t boardType, uint32_t limit,
                           const uint32_t slotOptions[2], FWL_IMAGE_ENTRY slots[2]) {
  OpenFile file(name);
  if (!file.open()) {
    LogEvent(log, QVDRV_MSG_FWL_OPEN_FAILED, name, 1);
    return QV_E_MISC;
  }
  if (WalkLibraryEntries(file, boardType, limit, slotOptions, slots)) return QV_STATUS_SUCCESS;
  LogEvent(log, QVDRV_MSG_FWL_INVALID, name, 1);
  return QV_STATUS_UNNECESSARY;
}

QV_STATUS ReadCalibrationFile(const char* name, uint32_t boardType, uint8_t block[CAL_BLOCK_SIZE]) {
  OpenFile file(name);
  CAL_FILE_HEADER header;
  const bool valid = file.open() && file.Read(&header) && header.headerSize == sizeof header &&
                     header.totalSize == CAL_FILE_TOTAL_SIZE && header.boardType == boardType &&
                     file.ReadBytes(block, CAL_BLOCK_SIZE, sizeof header);
  return valid ? QV_STATUS_SUCCESS : QV_STATUS_UNNECESSARY;
}

// ---- the update's image buffer ----

CImageBuffer::CImageBuffer(uint32_t capacity)
    : capacity_(capacity), data_(static_cast<uint8_t*>(AllocatePoolBlock(capacity, false))) {}

CImageBuffer::~CImageBuffer() { FreePoolBlock(data_); }

QV_STATUS CImageBuffer::Load(const char* file, uint32_t offset, uint32_t size, uint32_t slot) {
  if (!data_ || slot > capacity_ || size > slot) return QV_E_INVALID_PARAMETER;
  if (std::strncmp(file_, file, sizeof file_) == 0 && offset_ == offset && size_ == size && slot_ == slot) {
    return QV_STATUS_SUCCESS;
  }
  file_[0] = '\0';
  OpenFile source(file);
  if (!source.open()) return QV_E_MISC;
  ++reads_;
  std::memset(data_, 0, slot);
  if (!source.ReadBytes(data_, size, offset)) return QV_STATUS_UNNECESSARY;
  std::strncpy(file_, file, sizeof file_ - 1);
  offset_ = offset;
  size_ = size;
  slot_ = slot;
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv
