// The automatic firmware update: every marked board rewritten from its own model's files, the
// images of the base flash and of the add-on flash each between a cleared and a rewritten
// validity marker, so that an update cut short leaves the board marked, never half valid.
#include <cstdio>

#include "QvBoardDevice.h"
#include "QvDrvMessages.h"
#include "QvFlashMap.h"
#include "QvImageFiles.h"

namespace qv::kdrv {

using namespace qv::kernel;
using namespace flashmap;

namespace {

constexpr uint32_t kCleared[2] = {0, 0};

}  // namespace

// ---- the hardware part: marker-ordered writes ----

QV_STATUS CBoardHardware::LoadUpdateImage(CImageBuffer& buffer, const char* file, uint32_t offset, uint32_t size,
                                          uint32_t slot) {
  const QV_STATUS status = buffer.Load(file, offset, size, slot);
  switch (status) {
    case QV_STATUS_SUCCESS:
      return status;
    case QV_E_MISC:
      LogEvent(eventLog, QVDRV_MSG_FILE_OPEN_ERROR, file, 1);
      return QV_STATUS_UNNECESSARY;
    case QV_STATUS_UNNECESSARY:
      LogEvent(eventLog, QVDRV_MSG_FILE_READ_ERROR, file, 1);
      return QV_E_MISC;
    case QV_E_FIRMWARE_VERSION: {
      // The file changed since it was checked: the image is named by its place in the file.
      char text[64];
      std::snprintf(text, sizeof text, "%.24s image at 0x%x: CRC-32 wrong", file, offset);
      LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, text, 1);
      return status;
    }
    default:
      LogEvent(eventLog, QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, file, 1);
      return status;
  }
}

QV_STATUS CBoardHardware::FlashWriteResult(QV_STATUS status, uint32_t offset) {
  if (status == QV_STATUS_SUCCESS) return status;
  char text[48];
  std::snprintf(text, sizeof text, "Flash write error at 0x%x (%d).", offset, status);
  LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, text, 1);
  return status;
}

QV_STATUS CBoardHardware::WriteFlashImages(CImageBuffer& buffer, const FLASH_IMAGE_WRITE* writes, uint32_t count,
                                           uint8_t* written) {
  *written = 0;
  // Every image is read and verified before anything is erased: a bad one leaves the flash as it
  // was. The last one stays in the buffer for its write.
  const uint32_t slot = IsBrodEdition() ? kBrodImageSlotSize : kImageSlotSize;
  for (uint32_t i = 0; i < count; ++i) {
    const QV_STATUS status = LoadUpdateImage(buffer, writes[i].file, writes[i].fileOffset, writes[i].size, slot);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  const QV_STATUS status = IsBrodEdition() ? WriteBrodImages(buffer, writes, count, written)
                                           : WriteStandardImages(buffer, writes, count, written);
  if (status != QV_STATUS_SUCCESS) {
    ResetFlashInterface();
    SendFlashCommand(kFlashReadMode, 0, 0, 0);
    LoadFpgaFromFlash(0);
  }
  return status;
}

QV_STATUS CBoardHardware::WriteStandardImages(CImageBuffer& buffer, const FLASH_IMAGE_WRITE* writes, uint32_t count,
                                              uint8_t* written) {
  uint32_t table[6];
  QV_STATUS status = ReadFlash(table, kImageTable, sizeof table);
  if (status != QV_STATUS_SUCCESS) return status;
  status = FlashWriteResult(UpdateFlashRegion(kCleared, kValidBlock, sizeof kCleared[0], 1), kValidBlock);
  for (uint32_t i = 0; i < count && status == QV_STATUS_SUCCESS; ++i) {
    const FLASH_IMAGE_WRITE& w = writes[i];
    const uint32_t at = w.image * kImageSlotSize;
    status = LoadUpdateImage(buffer, w.file, w.fileOffset, w.size, kImageSlotSize);
    if (status == QV_STATUS_SUCCESS) status = FlashWriteResult(UpdateFlashRegion(buffer.data(), at, kImageSlotSize, 2), at);
    if (status != QV_STATUS_SUCCESS) break;
    table[2 * w.image] = w.version;
    table[2 * w.image + 1] = w.options;
    *written |= static_cast<uint8_t>(1u << w.image);
  }
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(UpdateFlashRegion(table, kImageTable, sizeof table, 2), kImageTable);
  }
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(UpdateFlashRegion(&FLASH_SIGNATURE, kValidBlock, sizeof FLASH_SIGNATURE, 3), kValidBlock);
  }
  return status;
}

