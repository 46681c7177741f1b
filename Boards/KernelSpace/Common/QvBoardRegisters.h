// The board registers of the new-generation FPGA (BAR2): the on-board processor's mailbox and its
// commands, capture control, the interrupt mask, FIR and trigger-address registers, the add-on
// interface, the sample FIFO and the on-board DMA descriptor memory. The driver's own
// definitions, written from what it expects of the board.
#pragma once

#include <cstdint>

namespace qv::kdrv::board {

// ---- mailbox ----
inline constexpr uint32_t kMailboxData = 0x00;
inline constexpr uint32_t kMailboxCommand = 0x04;  // write
inline constexpr uint32_t kMailboxControl = 0x08;
inline constexpr uint32_t kMailboxGo = 1;
inline constexpr uint32_t kMailboxClear = 2;
inline constexpr uint32_t kMailboxDone = 1u << 0;
inline constexpr uint32_t kMailboxError = 1u << 2;
// What a read answers when the processor reported an error; callers take it as no answer.
inline constexpr uint32_t kNoAnswer = 0xA5A5A5A5;

// ---- capture and control ----
inline constexpr uint32_t kCaptureStatus = 0x04;  // read
inline constexpr uint32_t kCaptureStatusReadoutReady = 1u << 2;
inline constexpr uint32_t kCaptureStatusIdle = 1u << 4;
inline constexpr uint32_t kCaptureStatusDoneBoth = 1u << 0 | 1u << 3;
inline constexpr uint32_t kStrobes = 0x0C;
inline constexpr uint32_t kStrobeLatchChannel = 1u << 2;
inline constexpr uint32_t kStrobeResetInterrupts = 1u << 3;
inline constexpr uint32_t kControl = 0x10;
inline constexpr uint32_t kControlBit0 = 1u << 0;
inline constexpr uint32_t kControlBit1 = 1u << 1;
inline constexpr uint32_t kControlTimeStampRun = 1u << 7;
inline constexpr uint32_t kControlStreamingStart = 0x600;
inline constexpr uint32_t kStatus = 0x1C;  // read: state and add-on transfer; write: strobes
inline constexpr uint32_t kStatusStateShift = 17;
inline constexpr uint32_t kStatusStateMask = 0xFF;
inline constexpr uint32_t kStatusTriggeredState = 5;
inline constexpr uint32_t kStatusAddonDone = 1u << 13;
inline constexpr uint32_t kStatusAddonError = 1u << 31;
inline constexpr uint32_t kStatusNotReady = 0xFFFFFFFF;
inline constexpr uint32_t kStrobeControlPulse = 1u << 1;
inline constexpr uint32_t kStrobeForceTrigger = 1u << 7;
inline constexpr uint32_t kStrobeAddonTransfer = 1u << 8;
inline constexpr uint32_t kAcknowledge = 0x24;  // read: the latched causes, left latched
inline constexpr uint32_t kInterruptMask = 0x2C;
inline constexpr uint32_t kInterruptStatus = 0x100;  // read: the latched causes, then cleared
// Interrupt causes (status 0x100 and mask 0x2C share the bits).
inline constexpr uint32_t kCauseSegment = 0x8;
inline constexpr uint32_t kCauseEnd = 0x200;
inline constexpr uint32_t kCauseTrigger = 0x8000;
inline constexpr uint32_t kCauseFifoOverflow = 0x10000;
inline constexpr uint32_t kCauseRingOverflow = 0x80000;
inline constexpr uint32_t kCauseHeaderOverflow = 0x100000;
inline constexpr uint32_t kCauseProcessingDone = 0x200000;
inline constexpr uint32_t kCauseProcessingEnd = 0x400000;
inline constexpr uint32_t kVersion = 0x30;         // read: the FPGA version word
inline constexpr uint32_t kTriggerTimeout = 0x30;  // write: sample-clock ticks, all ones infinite
inline constexpr uint32_t kTriggerAddressOffset = 0x40;
inline constexpr uint32_t kFirData = 0x80;
inline constexpr uint32_t kFirControl = 0x84;
inline constexpr uint32_t kFirOn = 1u << 8;
inline constexpr uint32_t kFirTriggerAddressHold = 1u << 9;
inline constexpr uint32_t kFirTriggerAddressUse = 1u << 12;
inline constexpr uint32_t kFirStrobe = 1u << 16;
inline constexpr uint32_t kDataFifo = 0x200;
// The on-board DMA descriptor memory: 10 descriptors, at this local address for the bridge.
inline constexpr uint32_t kDescriptorMemory = 0x8000;
inline constexpr uint32_t kDescriptorMemoryLocal = 0x20008000;
inline constexpr uint32_t kDescriptorMemoryCount = 10;
// The local address the bridge reads samples from (the FIFO, a constant address).
inline constexpr uint32_t kFifoLocal = 0x20000200;

// ---- add-on interface ----
inline constexpr uint32_t kAddonData = 0x14;
inline constexpr uint32_t kAddonCommand = 0x18;
inline constexpr uint32_t kAddonTransferWord = 0x34;
inline constexpr uint32_t kAddonTransferStart = 0x80000;
inline constexpr uint32_t kAddonWrite = 3;  // command: port x 256 + 3
inline constexpr uint32_t kAddonRead = 2;   // command: port x 256 + 2

// Add-on ports.
inline constexpr uint32_t kAddonPortControl = 16;
inline constexpr uint32_t kAddonPortFlashAddress = 17;
inline constexpr uint32_t kAddonPortFlashData = 18;
inline constexpr uint32_t kAddonPortScratch = 19;
inline constexpr uint32_t kAddonPortStatus = 20;
inline constexpr uint32_t kAddonConfigDone = 1u << 1;
inline constexpr uint32_t kAddonPortConfCpld = 21;    // the add-on CPLD's version in the high word
inline constexpr uint32_t kAddonPortHioTest = 32;     // a second scratch port
inline constexpr uint32_t kAddonPortTestControl = 33;
inline constexpr uint32_t kAddonTestSpi = 1;          // port 34 shows the chip selects that answer
inline constexpr uint32_t kAddonTestTrigCpld = 4;     // latches the trigger CPLD's version
inline constexpr uint32_t kAddonPortSpiTest = 34;
// Control port values.
inline constexpr uint32_t kAddonControlIdle = 0;
inline constexpr uint32_t kAddonControlPulse = 1;
inline constexpr uint32_t kAddonControlFlashRead = 6;
inline constexpr uint32_t kAddonControlFlashWrite = 10;
inline constexpr uint32_t kAddonControlReset = 16;

// ---- processor commands ----
// Read commands have bit 16 clear, their write twins set (0x800801 reads what 0x810801 writes).
inline constexpr uint32_t kCmdMemorySize = 0x900000;
inline constexpr uint32_t kCmdStartCapture = 0x310000;
inline constexpr uint32_t kCmdStartStreaming = 0x1200000;
inline constexpr uint32_t kCmdAbortCapture = 0x510000;
inline constexpr uint32_t kCmdReadoutStop = 0x710000;
inline constexpr uint32_t kCmdCaptureNoDepth = 0x610000;
inline constexpr uint32_t kCmdSegmentCount = 0xB00000;
inline constexpr uint32_t kCmdCaptureDepth = 0x1000000;
inline constexpr uint32_t kCmdTriggerAddress = 0x1100001;
inline constexpr uint32_t kCmdTimeStampLow = 0x1100002;
inline constexpr uint32_t kCmdTimeStampHigh = 0x1100003;
inline constexpr uint32_t kCmdTriggerAddressHold = 0x210028;
inline constexpr uint32_t kCmdClockWord = 0x810701;
inline constexpr uint32_t kCmdDecimation = 0x811101;
inline constexpr uint32_t kCmdSelfTest = 0x810C01;
// The valid bit of the model's command words.
inline constexpr uint32_t kCommandValid = 0x8000;
// Calibration DAC n: command kCmdCalDac | n << 8; the status word's ready bit follows the write.
inline constexpr uint32_t kCmdCalDac = 0x810010;
inline constexpr uint32_t kCmdCalDacStatus = 0x800B08;
inline constexpr uint32_t kCalDacReady = 1u << 14;
// The read-out window: segment size, holdoff, depth, segment count (units of 2 or 4 samples).
inline constexpr uint32_t kCmdWindowSegmentSize = 0x210009;
inline constexpr uint32_t kCmdWindowHoldoff = 0x21000A;
inline constexpr uint32_t kCmdWindowDepth = 0x21000B;
inline constexpr uint32_t kCmdWindowCount = 0x21000C;
inline constexpr uint32_t kCmdSystemDecimation = 0x811201;
// A segment's position word (argument segment - 1).
inline constexpr uint32_t kCmdPositionWord = 0xE00000;
inline constexpr uint32_t kClockWordAfterAddonReset = 65;
inline constexpr uint32_t kCmdAddonVersionLow = 0x800D01;
inline constexpr uint32_t kCmdAddonVersionHigh = 0x800E01;
inline constexpr uint32_t kCmdAnCpldVersion = 0x801308;
inline constexpr uint32_t kCmdTrigCpldVersion = 0x801501;
// The master/slave mode word (bit 6 drives the cable's line; the read answers the line sensed in
// bit 14) and the pulse-out word.
inline constexpr uint32_t kCmdMsModeWrite = 0x810801;
inline constexpr uint32_t kCmdMsModeRead = 0x800801;
inline constexpr uint32_t kMsLineDrive = 1u << 6;
inline constexpr uint32_t kMsLineSensed = 1u << 14;
inline constexpr uint32_t kCmdPulseOut = 0x810901;
// The add-on's SPI tests: a write to register 0 of one chip select (| 1 << n for select n + 1),
// and a data register written and read back.
inline constexpr uint32_t kCmdChipSelectTest = 0x810000;
inline constexpr uint32_t kCmdSpiDataWrite = 0x812001;
inline constexpr uint32_t kCmdSpiDataRead = 0x802001;

}  // namespace qv::kdrv::board
