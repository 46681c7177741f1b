// The driver module QvKarstWdm: its entry and its event-log messages.
#include "QvBoardModule.h"
#include "QvKarstFamily.h"

QV_BOARD_DRIVER_MODULE(qv::kdrv::karst::kKarstFamily)
