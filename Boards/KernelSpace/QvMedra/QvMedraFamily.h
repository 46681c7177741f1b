// The 14-bit Medra boards as their driver module QvMedraWdm serves them.
#pragma once

#include "QvBoardFamily.h"

namespace qv::kdrv::medra {

extern const BoardFamily kMedraFamily;

}  // namespace qv::kdrv::medra
