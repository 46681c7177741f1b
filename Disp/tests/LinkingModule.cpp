// A module that links the dispatcher, as the API library does when the manager loads it by name.
#include "QvDriverInterface.h"
#include "QvGuard.h"

QV_EXPORT QV_STATUS QvDispTestCount(uint16_t* count) { return QvDrvGetAcquisitionSystemCount(0, count); }
