// The hardware part of a new-generation board device: its four BAR windows (the bridge's local
// registers, the bridge in I/O space, the board registers with the processor's mailbox, the
// configuration CPLD), the bridge's interrupt control, DMA channel 0 and serial EEPROM, the
// on-board processor's mailbox, the capture primitives, the FIR filter, the add-on interface and
// the flashes of the board and its add-on.
//
// Every access checks its window: a window that is not mapped is never touched (reads answer all
// ones, the mailbox -301). Every wait for the hardware is bounded in time (and the mailbox's in
// count), so a board that stops answering costs a time-out, never a hang.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "QvBoardFamily.h"
#include "QvDrvEventLog.h"
#include "QvFlash.h"
#include "QvKernel.h"
#include "QvKernelHelpers.h"
#include "QvPlx9000.h"
#include "QvStatus.h"

namespace qv::kdrv {

using qv::kernel::PhysicalAddress;

// The bridge's serial EEPROM (512 bytes), read and written through VPD.
struct NVRAM_IMAGE {
  uint32_t dwords[128];

  // +256: in KB, the unit of the processor's memory size; 0 or all ones: 0x2000000 (no limit).
  uint32_t MemoryLimit() const { return dwords[64]; }
  uint16_t HardwareVersion() const { return Word(260); }
  uint32_t SerialNumber() const { return Word(262) | uint32_t{Word(264)} << 16; }
  uint32_t OptionWord() const { return Word(266) | uint32_t{Word(268)} << 16; }
  uint16_t Word(uint32_t byteOffset) const {
    return static_cast<uint16_t>(dwords[byteOffset / 4] >> (8 * (byteOffset % 4)));
  }
};
static_assert(sizeof(NVRAM_IMAGE) == 512);

// The FIR filter set-up (56 bytes): coefficients are applied in reverse order when the order flag
// is set; the decimation factor selects the filter's code.
struct FIR_CONFIG {
  uint32_t size;
  uint32_t enable;
  uint32_t reverseOrder;
  uint32_t decimationFactor;
  int16_t coefficients[20];
};
static_assert(sizeof(FIR_CONFIG) == 56);

// A descriptor chain of DMA channel 0: in a common buffer of host memory, or in the board's
// descriptor memory.
struct DMA_CHAIN {
  bool hostMemory = false;
  uint32_t capacity = 0;               // descriptors
  void* commonBuffer = nullptr;        // as allocated
  uint32_t commonLength = 0;
  PhysicalAddress commonLogical = 0;
  PhysicalAddress descriptorsPhysical = 0;  // aligned
  plx::Descriptor* descriptors = nullptr;   // host memory: the aligned area
  qv::kernel::Mdl* bufferMdl = nullptr;     // the transfer buffer, when one was given
};

// A first-family model's sample clock as last programmed; word and decimation 0 until the
// first write.
struct MODEL_CLOCK {
  int64_t rate = 0;
  uint32_t rateHigh = 0;
  bool external = false;
  uint32_t word = 0;
  uint32_t decimation = 0;
  uint32_t baseFrequency = 0;  // Hz, for the transfer engine's time-outs
};

// Board flags.
enum : uint32_t {
  kBoardEepromValid = 1u << 0,
  kBoardFlashImage0Valid = 1u << 1,
  kBoardFpgaConfigured = 1u << 2,
  kBoardNiosRunning = 1u << 3,
  kBoardMemoryPresent = 1u << 4,
  kBoardNiosFailed = 1u << 10,          // the processor did not start at bring-up
  kBoardAddonPresent = 1u << 15,        // the add-on interface test passed
  kBoardAddonInterfaceTested = 1u << 16,
  kBoardAddonConfigured = 1u << 17,
  kBoardAddonSpiTested = 1u << 18,
};

// What the flashes tell of the board's firmware.
struct FIRMWARE_INFO {
  uint32_t imageOptions[3];        // images 0, 1, 2 of the base flash
  uint32_t imageVersions[3];       // their packed versions in the image table (0: none)
  // The board option words of the base flash; of an erased pair (both all ones) the first holds
  // the images' option words ORed, which match the library's slots.
  uint32_t boardOptions[2];
  bool boardOptionsErased;
  uint32_t addonImageOptions[3];
  uint32_t addonImageInUseOptions;  // image 0 of the add-on flash
  uint32_t addonHardwareVersion;
  uint32_t addonSerialNumber;
  uint32_t addonOptionMask;
  bool baseChecksumInvalid;
  bool addonChecksumInvalid;
};

// One image the automatic update writes into the base flash: where it comes from and the words
// its slot's entry gets.
struct FLASH_IMAGE_WRITE {
  unsigned image;  // 0 the base image, 1 and 2 the on-board-processing images
  const char* file;
  uint32_t fileOffset;
  uint32_t size;
  uint32_t version;  // packed: the image table's first word
  uint32_t options;  // the image table's second word (the Brod block's first)
};

class CBoardHardware;
class CImageBuffer;

// The on-board processor: its mailbox in the board register window, guarded by a spin lock so
// that exchanges of any IRQL up to DISPATCH_LEVEL never interleave. Never used from an interrupt
// service routine.
class CNiosBoard {
 public:
  virtual ~CNiosBoard() = default;

