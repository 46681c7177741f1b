// The base board the new-generation families share: the PCI bridge with its serial EEPROM and DMA
// channel, the FPGA with the board registers and the on-board processor's mailbox, the
// configuration CPLD with the base flash, the add-on board and its transport, the capture engine,
// the interrupt logic and the cable. A family's model derives from it, gives the parts their
// configuration, answers the processor's commands and adds its own registers.
//
// Board registers (BAR 2, dword access; all ones and no effect while the FPGA is not configured or
// the board side is held in reset):
//   0x00 mailbox data (a data register), 0x04 command / capture status (bit 4 idle, bit 2 read-out
//   ready), 0x08 mailbox control; 0x0C strobes (a rising bit 2 latches the read-out selection
//   written with it, bit 3 clears the causes); 0x10 control (stored; a rising bit 7 restarts the
//   time stamps); 0x14, 0x18 add-on transport data and command; 0x1C status (read: acquisition
//   state in bits 17-24 and the transport's bits; write: the transport, bit 7 forces a trigger, bit
//   1 a control pulse); 0x24 the causes (left latched); 0x2C mask; 0x30 the image's version word
//   (write: the trigger time-out); 0x34 the transport's word (a family may answer reads itself);
//   0x40 stored; 0x100 the causes, cleared by the read; 0x200 the FIFO (a data register); 0x8000
//   the descriptor memory. The bridge's local address 0x20000000 + offset reaches them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QvSimAddon.h"
#include "QvSimBoardInterrupts.h"
#include "QvSimCapture.h"
#include "QvSimConfigCpld.h"
#include "QvSimMachine.h"
#include "QvSimMailbox.h"
#include "QvSimPlxBridge.h"
#include "QvSimSegmentStream.h"

namespace qv::sim {

namespace newgen {
inline constexpr unsigned kBarBridge = 0, kBarBridgeIo = 1, kBarBoard = 2, kBarCpld = 3;
inline constexpr uint32_t kBoardWindowSize = 0x10000;
inline constexpr uint32_t kCpldWindowSize = 0x20;

enum Register : uint32_t {
  kRegMailboxData = 0x00,
  kRegCommandStatus = 0x04,  // write: mailbox command; read: capture status
  kRegMailboxControl = 0x08,
  kRegStrobes = 0x0C,        // bit 2 latches the read-out selection, bit 3 resets the interrupt logic
  kRegControl = 0x10,
  kRegAddonData = 0x14,
  kRegAddonCommand = 0x18,
  kRegStatus = 0x1C,         // read: acquisition state (bits 17-24), add-on done 13 / error 31; write strobes
  kRegAcknowledge = 0x24,
  kRegInterruptMask = 0x2C,
  kRegVersion = 0x30,        // read: the FPGA version word; write: the trigger time-out in ticks
  kRegAddonWord = 0x34,
  kRegTriggerOffset = 0x40,
  kRegFirData = 0x80,
  kRegFirControl = 0x84,
  kRegInterruptStatus = 0x100,
  kRegFifo = 0x200,
  kRegDescriptors = 0x8000,  // 10 descriptors; local address 0x20008000
};
inline constexpr uint32_t kDescriptorBytes = 10 * 16;
inline constexpr uint32_t kLocalBase = 0x20000000;  // local address of BAR 2 offset 0
inline constexpr uint32_t kLocalFifo = kLocalBase + kRegFifo;

inline constexpr uint32_t kStatusReadoutReady = 1u << 2;
inline constexpr uint32_t kStatusIdle = 1u << 4;
inline constexpr uint32_t kStrobeLatchSelection = 1u << 2;
inline constexpr uint32_t kStrobeResetInterrupts = 1u << 3;
inline constexpr uint32_t kControlTimeStampClock = 1u << 0;
inline constexpr uint32_t kControlTimeStampRun = 1u << 7;
inline constexpr uint32_t kStatusWriteControlPulse = 1u << 1;
inline constexpr uint32_t kStatusWriteForceTrigger = 1u << 7;
inline constexpr unsigned kStatusStateShift = 17;
inline constexpr uint32_t kNoAnswer = 0xA5A5A5A5;

// The processor's capture words every family answers alike.
enum CaptureCommand : uint32_t {
  kCmdMemory = 0x900000,        // the memory word t << 24, t = memory / 4 MB
  kCmdAbort = 0x510000,
  kCmdSegment = 0xB00000,       // segments - 1, or the segment - 1 to read
  kCmdDepth = 0x1000000,        // the post-trigger depth, or the word a read-out starts from
  kCmdWindowSegmentSize = 0x210009,
  kCmdWindowHoldoff = 0x21000A,
  kCmdWindowDepth = 0x21000B,
  kCmdWindowCount = 0x21000C,
};

// The files of a slot's non-volatile contents (in its directory).
inline constexpr const char* kEepromFile = "eeprom.bin";
inline constexpr const char* kFlashFile = "flash.bin";
inline constexpr const char* kAddonFlashFile = "addon-flash.bin";

// Interrupt causes (register 0x100, mask 0x2C).
enum Cause : uint32_t {
  kCauseSegment = 0x8,
  kCauseEnd = 0x200,
  kCauseTrigger = 0x8000,
  kCauseFifoOverflow = 0x10000,
  kCauseRingOverflow = 0x80000,
  kCauseStreamOverflow = 0x100000,
  kCauseProcessingDone = 0x200000,
  kCauseFftEnd = 0x400000,
};
}  // namespace newgen

struct NewGenBoardConfig {
  PciIdentity identity;
  uint64_t dmaBytesPerSecond = 0;
  FpgaConfig fpga;
  ConfigCpldConfig cpld;
  AddonConfig addon;
  CaptureConfig capture;
  CaptureListener listener;
  SegmentStreamConfig stream;
  uint64_t memoryBytes = 0;
  // The banks the memory is made of (1, 2 or 4): the processor's memory word counts one bank in
  // 4 MB units and sets bit 0 for two banks, bits 0 and 1 for four.
  unsigned memoryBanks = 1;
};

class NewGenBoard : public PciDevice {
 public:
  struct Stores {
    std::unique_ptr<NvStore> eeprom, flash, addonFlash;
    std::shared_ptr<PowerRail> rail;
  };
  // The add-on's flash part, made on the board's runtime from the add-on flash store.
  using AddonFlashMaker = std::function<std::unique_ptr<FlashChip>(ModelRuntime&, ModelLog&, std::unique_ptr<NvStore>)>;

