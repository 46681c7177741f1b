// The model class of QvKarstWdm: the Karst boards (12 bits), their Brod edition and the 14-bit
// model the driver also serves, told apart by PCI device id.
#pragma once

#include "QvBoardDevice.h"

namespace qv::kdrv::karst {

class CKarstDevice : public CBoardDevice {
 public:
  using CBoardDevice::CBoardDevice;

  void InitModelById() override;
  void GetBoardName(QVSYSTEMINFO& info) const override;
  bool IsAddonTargetAccepted(uint32_t target) const override;
};

}  // namespace qv::kdrv::karst