  // One command with a value: 1; -100 when the processor reports an error; -101 when it does not
  // finish (0x200000 polls, or 100 ms of time); -301 when the window is not mapped.
  QV_STATUS WriteNios(uint32_t value, uint32_t command);
  // One command with an argument: the answer, or 0xA5A5A5A5 (no answer) on an error, a time-out
  // or an unmapped window.
  uint32_t ReadNios(uint32_t argument, uint32_t command);
  // The board's memory in KB from the processor's memory-size word: its top byte in units of
  // 4 MB (of 1 GB when its low two bits are set), doubled by its bit 1 and again by its bit 0.
  virtual uint64_t GetMemorySize(uint32_t optionWord);
  // The same count four times over, whatever the word's bits 0 and 1 say (the first family's
  // dual-channel memory mode).
  uint64_t GetMemorySizeFourBanks();

 protected:
  qv::kernel::MemoryRange* mailbox_ = nullptr;  // the board register window, once NiosInit ran
  qv::kernel::SpinLock niosLock_;
  CTimerObject* timer_ = nullptr;

 private:
  // Waits for the control register's done bit; the control value seen.
  bool WaitMailbox(uint32_t* control);
};

class CBoardHardware : public CNiosBoard {
 public:
  enum Bar : unsigned { kBarPlx = 0, kBarPlxIo = 1, kBarBoard = 2, kBarCpld = 3, kBarCount = 4 };
  static constexpr uint8_t kNoBar = 255;

  // ConstructBoardHardware over the board's bus device (its PCI configuration); a timer object
  // that cannot be had leaves hardwareStatus() at STATUS_INSUFFICIENT_RESOURCES.
  CBoardHardware(qv::kernel::Device& physicalDevice, const BoardFamily& family);
  // DestroyBoardHardware.
  ~CBoardHardware() override;

  qv::kernel::NTSTATUS hardwareStatus() const { return hardwareStatus_; }
  const BoardFamily& family() const { return family_; }

  // ---- PCI configuration and windows ----
  // Reads the 64-byte configuration header into the copy.
  void ReadPciHeader();
  uint16_t PciDeviceId() const { return static_cast<uint16_t>(pciHeader_[2] | pciHeader_[3] << 8); }
  uint16_t PciCommand() const { return static_cast<uint16_t>(pciHeader_[4] | pciHeader_[5] << 8); }
  // The Brod edition (device id bit 4) keeps its flash in another layout.
  bool IsBrodEdition() const { return PciDeviceId() & 0x10; }
  // The BAR (0..5) of the configuration copy whose base is address (I/O BARs masked with ~3,
  // memory BARs with ~15); kNoBar when none.
  uint8_t FindBarIndex(PhysicalAddress address) const;
  // Initialises a window from the start request's resources (by the BAR's ordinal among the
  // BARs of its kind).
  qv::kernel::NTSTATUS InitializeWindow(unsigned bar, const qv::kernel::ResourceList& translated,
                                        const qv::kernel::ResourceList& raw);
  // Records a BAR's resource and, for memory, maps it (BAR0 in 256 bytes when it cannot be
  // mapped whole). STATUS_INSUFFICIENT_RESOURCES when the mapping fails.
  qv::kernel::NTSTATUS RecordBarWindow(unsigned bar, PhysicalAddress start, uint32_t length, bool io);
  qv::kernel::NTSTATUS MapBarWindow(unsigned bar);
  bool WindowMapped(unsigned bar) const { return bar < kBarCount && windows_[bar].range->valid(); }
  // Unmaps the four windows and disconnects the interrupt.
  virtual void ReleaseBoardResources();

