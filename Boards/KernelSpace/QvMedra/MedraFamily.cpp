#include "QvMedraDevice.h"
#include "QvMedraFamily.h"
#include "QvPlx9000.h"

namespace qv::kdrv::medra {

namespace {

constexpr const FLASH_PART_DESCRIPTOR* kFlashParts[] = {&kAm29LV033C};

}  // namespace

// Every board is "QvNoldeDevice<n>" whatever its PCI id (the header is not read to name it); the
// interrupt is only recorded at start and connected when the system table is built.
const BoardFamily kMedraFamily{
    .serviceName = "QvMedra",
    .startText = "QvMedra Device Started",
    .handleBase = 0x10000,
    .defaultNames = {0, u"QvNoldeDevice", u"QvMedraDrv"},
    .namesById = {},
    .requiredCommandBits = plx::kCommandIoSpace | plx::kCommandMemorySpace,
    .connectInterruptAtStart = false,
    .initialEventLogLevel = 0,
    .timeStampShift = 4,
    .baseFlashParts = kFlashParts,
    .baseFlashCommands = &kAmdFlashCommands,
    .addonFlashParts = kFlashParts,
    .addonFlashCommands = &kAmdFlashCommands,
    // BbCpld, BbFpga, AddonFpga, AnCpld, TrigCpld, ConfCpld.
    .firmware = {.require = {0x10, 0x128, 0x205, 0x102, 0x103, 0x101},
                 .recommend = {0x10, 0x129, 0x300, 0x102, 0x201, 0x101}},
    .createDevice = &CreateBoardDevice<CMedraDevice>,
    .memoryModeOption = true,
    .calDacs = &kMedraCalDacs,
    .externalTrigAddrSplitRate = 100'000'000,
    .calDefaults = &kMedraCalDefaults,
};

}  // namespace qv::kdrv::medra
