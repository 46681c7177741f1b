// The acquisition side of a virtual system: the acquisition thread and its trigger search, the
// actions, event registration, and the synchronous and asynchronous transfers.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include "QvDemoManager.h"
#include "QvDemoNumeric.h"
#include "QvDemoPlatform.h"
#include "QvDemoSystem.h"

namespace qv::demo {
namespace {

// Simulates acquisitions on one thread and computes the samples that callers then transfer.
// Requests set start_, force_, abort_ or exit_ under mutex_ and notify wake_; the acquisition
// thread takes them, searches a trigger for each segment, keeps its time in triggerTimes_ and
// signals the registered events. A transfer turns those times into a SynthesisPlan under the lock
// and runs it without the lock, on the calling thread or on a worker. Workers write one at a time,
// guarded by transferFree_, and Abort() and Close() wait until activeWorkers_ is zero.
constexpr uint32_t kPollSteps = 10001;  // trigger-search steps between looks at abort and force
constexpr uint32_t kNoiseStridePerSegment = 43;
constexpr uint32_t kTransferSamples = 0;
constexpr uint32_t kTransferSamplesAlt = 0x80000000;
constexpr double kTimeStampClock = 133e6;
// 2^40 ms is about 35 years, or 1.1e18 ns, which still fits a 64-bit nanosecond count.
constexpr int64_t kLongestSegmentMs = int64_t{1} << 40;
// The status of an asynchronous transfer that an abort stopped: the system left the transfer.
constexpr int32_t kTransferAborted = QV_E_INVALID_STATE;

// Callers divide by the result, so a zero or negative rate must not get through.
double EffectiveRate(int64_t sampleRate) {
  return sampleRate > 0 ? static_cast<double>(sampleRate) : kFallbackSampleRate;
}

// A double converted as the time-stamp counter converts it: out of range (and NaN) reads as the
// lowest 64-bit value.
int64_t TimeStampTicks(double ticks) {
  // The test is negated so that NaN, which fails both comparisons, lands here too. The cast below
  // would be undefined for such values, and 2^63 itself no longer fits.
  if (!(ticks >= -0x1p63 && ticks < 0x1p63)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ticks);
}

}  // namespace

// Holds all that a synthesis needs, so Run() works without mutex_. The shared pointers keep the
// signal and the noise table alive when a reset or a new acquisition replaces them meanwhile.
struct VirtualSystem::SynthesisPlan {
  std::shared_ptr<const Signal> signal;
  std::shared_ptr<const NoiseTable> noise;
  uint32_t noiseIndex = 0;
  int64_t length = 0;
  double t0 = 0, dt = 0;
  SampleCoding coding;

  // Writes the samples block by block; with stop, checks it before each block, counts the bytes
  // written and calls afterBlock after each block.
  void Run(void* buffer, const std::atomic<bool>* stop, std::atomic<uint64_t>* bytes,
           const TransferBlockHook& afterBlock = {}) const {
    std::array<double, kSignalBlock> volts;
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t sampleBytes = coding.sampleBytes();
    uint32_t index = noiseIndex;
    for (int64_t done = 0; done < length;) {
      // Leaving early keeps the byte count below the full length, which is how the worker
      // recognises an aborted transfer.
      if (stop && stop->load(std::memory_order_relaxed)) return;
      const std::span block(volts.data(), static_cast<size_t>(std::min<int64_t>(length - done, kSignalBlock)));
      // The block's time is computed from the sample count and not summed up, so rounding errors
      // do not build up over a long transfer.
      signal->Fill(t0 + static_cast<double>(done) * dt, dt, block);
      AddNoise(*noise, index, block);
      coding.Encode(block, out + static_cast<size_t>(done) * sampleBytes);
      index += static_cast<uint32_t>(block.size());
      done += static_cast<int64_t>(block.size());
      if (bytes) bytes->fetch_add(block.size() * sampleBytes, std::memory_order_relaxed);
      if (stop && afterBlock) afterBlock(*stop);
    }
  }
};

VirtualSystem::~VirtualSystem() {
  {
    std::lock_guard lock(mutex_);
    // exit_ ends the acquisition thread; abortInProgress_ releases the workers waiting for their
    // turn and stops the writing one before its next block. Both kinds of thread need mutex_ to
    // finish, so the joins come after the lock is released.
    exit_ = true;
    abortInProgress_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (Worker& w : workers_) w.thread.join();
}

bool VirtualSystem::IsIdle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void VirtualSystem::SetTransferBlockHook(TransferBlockHook hook) {
  std::lock_guard lock(mutex_);
  transferBlockHook_ = std::move(hook);
}

void VirtualSystem::SignalRegistered(HANDLE event) const {
  if (event) SignalEvent(event);
}

// ---- Acquisition thread -------------------------------------------------------------------------

void VirtualSystem::AcquisitionThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return exit_ || start_ || abort_; });
    if (exit_) return;
    if (start_) {
      // Cleared before the run, so a start that arrives while Acquire() has the lock released is
      // kept and begins another acquisition afterwards.
      start_ = false;
      Acquire(lock);
      continue;
    }
    // An abort while idle: report the end once.
    SignalRegistered(triggerEvent_);
    idle_ = true;
    SignalRegistered(endEvent_);
    // Abort() waits for this flag to clear, so it returns only after the end event has been
    // signalled.
    abort_ = false;
    wake_.notify_all();
  }
}

