// The eight-channel family as its driver module QvFerroxWdm serves it.
#pragma once

#include "QvBoardFamily.h"

namespace qv::kdrv::ferrox {

extern const BoardFamily kFerroxFamily;

}  // namespace qv::kdrv::ferrox