  // What a slot's three stores hold when they are made, and their sizes: the EEPROM's bytes, and
  // what each flash holds written into the erased part (all ones).
  struct StoreContents {
    std::function<std::vector<uint8_t>()> eeprom;
    std::function<void(std::span<uint8_t>)> flash, addonFlash;
    size_t eepromSize, flashSize, addonFlashSize;
  };
  // Opens a slot's stores (made from their contents when missing) on one power rail; nullopt with
  // the reason.
  static std::optional<Stores> OpenStores(const ModelContext& context, const StoreContents& contents, std::string* error);

  // Makes a family's board of a slot: its profile read from the slot's attributes, its stores
  // opened with the profile's contents; null with the reason.
  template <class Board, class Profile>
  static std::shared_ptr<PciDevice> MakeBoard(const ModelContext& context, std::string* error,
                                              bool (*readProfile)(const SlotDescription&, Profile*, std::string*),
                                              StoreContents (*contents)(const Profile&)) {
    Profile profile;
    if (!readProfile(context.description, &profile, error)) return nullptr;
    auto stores = OpenStores(context, contents(profile), error);
    if (!stores) return nullptr;
    return std::make_shared<Board>(profile, context.clock, context.cable, std::move(*stores));
  }

 protected:
  NewGenBoard(const std::string& model, const NewGenBoardConfig& config, Clock& clock, CablePort cable, Stores stores,
              const AddonFlashMaker& addonFlash);
  ~NewGenBoard() override;

  // A family's commands and hooks.
  virtual MailboxResult Execute(uint32_t command, uint32_t value) = 0;
  virtual void LatchSelection(uint32_t strobes) = 0;   // register 0x0C's value with bit 2 rising
  virtual unsigned SamplesPerTimeoutTick() const = 0;
  virtual uint32_t ReadAddonWordRegister() { return transport_.word(); }
  // The FIFO: the segment headers while the header stream runs, else the read-out.
  void ReadFifo(uint8_t* data, uint32_t bytes) {
    if (!stream_.Read(data, bytes)) capture_.Read(data, bytes);
  }
  virtual void FpgaStopped() {}  // the FPGA stopped: what lives in it is lost

  // The capture words (memory, abort, segment, depth or start word, window); nullopt for others.
  std::optional<MailboxResult> ExecuteCaptureWords(uint32_t command, uint32_t value);

  // An arm with the capture settings applied: the causes cleared, the read-out stopped, the
  // streams (the header stream only when the arm starts it) and the capture started.
  void StartCapture(bool startsHeaderStream = true);
  // A segment's time stamp kept from bit 4 up: the low (0x1100002) or high (0x1100003) word of
  // stamp << 4.
  uint32_t TimeStampWord(uint32_t segment, bool high) const;

  // Power on (the derived constructor's last step): the FPGAs configure from their flashes.
  void PowerOn();
  // Stops the pending work (the derived destructor's first step).
  void Stop();
  uint32_t ConfigReadSpecific(uint32_t offset, unsigned width) override;
  void ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value) override;
  void OnDetach() override;

  // Declares a board register (BAR 2) of the family.
  void BoardRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, ReadKind kind = ReadKind::Status);
  void Raise(uint32_t causes);
  void UpdateLine();

  ModelRuntime runtime_;
  CablePort cable_;
  std::shared_ptr<PowerRail> rail_;
  PlxBridge bridge_;
  FlashPart flash_;
  Fpga fpga_;
  ConfigCpld cpld_;
  Mailbox mailbox_;
  AddonBoard addon_;
  AddonTransport transport_;
  CaptureEngine capture_;
  SegmentStream stream_;
  BoardInterrupts interrupts_;
  RegisterWindow* board_ = nullptr;
  bool inReset_ = false;
  uint32_t strobes_ = 0, control_ = 0, triggerTimeout_ = 0xFFFFFFFF, triggerOffset_ = 0;
  // The processor's capture words as last sent: 0xB00000, 0x1000000, 0x210009 to 0x21000C.
  uint32_t segmentWord_ = 0, depthWord_ = 0, window_[4] = {};
  // A read-out's segment or start word (0xB00000, 0x1000000) came since the last latch, arm or
  // abort: the next latch sets up a read-out (one without leaves the FIFO to the header stream).
  bool readoutWords_ = false;

 private:
  uint64_t memoryBytes_;
  unsigned memoryBanks_;
  void DeclareBoardRegisters();
  void AddControls();
  void FpgaChanged();
  void LocalReset(bool inReset);
  void PowerLost();
  bool LocalRead(uint32_t address, bool constant, uint8_t* data, uint32_t bytes);
  void ReadFifoTail(uint8_t* data, uint32_t bytes);
  bool LocalGather(uint32_t address, bool constant, uint8_t* staging, uint32_t bytes, std::vector<SourceSpan>& out);
  uint64_t LocalReady(uint32_t address, bool constant, bool demand) const;
  bool LocalWrite(uint32_t address, bool constant, const uint8_t* data, uint32_t bytes);
};

}  // namespace qv::sim
