/*
 * Keeps one constant table that ties each command to its word and payload sizes. It is read by
 * index when the command is known and scanned when only the word from a request is. Pointers and
 * references handed out lead into the table and stay valid while the program runs.
 */
#include "QvRmProtocol.h"

#include <array>
#include <cstring>

namespace qv::rm {
namespace {

constexpr std::array<RmCommandInfo, 12> kCommands{{
    {RmCommand::Init, QVRM_CMD_INIT, sizeof(QVRM_REQUEST), sizeof(QVRM_REPLY)},
    {RmCommand::ReSet, QVRM_CMD_RESET, sizeof(QVRM_REQUEST_WORD), sizeof(QVRM_REPLY)},
    {RmCommand::GetAvail, QVRM_CMD_GET_AVAIL, sizeof(QVRM_REQUEST), sizeof(QVRM_REPLY)},
    {RmCommand::GetCount, QVRM_CMD_GET_COUNT, sizeof(QVRM_REQUEST), sizeof(QVRM_REPLY)},
    {RmCommand::GetHState, QVRM_CMD_GET_HSTATE, sizeof(QVRM_REQUEST_HANDLE), sizeof(QVRM_REPLY_STATE)},
    {RmCommand::GetState, QVRM_CMD_GET_STATE, sizeof(QVRM_REQUEST_WORD), sizeof(QVRM_REPLY_STATE)},
    {RmCommand::Free, QVRM_CMD_FREE, sizeof(QVRM_REQUEST_HANDLE), sizeof(QVRM_REPLY)},
    {RmCommand::Lock, QVRM_CMD_LOCK, sizeof(QVRM_REQUEST_HANDLE_PID), sizeof(QVRM_REPLY)},
    {RmCommand::Valid, QVRM_CMD_VALID, sizeof(QVRM_REQUEST_HANDLE_PID), sizeof(QVRM_REPLY)},
    {RmCommand::Refresh, QVRM_CMD_REFRESH, sizeof(QVRM_REQUEST), sizeof(QVRM_REPLY)},
    {RmCommand::GetSystem, QVRM_CMD_GET_SYSTEM, sizeof(QVRM_REQUEST_GET_SYSTEM), sizeof(QVRM_REPLY_HANDLE)},
    {RmCommand::GetInfo, QVRM_CMD_GET_INFO, sizeof(QVRM_REQUEST_HANDLE), sizeof(QVRM_REPLY_INFO)},
}};

// Row 6, for example, must be Free, whose enum value is 6; a swapped row stops the build.
constexpr bool InEnumOrder() {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<size_t>(kCommands[i].command) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "CommandInfo indexes the table by command");

}  // namespace

std::span<const RmCommandInfo> RmCommands() { return kCommands; }

// The index is not checked, so command must be one of the enumerators.
const RmCommandInfo& CommandInfo(RmCommand command) { return kCommands[static_cast<size_t>(command)]; }

const RmCommandInfo* FindCommand(const char (&field)[QVRM_COMMAND_SIZE]) {
  for (const auto& info : kCommands) {
    // Comparing the NUL too makes a four-character word match on five bytes; later bytes are
    // ignored. Words must fit the field with their NUL.
    if (std::memcmp(field, info.word, std::strlen(info.word) + 1) == 0) return &info;
  }
  return nullptr;
}

}  // namespace qv::rm
