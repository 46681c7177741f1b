// The driver module QvMedraWdm: its entry and its event-log messages.
#include "QvBoardModule.h"
#include "QvMedraFamily.h"

QV_BOARD_DRIVER_MODULE(qv::kdrv::medra::kMedraFamily)
