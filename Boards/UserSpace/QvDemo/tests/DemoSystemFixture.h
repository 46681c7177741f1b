// A started virtual system over an in-memory registry, and a configuration copy to edit.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "FakeRegistry.h"
#include "QvDemoManager.h"
#include "QvDemoSystem.h"

namespace qv::demo::test {

// Brings one virtual system up from an in-memory registry and provides a configuration block that
// tests can edit and pass back. DemoSystem writes the fixture, applies the seed, then enumerates
// and initialises, so later registry edits miss that first read. ReadConfig sizes a ConfigCopy
// from the system's own counts and has GetParams fill it.
struct DemoSystem {
  // seed adds registry values (such as signal parameters) before the system is read.
  explicit DemoSystem(const SystemFixture& fixture = {},
                      const std::function<void(FakeRegistry&)>& seed = {}) {
    fixture.WriteTo(registry);
    if (seed) seed(registry);
    manager = std::make_unique<SystemManager>(registry);
    manager->Enumerate();
    status = manager->InitSystem(kFirstDriverHandle);
    system = manager->System(kFirstDriverHandle);
  }

  // Declared before the manager so that it is destroyed after it; the manager works on this
  // registry, which cannot be copied.
  FakeRegistry registry;
  std::unique_ptr<SystemManager> manager;
  QV_STATUS status = 0;
  VirtualSystem* system = nullptr;
};

// A whole configuration in the caller's memory, read from a system.
struct ConfigCopy {
  // One word holds the count, followed by eight per channel or twelve per trigger: two channels
  // take 17 words, one trigger 13. All start at zero.
  explicit ConfigCopy(uint32_t channels, uint32_t triggers = 1)
      : channelWords(1 + 8 * channels), triggerWords(1 + 12 * triggers) {
    acquisition.Size = sizeof acquisition;
    chans()->Count = channels;
    for (uint32_t i = 0; i < channels; ++i) channel(i) = {sizeof(QVCHANNELCONFIG), i + 1};
    trigs()->Count = triggers;
    for (uint32_t i = 0; i < triggers; ++i) trigger(i) = {sizeof(QVTRIGGERCONFIG), i + 1};
    config.Size = sizeof config;
    Rebind();
  }
  // A memberwise copy would leave config pointing into the other object's buffers, hence the
  // Rebind.
  ConfigCopy(const ConfigCopy& other)
      : acquisition(other.acquisition),
        channelWords(other.channelWords),
        triggerWords(other.triggerWords),
        config(other.config) {
    Rebind();
  }
  ConfigCopy& operator=(const ConfigCopy&) = delete;
  void Rebind() {
    config.Acquisition = &acquisition;
    config.Channels = chans();
    config.Triggers = trigs();
  }
  QVCHANNELCONFIG_ARRAY* chans() { return reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(channelWords.data()); }
  QVTRIGGERCONFIG_ARRAY* trigs() { return reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(triggerWords.data()); }
  // The index is zero-based and unchecked, while the entry's stored number is i + 1.
  QVCHANNELCONFIG& channel(uint32_t i) { return *(&chans()->Channels[0] + i); }
  QVTRIGGERCONFIG& trigger(uint32_t i) { return *(&trigs()->Triggers[0] + i); }

  QVACQUISITIONCONFIG acquisition{};
  std::vector<uint32_t> channelWords;
  std::vector<uint32_t> triggerWords;
  QVSYSTEMCONFIG config{};
};

// The system's current configuration.
inline ConfigCopy ReadConfig(VirtualSystem& system) {
  ConfigCopy copy(system.channelCount(), system.systemInfo().TriggerEngineCount);
  system.GetParams(QV_PARAM_SYSTEM_CONFIG, &copy.config);
  return copy;
}

}  // namespace qv::demo::test
