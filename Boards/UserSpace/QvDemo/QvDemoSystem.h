// One initialised virtual system: its information records, current configuration, generators,
// capability lists, trigger engine, acquisition thread and transfers.
//
// Threads: the caller's (every export, one at a time under the library's mutex), the system's
// acquisition thread and one worker per asynchronous transfer. Everything the acquisition thread
// or a worker reads that a caller may change (configuration, generators, noise tables, trigger
// engine, trigger times, registered events, the acquisition flags) is guarded by mutex_; the
// threads copy what they need under it and do the long work (trigger search, synthesis) without
// it, holding the generator and noise table they use by shared ownership. Destruction stops and
// joins every thread before anything is freed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvDemoDefinitions.h"
#include "QvDemoSignals.h"
#include "QvHandle.h"
#include "QvRecords.h"
#include "QvStatus.h"

namespace qv::demo {

class SystemManager;

// The most segments a configuration can validly hold; the trigger-time list never grows beyond.
inline constexpr uint32_t kMaxSegments = 256;
// The sample rate the timing uses when the configuration gives none.
inline constexpr double kFallbackSampleRate = 10000;

// Driver parameter ids the emulation knows (beyond the configuration records).
enum DemoParamId : uint32_t {
  kParamBoardsInfo = 1,
  kParamFirConfig = 8,
  kParamFftInfo = 15,
  kParamReadAddonFlash = 20,
  kParamWriteAddonFlash = 21,
  kParamReadNvram = 22,
  kParamWriteNvram = 23,
  kParamReadFlash = 29,
  kParamWriteFlash = 30,
};
// The non-volatile block of parameters 22 and 23: a size word and 512 bytes.
inline constexpr uint32_t kNvramRecordBytes = 516;
inline constexpr uint32_t kFlashRecordBytes = 16;

// The highest of the channel-mode bits 8, 4, 2, 1 set in mask; 0 when none is.
inline uint32_t HighestModeBit(uint32_t mask) {
  for (uint32_t bit : {8u, 4u, 2u, 1u}) {
    if (mask & bit) return bit;
  }
  return 0;
}

// The channel-mode bits a system of this many channels can use.
inline uint32_t ChannelModeLimit(uint32_t channels) {
  if (channels < 2) return 0x1;
  if (channels < 4) return 0x3;
  if (channels < 8) return 0x7;
  return 0xF;
}

struct TriggerEngine {
  uint32_t sourceChannel = 0;  // 1-based channel whose generator is searched; 0 none
  int64_t holdoff = 0;         // samples
  uint32_t condition = 0;      // 0 falling, otherwise rising
  uint32_t rangeMv = 2000;
  int32_t level = 0;  // percent of half the range
  bool external = false;
  uint32_t sensitivity = kDefaultSensitivity;
};

class VirtualSystem {
 public:
  // Loads the generators, sorts the capability lists, allocates the configuration and starts the
  // acquisition thread; throws std::bad_alloc when the configuration cannot be allocated.
  VirtualSystem(SystemManager& manager, const SystemDefinition& definition);
  ~VirtualSystem();
  VirtualSystem(const VirtualSystem&) = delete;
  VirtualSystem& operator=(const VirtualSystem&) = delete;

  // Fills the default configuration and programs the trigger engine; 1.
  QV_STATUS Start();

  QV_STATUS GetParams(uint32_t id, void* record);
  QV_STATUS SetParams(uint32_t id, void* record);
  QV_STATUS Validate(uint32_t id, uint32_t coerce, QVSYSTEMCONFIG* config) const;
  QV_STATUS GetCaps(uint32_t capsId, QVSYSTEMCONFIG* config, void* buffer, uint32_t* size) const;
  // Size and access check of a parameter record; write: the caller's record is to be read.
  QV_STATUS CheckParamStructure(uint32_t id, void* record, bool write) const;

  QV_STATUS Do(uint32_t action, QVSYSTEMCONFIG* config);
  QV_STATUS GetStatus(uint32_t* status) const;
  QV_STATUS RegisterEvent(uint32_t type, HANDLE* event);
  // The caller closes the system (cleanup): its asynchronous transfers stop and nothing is written
  // into the caller's buffers once this returns; the registered events are forgotten and never
  // signalled again.
  void Close();
  QV_STATUS Transfer(const IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA* result);
  QV_STATUS GetAsyncResult(QVDRV_ASYNC_TRANSFER_RESULT* result) const;

  uint32_t handle() const { return handle_; }
  uint32_t channelCount() const { return info_.ChannelCount; }
  const QVSYSTEMINFO& systemInfo() const { return info_; }
  const std::vector<SampleRateEntry>& sampleRates() const { return sampleRates_; }
  const std::vector<QVRANGE_ENTRY>& inputRanges() const { return inputRanges_; }
  // The idle flag of the acquisition thread (true while it waits for a start).
  bool IsIdle() const;

