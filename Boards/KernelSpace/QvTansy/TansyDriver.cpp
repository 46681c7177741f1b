// The module QvTansyWdm: the older core with the Tansy family's hardware class.
#include "QvRk300Module.h"
#include "QvTansyHw.h"

QV_RK300_DRIVER_MODULE(qv::kdrv::rk300::tansy::kTansyFamily)
