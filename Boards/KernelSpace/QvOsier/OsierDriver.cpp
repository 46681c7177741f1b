// The module QvOsierWdm: the older core with the Osier family's hardware class.
#include "QvOsierHw.h"
#include "QvRk300Module.h"

QV_RK300_DRIVER_MODULE(qv::kdrv::rk300::osier::kOsierFamily)