  uint32_t ReadPlxRegister(uint32_t offset);
  void WritePlxRegister(uint32_t offset, uint32_t value);
  uint32_t ReadBoardRegister(uint32_t offset);
  void WriteBoardRegister(uint32_t offset, uint32_t value);
  uint32_t ReadConfCpldRegister(uint32_t offset);
  void WriteConfCpldRegister(uint32_t offset, uint32_t value);

  // ---- interrupts ----
  // Takes the interrupt of the start request's resources (not yet connected).
  qv::kernel::NTSTATUS InitializeInterrupt(const qv::kernel::ResourceList& translated);
  // Connects the board's interrupt with a lock and level (a connected one is disconnected first,
  // so a second connect replaces the first); STATUS_INSUFFICIENT_RESOURCES without an interrupt.
  qv::kernel::NTSTATUS ConnectBoardInterrupt(qv::kernel::Interrupt::ServiceRoutine routine, void* context,
                                             qv::kernel::SpinLock* lock = nullptr, qv::kernel::KIRQL irql = 0);
  // Disconnects it when connected.
  void DisconnectBoardInterrupt();
  qv::kernel::Interrupt& interrupt() { return interrupt_; }
  bool interruptPresent() const { return interruptPresent_; }

  void EnablePlxInterrupts(uint32_t request);
  void DisablePlxInterrupts(uint32_t request);
  // Board mask 0 and the bridge's PCI and local inputs off (the mask only while the processor
  // runs).
  void DisableBoardInterrupts();
  void EnableBoardInterruptMask(uint32_t bits);
  void DisableBoardInterruptMask(uint32_t bits);
  // The same from outside the interrupt routine, which changes the mask too: in step with it.
  void DisableBoardInterruptMaskInStep(uint32_t bits);
  uint32_t interruptMask() const { return interruptMask_; }

  // ---- bridge ----
  // A software reset of the local side, the configuration saved and written back when the serial
  // EEPROM is present; sleeps 3.1 s in all. PASSIVE_LEVEL.
  void ResetPlxBridge();
  // One dword of the serial EEPROM (offset below 512): 1; -46 when the VPD flag never turns;
  // -27 for an offset outside the part.
  QV_STATUS ReadVpdDword(uint32_t offset, uint32_t* value);
  QV_STATUS WriteVpdDword(uint32_t offset, uint32_t value);
  // The whole EEPROM: 1 (and board flag 0); -300 when it is erased; -46 as above.
  QV_STATUS ReadNvRam(NVRAM_IMAGE& image);
  QV_STATUS WriteNvRam(const NVRAM_IMAGE& image);
  QV_STATUS CheckNvRam();

