// The test driver module QvRk300TestWdm: the core with the test family, for the kernel host's
// tests; not packaged.
#include "QvRk300Module.h"
#include "Rk300TestFamily.h"

QV_RK300_DRIVER_MODULE(qv::kdrv::rk300::test::kTestFamily)
