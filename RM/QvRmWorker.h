// CWorker: the resource manager's request server. Each request on a connection is one operation
// on the system table; the reply goes back on the same connection, which stays open for the next
// request.
#pragma once

#include <cstdint>
#include <memory>

#include "QvRmDispatcherLink.h"
#include "QvRmSystemTable.h"
#include "QvWizRawSocketListener.h"

namespace qv::rm {

class CWorker final : public CWizRawSocketListener {
 public:
  // port: ServicePort() in the service.
  CWorker(uint16_t port, std::unique_ptr<DispatcherLink> dispatcher, RmEventSink report = {},
          uint32_t idleMs = kConnectionIdleMs);

 protected:
  bool HandleRequest(CWizSyncSocket& connection, const uint8_t* payload, uint32_t length) override;

 private:
  CRmSystemTable table_;
};

}  // namespace qv::rm