  // ---- DMA channel 0 ----
  qv::kernel::DmaAdapter* dmaAdapter() const { return dmaAdapter_; }
  void SetDmaAdapter(qv::kernel::DmaAdapter* adapter, uint32_t mapRegisters);
  uint32_t mapRegisters() const { return mapRegisters_; }
  void SetDmaModeInterrupt(bool demand);
  void SetDmaModePolled(bool demand);
  // Starts the chain at its descriptor first.
  void StartDmaChannel0(const DMA_CHAIN& chain, uint32_t first = 0);
  void AbortDma();
  void ClearDmaInterrupt();
  // A chain of capacity descriptors in a common buffer (the area aligned to alignment, a power of
  // two of at least 16), with an MDL over buffer when one is given; reuse keeps a chain that
  // already holds that many. False (and nothing kept) when an allocation fails.
  bool AllocateDmaChain(DMA_CHAIN& chain, void* buffer, uint32_t length, uint32_t capacity, uint32_t alignment,
                        bool reuse);
  // The chain of the board's descriptor memory (10 descriptors).
  static void UseOnBoardDmaChain(DMA_CHAIN& chain);
  void FreeDmaChain(DMA_CHAIN& chain);
  // Writes one descriptor per element, reading from the FIFO's local address, the last marked end
  // of chain; on the board written as a register buffer and read back. The lengths add to the
  // chunk's bytes and to the transfer counter. False when the chain has no area or the list does
  // not fit it.
  bool BuildDmaChain(DMA_CHAIN& chain, const qv::kernel::ScatterGatherElement* elements, uint32_t count);
  // One run of descriptors from descriptor first of a host-memory chain, its last ending the
  // chain; nothing counted. False when the run does not fit the chain.
  bool WriteDmaRun(DMA_CHAIN& chain, uint32_t first, const qv::kernel::ScatterGatherElement* elements, uint32_t count);
  // The bytes of the chunk in flight (cleared before each chunk) and of the transfer (cleared by
  // a request's first chunk; the asynchronous-result request reads it beside the DPC that counts).
  uint32_t chunkBytes() const { return chunkBytes_; }
  void ClearChunkBytes() { chunkBytes_ = 0; }
  uint64_t transferTotal() const { return transferTotal_.load(std::memory_order_relaxed); }
  void ClearTransferTotal() { transferTotal_.store(0, std::memory_order_relaxed); }
  // Waits up to 4 s for the channel's done bit: 1, or -46.
  QV_STATUS WaitDmaDone();

  // ---- processor and board ----
  // Waits for the FPGA's configuration (up to 8 s) and the processor's answer (4 s): true when it
  // runs (board flag 3). PASSIVE_LEVEL or below (busy waits on the tick count).
  bool NiosInit();
  // Memory limit from the EEPROM, the FPGA version word, and a wait of up to 4 s for the board
  // registers to come out of reset: 1, or 0 on time-out.
  QV_STATUS WaitBoardRegistersReady(const NVRAM_IMAGE& eeprom);
  // With the family's memory-mode option and the EEPROM option word's bit 1: four times the
  // memory word's count; else the word as it is.
  uint64_t GetMemorySize(uint32_t optionWord) override;
  // min(EEPROM limit, memory size in KB) x (1024 / divisor): the samples of 1024 / divisor bytes
  // the board holds; board flag 4 when not 0.
  virtual uint64_t ComputeMemoryLimit(uint32_t optionWord, uint32_t divisor);
  uint32_t boardFlags() const { return boardFlags_; }
  bool NiosRunning() const { return boardFlags_ & kBoardNiosRunning; }
  uint32_t memoryLimit() const { return memoryLimit_; }
  uint64_t usableMemory() const { return usableMemory_; }
  uint32_t fpgaVersionWord() const { return fpgaVersionWord_; }

