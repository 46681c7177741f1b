#include "QvPlx9000.h"
#include "QvQuendaDevice.h"
#include "QvQuendaFamily.h"

namespace qv::kdrv::quenda {

namespace {

constexpr const FLASH_PART_DESCRIPTOR* kBaseFlashParts[] = {&kAm29LV033C};
constexpr const FLASH_PART_DESCRIPTOR* kAddonFlashParts[] = {&kAddonBlockFlash};
// The add-on flash is ready while add-on port 20 has bit 0x20.
const BlockFlashCommands kAddonFlashCommands{20, 0x20};

}  // namespace

const BoardFamily kQuendaFamily{
    .serviceName = "QvQuenda",
    .startText = "QvQuenda Device Started",
    .handleBase = 0x50000,
    // Every board has the same names, whatever its PCI identity.
    .defaultNames = {0, u"QvQUENDADevice", u"QvQuendelDrv"},
    .namesById = {},
    .requiredCommandBits = plx::kCommandIoSpace | plx::kCommandMemorySpace,
    .connectInterruptAtStart = true,
    // The device reads EventLogLevel before its bring-up (default 1).
    .initialEventLogLevel = 1,
    .timeStampShift = 0,
    .baseFlashParts = kBaseFlashParts,
    .baseFlashCommands = &kAmdFlashCommands,
    .addonFlashParts = kAddonFlashParts,
    .addonFlashCommands = &kAddonFlashCommands,
    // Versions are compared with the firmware files, not with fixed requirements.
    .firmware = {},
    .createDevice = &CreateBoardDevice<CQuendaDevice>,
    .streamingMode = false,
    .onboardFft = false,
    .triggerNeedsEvent = true,
    .detectChains = &CQuendaDevice::DetectCabledChains,
    // One second for the reloaded images and add-ons to settle.
    .resetSettleDelay = 10000,
    // The calibration request answers 1 and runs nothing.
    .calibratesInCommitOnly = true,
    // Add-on images of up to 3 MB.
    .updateBufferBytes = 0x300000,
};

}  // namespace qv::kdrv::quenda
