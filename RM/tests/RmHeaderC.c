/* The resource manager's public header as a C application sees it (its layout checks included). */
#include "QvRm.h"

uint32_t QvRmTestStateSize(void);

uint32_t QvRmTestStateSize(void) { return (uint32_t)sizeof(QVRM_REPLY_STATE); }