  // ---- capture ----
  void ForceTrigger();
  void PulseControlBit1();
  void WriteTriggerTimeout(uint32_t ticks);
  void LatchChannelSelect(uint32_t selection);
  QV_STATUS SetSegmentCount(uint32_t segments);
  QV_STATUS SetCaptureDepth(uint32_t depth);
  // Segment count, depth and channel latch (flags bit 1: a dual-channel board).
  QV_STATUS SetupCapture(uint32_t flags, uint32_t segments, uint16_t channelSelection, uint32_t depth);
  // The read-out of one segment: as SetupCapture with the image's trigger-address options, then a
  // wait of up to 4 s for the read-out to be ready: 1 or -46.
  QV_STATUS SetupCaptureWithTrigger(uint32_t flags, uint32_t segment, uint16_t channelSelection, uint32_t depth);
  // Up to 4 s for a read-out set up to be ready: 1 or -46.
  QV_STATUS WaitReadoutReady();
  QV_STATUS SendStartCapture(bool streaming);
  QV_STATUS SendAbortCapture();
  QV_STATUS SendReadoutStop();
  // 4 when triggered, else 2.
  uint32_t ReadTriggerState();
  // Low word 1 while the capture runs, high word the capture status bits.
  uint32_t ReadBusyStatus();
  uint32_t WaitCaptureIdle();
  // A time stamp from the processor's high and low words, shifted left by shift bits, or right
  // (the sign kept) when shift is negative.
  static constexpr int64_t TimeStamp(uint32_t high, uint32_t low, int shift) {
    const uint64_t value = uint64_t{high} << 32 | low;
    return shift >= 0 ? static_cast<int64_t>(value << shift) : static_cast<int64_t>(value) >> -shift;
  }
  // count segment time stamps from a 0-based segment index, shifted as the family says.
  virtual QV_STATUS ReadSegmentTimeStamps(uint32_t firstSegment, int64_t* stamps, uint32_t count);
  // A 1-based segment's time stamp (40 bits, shifted left by 4) and 25-bit trigger address.
  void ReadSegmentTriggerInfo(uint32_t segment, uint64_t* timeStamp, uint32_t* address);
  void SetControlBits(bool bit0, bool bit1);
  // A rate stored in clock, then its clock word and decimation sent and remembered there. Unless
  // resendUnchanged, nothing is sent while both equal the remembered ones.
  QV_STATUS ProgramClock(MODEL_CLOCK& clock, int64_t rate, uint32_t rateHigh, bool external, uint32_t base,
                         uint32_t word, uint32_t decimation, bool resendUnchanged);
  // Self-test modes 0 to 4 as the processor's codes 0, 1, 3, 5, 7: 1, or -104.
  QV_STATUS WriteSelfTestMode(uint32_t mode);
  void ResetTimeStampCounter();
  // Calibration DAC n (0..15) := code, with the control word of the searches: 1, -102 for
  // another DAC, -46 when the processor never reports it ready (4 s).
  QV_STATUS WriteCalDac(uint32_t n, uint32_t code, uint32_t control = 0);
  // A written calibration DAC's code, for the device to keep where its calibration wants it.
  virtual void OnCalDacWritten(uint32_t, uint32_t) {}
  uint32_t calDacCode(uint32_t n) const { return n < 16 ? calDacCodes_[n] : 0; }
  // Board register 0x10's control bits 0 and 1 as last set.
  bool controlBit(unsigned bit) const { return controlRegister_ & (1u << bit); }
  // count samples (two per FIFO read, one more read for an odd count).
  void ReadDataFifo(uint16_t* samples, uint32_t count);
  // 1; -7 when the loaded image has no FIR; -71 for a decimation factor without a code (nothing
  // written then).
  QV_STATUS ConfigureFirFilter(const FIR_CONFIG& config);
  // The base FIR off (register 0x84 bit 8) and its kept set-up forgotten, whatever image is loaded.
  void DisableFirFilter();
  // The filter's set-up forgotten on an image without the filter: register 0x84 cleared (what the
  // image reads there means no filter, no FFT information).
  void ForgetFirFilter();
  const FIR_CONFIG& firConfig() const { return firConfig_; }
  // The option word of the image the FPGA runs (image option bits: 0 FIR, 1 averaging, 4 FFT).
  uint32_t loadedImageOptions = 0;
  bool streamReadout = false;
  uint32_t triggerAddressHold = 0;

  // ---- add-on interface ----
  // One add-on port through the board registers: 1; -46 when the transaction never ends; -100
  // when it reports an error; -301 without the board window.
  QV_STATUS WriteAddonPort(uint32_t port, uint32_t value);
  QV_STATUS ReadAddonPort(uint32_t port, uint32_t* value);
  virtual QV_STATUS ReadAddonCpld(uint32_t address, uint8_t* value);
  virtual QV_STATUS WriteAddonCpld(uint32_t address, uint8_t value);
  virtual QV_STATUS PulseAddonControl();
  // Resets the add-on and waits up to 4 s for its configuration: 1, 0 on time-out, or the
  // status of the clock word sent after it.
  virtual QV_STATUS ResetAddonBoard();
  // True when add-on port 19 reads back 0xA5A5A5A5 (its old value restored): board flag 15.
  bool TestAddonInterface();
  bool AddonPresent() const { return boardFlags_ & kBoardAddonPresent; }
  // The processor's clock word (command 0x810701) last sent.
  uint32_t clockWord = 0;

