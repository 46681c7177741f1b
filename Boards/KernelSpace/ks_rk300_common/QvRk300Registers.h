// The driver's own register definitions of the older base board: the bus-master bridge's
// operation registers (I/O window from BAR 0), the board registers (I/O window from BAR 3) and the
// indexed registers behind board registers 0x40/0x44.
#pragma once

#include <cstdint>

namespace qv::kdrv::rk300 {

namespace bridge {
inline constexpr uint32_t kMailboxIn = 0x10;
inline constexpr uint32_t kFifo = 0x20;
inline constexpr uint32_t kWriteAddress = 0x24, kWriteCount = 0x28;
inline constexpr uint32_t kReadAddress = 0x2C, kReadCount = 0x30;
inline constexpr uint32_t kIntcsr = 0x38;
inline constexpr uint32_t kIntcsrTopByte = 0x3B;
inline constexpr uint32_t kMcsr = 0x3C;
inline constexpr uint32_t kNvramData = 0x3E;     // byte; the word at 0x3E is command << 8 | data
inline constexpr uint32_t kNvramControl = 0x3F;  // byte; bit 7 busy

inline constexpr uint32_t kIntEnableMask = 0x1FFF;
// What switching the write-complete source off clears: its enable and the low enables, never the
// mailbox enable 0x1000 that the board's sources (the trigger, the end) interrupt through.
inline constexpr uint32_t kIntWriteCompleteOff = 0x4FFF;
inline constexpr uint32_t kIntMailboxEnable = 0x1000;
inline constexpr uint32_t kIntWriteCompleteEnable = 0x4000;
inline constexpr uint32_t kIntMailbox = 0x20000;
inline constexpr uint32_t kIntWriteComplete = 0x40000;
inline constexpr uint32_t kIntMasterAbort = 0x100000;
inline constexpr uint32_t kIntTargetAbort = 0x200000;
inline constexpr uint32_t kIntAsserted = 0x800000;
inline constexpr uint8_t kIntcsrMemoryRead = 0x3C;  // top byte during memory reads

inline constexpr uint32_t kMcsrWriteCountZero = 0x80;
inline constexpr uint32_t kMcsrWriteEnable = 0x400;
inline constexpr uint32_t kMcsrReadEnable = 0x4000;
inline constexpr uint32_t kMcsrNvramLevel = 0x1000000;
inline constexpr uint32_t kMcsrResets = 0x0F000000;
inline constexpr uint32_t kMcsrStopBits = 0x14FF;

inline constexpr uint8_t kNvramBusy = 0x80;
inline constexpr uint8_t kNvramLoadLow = 0x80, kNvramLoadHigh = 0xA0, kNvramWrite = 0xC0, kNvramRead = 0xE0;
}  // namespace bridge

namespace board {
inline constexpr uint32_t kReadStart = 0x00;
inline constexpr uint32_t kConfig = 0x08;
inline constexpr uint32_t kStatus = 0x0C;
inline constexpr uint32_t kDmbIndex = 0x10, kDmbData = 0x14;
inline constexpr uint32_t kResetLow = 0x38, kReset = 0x3C;
inline constexpr uint32_t kIndex = 0x40, kIndexData = 0x44;
inline constexpr uint32_t kEngine = 0x80;
inline constexpr uint32_t kInterruptStatus = 0x84;
inline constexpr uint32_t kInterruptEnable = 0x88;
inline constexpr uint32_t kTriggerAddress = 0x8C;
inline constexpr uint32_t kSegmentCode = 0x90;
inline constexpr uint32_t kRegisterCount = 0x100 / 4;

inline constexpr uint32_t kConfigInitial = 0x2F;
inline constexpr uint32_t kConfigProgramBits = 0x06;  // targets 0 and 1 (and the add-on's 0x04)
inline constexpr uint32_t kConfigClock = 0x10, kConfigData = 0x20;
inline constexpr uint32_t kConfigCapturePulse = 0x200;
inline constexpr uint32_t kConfigControlEnable = 0x10000;
inline constexpr uint32_t kStatusCaptureUnusable = 0x100;
inline constexpr uint32_t kResetStream = 0x0F000000, kResetAddonHold = 0x1000000;

inline constexpr uint32_t kEngineReadEnable = 0x1, kEngineAddressBits = 0xC;
inline constexpr uint32_t kEngineKeptOnSetup = ~uint32_t{0x6D};
inline constexpr uint32_t kEngineControlPulse = 0x20000;

inline constexpr uint32_t kPostTriggerDone = 0x100, kCaptureEnded = 0x200, kTriggered = 0x400, kFamilySource = 0x800;
inline constexpr uint32_t kSourceBits = 0xF00;
inline constexpr uint32_t kMemoryWrapped = 0x2000;
inline constexpr uint32_t kAlternateCompletion = 0x4000, kAlternateEnded = 0x8000;
}  // namespace board

namespace indexed {
inline constexpr unsigned kStatus = 0;
inline constexpr unsigned kCalDac = 6;
inline constexpr unsigned kTrimDac = 11;
inline constexpr unsigned kCounterControl = 62;
inline constexpr unsigned kAddonPort = 255;
inline constexpr uint8_t kAddonInit = 0x08, kAddonDone = 0x20;
inline constexpr unsigned kShadowCount = 256;
}  // namespace indexed

namespace dmb {
inline constexpr uint32_t kConfigPort = 0, kControl = 4, kStatus = 8, kAddress = 12, kTriggerAddress = 20, kWord28 = 28,
                          kGeometry = 136;
inline constexpr uint32_t kReady0 = 0x1, kReady1 = 0x2, kConfigured = 0x4, kReadPointerReady = 0x10, kBusy = 0x20,
                          kWrapped = 0x40;
}  // namespace dmb

// The status every hardware wait of the older core ends with when it times out.
inline constexpr int kHardwareTimeout = -46;

}  // namespace qv::kdrv::rk300
