#include <cstdio>
#include <cstring>

#include "QvKarstDevice.h"

namespace qv::kdrv::karst {

namespace {

constexpr uint16_t kDeviceKarst = 0x203, kDeviceMedrax = 0x204, kDeviceBrod = 0x213, kDeviceRunAvg = 0x215;
constexpr uint32_t kTypeKarst = 15, kTypeMedrax = 16;
constexpr uint32_t kAddonModeMask = 0x8;
// Option word 1 bit 3: the 380 MS/s clock family.
constexpr uint32_t kOption380 = 0x8;

struct ModelRow {
  uint32_t boardType;
  uint32_t sampleBits;
  int32_t sampleOffset;
  bool fourteenBit;
  uint32_t baseImageTarget;
  uint32_t baseImageLimit;
  const char* files;  // the base name of the .qvi, .fwl and .cal files
};

constexpr ModelRow kKarst{kTypeKarst, 12, -16, false, 0, 0x100000, "QvKarst"};
constexpr ModelRow kBrod{kTypeKarst, 12, -16, false, 30, 0x180000, "QvKarstbrod"};
constexpr ModelRow kMedrax{kTypeMedrax, 14, -4, true, 0, 0x100000, "QvMedrax"};

bool IsBrod(uint16_t deviceId) { return deviceId == kDeviceBrod || deviceId == kDeviceRunAvg; }

const ModelRow* RowOf(uint16_t deviceId) {
  if (deviceId == kDeviceKarst) return &kKarst;
  if (deviceId == kDeviceMedrax) return &kMedrax;
  return IsBrod(deviceId) ? &kBrod : nullptr;
}

}  // namespace

void CKarstDevice::InitModelById() {
  model_ = {};
  model_.addonModeMask = kAddonModeMask;
  const ModelRow* row = RowOf(PciDeviceId());
  if (!row) return;
  model_.boardType = row->boardType;
  model_.sampleBits = row->sampleBits;
  model_.sampleOffset = row->sampleOffset;
  model_.fourteenBit = row->fourteenBit;
  model_.baseImageTarget = row->baseImageTarget;
  model_.baseImageLimit = row->baseImageLimit;
  std::snprintf(model_.imageFile, sizeof model_.imageFile, "%s.qvi", row->files);
  std::snprintf(model_.libraryFile, sizeof model_.libraryFile, "%s.fwl", row->files);
  std::snprintf(model_.calibrationFile, sizeof model_.calibrationFile, "%s.cal", row->files);
}

void CKarstDevice::GetBoardName(QVSYSTEMINFO& info) const {
  const uint16_t id = PciDeviceId();
  const char* name = "PLX Based board";
  const char* edition = "";
  if (id == kDeviceRunAvg) {
    name = "RUNAVG1";
  } else if (model_.boardType == kTypeKarst) {
    name = (info.AddonOptions & kOption380) ? "QVLorne" : "QVKarst";
    if (IsBrod(id)) edition = "-Dulse";
  } else if (model_.boardType == kTypeMedrax) {
    name = "QVMedrav2";
  }
  char text[sizeof info.BoardName];
  const int length = std::snprintf(text, sizeof text, "%s%s", name, edition);
  if (info.BoardCount >= 2 && length > 0) {
    std::snprintf(text + length, sizeof text - length, " M/S - %u", info.BoardCount);
  }
  std::memcpy(info.BoardName, text, sizeof info.BoardName);
}

bool CKarstDevice::IsAddonTargetAccepted(uint32_t target) const {
  const uint16_t id = PciDeviceId();
  if (id == kDeviceMedrax) return target == 4;
  return (id == kDeviceKarst || IsBrod(id)) && target == 3;
}

}  // namespace qv::kdrv::karst
