// The module part of an older driver: its message table (the older drivers' messages) and the
// exported QvCreateDriverObject making a CRk300Driver over the family's descriptor. A module
// source includes this header and writes QV_RK300_DRIVER_MODULE(descriptor) once.
#pragma once

#include "QvDrvMessages.h"
#include "QvGuard.h"
#include "QvRk300Driver.h"

#define QV_RK300_DRIVER_MODULE(descriptor)                                                                          \
  namespace qv::kdrv {                                                                                              \
  QV_MESSAGE_TABLE(QVDRV_OLDER_MESSAGES);                                                                           \
  }                                                                                                                 \
  QV_EXPORT qv::kernel::Driver* QvCreateDriverObject() {                                                            \
    return qv::GuardOr<qv::kernel::Driver*>(nullptr, [] {                                                           \
      return qv::kernel::PoolNew<qv::kdrv::rk300::CRk300Driver>(qv::kernel::NonPagedPool, qv::kdrv::kDriverPoolTag, \
                                                                 descriptor);                                       \
    });                                                                                                             \
  }
