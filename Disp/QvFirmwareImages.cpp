/*
 * Answers from ten constant rows keyed by board-type code. A caller can view them all, look up one
 * row, or have them copied into its own buffer. Nothing writes to the rows, so lookups need no
 * lock. The copy takes two calls: a null buffer yields the size, then a buffer of at least that
 * size is filled.
 */
#include "QvFirmwareImages.h"

#include <algorithm>
#include <cstring>

#include "QvMemory.h"

namespace qv::disp {
namespace {

constexpr QVFWL_QVI_ROW kFirmwareImages[QV_FWL_QVI_ROW_COUNT] = {
    {0x201, 0, 1, 13, "QvMedra.dll", "Tessel", "QvMedra", "QvMedra"},
    {0x202, 0, 2, 14, "QvPrynn.dll", "Tessel", "QvPrynn", "QvPrynn"},
    {0x203, 0, 3, 15, "QvKarst.dll", "Tessel", "QvKarst", "QvKarst"},
    {0x401, 10, 11, 64, "QvFerrox.dll", "Halyard", "QvFerrox", "QvFerrox"},
    {0x402, 40, 41, 64, "QvFerrox.dll", "HalyardV12", "QvFerroy", "QvFerroy"},
    {0x501, 20, 21, 256, "QvQuenda.dll", "Korrin", "QvQuenda", "QvQuenda"},
    {0x215, 30, 3, 15, "QvKarst.dll", "Tessel-BROD", "RUNAVG1", "QvKarstbrod"},
    {0x213, 30, 3, 15, "QvKarst.dll", "Tessel-BROD", "QvKarst-DULSE", "QvKarstbrod"},
    {0x422, 40, 41, 64, "QvFerrox.dll", "HalyardV12", "RUNAVG2", "QvFerroy"},
    {0x601, 50, 50, 512, "QvPimbel.dll", "Pimbel", "Grindel", "QvPimbel"},
};
static_assert(sizeof kFirmwareImages == QV_FWL_QVI_TABLE_SIZE);

}  // namespace

std::span<const QVFWL_QVI_ROW, QV_FWL_QVI_ROW_COUNT> FirmwareImages() { return kFirmwareImages; }

const QVFWL_QVI_ROW* FindFirmwareImage(uint32_t code) {
  const auto* row = std::ranges::find(kFirmwareImages, code, &QVFWL_QVI_ROW::BoardTypeCode);
  return row == std::end(kFirmwareImages) ? nullptr : row;
}

QV_STATUS GetFirmwareImageTable(void* buffer, uint32_t* size) {
  if (!qv::os::IsWritable(size, sizeof *size)) return QV_E_INVALID_POINTER;
  if (!buffer) {
    *size = QV_FWL_QVI_TABLE_SIZE;
    return QV_STATUS_SUCCESS;
  }
  // Read once, so the checks and the clearing below work with the same number.
  const uint32_t bytes = *size;
  if (!qv::os::IsWritable(buffer, bytes)) return QV_E_INVALID_POINTER;
  if (bytes < QV_FWL_QVI_TABLE_SIZE) return QV_E_BUFFER_TOO_SMALL;
  // Clears the tail too: a 2000-byte buffer gets 1120 bytes of rows and 880 zeros, while *size
  // stays 2000.
  std::memset(buffer, 0, bytes);
  std::memcpy(buffer, kFirmwareImages, QV_FWL_QVI_TABLE_SIZE);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::disp
