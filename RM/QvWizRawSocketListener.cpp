#include "QvWizRawSocketListener.h"

#include <unistd.h>

#include "QvSync.h"

namespace qv::rm {
namespace {

bool Signalled(HANDLE event) { return os::WaitForSingleObject(event, 0) == os::WAIT_OBJECT_0; }

}  // namespace

CWizRawSocketListener::~CWizRawSocketListener() {
  const int pending = accepted_.exchange(CWizSyncSocket::kInvalid);
  if (pending != CWizSyncSocket::kInvalid) ::close(pending);
}

void CWizRawSocketListener::StartWork() {
  listener_.reset();
  listener_.emplace(CWizSyncSocket::Listener(port_));
}

bool CWizRawSocketListener::WaitForWork(HANDLE shutdown) {
  // The shutdown ends an accept wait at once, so that a stop is not delayed by it.
  CWizSyncSocket connection(listener_->Accept(shutdown));
  while (!Signalled(shutdown)) {
    if (connection.IsValid()) {
      accepted_.store(connection.Release());
      return true;
    }
    connection = CWizSyncSocket(listener_->Accept(shutdown));
  }
  return false;  // a connection accepted in this last pass is dropped
}

bool CWizRawSocketListener::DoWork(HANDLE shutdown, HANDLE workTaken) {
  CWizSyncSocket connection(accepted_.exchange(CWizSyncSocket::kInvalid));
  os::SetEvent(workTaken);
  // Shutdown ends a read in progress as well: every served connection is closed at once.
  connection.LimitTransfers(readTimeoutMs_, shutdown);
  while (!Signalled(shutdown)) {
    if (!HandleRequest(connection)) return true;
  }
  return false;
}

void CWizRawSocketListener::EndWork() { listener_.reset(); }

}  // namespace qv::rm
