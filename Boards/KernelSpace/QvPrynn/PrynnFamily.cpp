#include "QvPlx9000.h"
#include "QvPrynnDevice.h"
#include "QvPrynnFamily.h"

namespace qv::kdrv::prynn {

namespace {

constexpr const FLASH_PART_DESCRIPTOR* kFlashParts[] = {&kAm29LV033C};

}  // namespace

const BoardFamily kPrynnFamily{
    .serviceName = "QvPrynn",
    .startText = "QvPrynn Device Started",
    .handleBase = 0x20000,
    .defaultNames = {0, u"QvPrynnDevice", u"QvPrynnDrv"},
    .namesById = {},
    .requiredCommandBits = plx::kCommandIoSpace | plx::kCommandMemorySpace,
    // Connected at start, and again with the system's lock when the system table is built.
    .connectInterruptAtStart = true,
    .startNeedsInitialize = true,
    .initialEventLogLevel = 1,
    .timeStampShift = 4,
    .baseFlashParts = kFlashParts,
    .baseFlashCommands = &kAmdFlashCommands,
    .addonFlashParts = kFlashParts,
    .addonFlashCommands = &kAmdFlashCommands,
    // BbCpld, BbFpga, AddonFpga, AnCpld, TrigCpld, ConfCpld. The recommended trigger CPLD, 0x105,
    // is an old one: until the version is read the policy is skipped.
    .firmware = {.require = {0x10, 0x100, 0x200, 0x100, 0x100, 0x100},
                 .recommend = {0x10, 0x129, 0x209, 0x102, 0x105, 0x101}},
    .createDevice = &CreateBoardDevice<CPrynnDevice>,
};

}  // namespace qv::kdrv::prynn
