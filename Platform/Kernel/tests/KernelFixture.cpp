#include "KernelFixture.h"

#include <sstream>

namespace qv::kernel::test {

std::shared_ptr<sim::PciDevice> KernelTest::Board(unsigned slot, const std::string& attributes) {
  sim::SlotDescription d;
  d.slot = slot;
  d.model = "TestDevice";
  std::istringstream words(attributes);
  for (std::string w; words >> w;) d.attributes[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
  std::string error;
  EXPECT_TRUE(machine.AddDevice(d, &error)) << error;
  return machine.bus().DeviceAt(slot);
}

}  // namespace qv::kernel::test
