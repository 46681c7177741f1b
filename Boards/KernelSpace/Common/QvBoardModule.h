// The module part of a new-generation driver: its message table (every driver message) and the
// exported QvCreateDriverObject making a CBoardDriver over the family's descriptor. A module
// source includes this header and writes QV_BOARD_DRIVER_MODULE(family) once.
#pragma once

#include "QvBoardDriver.h"
#include "QvDrvMessages.h"
#include "QvGuard.h"

#define QV_BOARD_DRIVER_MODULE(family)                                                                       \
  namespace qv::kdrv {                                                                                       \
  QV_MESSAGE_TABLE(QVDRV_MESSAGES);                                                                          \
  }                                                                                                          \
  QV_EXPORT qv::kernel::Driver* QvCreateDriverObject() {                                                     \
    return qv::GuardOr<qv::kernel::Driver*>(nullptr, [] {                                                    \
      return qv::kernel::PoolNew<qv::kdrv::CBoardDriver>(qv::kernel::NonPagedPool, qv::kdrv::kDriverPoolTag, \
                                                         family);                                            \
    });                                                                                                      \
  }
