// The driver module QvQuendaWdm: its entry and its event-log messages.
#include "QvBoardModule.h"
#include "QvQuendaFamily.h"

QV_BOARD_DRIVER_MODULE(qv::kdrv::quenda::kQuendaFamily)
