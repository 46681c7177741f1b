// The module QvJarlWdm: the older core with the Jarl family's hardware class.
#include "QvJarlHw.h"
#include "QvRk300Module.h"

QV_RK300_DRIVER_MODULE(qv::kdrv::rk300::jarl::kJarlFamily)
