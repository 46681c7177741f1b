/*
 * Plugs boards described by attribute strings into the simulated machine, and makes delays by
 * polling the interval timer's output through port I/O.
 */
#include "KernelFixture.h"

#include <sstream>

namespace qv::kernel::test {

std::shared_ptr<sim::PciDevice> KernelTest::Board(unsigned slot, const std::string& attributes) {
  sim::SlotDescription d;
  d.slot = slot;
  d.model = "TestDevice";
  std::istringstream words(attributes);
  // "memory=1M" stores 1M under memory; a word without '=' becomes both key and value, since npos
  // + 1 is 0.
  for (std::string w; words >> w;) d.attributes[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
  std::string error;
  EXPECT_TRUE(machine.AddDevice(d, &error)) << error;
  return machine.bus().DeviceAt(slot);
}

void PitDelay(uint32_t count, const std::function<void()>& beforeRead) {
  WritePortUchar(0x43, 0xB6);
  // Low byte, then high: 119 / 1,193,182 Hz is 99.7 us.
  WritePortUchar(0x42, 119);
  WritePortUchar(0x42, 0);
  WritePortUchar(0x61, static_cast<uint8_t>((ReadPortUchar(0x61) & ~2) | 1));
  for (uint32_t i = 0; i < count; ++i) {
    // Waiting for high, then low, ends each pass on a falling edge, one period after the last.
    for (const bool high : {true, false}) {
      const uint64_t start = QueryTickCount();
      for (;;) {
        if (beforeRead) beforeRead();
        if (((ReadPortUchar(0x61) & 0x20) != 0) == high) break;
        if ((QueryTickCount() - start) * QueryTimeIncrement() / 10'000 > 1) break;
      }
    }
  }
  WritePortUchar(0x61, static_cast<uint8_t>(ReadPortUchar(0x61) & ~3));
}

}  // namespace qv::kernel::test