// Enters and returns with the lock held, but releases it during each trigger search and capture
// wait; other calls can change members in between.
void VirtualSystem::Acquire(std::unique_lock<std::mutex>& lock) {
  idle_ = false;
  abort_ = false;
  for (size_t i = 0; i < signals_.size(); ++i) {
    noise_[i] = DrawNoise(signals_[i]->noiseAmplitude(), random_);
  }
  // A Depth of 65536 at 100 MS/s takes 0.655 ms, which truncates to 0, so such a segment adds no
  // wait.
  const QVACQUISITIONCONFIG& acq = *acquisition_;
  // Truncated to whole milliseconds; bounded so that the wait's deadline stays representable.
  const auto segmentMs = std::chrono::milliseconds(std::clamp<int64_t>(
      SaturatingTrunc<int64_t>(static_cast<double>(acq.Depth) / EffectiveRate(acq.SampleRate) * 1000),
      0, kLongestSegmentMs));
  // Copied before the loop releases the lock, so the number of segments stays fixed for this run.
  const uint32_t segments = acq.SegmentCount;
  // Counted in 100 ns units: 10000000 gives a limit of 1 s. A negative value becomes a limit of
  // some 29000 years, in effect none.
  const int64_t timeout = acq.TriggerTimeout < 0 ? std::numeric_limits<int64_t>::max() : acq.TriggerTimeout;
  const double timeLimit = static_cast<double>(timeout) / 1e7;
  // A force from before this run must not end its first search.
  force_ = false;

  // An abort does not leave this loop. Each remaining search ends at its first poll at the latest
  // and the capture wait returns at once, so the remaining segments pass quickly.
  for (uint32_t i = 0; i < segments; ++i) {
    const double t = FindTriggerTime(lock, timeLimit);
    if (exit_) {
      SignalRegistered(endEvent_);
      break;
    }
    if (i < triggerTimes_.size()) triggerTimes_[i] = t;
    if (i == 0) SignalRegistered(triggerEvent_);
    // The segment's capture time; an abort or the end of the system cuts it short.
    wake_.wait_for(lock, segmentMs, [this] { return abort_ || exit_; });
  }
  SignalRegistered(endEvent_);
  // An abort that cut the run short is still set here. AcquisitionThread() sees it next, signals
  // both events once more and clears it.
  idle_ = true;
  wake_.notify_all();
}

