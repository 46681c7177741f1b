// The constant firmware-image table: which hardware library, family and firmware files belong
// to each board-type code.
#pragma once

#include <cstdint>
#include <span>

#include "QvDisp.h"

namespace qv::disp {

std::span<const QVFWL_QVI_ROW, QV_FWL_QVI_ROW_COUNT> FirmwareImages();
// The row of a board-type code; nullptr when the table has none.
const QVFWL_QVI_ROW* FindFirmwareImage(uint32_t code);

// _QvDrvGetFwlQviInfo: buffer NULL asks for the size.
QV_STATUS GetFirmwareImageTable(void* buffer, uint32_t* size);

}  // namespace qv::disp
