/*
 * Turns one request payload into one call on the system table and sends the result back as one
 * frame. The listener passes in a complete frame's payload; its length is checked first for the
 * command word, then for the size that command requires. Only then is the sending process looked
 * up and the operation chosen. Refusals travel as status values and leave the connection open,
 * while a false return makes the listener close it.
 */
#include "QvRmWorker.h"

#include <cstring>
#include <utility>

#include "QvRmPeer.h"
#include "QvRmProtocol.h"

namespace qv::rm {
namespace {

template <class Reply>
bool Send(CWizSyncSocket& connection, const Reply& reply) {
  // WriteMessage returns 0 on failure, so a reply that could not be sent ends the connection.
  return connection.WriteMessage(&reply, sizeof reply) != 0;
}

bool SendResult(CWizSyncSocket& connection, QV_STATUS result) { return Send(connection, QVRM_REPLY{result}); }

template <class Request>
Request Parse(const uint8_t* payload) {
  // Copying avoids any alignment demand on the payload. It reads sizeof(Request) bytes whatever
  // length arrived; the zeros the listener puts behind the payload fill the rest.
  Request request;
  std::memcpy(&request, payload, sizeof request);
  return request;
}

}  // namespace

// No socket is opened here: the base only stores its settings until StartWork, whereas the table
// already starts its refresh thread.
CWorker::CWorker(uint16_t port, std::unique_ptr<DispatcherLink> dispatcher, RmEventSink report, uint32_t idleMs)
    : CWizRawSocketListener(port, idleMs), table_(std::move(dispatcher), std::move(report)) {}

bool CWorker::HandleRequest(CWizSyncSocket& connection, const uint8_t* payload, uint32_t length) {
  if (length < QVRM_COMMAND_SIZE) return SendResult(connection, QV_E_BUFFER_TOO_SMALL);
  const auto word = Parse<QVRM_REQUEST>(payload);
  const RmCommandInfo* command = FindCommand(word.Command);
  // Unlike a short request, an unknown command gets no reply.
  if (!command) return false;
  if (length < command->requestSize) return SendResult(connection, QV_E_BUFFER_TOO_SMALL);

  // The process a request names must be the one that sent it.
  const PeerProcess sender(connection.Handle());
  switch (command->command) {
    case RmCommand::Init:
      return SendResult(connection, table_.Enumerate(0));
    case RmCommand::ReSet:
      // The word is taken as signed, so 0xFFFF arrives as mode -1.
      return SendResult(connection, table_.Enumerate(static_cast<int16_t>(Parse<QVRM_REQUEST_WORD>(payload).Value), &sender));
    case RmCommand::GetAvail:
      return SendResult(connection, table_.GetAvailableCount());
    case RmCommand::GetCount:
      return SendResult(connection, table_.GetSystemCount());
    case RmCommand::Refresh:
      return SendResult(connection, table_.RefreshOwners());
    case RmCommand::Free:
      return SendResult(connection, table_.FreeSystem(Parse<QVRM_REQUEST_HANDLE>(payload).SystemHandle, sender));
    case RmCommand::Lock:
    case RmCommand::Valid: {
      const auto request = Parse<QVRM_REQUEST_HANDLE_PID>(payload);
      if (!sender.IsProcess(request.ProcessId)) return SendResult(connection, QV_E_HANDLE_LOCKED);
      return SendResult(connection, command->command == RmCommand::Lock
                                        ? table_.LockSystem(request.SystemHandle, request.ProcessId)
                                        : table_.IsHandleValid(request.SystemHandle, request.ProcessId));
    }
    case RmCommand::GetSystem: {
      const auto request = Parse<QVRM_REQUEST_GET_SYSTEM>(payload);
      // Preset to the refusal: a process id that is not the sender's gets this status with handle
      // 0, and the table is not asked.
      QVRM_REPLY_HANDLE reply{QV_E_HANDLE_LOCKED, 0};
      if (sender.IsProcess(request.ProcessId)) {
        uint32_t handle = 0;
        reply.Result = table_.GetSystem(request.BoardType, request.ChannelCount, request.SampleBits, &handle,
                                        request.ProcessId, static_cast<int16_t>(request.SystemIndex));
        reply.SystemHandle = handle;
      }
      return Send(connection, reply);
    }
    case RmCommand::GetHState:
    case RmCommand::GetState: {
      QVRM_REPLY_STATE reply{};
      QVRM_SYSTEM_STATE state{};
      reply.Result = command->command == RmCommand::GetHState
                         ? table_.GetStateByHandle(Parse<QVRM_REQUEST_HANDLE>(payload).SystemHandle, &state)
                         : table_.GetStateByIndex(static_cast<int16_t>(Parse<QVRM_REQUEST_WORD>(payload).Value), &state);
      // The record follows the status directly. For an unknown handle it is still all zeros, so
      // the reply keeps its full size.
      std::memcpy(reinterpret_cast<uint8_t*>(&reply) + sizeof(QV_STATUS), &state, sizeof state);
      return Send(connection, reply);
    }
    case RmCommand::GetInfo: {
      QVRM_REPLY_INFO reply{};
      QVSYSTEMINFO info{};
      reply.Result = table_.GetSystemInfo(Parse<QVRM_REQUEST_HANDLE>(payload).SystemHandle, &info);
      std::memcpy(reinterpret_cast<uint8_t*>(&reply) + sizeof(QV_STATUS), &info, sizeof info);
      return Send(connection, reply);
    }
  }
  return false;
}

}  // namespace qv::rm