// Steps through the signal like a comparator with hysteresis: the input must first fall to
// armLevel and then rise above level. The engine, signal and noise table are copied under the
// lock, because the stepping runs without it. An external trigger returns time 0 with no search.
double VirtualSystem::FindTriggerTime(std::unique_lock<std::mutex>& lock, double timeLimit) {
  const TriggerEngine e = engine_;
  if (e.external) return 0;
  std::shared_ptr<const Signal> source;
  std::shared_ptr<const NoiseTable> noise;
  if (e.sourceChannel >= 1 && e.sourceChannel <= signals_.size()) {
    source = signals_[e.sourceChannel - 1];
    noise = noise_[e.sourceChannel - 1];
  }
  // Without a valid source channel the input is a constant 0 V and each step is 1 µs of signal
  // time.
  const double dt = source ? 1 / kGeneratorStepRate : 1e-6;
  const double jitter = (random_.Next() - 16383.5) / Rand15::kMax * 0.5;
  // The tick count sets where the search begins: 1234567 gives 34.567 s, before the jitter and the
  // holdoff steps are added.
  const double t0 = (TickCount() % 100000) / 1000.0 + jitter + static_cast<double>(e.holdoff) * dt;
  // With a range of 2000 mV, a level of 50 gives 0.5 V; a sensitivity of 5 then puts armLevel at
  // 0.45 V.
  const double level = e.rangeMv * (e.level / 100.0) / 2000;
  const double armLevel = level - (e.rangeMv / 2000.0) * e.sensitivity / 100;
  // Condition 0 negates the signal, so the same rising comparison finds falling edges.
  const double sign = e.condition != 0 ? 1 : -1;
  uint32_t noiseIndex = searchNoiseIndex_;

  // A search may go on for long without a trigger, and a force or an abort needs the mutex to be
  // noticed.
  lock.unlock();
  double t = t0;
  bool armed = false;
  uint32_t steps = 0;
  for (;;) {
    const double y = source ? sign * ValueWithNoise(*source, *noise, t, noiseIndex) : 0;
    t += dt;
    if (++steps == kPollSteps) {
      steps = 0;
      lock.lock();
      const bool stop = abort_ || force_ || exit_;
      // Consumed here, so one force ends one search and the next segment needs its own.
      force_ = false;
      lock.unlock();
      if (stop) break;
    }
    // A timeout still returns a time, so the segment is recorded as if it had triggered.
    if (t - t0 > timeLimit) break;
    // A signal that begins above the level does not trigger until it has come down to armLevel
    // once.
    if (!armed) {
      armed = y <= armLevel;
    } else if (y > level) {
      break;
    }
  }
  lock.lock();
  searchNoiseIndex_ = noiseIndex;
  return t;
}

// ---- Actions and events -------------------------------------------------------------------------

QV_STATUS VirtualSystem::Do(uint32_t action, QVSYSTEMCONFIG* config) {
  switch (action) {
    case QV_ACTION_COMMIT: {
      std::lock_guard lock(mutex_);
      QV_STATUS status = SetParamsLocked(QV_PARAM_SYSTEM_CONFIG, config);
      if (status != QV_STATUS_SUCCESS) return status;
      if (acquisition_->Size != sizeof(QVACQUISITIONCONFIG)) return QV_E_STRUCT_SIZE;
      ProgramTriggerEngine();
      return QV_STATUS_SUCCESS;
    }
    case QV_ACTION_START:
    case QV_ACTION_FORCE_TRIGGER: {
      {
        std::lock_guard lock(mutex_);
        (action == QV_ACTION_START ? start_ : force_) = true;
      }
      // Nothing waits for the thread here: idle_ turns false only when Acquire() begins.
      wake_.notify_all();
      return QV_STATUS_SUCCESS;
    }
    case QV_ACTION_ABORT: return Abort();
    case QV_ACTION_RESET: return Reset();
    case QV_ACTION_CALIBRATE:
    case QV_ACTION_TIMESTAMP_RESET: return QV_STATUS_SUCCESS;
    default: return QV_E_INVALID_REQUEST;
  }
}

QV_STATUS VirtualSystem::Abort() {
  std::unique_lock lock(mutex_);
  abort_ = true;
  // A start the thread has not taken yet is dropped, so that no acquisition begins after the
  // abort returned.
  start_ = false;
  // The notification in here also wakes the acquisition thread for abort_, so that flag must be
  // set first.
  StopTransfers(lock);
  // Until the thread has taken the abort and reported the end: idle alone may still be the state
  // from before a start the thread never took, and the end would then come after the return.
  wake_.wait(lock, [this] { return (idle_ && !abort_) || exit_; });
  return QV_STATUS_SUCCESS;
}

// Needs the lock held. Workers signal their events before they leave activeWorkers_, so on return
// every stopped transfer has been reported. The flag may drop only at zero, or a waiting worker
// could still begin to write.
void VirtualSystem::StopTransfers(std::unique_lock<std::mutex>& lock) {
  abortInProgress_ = true;
  wake_.notify_all();
  wake_.wait(lock, [this] { return activeWorkers_ == 0; });
  abortInProgress_ = false;
}

void VirtualSystem::Close() {
  std::unique_lock lock(mutex_);
  StopTransfers(lock);
  // A running acquisition goes on after this, but has no event left to signal.
  triggerEvent_ = 0;
  endEvent_ = 0;
}

