#include "QvKarstDevice.h"
#include "QvKarstFamily.h"
#include "QvPlx9000.h"

namespace qv::kdrv::karst {

namespace {

// The 14-bit model (device id 0x204) keeps the names of the driver it shares boards with.
constexpr BoardNames kNamesById[] = {{0x204, u"QvMedraxDevice", u"QvMedraxDrv"}};
constexpr const FLASH_PART_DESCRIPTOR* kFlashParts[] = {&kAm29LV033C};

}  // namespace

const BoardFamily kKarstFamily{
    .serviceName = "QvKarst",
    .startText = "QvKarst Device Started",
    .handleBase = 0x30000,
    .defaultNames = {0, u"QvKarstDevice", u"QvKarstDrv"},
    .namesById = kNamesById,
    .requiredCommandBits = plx::kCommandIoSpace | plx::kCommandMemorySpace,
    .connectInterruptAtStart = true,
    .initialEventLogLevel = 0,
    .timeStampShift = 4,
    .baseFlashParts = kFlashParts,
    .baseFlashCommands = &kAmdFlashCommands,
    .addonFlashParts = kFlashParts,
    .addonFlashCommands = &kAmdFlashCommands,
    // BbCpld, BbFpga, AddonFpga, AnCpld, TrigCpld, ConfCpld.
    .firmware = {.require = {0x10, 0x128, 0x205, 0x102, 0x103, 0x101},
                 .recommend = {0x10, 0x129, 0x300, 0x102, 0x201, 0x101}},
    .createDevice = &CreateBoardDevice<CKarstDevice>,
    .memoryModeOption = true,
    .calDacs = &kKarstCalDacs,
};

}  // namespace qv::kdrv::karst
