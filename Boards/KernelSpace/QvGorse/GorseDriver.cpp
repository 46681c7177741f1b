// The module QvGorseWdm: the older core with the Gorse family's hardware class.
#include "QvGorseHw.h"
#include "QvRk300Module.h"

QV_RK300_DRIVER_MODULE(qv::kdrv::rk300::gorse::kGorseFamily)