  // Called by an asynchronous transfer's worker after each block it wrote, with the flag that
  // stops the transfer: a test holds a worker there to see it while it writes. Taken by the
  // transfers that start after it was set.
  using TransferBlockHook = std::function<void(const std::atomic<bool>& stop)>;
  void SetTransferBlockHook(TransferBlockHook hook);

 private:
  struct FreeDeleter {
    void operator()(void* p) const;
  };
  template <class T>
  using Record = std::unique_ptr<T, FreeDeleter>;

  // A transfer's samples, computed without the lock from what was copied under it.
  struct SynthesisPlan;
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  QVCHANNELCONFIG& Channel(uint32_t position) const;  // 0-based
  QVTRIGGERCONFIG& Trigger(uint32_t position) const;
  // Mode bits every sample rate of the list supports, limited by the channel count.
  uint32_t ValidModeMask() const;
  int64_t CoercedSampleRate(int64_t rate, uint32_t modeBit, bool externalClock,
                            const QVCHANNELCONFIG_ARRAY& channels) const;

  // Under mutex_.
  QV_STATUS SetParamsLocked(uint32_t id, void* record);
  QV_STATUS WriteAcquisition(const QVACQUISITIONCONFIG& source);
  QV_STATUS WriteChannel(const QVCHANNELCONFIG& source);
  QV_STATUS WriteTrigger(const QVTRIGGERCONFIG& source);
  QV_STATUS ReadAcquisition(QVACQUISITIONCONFIG& dest) const;
  QV_STATUS ReadChannel(QVCHANNELCONFIG& dest) const;
  QV_STATUS ReadTrigger(QVTRIGGERCONFIG& dest) const;
  void ProgramTriggerEngine();
  void SignalRegistered(HANDLE event) const;
  SynthesisPlan PlanSynthesis(uint32_t channel, uint32_t segment, int64_t start, int64_t length);

  QV_STATUS Abort();
  // Stops every asynchronous transfer, also those whose workers have not begun, and waits for
  // their workers. Caller holds `lock` (on mutex_).
  void StopTransfers(std::unique_lock<std::mutex>& lock);
  QV_STATUS Reset();
  // A transfer request as the caller's export hands it: its status, the bytes it wrote at once,
  // and whether a worker took it over (and with it the notify event).
  struct TransferAnswer {
    QV_STATUS status;
    uint64_t bytes = 0;
    bool handedOver = false;
  };
  TransferAnswer StartTransfer(const IN_PARAMS_TRANSFERDATA& request, HANDLE notify, OUT_PARAMS_TRANSFERDATA* result);
  uint64_t WriteTimeStamps(const IN_PARAMS_TRANSFERDATA& request, int64_t length, OUT_PARAMS_TRANSFERDATA& result);
  void StartAsyncTransfer(SynthesisPlan plan, void* buffer, HANDLE notify);

  void AcquisitionThread();
  void Acquire(std::unique_lock<std::mutex>& lock);
  double FindTriggerTime(std::unique_lock<std::mutex>& lock, double timeLimit);

  SystemManager& manager_;
  const uint32_t handle_;
  const uint32_t sampleBits_;
  QVSYSTEMINFO info_;
  QVBOARD_PARAMS firmware_;
  QVVERSION_INFO version_;
  std::vector<SampleRateEntry> sampleRates_;  // largest first
  std::vector<QVRANGE_ENTRY> inputRanges_;    // largest first
  const uint32_t sensitivity_;

  Record<QVACQUISITIONCONFIG> acquisition_;
  Record<QVCHANNELCONFIG_ARRAY> channels_;
  Record<QVTRIGGERCONFIG_ARRAY> triggers_;
  QVSYSTEMCONFIG descriptor_{};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // The acquisition flags, as events: idle (manual), start and force (auto), abort (manual),
  // exit (manual), and the transfer slot that asynchronous transfers and the abort take.
  bool idle_ = true;
  bool start_ = false;
  bool force_ = false;
  bool abort_ = false;
  bool exit_ = false;
  bool transferFree_ = true;
  uint32_t activeWorkers_ = 0;                // workers that have not yet ended
  std::atomic<bool> abortInProgress_{false};  // read by workers at every block
  TransferBlockHook transferBlockHook_;

  HANDLE triggerEvent_ = 0;
  HANDLE endEvent_ = 0;
  std::vector<std::shared_ptr<const Signal>> signals_;      // channel order
  std::vector<std::shared_ptr<const NoiseTable>> noise_;    // per channel
  std::vector<double> triggerTimes_;                        // seconds, per segment
  TriggerEngine engine_;
  uint32_t searchNoiseIndex_ = 0;  // acquisition thread only
  Rand15 random_;                  // acquisition thread only (seeded at construction)

  std::atomic<int32_t> asyncStatus_{0};
  std::atomic<uint64_t> asyncBytes_{0};
  std::list<Worker> workers_;  // caller's thread only; joined before destruction ends
  std::thread thread_;
};

}  // namespace qv::demo
