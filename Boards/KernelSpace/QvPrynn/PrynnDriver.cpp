// The driver module QvPrynnWdm: its entry and its event-log messages.
#include "QvBoardModule.h"
#include "QvPrynnFamily.h"

QV_BOARD_DRIVER_MODULE(qv::kdrv::prynn::kPrynnFamily)
