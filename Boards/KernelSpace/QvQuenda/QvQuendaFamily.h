// The high-speed family as its driver module QvQuendaWdm serves it.
#pragma once

#include "QvBoardFamily.h"

namespace qv::kdrv::quenda {

extern const BoardFamily kQuendaFamily;

}  // namespace qv::kdrv::quenda
