// CRk300Base: the hardware object of one older-generation board (Rk300Base.cpp, Rk300Fpga.cpp,
// Rk300Eeprom.cpp): the two I/O windows, shadow copies of every board and indexed register, the
// board description from the bridge's nvRAM, the serial DACs and interval counter, the bus-master
// engine, the daughter memory board, the FPGA bookkeeping, the serial EEPROM and the interrupt
// sources and acquisition latches. Each family derives its hardware class from it and supplies the
// hooks below.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "QvDrvEventLog.h"
#include "QvKernel.h"
#include "QvKernelHelpers.h"
#include "QvRk300Eeprom.h"
#include "QvRk300Family.h"
#include "QvRk300Registers.h"
#include "QvRecords.h"
#include "QvStatus.h"

// The embedded bitstream: 31,639 bytes of configuration data and a 0, the same in every older
// driver (generated at build time by the firmware-file tool).
extern const unsigned char EmbeddedBitstream[31640];

namespace qv::kdrv::rk300 {

inline constexpr unsigned kFpgaTargets = 4;
inline constexpr unsigned kFpgaImages = 256;
inline constexpr uint32_t kBaseImageBytes = 31639;
inline constexpr uint32_t kChunkBytes = 4096;
inline constexpr uint8_t kDmbTarget = 3, kAddonTarget = 2;
// Acquisition mode bits: one channel, both channels, 64 extra samples, hardware averaging.
inline constexpr uint32_t kModeSingle = 0x1, kModeDual = 0x2, kModeAlternateImage = 0x20, kModeExtra64 = 0x200,
                          kModeAveraging = 0x1000;
// A board's role in its chain (the board description's role byte).
inline constexpr uint8_t kRoleAlone = 0, kRoleMaster = 1, kRoleSlave = 2;

class CRk300Device;

// The acquisition a board is set up for: what the last acquisition settings stored.
struct RK300_ACQUISITION {
  int64_t sampleRate = 0;
  uint32_t extClock = 0, extClockWord = 0;
  uint32_t mode = 2;  // bit 0 single-channel, bit 1 dual-channel, 0x20 alternate image, 0x200, 0x1000
  int64_t depth = 8192, segmentSize = 8192;
  uint32_t segmentCount = 1, segmentCode = 0;
  int64_t triggerTimeout = -1, holdoff = 0;
  uint32_t armDelay = 0;
  int64_t pretrigger = 0;
  uint32_t multipleRecordFlags = 0;  // bit 0 on, 0x200 the extra 64 samples
  bool averaging = false;
};

// The board's side of a data transfer.
struct RK300_TRANSFER {
  // From the transfer request's arrival until it ended (a queued one: until its request left the
  // queue); changed under the device's transfer lock.
  std::atomic<bool> active{false};
  // An abort of the active transfer, cleared with it when it ends: a synchronous transfer
  // (programmed reads, or DMA polled in its requesting thread) stops at its next block or element
  // with -12, a queued one that has not started yet ends as it starts.
  std::atomic<bool> aborted{false};
  bool copy = false, interruptDriven = false;
  uint32_t triggerAddress = 0, startAddress = 0, input = 0;
  // Scatter/gather progress: the element being moved, the elements left, the current piece's bytes.
  uint32_t element = 0, elementsLeft = 0, pieceBytes = 0;
  // The bytes that reached the caller's buffer (elements that ended, reads copied), read beside
  // the transfer by the asynchronous-result request.
  std::atomic<uint64_t> bytesTransferred{0};
  std::atomic<int32_t> status{1};
  std::atomic<bool> writeCompleted{false};  // set by the ISR, taken by the DPC
  uint8_t* averagingBuffer = nullptr;       // while the acquisition averages
};

class CRk300Base {
 public:
  // Bits of the flag byte.
  static constexpr uint8_t kConfigured = 1, kTriggerCached = 2, kEepromParsed = 4, kArmed = 8;
  // Interrupt source kinds: 0 the bridge's bus-master write complete, 1..4 the board's 0x100..0x800.
  static constexpr unsigned kSourceWriteComplete = 0, kSourceCaptureEnd = 2, kSourceTrigger = 3;

  CRk300Base(const RK300_FAMILY& family, CEventLogWriter& log);
  virtual ~CRk300Base();
  CRk300Base(const CRk300Base&) = delete;
  CRk300Base& operator=(const CRk300Base&) = delete;

