#include "QvFerroxDevice.h"
#include "QvFerroxFamily.h"
#include "QvPlx9000.h"

namespace qv::kdrv::ferrox {

namespace {

constexpr const FLASH_PART_DESCRIPTOR* kBaseFlashParts[] = {&kAm29LV033C};
constexpr const FLASH_PART_DESCRIPTOR* kAddonFlashParts[] = {&kAddonBlockFlash};
// The add-on flash is ready while add-on port 16 has bit 0x20.
const BlockFlashCommands kAddonFlashCommands{16, 0x20};

}  // namespace

const BoardFamily kFerroxFamily{
    .serviceName = "QvFerrox",
    .startText = "Briar Device Started",
    // Systems are numbered unit + 0x40000: one system per board.
    .handleBase = 0x40000,
    // Both variants have the same names.
    .defaultNames = {0, u"QvFerroxDevice", u"QvFerroDrv"},
    .namesById = {},
    // A board without I/O, memory decoding or bus mastering does not start.
    .requiredCommandBits = plx::kCommandIoSpace | plx::kCommandMemorySpace | plx::kCommandBusMaster,
    .connectInterruptAtStart = true,
    // EventLogLevel defaults to 1 from the device's construction, so start failures are logged.
    .initialEventLogLevel = 1,
    // The processor's stamps are shifted right by 4 (the sign kept).
    .timeStampShift = -4,
    .baseFlashParts = kBaseFlashParts,
    .baseFlashCommands = &kAmdFlashCommands,
    .addonFlashParts = kAddonFlashParts,
    .addonFlashCommands = &kAddonFlashCommands,
    .firmware = {},
    .createDevice = &CreateBoardDevice<CFerroxDevice>,
    .streamingMode = false,
    .onboardFft = false,
    .triggerNeedsEvent = false,
    .detectChains = &CFerroxDevice::DetectNoChains,
    // The library reads the reset's status: a default commit that fails is reported.
    .resetReportsStatus = true,
    .zeroMemoryLeftOut = true,
    // A board whose processor or add-on does not run is no system; one marked for an update has
    // its add-on reset.
    .notReadyText = "Error in BuildIndependantSystem",
    .updateMarkedText = "Firmware mismatch",
    .readinessFirst = true,
    .resultProbeAnswersStatus = true,
};

}  // namespace qv::kdrv::ferrox
