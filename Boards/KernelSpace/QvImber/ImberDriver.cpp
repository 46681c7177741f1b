// The module QvImberWdm: the older core with the first older family's hardware class.
#include "QvImberHw.h"
#include "QvRk300Module.h"

QV_RK300_DRIVER_MODULE(qv::kdrv::rk300::imber::kImberFamily)