QV_STATUS VirtualSystem::Reset() {
  std::string systemKey;
  {
    std::lock_guard lock(mutex_);
    const std::string& first = signals_.front()->keyPath();
    // Cuts off the last path component: "A\B\1" becomes "A\B".
    systemKey = first.substr(0, first.rfind('\\'));
  }
  std::vector<ChannelEntry> channels;
  const int32_t read = manager_.ReloadChannels(handle_, systemKey, channels);
  if (read < 0) return read;
  if (channels.size() != channelCount()) return QV_E_CHANNEL_INDEX;
  // The new signals are built completely before the lock is taken, so a failed reset leaves
  // signals_, noise_ and engine_ as they were.
  std::vector<std::shared_ptr<const Signal>> signals;
  for (const ChannelEntry& channel : channels) {
    signals.push_back(CreateSignal(channel, manager_.registry()));
  }
  std::lock_guard lock(mutex_);
  signals_ = std::move(signals);
  // Samples carry no noise until the next acquisition draws new tables.
  noise_.assign(signals_.size(), SilentNoise());
  engine_ = TriggerEngine{};
  // The fresh engine has lost the sensitivity, so it is put back before the engine is programmed.
  engine_.sensitivity = sensitivity_;
  ProgramTriggerEngine();
  return QV_STATUS_SUCCESS;
}

QV_STATUS VirtualSystem::GetStatus(uint32_t* status) const {
  if (!CanWrite(status, sizeof *status)) return QV_E_INVALID_POINTER;
  *status = QV_ACQUISITION_READY;
  // The answer is the same whatever the acquisition thread is doing; IsIdle() tells its state.
  return QV_STATUS_UNNECESSARY;
}

QV_STATUS VirtualSystem::RegisterEvent(uint32_t type, HANDLE* event) {
  if (type != QVDRV_EVENT_TRIGGER && type != QVDRV_EVENT_END_OF_ACQUISITION) {
    return QV_E_ASYNC_NOT_SUPPORTED;
  }
  if (!CanRead(event, sizeof *event)) return QV_E_INVALID_POINTER;
  // The handle's value is stored, so the caller's variable may go away; a handle of 0 ends the
  // registration.
  std::lock_guard lock(mutex_);
  (type == QVDRV_EVENT_TRIGGER ? triggerEvent_ : endEvent_) = *event;
  return QV_STATUS_SUCCESS;
}

QV_STATUS VirtualSystem::GetAsyncResult(QVDRV_ASYNC_TRANSFER_RESULT* result) const {
  if (!CanWrite(result, sizeof *result)) return QV_E_INVALID_POINTER;
  // One result is shared by all transfers. While a worker writes, the status already reads as
  // success and the count grows, so the event, not the status, marks the end.
  result->Status = asyncStatus_.load();
  result->TransferCount = static_cast<int64_t>(asyncBytes_.load());
  return QV_STATUS_SUCCESS;
}

// ---- Transfers ----------------------------------------------------------------------------------

VirtualSystem::SynthesisPlan VirtualSystem::PlanSynthesis(uint32_t channel, uint32_t segment,
                                                          int64_t start, int64_t length) {
  SynthesisPlan plan;
  plan.signal = signals_[channel - 1];
  plan.noise = noise_[channel - 1];
  // Segment 3 starts at noise index 86, so segments do not repeat the same noise from the same
  // place.
  plan.noiseIndex = (segment - 1) * kNoiseStridePerSegment;
  plan.length = length;
  const QVACQUISITIONCONFIG& acq = *acquisition_;
  plan.dt = 1 / EffectiveRate(acq.SampleRate);
  const double trigger = segment >= 1 && segment <= triggerTimes_.size() ? triggerTimes_[segment - 1] : 0;
  plan.t0 = trigger + static_cast<double>(start) * plan.dt;

  const QVCHANNELCONFIG& ch = Channel(channel - 1);
  const double range = ch.InputRange;
  const double impedance = ch.Impedance;
  SampleCoding& coding = plan.coding;
  // A 2000 mV range with a 500 mV offset gives a window from -0.5 V to 1.5 V.
  coding.offsetVolts = ch.DcOffset / 1000.0;
  const double half = range / 2000;
  coding.divider = 2 * impedance / (impedance + 50);
  coding.lo = coding.offsetVolts - half;
  coding.hi = coding.offsetVolts + half;
  const int32_t resolution = acq.SampleResolution;
  // Brings the resolution one code closer to zero: -2048 over a half range of 1 V gives a gain of
  // -2047 codes per volt.
  const double sign = resolution > 0 ? 1 : -1;
  // A zero range has no gain: every sample reads as the zero code.
  coding.gain = half > 0 ? (resolution - sign) / half : 0;
  coding.sampleBits = sampleBits_;
  coding.zeroCode = sampleBits_ == 8 ? static_cast<int8_t>(acq.SampleOffset & 0xFF)
                                     : static_cast<int16_t>(acq.SampleOffset & 0xFFFF);
  // Samples sit in the upper bits of a 16-bit word: at 12 bits the low four are cleared, at 14
  // bits the low two.
  coding.mask = sampleBits_ == 12 ? 0xFFF0 : sampleBits_ == 14 ? 0xFFFC : 0xFFFF;
  return plan;
}

