/*
 * Stands in for the resource-manager client and the API library by handing out plain functions
 * that work on one table of system states. The page loads a module, asks for its symbols and then
 * calls them; each function reaches the table, the clock and the call log through a file-wide
 * pointer that the fake sets in its constructor. Acquiring and freeing a system change its lock in
 * the table, so later state queries show it. The functions need a living fake, as they use the
 * pointer unchecked.
 */
#include "FakeRmEnvironment.h"

#include <algorithm>
#include <cstring>

#include "QvStatus.h"

namespace qv::manager::rm::testing {

namespace {

FakeRmEnvironment* fake = nullptr;
// Only the addresses matter: they are two distinct non-null module handles that Symbol can tell
// apart.
char rmModule, apiModule;

// The state as the service reports it now: the time in use from its clock.
QVRM_SYSTEM_STATE Report(const QVRM_SYSTEM_STATE& stored) {
  // Works on a copy, so the computed times never enter the table.
  QVRM_SYSTEM_STATE state = stored;
  if (state.Locked) {
    // A system locked without an entry in lockedAtMs gets 0 from the map and so counts from the
    // start of the clock.
    const uint64_t ms = fake->clockMs - fake->lockedAtMs[state.SystemHandle];
    // For 3723004 ms this gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 4 ms.
    state.LockedHours = static_cast<uint32_t>(ms / 3600000);
    state.LockedMinutes = static_cast<uint32_t>(ms / 60000 % 60);
    state.LockedSeconds = static_cast<uint32_t>(ms / 1000 % 60);
    state.LockedMilliseconds = static_cast<uint32_t>(ms % 1000);
  }
  return state;
}

int32_t GetNumberOfSystems() { return static_cast<int32_t>(fake->systems.size()); }

int32_t GetStateByIndex(uint16_t index, QVRM_SYSTEM_STATE* state) {
  // The service counts systems from 1, so index 0 is refused before the subtraction below could
  // wrap around.
  if (index < 1 || index > fake->systems.size()) return QV_E_INVALID_PARAMETER;
  *state = Report(fake->systems[index - 1u]);
  return 0;
}

int32_t GetStateByHandle(uint32_t handle, QVRM_SYSTEM_STATE* state) {
  for (const QVRM_SYSTEM_STATE& s : fake->systems) {
    if (s.SystemHandle == handle) {
      *state = Report(s);
      return 0;
    }
  }
  return QV_E_INVALID_HANDLE;
}

int32_t RefreshAll() {
  // Only logged: the table stays as it is, and the case chooses the result.
  fake->calls.push_back("refresh");
  return fake->refreshResult;
}

// QvGetSystem by the service's index: locks that system when it is free.
int32_t GetSystem(uint32_t* handle, uint32_t, uint32_t, uint32_t, int16_t index) {
  if (index < 1 || static_cast<size_t>(index) > fake->systems.size()) return QV_E_NO_SYSTEM;
  QVRM_SYSTEM_STATE& state = fake->systems[static_cast<size_t>(index) - 1];
  // A locked system is refused whoever owns it, this process included, and leaves no entry in the
  // call log.
  if (state.Locked) return QV_E_NO_SYSTEM;
  state.Locked = 1;
  state.OwnerProcessId = FakeRmEnvironment::kOwnProcess;
  *handle = state.SystemHandle;
  fake->held.insert(*handle);
  fake->calls.push_back("get " + std::to_string(*handle));
  return 0;
}

int32_t FreeSystem(uint32_t handle) {
  fake->calls.push_back("free " + std::to_string(handle));
  fake->held.erase(handle);
  for (QVRM_SYSTEM_STATE& s : fake->systems) {
    if (s.SystemHandle == handle) {
      s.Locked = 0;
      s.OwnerProcessId = 0;
    }
  }
  return 0;
}

int32_t Do(uint32_t handle, int16_t action) {
  fake->calls.push_back((action == QV_ACTION_RESET ? "reset " : "do ") + std::to_string(handle));
  return fake->resetResult;
}

// Does nothing, but has to exist: without this symbol the page counts the API library as missing.
int32_t Set(uint32_t, uint32_t, const void*) { return 0; }

}  // namespace

FakeRmEnvironment::FakeRmEnvironment() { fake = this; }
FakeRmEnvironment::~FakeRmEnvironment() { fake = nullptr; }

void* FakeRmEnvironment::LoadModule(const std::string& name) {
  if (missingModules.count(name)) return nullptr;
  if (name == "QvRmDLL.dll") return &rmModule;
  if (name == "QvSSM.dll") return &apiModule;
  return nullptr;
}

void* FakeRmEnvironment::Symbol(void* module, const char* name) {
  if (missingSymbols.count(name)) return nullptr;
  const std::string symbol = name;
  // A symbol is found only in its own module, so asking the wrong library gives null.
  if (module == &rmModule) {
    if (symbol == "QvRmGetNumberOfSystems") return reinterpret_cast<void*>(&GetNumberOfSystems);
    if (symbol == "QvRmGetSystemStateByIndex") return reinterpret_cast<void*>(&GetStateByIndex);
    if (symbol == "QvRmGetSystemStateByHandle") return reinterpret_cast<void*>(&GetStateByHandle);
    if (symbol == "QvRmRefreshAllSystemHandles") return reinterpret_cast<void*>(&RefreshAll);
  }
  if (module == &apiModule) {
    if (symbol == "QvGetSystem") return reinterpret_cast<void*>(&GetSystem);
    if (symbol == "QvFreeSystem") return reinterpret_cast<void*>(&FreeSystem);
    if (symbol == "QvDo") return reinterpret_cast<void*>(&Do);
    if (symbol == "QvSet") return reinterpret_cast<void*>(&Set);
  }
  return nullptr;
}

QVRM_SYSTEM_STATE& FakeRmEnvironment::AddSystem(uint32_t handle, const char* boardName, uint32_t bits,
                                                std::vector<std::string> serials, uint32_t owner) {
  // Zeroed first, and each copy below stops one byte short of its field, so a text that is too
  // long is cut but still terminated.
  QVRM_SYSTEM_STATE state{};
  std::strncpy(state.BoardName, boardName, sizeof state.BoardName - 1);
  state.BoardCount = static_cast<uint32_t>(serials.size());
  state.ChannelCount = 2 * state.BoardCount;
  state.MaxMemory = int64_t{1} << 27;
  state.SampleBits = bits;
  state.SystemHandle = handle;
  for (size_t i = 0; i < serials.size() && i < QVRM_MAX_BOARDS; ++i) {
    std::strncpy(state.SerialNumbers[i], serials[i].c_str(), sizeof state.SerialNumbers[i] - 1);
  }
  if (owner != 0) {
    state.Locked = 1;
    state.OwnerProcessId = owner;
    std::strncpy(state.OwnerPath, owner == kOwnProcess ? "/opt/lumatrace/bin/LumatraceManager" : "/usr/bin/scope", sizeof state.OwnerPath - 1);
    lockedAtMs[handle] = clockMs;
  }
  systems.push_back(state);
  // The reference points into the vector and may dangle after the next AddSystem, so it has to be
  // used at once.
  return systems.back();
}

}  // namespace qv::manager::rm::testing