  // ---- flash (FlashMap.cpp) ----
  // Makes entry index of the base (add-on) part table the current base (add-on) part; false for
  // an index the table does not have.
  bool SelectFlashPart(bool addon, uint32_t index);
  QV_STATUS ResetFlashInterface();
  QV_STATUS SendFlashCommand(uint32_t kind, uint32_t block, uint32_t offset, uint8_t data);
  // Reads the base flash: 1, -48 outside the part, or a bus status.
  QV_STATUS ReadFlash(void* buffer, uint32_t offset, uint32_t length);
  // Writes the base flash (step 0 or 1 selects the part; 0 or 3 ends with the interface reset
  // and the FPGA reloaded from image 0): 1; 0 when the write failed; -48 for an empty range or one
  // outside the part (nothing touched); -57 without memory; -105 when the write succeeded and the
  // FPGA did not come up.
  QV_STATUS UpdateFlashRegion(const void* data, uint32_t offset, uint32_t length, uint32_t step);
  // The add-on flash: -301 without a running processor, -303 without an add-on (nothing touched);
  // a write's bracket 0 or 1 selects the part and resets the interface, 0 or 3 finally resets the
  // add-on.
  QV_STATUS ReadAddonFlash(void* buffer, uint32_t offset, uint32_t length);
  // The size of the family's add-on part.
  uint32_t AddonFlashSize() const { return family_.addonFlashParts[0]->Size(); }
  QV_STATUS WriteAddonFlash(const void* data, uint32_t offset, uint32_t length, uint32_t bracket);
  // Loads the FPGA from the image at a flash address and waits for the processor: 1 or -105.
  QV_STATUS LoadFpgaFromFlash(uint32_t address);
  // The firmware information of the base flash, standard or Brod layout, and of the add-on flash:
  // 1 or -63 (an image marker missing while checked), or a read's status.
  QV_STATUS ReadFlashFirmwareInfo(bool checkMarkers);
  QV_STATUS ReadBrodFlashInfo(bool checkMarkers);
  // The base flash's information in the board's own layout.
  QV_STATUS ReadBaseFlashInfo(bool checkMarkers) {
    return IsBrodEdition() ? ReadBrodFlashInfo(checkMarkers) : ReadFlashFirmwareInfo(checkMarkers);
  }
  QV_STATUS ReadAddonFlashInfo(bool checkMarker);
  // Loads each on-board-processing image to read its version, then image 0 again; with an
  // initialised add-on the versions of its images 1 and 2.
  QV_STATUS ReadArborImageVersions();
  // The images of an update, written so that an interruption leaves the flash marked invalid:
  // the validity marker (the Brod edition: the image's block) is cleared first and written last,
  // each image fills its whole slot from the buffer, zero-filled. Every image is read and its
  // checksum verified before anything is erased: a bad one (-63, logged with its file) leaves the
  // flash untouched. 1 when every image was written
  // and the FPGA came up from image 0; otherwise the first failure, logged (the write's 0 as
  // -301), with the marker left cleared, the flash in read mode and the FPGA reloaded. written
  // gets a bit per image written.
  QV_STATUS WriteFlashImages(CImageBuffer& buffer, const FLASH_IMAGE_WRITE* writes, uint32_t count, uint8_t* written);
  // The add-on image of an update: the add-on's marker cleared first, the image (its whole slot),
  // its option word, the marker written last. 1, or the first failure (logged).
  QV_STATUS WriteAddonFlashImage(CImageBuffer& buffer, const char* file, uint32_t offset, uint32_t size,
                                 uint32_t options);
  const FIRMWARE_INFO& firmwareInfo() const { return firmware_; }
  // Option word 1 or 2 of the board as its flash holds it (0 of an erased pair): the firmware
  // record's words and the board's hardware options (the first family's clock family).
  uint32_t BoardOptionWord(unsigned word) const {
    return firmware_.boardOptionsErased ? 0 : firmware_.boardOptions[word - 1];
  }
  uint32_t arborImageVersion(unsigned image) const { return arborVersions_[image]; }
  uint32_t addonImageVersion(unsigned image) const { return addonVersions_[image]; }
  bool flashResetNeeded() const { return flashResetNeeded_; }
  bool skipCheckFirmware = false;
  bool skipChecksumTest = false;
  bool addonInitialised = false;

  CEventLogWriter eventLog;

