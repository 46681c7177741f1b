/*
 * Supplies the core with a minimal board family: a model table, a hardware class and a descriptor
 * that ties them to the factory function creating the hardware objects.
 */
#include "Rk300TestFamily.h"

#include "QvKernel.h"

namespace qv::kdrv::rk300::test {

namespace {

constexpr RK300_MODEL kModels[] = {{0x10B, 7, "QVTestSeven"}, {0x10E, 8, "QVTestEight"}};

CRk300Base* CreateTestHardware(const RK300_FAMILY& family, CEventLogWriter& log) {
  return qv::kernel::PoolNew<CRk300TestHw>(qv::kernel::NonPagedPool, kDriverPoolTag, family, log);
}

}  // namespace

void CRk300TestHw::SetupBoardDefaults() {
  ++boardDefaults;
  const RK300_MODEL* model = family().ModelForDevice(PciDeviceId());
  // An id outside kModels gives board type 0 instead of reading through a null model.
  boardType = model ? model->boardType : 0;
  optionWord = optionSource;
  sampleBits = 14;
  sampleResolution = 8192;
  sampleSize = 2;
  sampleOffset = -1;
  // Mode 2 gives two channels a board, which the system tests count on until they set mode 1.
  acquisitionMode = 2;
  flags |= kConfigured;
}

// The front end's EEPROM as the indexed-register kit wires it: pins on register 15, DO on 0.
const EEPROM_PART kTestEepromPart{};

const RK300_FAMILY kTestFamily{
    .token = "QvRk300Test",
    .models = kModels,
    .eeprom = &kTestEepromPart,
    .createHardware = &CreateTestHardware,
};

}  // namespace qv::kdrv::rk300::test