// Needs mutex_ held. Each stamp is the sum of the trigger times before it, in ticks, stored at its
// own index: with times 2 and 3, a tick rate of 10, Segment 1 and length 3, stamps[1] is 20,
// stamps[2] is 50 and stamps[0] is left alone.
uint64_t VirtualSystem::WriteTimeStamps(const IN_PARAMS_TRANSFERDATA& request, int64_t length,
                                        OUT_PARAMS_TRANSFERDATA& result) {
  const QVACQUISITIONCONFIG& acq = *acquisition_;
  const double tickRate = (acq.TimeStampConfig & 1) ? kTimeStampClock : EffectiveRate(acq.SampleRate);
  auto* stamps = static_cast<int64_t*>(request.Buffer);
  double sum = 0;  // trigger times 0 .. i - 1
  for (int64_t i = 0; i < length; ++i) {
    if (i >= request.Segment) stamps[i] = TimeStampTicks(sum * tickRate);
    if (static_cast<uint64_t>(i) < triggerTimes_.size()) sum += triggerTimes_[i];
  }
  // Only the low 32 bits of the rate fit: 5000000000 is reported as 705032704.
  result.LowPart = static_cast<int32_t>(static_cast<uint32_t>(SaturatingTrunc<int64_t>(tickRate)));
  return static_cast<uint64_t>(std::max<int64_t>(length - request.Segment, 0)) * sizeof(int64_t);
}

QV_STATUS VirtualSystem::Transfer(const IN_PARAMS_TRANSFERDATA& request,
                                  OUT_PARAMS_TRANSFERDATA* result) {
  HANDLE notify = 0;
  if (request.NotifyEvent) {
    if (!CanRead(request.NotifyEvent, sizeof(HANDLE))) return QV_E_INVALID_POINTER;
    notify = *request.NotifyEvent;
  }
  const TransferAnswer answer = StartTransfer(request, notify, result);
  // Every request that names an event gets it set: by its worker, or here once it was answered
  // at once (the limits alone, time stamps) or refused.
  if (notify && !answer.handedOver) {
    // A refused request still sets the event but leaves the previous transfer's result in place.
    if (answer.status >= 0) {
      asyncStatus_ = QV_STATUS_SUCCESS;
      asyncBytes_ = answer.bytes;
    }
    SignalEvent(notify);
  }
  return answer.status;
}

