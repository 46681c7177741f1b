// The twelve commands of the resource-manager protocol: their words and the sizes of their
// request and reply payloads, shared by the client library and the request server.
#pragma once

#include <cstdint>
#include <span>

#include "QvRm.h"

namespace qv::rm {

enum class RmCommand : uint8_t {
  Init,
  ReSet,
  GetAvail,
  GetCount,
  GetHState,
  GetState,
  Free,
  Lock,
  Valid,
  Refresh,
  GetSystem,
  GetInfo,
};

struct RmCommandInfo {
  RmCommand command;
  const char* word;
  uint32_t requestSize;  // the shortest request payload the service accepts
  uint32_t replySize;    // the reply payload, whatever the result
};

std::span<const RmCommandInfo> RmCommands();
const RmCommandInfo& CommandInfo(RmCommand command);
// The command whose word, with its NUL, begins the 10-byte field; nullptr for none (a word that
// is only a prefix of another, or one without its NUL inside the field, is none).
const RmCommandInfo* FindCommand(const char (&field)[QVRM_COMMAND_SIZE]);

}  // namespace qv::rm