  // False when the watchdog timer object could not be made (the device's construction fails).
  bool constructed() const { return watchdog_ != nullptr; }
  const RK300_FAMILY& family() const { return family_; }

  // ---- family hooks ----
  // The first virtual operation: forces a trigger (nothing in the base).
  virtual void ForceTrigger() {}
  // The second: true when the board is not both configured and armed, else the completion bit of
  // register 0x84 (0x8000 when 0x4000 is set, else 0x200).
  virtual bool IsAcquisitionDone();
  // The board's own end of its capture, as the DPC's end test asks it: true when the board is not
  // both configured and armed, else the completion bit of register 0x84 read from the board (its
  // shadow left to the requests).
  virtual bool CaptureEnded();
  // Busy while the capture runs: when the trigger source is on, from the family's capture-running
  // flag when the family says so, else from the interrupt side's latches and the board's end;
  // else from the registers.
  virtual bool IsAcquisitionBusy();
  // Board defaults once the board configured at start (InitBoard).
  virtual void SetupBoardDefaults() {}
  // The front end's default DAC settings, written again after an add-on FPGA load.
  virtual void SetDefaultDacs() {}
  // A process took ownership of the board's system (before its defaults are applied).
  virtual void OwnershipTaken() {}
  // The ISR's board part (runs at device IRQL): true when the interrupt was the board's.
  virtual bool ServiceInterrupt(uint16_t triggerToEndDelay);
  // False when SetupBoardDefaults could not allocate what the board needs (the start fails).
  virtual bool SetupResourcesReady() const { return true; }
  // The force-trigger request (IOCTL_QV_FORCE_TRIGGER): a family that forces it otherwise than
  // its own ForceTrigger overrides it.
  virtual void ForceTriggerRequest() { ForceTrigger(); }
  // Parameter 27 on this board: serial trim DAC dac := value; 1, 0 when the board is not
  // configured, -102 for a DAC the board does not have. The base has no such DACs.
  virtual int WriteBoardDac(unsigned /*dac*/, uint32_t /*value*/) { return QV_STATUS_SUCCESS; }
  // Parameter 33 on this board: the last length bytes of the calibration block replaced; 1, or 0
  // without a block.
  virtual int WriteCalibrationBlock(const uint8_t* /*bytes*/, uint32_t /*length*/) { return 0; }

  // ---- family operations of the request handlers (called on the system's master unless said) ----
  // Parameter 3 on a copy of the caller's records (counts bounded by the system): the family's
  // steps in the descriptor's order, then what the family does around them; the status.
  virtual int ApplyConfiguration(QVACQUISITIONCONFIG& acquisition, QVCHANNELCONFIG* channels, uint32_t channelCount,
                                 QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value);
  virtual void ApplyChannelConfig(QVCHANNELCONFIG* /*rows*/, uint32_t /*count*/) {}
  virtual void ReadChannelConfig(QVCHANNELCONFIG* /*rows*/, uint32_t /*count*/) {}
  // 1, or -73 when a record found no free engine (the others are applied).
  virtual int ApplyTriggerConfig(QVTRIGGERCONFIG* /*rows*/, uint32_t /*count*/) { return 1; }
  virtual void ReadTriggerConfig(QVTRIGGERCONFIG* /*rows*/, uint32_t /*count*/) {}
  // An acquisition record (parameters 6 and 3) the family refuses before anything is applied: the
  // status, or 1 to apply it.
  virtual int CheckAcquisitionRecord(const QVACQUISITIONCONFIG& /*acquisition*/) const { return QV_STATUS_SUCCESS; }
  // This board alone.
  virtual int ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& /*acquisition*/, uint64_t /*value*/) { return 1; }
  virtual void ReadAcquisitionConfig(QVACQUISITIONCONFIG& /*acquisition*/) {}
  virtual void ApplyDefaultConfiguration() {}
  // The clock-trim table of this board (16 bytes).
  virtual void SetClockTrimTable(const uint8_t* /*bytes*/) {}
  virtual void ArmAcquisition() {}
  virtual void ForceAcquisitionEnd(int /*mode*/) {}
  // The abort request while the board reports busy (the base: ForceAcquisitionEnd(0)).
  virtual void AbortAcquisition() { ForceAcquisitionEnd(0); }
  virtual void ResetSystemBoards() {}
  // The pre-trigger room the acquisition-record check proposes before AdjustSegmentSize fits it:
  // one segment, what the segment size leaves beyond the depth; several, none (mode 0x200: its
  // room, where the family's descriptor says so).
  virtual int64_t ProposedPretrigger(const QVACQUISITIONCONFIG& acquisition) const;
  // The depth and segment count a configuration would get (the acquisition-record check).
  virtual int64_t AdjustSegmentSize(uint32_t mode, int64_t rate, int64_t depth, int64_t* pretrigger);
  virtual uint32_t GetMaxSegmentCount(uint32_t mode, int64_t depth);
  // The segment count of the acquisition-record check: the segments that fit with the record's own
  // pre-trigger room (as AdjustSegmentSize fitted it), not the one the last commit stored.
  virtual uint32_t CheckedSegmentCount(uint32_t mode, int64_t depth, int64_t /*pretrigger*/) { return GetMaxSegmentCount(mode, depth); }

