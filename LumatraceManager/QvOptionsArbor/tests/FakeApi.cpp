#include "FakeApi.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "QvDriverIoctl.h"
#include "QvStatus.h"

namespace qv::manager::arbor::testing {

namespace {

FakeApi* api = nullptr;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

int32_t Flash(uint32_t handle, bool write, uint32_t parameter, void* record) {
  std::unique_lock lock(api->mutex);
  auto* request = static_cast<QVDRV_FLASH_REQUEST*>(record);
  api->calls.push_back(std::string(write ? "set " : "get ") + std::to_string(parameter) + " h=" + std::to_string(handle) +
                       " off=" + Hex(request->Offset) + " len=" + std::to_string(request->Length));
  if (api->flashCalls++ == api->failFlashCall) return -12;
  auto board = api->boards.find(handle);
  if (board == api->boards.end()) return QV_E_INVALID_HANDLE;
  if (request->Size != sizeof(QVDRV_FLASH_REQUEST) || uint64_t{request->Offset} + request->Length > kFlashSize) {
    return QV_E_INVALID_PARAMETER;
  }
  uint8_t* flash = board->second.flash.data() + request->Offset;
  if (write) {
    const int stuck = board->second.stuckByte;
    const uint8_t kept = stuck >= 0 ? board->second.flash[static_cast<size_t>(stuck)] : 0;
    std::memcpy(flash, request->Buffer, request->Length);
    if (stuck >= 0) board->second.flash[static_cast<size_t>(stuck)] = kept;
    auto during = api->duringWrite;
    lock.unlock();
    if (during) during();
  } else {
    std::memcpy(request->Buffer, flash, request->Length);
  }
  return 0;
}

int32_t FakeQvSet(uint32_t handle, uint32_t parameter, const void* record) {
  return Flash(handle, true, parameter, const_cast<void*>(record));
}

int32_t FakeQvGet(uint32_t handle, uint32_t index, uint32_t parameter, void* record) {
  if (index == 0 && parameter == QV_PARAM_BOARD_CAPS) {
    std::lock_guard lock(api->mutex);
    api->calls.push_back("caps h=" + std::to_string(handle));
    auto board = api->boards.find(handle);
    if (api->capsFail || board == api->boards.end()) return QV_E_INVALID_PARAMETER;
    std::memcpy(record, &board->second.caps, sizeof(QVBOARD_CAPS));
    return 0;
  }
  return Flash(handle, false, parameter, record);
}

int32_t FakeQvGetErrorString(int32_t code, char* buffer, int32_t size) {
  std::snprintf(buffer, static_cast<size_t>(size), "Status %d text", code);
  return 1;
}

}  // namespace

FakeApi::FakeApi() { api = this; }
FakeApi::~FakeApi() { api = nullptr; }

void* FakeApi::LoadModule(const std::string& name) {
  std::lock_guard lock(mutex);
  if (name != "QvSsm.dll" || !apiPresent) return nullptr;
  ++loads;
  return this;
}

void* FakeApi::Symbol(void*, const char* name) {
  std::lock_guard lock(mutex);
  if (missingSymbols.count(name)) return nullptr;
  static const std::map<std::string, void*> exports = {
      {"QvSet", reinterpret_cast<void*>(&FakeQvSet)},
      {"QvGet", reinterpret_cast<void*>(&FakeQvGet)},
      {"QvGetErrorString", reinterpret_cast<void*>(&FakeQvGetErrorString)},
  };
  const auto it = exports.find(name);
  return it == exports.end() ? nullptr : it->second;
}

void FakeApi::FreeModule(void*) {
  std::lock_guard lock(mutex);
  ++frees;
}

intptr_t StatusLines::OnMessage(uint32_t message, uintptr_t, intptr_t lParam) {
  if (message == UwmStatusReport()) lines.push_back(*reinterpret_cast<const std::string*>(lParam));
  return 0;
}

}  // namespace qv::manager::arbor::testing
