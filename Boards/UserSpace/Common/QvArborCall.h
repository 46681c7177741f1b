// CArborCall: QvDrvArborCall, the nine sub-calls of on-board processing over the driver proxy,
// with their objects in the system's side row (ProcessingObjects): the stream and its three
// events, and the result ring, an allocation of 0x23000 bytes per board (four data buffers of
// 0x8000 bytes, then a header area of 0x3000 bytes of QVDRV_RESULT_HEADER records) that the
// driver fills and the library walks.
//
// Handles a sub-call creates are closed again when it fails; system cleanup releases the stream
// and the ring.
#pragma once

#include "QvArbor.h"
#include "QvDriverProxy.h"

namespace qv::hwlib {

class CArborCall {
 public:
  explicit CArborCall(CDriverProxy& proxy) : proxy_(proxy) {}

  // QV_E_INVALID_POINTER for a request that cannot be read (or, for sub-calls with fields, read
  // and written), QV_E_STRUCT_SIZE for a size word other than the sub-call's,
  // QV_E_INVALID_REQUEST for an unknown sub-call, QV_E_INVALID_HANDLE for a system not in the
  // table, QV_E_NOT_INITIALIZED for one the process has no device for.
  QV_STATUS Call(uint32_t handle, QVDRV_ARBOR_REQUEST* request);

 private:
  QV_STATUS StartStream(int row, const QVARBOR_START_STREAM& fields);
  QV_STATUS StopStream(int row);
  QV_STATUS ReadStream(int row, const QVARBOR_READ_STREAM& fields);
  QV_STATUS AcknowledgeStream(int row);
  QV_STATUS RegisterResultRing(int row, const QVARBOR_REGISTER_RESULT_RING& fields);
  QV_STATUS ReleaseResultRing(int row);
  QV_STATUS GetResultRecord(int row, const QVARBOR_GET_RESULT_RECORD& fields);
  QV_STATUS AdvanceResultRing(int row);
  QV_STATUS ReadResults(int row, const QVARBOR_READ_RESULTS& fields);

  // true while a stream runs (its first event exists).
  bool Streaming(int row);

  CDriverProxy& proxy_;
};

}  // namespace qv::hwlib
