// The kernel framework, all of it, as a driver includes it.
#pragma once

#include "QvCountedString.h"
#include "QvDma.h"
#include "QvDpc.h"
#include "QvInterrupt.h"
#include "QvIrp.h"
#include "QvKernelBase.h"
#include "QvKernelDevice.h"
#include "QvKernelServices.h"
#include "QvKernelSync.h"
#include "QvKernelTime.h"
#include "QvMdl.h"
#include "QvPool.h"
#include "QvRequestQueue.h"
#include "QvResources.h"
#include "QvUserMemory.h"
