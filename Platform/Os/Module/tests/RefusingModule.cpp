// A module for the loader's tests whose attach step refuses the load, as a hardware library does
// without its driver.
#include "QvGuard.h"

QV_EXPORT int QvModuleAttach(void) { return 0; }