QV_STATUS CBoardHardware::WriteBrodImages(CImageBuffer& buffer, const FLASH_IMAGE_WRITE* writes, uint32_t count,
                                          uint8_t* written) {
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t i = 0; i < count && status == QV_STATUS_SUCCESS; ++i) {
    const FLASH_IMAGE_WRITE& w = writes[i];
    // Image 0 and the one on-board-processing image each have a block {option word, marker}.
    const uint32_t at = w.image == 0 ? kBrodImage0 : kBrodArborImage;
    const uint32_t block = w.image == 0 ? kBrodImage0Block : kBrodArborBlock;
    status = LoadUpdateImage(buffer, w.file, w.fileOffset, w.size, kBrodImageSlotSize);
    if (status == QV_STATUS_SUCCESS) status = FlashWriteResult(UpdateFlashRegion(kCleared, block, sizeof kCleared, 1), block);
    if (status == QV_STATUS_SUCCESS) {
      status = FlashWriteResult(UpdateFlashRegion(buffer.data(), at, kBrodImageSlotSize, 2), at);
    }
    const uint32_t valid[2] = {w.options, FLASH_SIGNATURE};
    if (status == QV_STATUS_SUCCESS) status = FlashWriteResult(UpdateFlashRegion(valid, block, sizeof valid, 3), block);
    if (status == QV_STATUS_SUCCESS) *written |= static_cast<uint8_t>(1u << w.image);
  }
  return status;
}

QV_STATUS CBoardHardware::WriteAddonFlashImage(CImageBuffer& buffer, const char* file, uint32_t offset, uint32_t size,
                                               uint32_t options) {
  QV_STATUS status = LoadUpdateImage(buffer, file, offset, size, kAddonImageLimit);
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(WriteAddonFlash(kCleared, kAddonHeader, sizeof kCleared[0], 1), kAddonHeader);
  }
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(WriteAddonFlash(buffer.data(), kAddonImage, kAddonImageLimit, 2), kAddonImage);
  }
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(WriteAddonFlash(&options, kAddonTable, sizeof options, 2), kAddonTable);
  }
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(WriteAddonFlash(&FLASH_SIGNATURE, kAddonHeader, sizeof FLASH_SIGNATURE, 3), kAddonHeader);
  }
  return status;
}

// ---- the board device: which images, and what follows ----

QV_STATUS CBoardDevice::AutoUpdateFirmware() {
  CImageBuffer buffer(family().updateBufferBytes);
  if (!buffer.allocated()) return QV_E_KERNEL_MEMORY;
  return UpdateBoards(buffer);
}

QV_STATUS CBoardDevice::UpdateBoards(CImageBuffer& buffer) {
  QV_STATUS result = QV_STATUS_SUCCESS;
  auto note = [&result](QV_STATUS status) {
    if (result == QV_STATUS_SUCCESS) result = status;
  };
  for (CBoardDevice* board = driver_.listedBoards(); board; board = board->nextListed) {
    if (board->broughtUp() && board->selection_.updateFlags) note(board->UpdateBaseImages(buffer));
  }
  for (CBoardDevice* board = driver_.listedBoards(); board; board = board->nextListed) {
    if (board->broughtUp() && board->selection_.addonUpdate) note(board->UpdateAddonImage(buffer));
  }
  return result;
}