  // The core's part of a whole configuration: the descriptor's steps over the system from this
  // master (the acquisition steps on every board) and the system's trigger-to-end delay.
  int RunConfigurationSteps(QVACQUISITIONCONFIG& acquisition, QVCHANNELCONFIG* channels, uint32_t channelCount,
                            QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value);
  // The descriptor's trigger-to-end delay for a rate and mode, in PitDelay units: 0xFFFF at most.
  virtual uint16_t TriggerToEndDelay(int64_t rate, uint32_t mode) const;

  // ---- capture geometry and readout (the transfer's; this board) ----
  // The trigger address and the first and last sample of a single record, in ring samples.
  virtual void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last);
  // Segment k's first sample, its base and its last sample.
  virtual void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last);
  virtual uint32_t GetSegmentTriggerAddress(uint32_t base);
  // count samples of an input from a ring address into buffer (programmed reads): 1, 0 when the
  // capture is unusable (the buffer is then all ones).
  virtual int ReadSegmentData(uint32_t address, uint32_t input, uint16_t* buffer, uint32_t count);
  // The same for families of one-byte samples (sample size 1): count bytes of an input; 1 or 0.
  virtual int ReadByteSamples(uint32_t /*address*/, uint32_t /*input*/, uint8_t* /*buffer*/, uint32_t /*count*/) { return 0; }
  // The families whose transfers count in the sample size: a DMA start is aligned down to this
  // many samples (the samples added in front are reported as extra).
  virtual uint32_t DmaStartAlignment() const { return 1; }
  // Before a DMA transfer starts (a family that must hold its capture first).
  virtual void BeforeDmaTransfer() {}
  // The calibration table block of the descriptor's tableBlockBytes (parameters 20 and 21): the
  // block as the board holds it, and a new one written for the board's next start (1, or a status).
  virtual void ReadTableBlock(uint8_t* /*block*/) {}
  virtual int WriteTableBlock(const uint8_t* /*block*/) { return 0; }

  // ---- windows and PCI header ----
  void SetPciHeader(const uint8_t* header);
  uint16_t PciDeviceId() const { return static_cast<uint16_t>(pciHeader_[2] | pciHeader_[3] << 8); }
  uint32_t PciBar(unsigned index) const;
  // Takes the port bases from the header: the bridge from BAR 0, the board from BAR 3.
  void SetPortBases();
  void SetInterrupt(qv::kernel::Interrupt* interrupt) { interrupt_ = interrupt; }

  // ---- board registers (32-bit port I/O, shadowed) ----
  uint32_t ReadRegister(uint32_t reg);
  uint32_t ReadRegisterDirect(uint32_t reg);
  void WriteRegister(uint32_t reg, uint32_t value);
  void WriteRegisterRaw(uint32_t reg, uint32_t value);
  bool TestRegisterBits(uint32_t reg, uint32_t bits) const { return (shadow_[reg / 4] & bits) != 0; }
  void SetRegisterBits(uint32_t reg, uint32_t bits) { WriteRegister(reg, shadow_[reg / 4] | bits); }
  void ClearRegisterBits(uint32_t reg, uint32_t bits) { WriteRegister(reg, shadow_[reg / 4] & ~bits); }
  void PulseRegisterBits(uint32_t reg, uint32_t bits);
  uint32_t Shadow(uint32_t reg) const { return shadow_[reg / 4]; }
  void SetShadow(uint32_t reg, uint32_t value) { shadow_[reg / 4] = value; }

  // ---- indexed registers (index to 0x40, byte to 0x44) ----
  void WriteIndexedRegister(unsigned index, uint8_t value);
  void SetIndexedRegisterBit(unsigned index, unsigned bit);
  void ClearIndexedRegisterBit(unsigned index, unsigned bit);
  void WriteIndexedRegisterBit(unsigned index, unsigned bit, bool on) {
    on ? SetIndexedRegisterBit(index, bit) : ClearIndexedRegisterBit(index, bit);
  }
  bool TestIndexedRegisterBit(unsigned index, unsigned bit) const { return (indexed_[index & 0xFF] >> bit) & 1; }
  bool ReadIndexedRegisterBit(unsigned index, unsigned bit);
  void WriteIndexedRegisterDirect(unsigned index, uint8_t value);
  uint8_t IndexedShadow(unsigned index) const { return indexed_[index & 0xFF]; }

  // ---- bridge registers ----
  uint32_t ReadBridge(uint32_t reg);
  void WriteBridge(uint32_t reg, uint32_t value);
  // count words from the bridge's FIFO (programmed memory reads).
  void ReadBridgeFifo(uint32_t* words, uint32_t count);
  // count words from one board register (a data port).
  void ReadRegisterWords(uint32_t reg, uint32_t* words, uint32_t count);

  // ---- serial DACs and counters ----
  void WriteTrimDac(uint32_t address, uint32_t value);
  void WriteCalDac(uint32_t address, uint32_t value);
  void WriteIntervalCounter(uint32_t count, uint8_t control) { WriteCounterBytes(count, 2, control); }
  void WriteCounterBytes(uint32_t value, unsigned bytes, uint8_t control);

  // ---- capabilities, nvRAM, reset ----
  // -1 when flag 1 or 2 is asked and missing; 0 (logged, bus mastering off) when flag 4 is; else 1.
  int CheckBoardCapabilities(uint32_t flags);
  // 1, or -46 when the nvRAM stays busy for 4 s.
  int ReadNvRamByte(uint32_t address, uint8_t* out);
  int WriteNvRamByte(uint32_t address, uint8_t value);
  int ReadNvRamBlock(uint8_t* block);
  int WriteNvRamBlock(const uint8_t* block);
  void ResetBoard();
  // True when the bus-master self test failed.
  bool TestBusMaster();
  void PulseBoardControlBit();

  // ---- interrupt sources (kind 0 write complete, 1..4 board bits 0x100..0x800) ----
  virtual void EnableInterruptSource(unsigned kind);
  virtual void DisableInterruptSource(unsigned kind);
  // Runs change in step with the interrupt routine (under the interrupt's lock at its level,
  // directly while none is connected): the source mask the routine reads changes only so.
  template <class Change>
  void InStepWithInterrupt(Change&& change) {
    if (interrupt_) {
      RunSynchronized(*interrupt_, change);
    } else {
      change();
    }
  }
  // Busy from the interrupt side: armed-and-pending until the post-trigger timer has run out.
  bool IsTriggerTimeoutPending();

  // ---- bus-master engine and programmed reads ----
  int SetupTransferEngine(uint32_t address);
  int SetupBusMasterTransfer(uint32_t address);
  void StartBusMasterWrite(uint32_t physicalAddress, uint32_t bytes);
  // Waits for the bus-master write: 1, -46 after 2 s, or -12 as soon as the transfer is aborted.
  int WaitTransferDone();
  void StopBusMasterTransfer();
  // Exactly 4 n bytes of acquisition memory from the byte address on, into buffer; 1, or 0 when
  // the board is not configured.
  int ReadMemoryPio(uint8_t* buffer, uint32_t dwords, uint32_t address);

  // ---- the transfer's bus-master reads (a family with a readout of its own overrides them) ----
  // Sets the engine up for the ring samples from the transfer's start address (at byteAddress in
  // the base board's memory) on: 1, or 0 when the board is not configured.
  virtual int PrepareBusMasterRead(uint32_t byteAddress) { return SetupBusMasterTransfer(byteAddress); }
  // One element: bytes of the stream to the bus address.
  virtual void StartBusMasterRead(uint32_t physicalAddress, uint32_t bytes) { StartBusMasterWrite(physicalAddress, bytes); }
  // Waits for the element: 1, -46 after 2 s, or -12 once the transfer is aborted.
  virtual int WaitBusMasterRead() { return WaitTransferDone(); }
  virtual void EndBusMasterRead() { StopBusMasterTransfer(); }
  // Samples of the group a bus-master read of one-byte samples streams whole, from its first sample.
  virtual uint32_t BusMasterGroup() const { return 1; }
  // How many of count samples from a ring address the board streams in order (at least 1), and the
  // address's place in its group.
  virtual uint32_t StreamRun(uint32_t /*address*/, uint32_t count, uint32_t* offset) {
    *offset = 0;
    return count;
  }
  // The system's acquisition has ended as the interrupt side saw it (the DPC then signals the user
  // events): by default once the trigger came.
  virtual bool InterruptSawEnd() const { return waitingForTrigger == 0; }

  // ---- daughter memory board ----
  // The DMB's size in MB from the nvRAM (0: none).
  uint64_t ReadDmbConfiguration();
  int ConfigureDmb();
  void WriteDmbAddress(uint32_t address);
  void ResetDmbAddress();
  int SetDmbReadAddress(uint32_t address);
  uint32_t GetDmbTriggerAddress();
  uint32_t ReadDmbWord28();
  bool HasMemoryWrapped();
  void ClearWrapLatch() { wrapLatched_ = false; }

  // ---- FPGA configuration (Rk300Fpga.cpp) ----
  // At start and after an nvRAM write: the board description, the image directory of the file,
  // the board reset and the DMB; 1, 0 or the nvRAM's -46.
  int LoadBoardConfiguration(const char* fileName);
  int LoadFpgaImage(unsigned target, unsigned image);
  // Whether the last load of the control or the data FPGA (targets 0 and 1) failed (no image in
  // the file, a short or unreadable image, not done): the board cannot acquire until a load of
  // that target succeeds.
  bool FirmwareImageMissing() const { return baseImageMissing_[0] || baseImageMissing_[1]; }
  bool ClockOutFpgaImage(unsigned target, const uint8_t* data);
  bool LoadEmbeddedBitstream();
  int LoadDmbFpga(unsigned target, unsigned image);
  int StreamDmbImage(unsigned target, unsigned image);
  int LoadAddonImage(unsigned target, unsigned image);
  int LoadAddonFpga(unsigned target, unsigned image);
  int LoadedImage(unsigned target) const { return target < kFpgaTargets ? loadedImage_[target] : -1; }
  // Marks a target's image not loaded, so that the next load clocks it in again.
  void ForgetImage(unsigned target) {
    if (target < kFpgaTargets) loadedImage_[target] = -1;
  }
  // A PLD on its own register pair (Rk300Pld.cpp): 1 when the image is loaded (or was), 0 when the
  // target or its entry is missing or the load failed.
  int LoadPld(unsigned target, unsigned image);
  bool LoadPldImage(unsigned target, unsigned image);
  uint32_t ImageOffset(unsigned target, unsigned image) const { return offsets_[target][image]; }
  uint32_t ImageSize(unsigned target, unsigned image) const { return sizes_[target][image]; }

  // ---- serial EEPROM (Rk300Eeprom.cpp) ----
  void WriteEepromPort(unsigned reg, uint8_t value);
  uint8_t ReadEepromPort(unsigned reg);
  bool TestEepromPin(unsigned reg, unsigned bit);
  void SetEepromPin(unsigned reg, unsigned bit);
  void ClearEepromPin(unsigned reg, unsigned bit);
  void WriteEepromPin(unsigned reg, unsigned bit, bool on) { on ? SetEepromPin(reg, bit) : ClearEepromPin(reg, bit); }
  void ShiftEepromBits(uint32_t value);
  uint16_t ReadEepromWord(uint32_t address);
  void EnableEepromWrite();
  void WriteEepromWord(uint32_t address, uint16_t value);
  int ReadProtectRegister();
  void EnableProtectRegister();
  void ClearProtectRegister();
  void WriteProtectRegister(uint32_t address);
  // 1 when valid; *bits in: 0 (the part's size) or 1024/4096/16384, out: the size found; how many
  // words it read from the part (0 for a size it does not take) in *wordsRead.
  int ReadEepromImage(uint32_t* bits, uint16_t* words, uint32_t* wordsRead = nullptr);
  int WriteEepromImage(uint32_t bits, const uint16_t* words);
  // The part's size in bits (0 when unknown); the address width, mask and protect register found.
  uint32_t ProbeEeprom(uint16_t* addressBits, uint16_t* addressMask, uint16_t* hasProtect);
  EEPROM_PART eepromPart;

  // ---- the board description (nvRAM block) ----
  uint8_t boardVersion = 0, role = 0, targetCount = 0, eepromWidthCode = 0xFF;
  uint32_t linkId = 0, ownId = 0, optionSource = 0;
  uint16_t expectedIds[kFpgaTargets] = {};
  uint64_t memorySize = 0;  // bytes
  uint64_t dmbSizeMb = 0;   // 0: no DMB
  uint32_t dmbGeometry = 0;

  // ---- family values (set by the family's defaults) ----
  uint32_t boardType = 0, optionWord = 0;
  uint32_t sampleBits = 0, sampleResolution = 0, sampleSize = 0;
  int32_t sampleOffset = 0;
  uint8_t channelsPerBoard, triggersPerBoard;
  uint8_t trimBytes[2] = {};
  uint32_t pretriggerPadding = 0, segmentOverhead = 0;
  uint32_t inputSelect = 0;
  uint8_t acquisitionMode = 0;  // bit 0 single-channel, bit 1 dual-channel
  uint32_t granule = 64;        // samples
  uint32_t ringSize = 0;        // samples per input of the ring the input mode uses
  bool alternateImage = false;  // the alternate control image, for good once entered
  uint32_t eepromBoardType = 0;
  RK300_ACQUISITION acquisition;
  RK300_TRANSFER transfer;
  // The board device that holds this object.
  CRk300Device* device = nullptr;

  // ---- state ----
  uint8_t flags = 0;
  bool busMasterCapable = true;
  uint32_t capabilities;
  // Interrupt side (Part of the ISR, DPC and polling thread).
  uint32_t enableMask = 0;
  // Shared by the ISR, the DPC, the polling thread and the requests.
  std::atomic<uint16_t> doneLatch{0}, waitingForTrigger{0}, armedPending{0};
  TICK_TIMEOUT postTriggerTimer;
  bool interruptConnected = false, endEventRegistered = false, source3Enabled = false, interruptTransfer = false;
  // The busy test of the families that follow it in interrupt mode: set by the start sequence,
  // cleared when the end event is signalled, by a capture reset and by a reset.
  std::atomic<bool> captureRunning{false};
  TICK_TIMEOUT transferTimeout;
  uint32_t engineMcsr = 0;

 protected:
  CEventLogWriter& log() { return log_; }
  void LogEvent(uint32_t messageId, const char* text = nullptr);
  CTimerObject& watchdog() { return *watchdog_; }
  // Waits on the watchdog timer up to relativeDueTime (100 ns, negative) until done() holds;
  // false on a timeout.
  template <typename Done>
  bool WaitUntil(int64_t relativeDueTime, Done done) {
    return PollUntil(*watchdog_, relativeDueTime, done);
  }

 private:
  struct FpgaWiring {
    uint32_t program, enable, done;
  };
  bool WaitNvRamReady();
  uint8_t DmbRead(uint32_t index);
  void DmbWrite(uint32_t index, uint8_t value);
  // The loaders' 4096-byte chunk buffer (logged when there is no memory).
  bool AllocateChunk(uint8_t** chunk);
  int OpenImageOrForget(unsigned target, unsigned image, FILE_HANDLE* file);
  // LoadFpgaImage's load of a base target (0 or 1) from the file: 1 or 0.
  int LoadBaseImage(unsigned target, unsigned image);
  void FailTarget(unsigned target, const char* text);
  void ReadImageDirectory(FILE_HANDLE file);
  uint32_t EepromPattern(uint32_t base) const;
  // A protect-register command: SEL, PRE and SK high, the pattern, then DI, PRE and SEL low and,
  // for the commands that write, the write cycle.
  void ProtectCommand(uint32_t pattern, bool writes);
  uint16_t ClockEepromWordOut();

  const RK300_FAMILY& family_;
  CEventLogWriter& log_;
  CTimerObject* watchdog_ = nullptr;
  qv::kernel::Interrupt* interrupt_ = nullptr;
  uint8_t pciHeader_[64] = {};
  uint32_t bridgeBase_ = 0, boardBase_ = 0;
  std::array<uint32_t, board::kRegisterCount> shadow_{};
  std::array<uint8_t, indexed::kShadowCount> indexed_{};
  bool wrapLatched_ = false;
  // FPGA bookkeeping.
  uint32_t (*offsets_)[kFpgaImages] = nullptr;
  uint32_t (*sizes_)[kFpgaImages] = nullptr;
  uint8_t* imageBuffer_ = nullptr;
  char fileName_[64] = {};
  int loadedImage_[kFpgaTargets] = {-1, -1, -1, -1};
  static constexpr unsigned kBaseTargets = 2;
  bool baseImageMissing_[kBaseTargets] = {};
  FpgaWiring wiring_[kFpgaTargets] = {};
};

}  // namespace qv::kdrv::rk300
