// The first family's Prynn board as its driver module QvPrynnWdm serves it.
#pragma once

#include "QvBoardFamily.h"

namespace qv::kdrv::prynn {

extern const BoardFamily kPrynnFamily;

}  // namespace qv::kdrv::prynn