 protected:
  // Waits up to 4 s (the timer object) for the add-on's configuration-done bit: 1, or 0.
  QV_STATUS WaitAddonConfigured();
  // Loads one image of an update into the buffer (the rest of its slot zero): 1, or the failure
  // logged (0 when the file does not open, -63 when the image fails its checksum).
  QV_STATUS LoadUpdateImage(CImageBuffer& buffer, const char* file, uint32_t offset, uint32_t size, uint32_t slot);
  // A flash write's result as the update and the flash requests report it: a write that did not
  // take is -301 (logged).
  QV_STATUS FlashWriteResult(QV_STATUS status, uint32_t offset);
  // The FIR set-up as the processing unit's filter applied it.
  void KeepFirConfig(const FIR_CONFIG& config) { firConfig_ = config; }
  // The add-on's identity as a family reads it from its own flash layout: serial number, hardware
  // version, the option words of images 0 to 2 (image 0 the one in use) and the option bits.
  void KeepAddonIdentity(uint32_t serial, uint32_t hardwareVersion, const uint32_t (&imageOptions)[3], uint32_t optionBits) {
    firmware_.addonSerialNumber = serial;
    firmware_.addonHardwareVersion = hardwareVersion;
    std::copy(std::begin(imageOptions), std::end(imageOptions), firmware_.addonImageOptions);
    firmware_.addonImageInUseOptions = imageOptions[0];
    firmware_.addonOptionMask = optionBits;
  }

  qv::kernel::PciConfig pci_;
  uint8_t pciHeader_[64] = {};
  bool busMasterAvailable_ = true;
  uint32_t boardFlags_ = 0;

 private:
  struct BarWindow {
    qv::kernel::RegisterRange* range;
    PhysicalAddress physical = 0;
    uint32_t length = 0;
    bool io = false;
  };
  QV_STATUS AddonTransaction(uint32_t port, uint32_t command, uint32_t value);
  QV_STATUS WaitVpdFlag(bool set);
  void PulseVpdControl();
  QV_STATUS WriteFlash(const void* data, uint32_t offset, uint32_t length, bool addon);
  QV_STATUS ReadFlashBytes(void* buffer, uint32_t offset, uint32_t length, bool addon);
  QV_STATUS AddonFlashAllowed() const;
  QV_STATUS WriteStandardImages(CImageBuffer& buffer, const FLASH_IMAGE_WRITE* writes, uint32_t count,
                                uint8_t* written);
  QV_STATUS WriteBrodImages(CImageBuffer& buffer, const FLASH_IMAGE_WRITE* writes, uint32_t count, uint8_t* written);
  void LogChecksumInvalid(const char* which);
  // Reads the two board option words at offset (0 when unreadable) and clears the image words
  // they are about to set; true when both are all ones (erased, then taken as 0).
  bool ReadBoardOptions(uint32_t offset, uint32_t options[2]);

  const BoardFamily& family_;
  qv::kernel::NTSTATUS hardwareStatus_ = qv::kernel::STATUS_SUCCESS;
  qv::kernel::MemoryRange plxWindow_, boardWindow_, cpldWindow_;
  qv::kernel::PortRange plxIoWindow_;
  BarWindow windows_[kBarCount];
  qv::kernel::Interrupt interrupt_;
  bool interruptPresent_ = false;
  qv::kernel::DmaAdapter* dmaAdapter_ = nullptr;
  uint32_t mapRegisters_ = 0;

  uint32_t interruptRequest_ = 0;
  uint32_t interruptMask_ = 0;
  bool plxInputsEnabled_ = false;
  uint32_t memoryLimit_ = 0;
  uint64_t usableMemory_ = 0;
  uint32_t fpgaVersionWord_ = 0;
  const FLASH_PART_DESCRIPTOR* baseFlashPart_ = nullptr;
  const FLASH_PART_DESCRIPTOR* addonFlashPart_ = nullptr;
  bool flashResetNeeded_ = false;
  bool addonFlashResetNeeded_ = false;
  uint32_t segmentCount_ = 0;
  uint32_t postTriggerDepth_[2] = {};
  uint16_t channelSelection_ = 0;
  uint32_t controlRegister_ = 0;
  uint32_t calDacCodes_[16] = {};
  FIR_CONFIG firConfig_ = {};
  TICK_TIMEOUT captureTimeout_;
  uint32_t chunkBytes_ = 0;
  std::atomic<uint64_t> transferTotal_{0};
  FIRMWARE_INFO firmware_ = {};
  uint32_t arborVersions_[3] = {};
  uint32_t addonVersions_[3] = {};
};

}  // namespace qv::kdrv
