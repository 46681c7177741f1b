// The library's copy of the diagnostics library: crash and deadlock reports for the module.
#include "QvDbgUtil.h"