bool CBoardDevice::LibraryImagesLoad(CImageBuffer& buffer) {
  const uint32_t slot = IsBrodEdition() ? kBrodImageSlotSize : kImageSlotSize;
  for (unsigned image = 1; image < 3; ++image) {
    const FWL_IMAGE_ENTRY& entry = selection_.slots[image - 1];
    if (!(selection_.updateFlags & (1u << image)) || !selection_.libraryValid || !entry.size) continue;
    if (LoadUpdateImage(buffer, model_.libraryFile, entry.offset, entry.size, slot) != QV_STATUS_SUCCESS) return false;
  }
  return true;
}

QV_STATUS CBoardDevice::UpdateBaseImages(CImageBuffer& buffer) {
  // A library whose images no longer load as they were checked (deleted, cut short, or changed so
  // that an image fails its checksum; logged by the load) costs the board its processing images,
  // not its base image: the update goes on without them, and the library counts as absent until
  // the next start, so that the policy marks them no more.
  constexpr uint8_t kProcessingImages = kUpdateImage1 | kUpdateImage2;
  if ((selection_.updateFlags & kProcessingImages) && !LibraryImagesLoad(buffer)) {
    selection_.updateFlags &= static_cast<uint8_t>(~kProcessingImages);
    selection_.libraryValid = false;
    selection_.slots[0] = selection_.slots[1] = {};
    if (!selection_.updateFlags) return QV_STATUS_SUCCESS;
  }
  FLASH_IMAGE_WRITE writes[3];
  uint32_t count = 0;
  for (unsigned image = 0; image < 3; ++image) {
    if (!(selection_.updateFlags & (1u << image))) continue;
    // Only an image of a file that validated, selected for this board, is written.
    if (image == 0 && selection_.imageFileValid && selection_.base.size) {
      const QVI_IMAGE_ENTRY& base = selection_.base;
      writes[count++] = {0, model_.imageFile, base.offset, base.size, base.version, base.options};
    } else if (image > 0 && selection_.libraryValid && selection_.slots[image - 1].size) {
      const FWL_IMAGE_ENTRY& slot = selection_.slots[image - 1];
      writes[count++] = {image, model_.libraryFile, slot.offset, slot.size, slot.version, slot.optionId};
    } else {
      LogEvent(eventLog, QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, image == 0 ? model_.imageFile : model_.libraryFile, 1);
      return QV_E_FIRMWARE_VERSION;
    }
  }
  const uint32_t oldVersions[3] = {versions_.info.Versions[1], firmwareInfo().imageVersions[1],
                                   firmwareInfo().imageVersions[2]};
  uint8_t written = 0;
  const QV_STATUS status = WriteFlashImages(buffer, writes, count, &written);
  if (status != QV_STATUS_SUCCESS) return status;
  selection_.updateFlags = 0;
  for (uint32_t i = 0; i < count; ++i) {
    LogImageUpdate(eventLog, QVDRV_MSG_BASE_FW_UPDATED, writes[i].image, oldVersions[writes[i].image], writes[i].version);
  }
  // A board whose processor did not start comes up now as at its start.
  boardFlags_ &= ~kBoardNiosFailed;
  BringUpRunningBoard();
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardDevice::UpdateAddonImage(CImageBuffer& buffer) {
  const QVI_IMAGE_ENTRY& addon = selection_.addon;
  if (!selection_.imageFileValid || addon.size == 0) {
    LogEvent(eventLog, QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, model_.imageFile, 1);
    return QV_E_FIRMWARE_VERSION;
  }
  const QV_STATUS status = WriteAddonFlashImage(buffer, model_.imageFile, addon.offset, addon.size, addon.options);
  if (status != QV_STATUS_SUCCESS) {
    ResetAddonBoard();
    return status;
  }
  LogImageUpdate(eventLog, QVDRV_MSG_ADDON_FW_UPDATED, 0, versions_.info.Versions[2], addon.version);
  ReloadUpdatedAddon();
  selection_.addonUpdate = false;
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::ReloadUpdatedAddon() {
  ResetPlxBridge();
  addonInitialised = false;
  LoadBoardOptions(false);
  ReadAddonFlashInfo(true);
}

}  // namespace qv::kdrv
