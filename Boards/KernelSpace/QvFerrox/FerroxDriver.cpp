// The driver module QvFerroxWdm: its entry and its event-log messages.
#include "QvBoardModule.h"
#include "QvFerroxFamily.h"

QV_BOARD_DRIVER_MODULE(qv::kdrv::ferrox::kFerroxFamily)
