// The module QvHesselWdm: the older core with the Hessel family's hardware class.
#include "QvHesselHw.h"
#include "QvRk300Module.h"

QV_RK300_DRIVER_MODULE(qv::kdrv::rk300::hessel::kHesselFamily)
