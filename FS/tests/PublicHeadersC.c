/* The library's public headers as a C application sees them. */
#include "QvArbor.h"
#include "QvFs.h"

QV_STATIC_ASSERT(sizeof(QVDRV_CAPTURE_GEOMETRY) == 136, "capture geometry as C sees it");
