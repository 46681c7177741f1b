// The plugin's second source file: one more library object in the same module.
#include "QvDbgUtil.h"

extern "C" __attribute__((visibility("default"))) int DbgPluginTraceFlags() { return int(g_dbgUtil.GetChannelFlags(0)); }
