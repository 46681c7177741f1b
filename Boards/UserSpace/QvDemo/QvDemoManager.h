// The per-process system manager: the definitions read from the registry and the initialised
// systems, both by driver handle. Its operations run under the library's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QvDemoDefinitions.h"
#include "QvDemoKeySource.h"
#include "QvStatus.h"

namespace qv::demo {

class VirtualSystem;

class SystemManager {
 public:
  explicit SystemManager(const RegSource& registry);
  // Destroys every system (each stops and joins its threads first).
  ~SystemManager();
  SystemManager(const SystemManager&) = delete;
  SystemManager& operator=(const SystemManager&) = delete;

  const RegSource& registry() const { return registry_; }

  // Adds the registry's definitions; the number of valid definitions.
  int32_t Enumerate();
  // The definition of a handle (enumerating first when none was read yet), or nullptr.
  const SystemDefinition* Definition(uint32_t handle);
  // Handles of the definitions, ascending.
  std::vector<uint32_t> Handles() const;
  int32_t systemCount() const { return systemCount_; }
  void setSystemCount(int32_t count) { systemCount_ = count; }

  // Constructs and starts the handle's system on first use; -6 without a definition.
  QV_STATUS InitSystem(uint32_t handle);
  VirtualSystem* System(uint32_t handle) const;
  // Re-reads the channel list of a system key into the handle's definition and appends it to
  // list; the number of channels read, or -6 without a definition.
  int32_t ReloadChannels(uint32_t handle, const std::string& systemKey,
                         std::vector<ChannelEntry>& list);

 private:
  const RegSource& registry_;
  int32_t systemCount_ = 0;
  std::map<uint32_t, std::unique_ptr<VirtualSystem>> systems_;
  DefinitionMap definitions_;
};

}  // namespace qv::demo