VirtualSystem::TransferAnswer VirtualSystem::StartTransfer(const IN_PARAMS_TRANSFERDATA& request, HANDLE notify,
                                                   OUT_PARAMS_TRANSFERDATA* result) {
  if (!CanWrite(result, sizeof *result)) return {QV_E_INVALID_POINTER};

  std::unique_lock lock(mutex_);
  const uint32_t channel = request.Channel;
  if (request.Segment > triggerTimes_.size()) return {QV_E_SEGMENT};
  if (channel == 0 || channel > signals_.size()) return {QV_E_CHANNEL_INDEX};

  int64_t start = request.StartAddress;
  int64_t length = request.Length;
  if (request.Mode != QV_TRANSFER_TIMESTAMP) {
    const QVACQUISITIONCONFIG& acq = *acquisition_;
    const int64_t depth = acq.Depth, segment = acq.SegmentSize, delay = acq.TriggerDelay,
                  holdoff = acq.TriggerHoldoff;
    // With Depth 1000, SegmentSize 1200, no delay and a holdoff of 100, a request for 2000 samples
    // from -500 becomes 1100 samples from -100. The saturating helpers let a caller pass extreme
    // values without overflow.
    const int64_t end = SatAdd(depth, delay);
    start = std::max(start, SatSub(0, holdoff));
    start = std::max(start, SatAdd(SatSub(depth, segment), delay));
    start = std::min(start, end);
    // Nothing of the captured data lies at or after its end: no sample from beyond it.
    if (start >= end) return {QV_E_START_ADDRESS};
    if (SatAdd(start, length) > end) length = SatSub(end, start);
    length = std::min(length, segment);
    if (segment < SatAdd(depth, holdoff) && start <= SatSub(0, holdoff)) start = SatSub(depth, segment);
  }
  // A zero or negative length becomes one sample, or one time stamp.
  length = std::max<int64_t>(length, 1);

  // A null buffer asks only for the limits, and is answered before the mode is checked.
  if (!request.Buffer) {
    result->ActualStart = start;
    result->ActualLength = length;
    return {QV_STATUS_SUCCESS};
  }
  const uint64_t width = request.Mode == QV_TRANSFER_TIMESTAMP ? sizeof(int64_t) : info_.SampleSize;
  const auto bytes = CheckedMul(static_cast<uint64_t>(length), width);
  if (!bytes || !CanWrite(request.Buffer, *bytes)) return {QV_E_BUFFER_TOO_SMALL};
  if (request.Mode == QV_TRANSFER_TIMESTAMP) return {QV_STATUS_SUCCESS, WriteTimeStamps(request, length, *result)};
  if (request.Mode != kTransferSamples && request.Mode != kTransferSamplesAlt) return {QV_E_TRANSFER_MODE};

  result->ActualStart = start;
  result->ActualLength = length;
  SynthesisPlan plan = PlanSynthesis(channel, request.Segment, start, length);
  if (notify) {
    try {
      StartAsyncTransfer(std::move(plan), request.Buffer, notify);
    } catch (const std::bad_alloc&) {
      return {QV_E_MEMORY};
    }
    return {QV_STATUS_SUCCESS, 0, true};
  }
  // Other calls can proceed during the synthesis. It is given no stop flag, so an abort neither
  // stops it nor waits for it.
  lock.unlock();
  plan.Run(request.Buffer, nullptr, nullptr);
  return {QV_STATUS_SUCCESS, *bytes};
}

// Caller holds mutex_. A worker that an abort reaches before it could begin writes nothing; one
// that it reaches while it writes stops there. Either ends as aborted, with the bytes it wrote.
void VirtualSystem::StartAsyncTransfer(SynthesisPlan plan, void* buffer, HANDLE notify) {
  // Finished workers are joined here, so the list holds only running ones.
  workers_.remove_if([](Worker& w) {
    // done is the worker's last write, after its last use of mutex_, so joining it under the lock
    // cannot deadlock.
    if (!w.done.load()) return false;
    w.thread.join();
    return true;
  });
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, plan = std::move(plan), buffer, notify, &worker,
                                 afterBlock = transferBlockHook_] {
      bool writing = false;
      {
        std::unique_lock lock(mutex_);
        // Only one worker writes at a time; the others wait here for their turn or for an abort.
        wake_.wait(lock, [this] { return transferFree_ || abortInProgress_; });
        writing = !abortInProgress_;
        if (writing) transferFree_ = false;
      }
      asyncBytes_ = 0;
      if (writing) {
        asyncStatus_ = QV_STATUS_SUCCESS;
        plan.Run(buffer, &abortInProgress_, &asyncBytes_, afterBlock);
      }
      // Judged by the bytes and not by the flag, so an abort after the last block still counts as
      // success.
      if (asyncBytes_ < static_cast<uint64_t>(plan.length) * plan.coding.sampleBytes()) asyncStatus_ = kTransferAborted;
      SignalEvent(notify);
      {
        std::lock_guard lock(mutex_);
        // A worker that never got its turn must not give back the slot another one may hold.
        if (writing) transferFree_ = true;
        --activeWorkers_;
      }
      wake_.notify_all();
      worker.done = true;
    });
  } catch (...) {
    // An entry without a thread must not stay, because the destructor joins every entry.
    workers_.pop_back();
    throw std::bad_alloc();
  }
  // The new worker cannot lower the count before this line, as it needs the mutex the caller still
  // holds.
  ++activeWorkers_;
}

}  // namespace qv::demo
