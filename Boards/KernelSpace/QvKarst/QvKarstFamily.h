// The first new-generation family as its driver module QvKarstWdm serves it.
#pragma once

#include "QvBoardFamily.h"

namespace qv::kdrv::karst {

extern const BoardFamily kKarstFamily;

}  // namespace qv::kdrv::karst
