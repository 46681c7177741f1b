/*
 * Keeps two maps by driver handle: definitions read from the registry, and systems built from them
 * on demand. Starting a system looks up its definition first, and that lookup enumerates the
 * registry while no definitions are held. A started system stays in its map, so later calls for
 * the handle find it instead of building another.
 */
#include "QvDemoManager.h"

#include "QvDemoSystem.h"

namespace qv::demo {

SystemManager::SystemManager(const RegSource& registry) : registry_(registry) {}

// Defaulted here because the header only forward-declares VirtualSystem, and unique_ptr needs the
// complete type to delete it.
SystemManager::~SystemManager() = default;

int32_t SystemManager::Enumerate() {
  systemCount_ = EnumerateVirtualSystems(registry_, definitions_);
  return systemCount_;
}

const SystemDefinition* SystemManager::Definition(uint32_t handle) {
  if (definitions_.empty()) Enumerate();
  auto it = definitions_.find(handle);
  return it == definitions_.end() ? nullptr : &it->second;
}

std::vector<uint32_t> SystemManager::Handles() const {
  std::vector<uint32_t> handles;
  for (const auto& [handle, def] : definitions_) handles.push_back(handle);
  return handles;
}

QV_STATUS SystemManager::InitSystem(uint32_t handle) {
  const SystemDefinition* def = Definition(handle);
  if (!def) return QV_E_INVALID_HANDLE;
  if (systems_.count(handle)) return QV_STATUS_SUCCESS;
  auto system = std::make_unique<VirtualSystem>(*this, *def);
  QV_STATUS status = system->Start();
  systems_.emplace(handle, std::move(system));
  return status;
}

VirtualSystem* SystemManager::System(uint32_t handle) const {
  auto it = systems_.find(handle);
  return it == systems_.end() ? nullptr : it->second.get();
}

int32_t SystemManager::ReloadChannels(uint32_t handle, const std::string& systemKey,
                                      std::vector<ChannelEntry>& list) {
  auto it = definitions_.find(handle);
  if (it == definitions_.end()) return QV_E_INVALID_HANDLE;
  // Replaces the stored list, while the caller's list grows: with 2 entries in it and 3 read, it
  // ends with 5 and the result is 3.
  it->second.channels = ReadChannelList(registry_, systemKey);
  list.insert(list.end(), it->second.channels.begin(), it->second.channels.end());
  return static_cast<int32_t>(it->second.channels.size());
}

}  // namespace qv::demo
