#include "QvPlx9000.h"
#include "QvPrynnDevice.h"
#include "QvPrynnFamily.h"

namespace qv::kdrv::prynn {

namespace {

constexpr const FLASH_PART_DESCRIPTOR* kFlashParts[] = {&kAm29LV033C};

// The trigger tables differ from the generation's; the front-end and timing tables, which nothing
// on this board uses, keep the generation's.
const CAL_BLOCK_DEFAULTS kPrynnCalDefaults = {
    .secondCodesMidscale = kGenerationCalDefaults.secondCodesMidscale,
    .unmeasuredTimingBytes = kGenerationCalDefaults.unmeasuredTimingBytes,
    .channelOffsets = {2048, 2200, 2048, 2048, 2200, 2048},
    .externalOffset = 2070,
    .triggerGain = 1000,
    // The trigger pipeline by rate index (dual, other mode): 105 and 100 MS/s, 50 MS/s, 25 and
    // 20 MS/s, 10 MS/s to 500 kS/s, 200 and 100 kS/s, then none.
    .trigAddrOffsets = {{5, 3}, {5, 3}, {5, 4}, {4, 2}, {4, 2}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {1, 0},
                        {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
    .digitalTrigAddrOffset = -1,
    // With the external clock: dual and other mode, whatever the rate.
    .extra = {5, 3, 0, 0},
};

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
    .quietResourceFailures = true,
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
    .memoryModeOption = true,
    .externalTrigAddrSplitRate = -1,
    .calDefaults = &kPrynnCalDefaults,
    .defaultSampleRate = 105'000'000,
};

}  // namespace qv::kdrv::prynn
