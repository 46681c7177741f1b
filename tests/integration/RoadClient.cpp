// An application for the tests of the whole acquisition road: it uses the API library alone.
//   RoadClient acquire <bits> <rate> <range-mV> <level-%> <file>
//       takes a system of that width, programs the rate, channel 1's range and a rising trigger
//       on channel 1 at that level, acquires, and writes channel 1's samples from the trigger on
//       (int16 each) to <file>; prints "ok <handle> <start> <length> <trigger ticks> <tick rate>"
//       (the trigger's time stamp) or "fail <call> <status>"
//   RoadClient hold <bits>      takes a system, prints "<status> <handle>", frees it at the end
//                               of its stdin
//   RoadClient get <bits>       takes a system, prints "<status> <handle>" and ends
//   RoadClient init             prints "init <status of QvInitialize>" and ends
//   RoadClient init-again <bits>
//       prints "init <status of QvInitialize>", waits for a line on its stdin, prints it again,
//       then takes a system and frees it ("<status> <handle>")
//   RoadClient transfer <bits> <samples>
//       acquires one segment of that many samples, prints "ready <share>", then for every line on
//       its stdin transfers channel 1 whole and prints the nanoseconds the transfer took, into a
//       buffer of the committed sample size; with QVROAD_HUGE_PAGES=1 into a buffer of 2 MB pages,
//       as the advice for large buffers has it. The share is the part of the buffer that the
//       system gave 2 MB pages (0 to 1; below 1 where it fell back to 4 KB pages).
//   RoadClient async <bits> data|stamps|null
//       five asynchronous transfers of that kind one after the other; for each prints
//       "<queued status> <state> <status of the system>", the state once the transfer ended
//       (0x100 finished) or after 2 s
//   RoadClient free-during <bits> <ms>
//       a transfer of 8 M samples into a buffer of sentinels, the system freed <ms> after it was
//       queued; prints "freed <status> <samples written after the free returned>"
//   RoadClient abort-during <bits>
//       the same transfer aborted once it has begun to write; prints "aborted <result status>
//       <result value> <bytes written>" (tried again, up to five times, while the transfer
//       ends before the abort arrives)
//   RoadClient abort-free <bits> <samples>
//       acquires one segment of that many samples (committed with coercion), queues a transfer of
//       channel 1 into a buffer of sentinels, and 300 ms later aborts and frees the system; prints
//       "abortfree <transfer state before the abort> <abort status> <free status> <ms the two
//       took> <samples written in the second after the free returned>"
//   RoadClient abort-rounds <bits> <rounds>
//       acquires the long depth once, then per round queues an asynchronous transfer of channel 1
//       into a buffer of sentinels (with an event of its own) and aborts at once. When the abort
//       returns the transfer has ended: its event is set, its token's state is final, the buffer
//       holds exactly the samples its value reports and sentinels after them, and it failed unless
//       it had ended before the abort was called; nothing is written afterwards (looked at 300 ms
//       later every tenth round and after the last, else when the next round begins). Prints
//       "round <n> <what>" for each round that breaks this, then "rounds <cut short> <ended before
//       the abort> <broken>"
//   RoadClient refused-after <bits>
//       acquires once and transfers channel 1 asynchronously whole, then asks asynchronously for the
//       segment after the captured one of channel 1 and of channel 2, and for channel 2 from after
//       its captured data, each into a buffer of sentinels and ended by its event: "good", then per
//       refused request "refused", each followed by <state or status> <value> <actual length>
//       <samples written>
//   RoadClient callback-free <bits>
//       the same transfer with an end-of-transfer callback, the system freed by another thread
//       once it has begun to write; prints "transfer <status> <actual length> <samples written>"
//       (tried again like abort-during)
//   RoadClient refused-start <bits>
//       takes a system and starts it twice (a library that refuses starts serves it); prints
//       "start <status> <status of the system> <second start> <QvSet status>"
//   RoadClient fork-exit <bits>
//       starts an acquisition of 500 ms, forks three children one after the other that leave
//       with exit(0) at once, then waits for the acquisition's end and acquires once more;
//       prints "fork <children's exit codes, 0 each> <slowest child's ms of its own time> <first
//       ended> <second ended>" (a child still running after a minute is killed and counts as -1)
//   RoadClient main-exit <bits>
//       takes a system, prints "<status> <handle>", and ends its main thread while another
//       thread holds on until the end of its stdin
//   RoadClient acquire-loop <bits> <n>
//       acquires once, prints "ready", waits for a line on its stdin, then acquires and transfers
//       channel 1 n times; prints "done <failed acquisitions> <first failure's status>"
//   RoadClient acquire-for <bits> <ms>
//       acquires and transfers channel 1 over and over for ms milliseconds; prints "acquired <n>
//       <ms since it began>" after each round, "failed <call> <status>" after a round that
//       failed, and "victim <rounds> <failed>" at the end
//   RoadClient mode-count <mode>
//       asks the dispatcher for the system count in that mode (an enumeration in that mode);
//       prints "count <status>"
//   RoadClient beyond <bits>
//       a transfer that starts after the captured depth; prints "beyond <status> <samples written>"
//   RoadClient offset <bits> <bytes>
//       acquires once and transfers channel 1 twice, into an aligned buffer and into one that
//       starts <bytes> bytes into an area of sentinel bytes; prints "offset <sentinels changed
//       before the buffer> <samples that differ from the aligned transfer's at the same position>
//       <sentinels changed after>"
//   RoadClient info <bits>
//       takes a system, prints "info <systems> <channels> <board name>" and frees it
//   RoadClient defaults <bits>
//       takes a fresh system and commits the configuration it holds as it is: "defaults <status>
//       <sample rate>"
//   RoadClient rates <bits> <mode>
//       prints "rates <entries>": the sample-rate capability of a configuration in that mode
//   RoadClient commit <bits> <rate> <mode> <segments> <depth> <segment size>
//       commits that acquisition ("commit <status>"), commits it twice with coercion, the second
//       time with nothing left to change ("unchanged <status>"), then, with channel 1 at +-500 mV
//       and a DC offset of 600 mV, commits with coercion ("coerce <status>")
//   RoadClient segments <bits> <rate> <mode> <segments> <depth> <segment size>
//       commits that acquisition in check mode, then in coerce mode: "check <status> <committed
//       segment count> <committed segment size> <system memory>", the same after "coerce"
//   RoadClient raw-segments <bits> <device> <rate> <mode> <segments> <depth> <segment size>
//       takes a system with that acquisition but a segment of its depth, then, as a program that
//       passes the library by, sends the driver on <device> the acquisition with the segment size
//       itself: its check, its coercing check and its commit, and reads the driver's acquisition
//       back: "raw <check status> <coerce status> <coerced segment size> <commit status>
//       <driver's segment size> <system memory>"
//   RoadClient status <bits> <rate> <mode> <segments> <depth> <segment size>
//       commits that acquisition without a trigger source or trigger time-out, starts it and
//       asks QvGetStatus every millisecond until it answers 0 or fails (a minute at most),
//       forcing the trigger once it has answered 1: "status <each answer that differs from the
//       one before>"
//   RoadClient reinit <mode>
//       prints "reinit <QvInitialize's count> <QvReInitialize(mode)'s count>"
//   RoadClient road <bits> <rate> <mode> <segments> <depth> <segment size> <file>
//       acquires once: "events <trigger event set> <end-of-acquisition callbacks>"; transfers
//       every channel of every segment synchronously and asynchronously: "transfers <records>
//       <records that differ>", the synchronous ones written to <file> (per segment and channel:
//       int64 channel, segment, actual start, actual length, then the samples in slots of the
//       committed sample size, at least two bytes: one-byte samples two to a slot); the time
//       stamps of the segments: "stamps <status> <first> <last>"; then "actions <abort> <reset>".
//       With QVROAD_HUGE_PAGES=1 the records go into buffers of 2 MB pages.
//   RoadClient churn <bits> <ms> <file>
//       for <ms> milliseconds takes a system, commits, acquires, transfers the first 64 samples of
//       channel 1 and frees the system, over and over (a take that finds no free system is tried
//       again 5 ms later); appends per round to <file>: int64 handle, actual start, length, then
//       the 64 samples (int16); prints "churn <takes that answered 1> <of them failed later>
//       <first failure's status> <its call>"
//   RoadClient plan <bits> <plan> <file>
//       carries out the plan's lines in order: "acquisition <rate> <mode> <segments> <depth>
//       <segment size>" programs and commits that acquisition, prints "starting <n>" (its number
//       from 1), waits for a line on its stdin, starts it, waits up to a minute for its end event
//       and prints "ended <n>" (or "ended 0" when none came), then waits for a line on its stdin
//       again; "transfer <channel> <segment> <start> <length> <offset>" transfers synchronously
//       into a buffer that begins <offset> bytes past a multiple of 8 between guard bytes. Writes
//       per transfer to <file>: int64 acquisition, channel, segment, start, length, offset,
//       status, actual start, actual length, guard bytes changed, then the buffer's bytes
//       (length x the committed sample size); "trigger <engine> <source> <condition> <level>"
//       sets that trigger row in the acquisitions that follow, and after each commit prints the
//       row as committed ("trigger <engine> <source> <condition> <level>"); "mode <transfer
//       mode>" (a number, 0x... in hex) gives the transfers that follow their request's mode
//       (default QV_TRANSFER_DATA; QV_TRANSFER_FFT | 0x80000000 a processing result by programmed
//       reads). Prints "done <transfers>". With
//       QVROAD_CHANNEL_ROWS=1 each acquisition sets every channel's row, as read, before it
//       commits with coercion; with QVROAD_TRIGGER_CHANNEL_ONE=1 it triggers on channel 1's
//       rising edge at level 0 (trigger engine 1).
//   RoadClient armed <bits> <rate> <mode> <segments> <depth> <segment size> <file>
//       commits that acquisition with no trigger source and no trigger time-out and starts it;
//       while it waits for its trigger, sends the hardware library (past the API's state machine)
//       a commit of twice the depth and an add-on flash write (driver parameter 21) of 8 bytes at
//       0x600000; then forces each segment's trigger until the end event and transfers every
//       channel of every segment whole into <file> (plan's records, acquisition 1). Prints "armed
//       <status while waiting> <commit> <flash write> <driver's acquisition kept 1/0> <status
//       after the two> <ended 1/0> <flash bytes kept 1/0>"
// Every command takes a system of that sample width (0: any), of the board type in the
// environment variable QVROAD_BOARD_TYPE and of the channel count in QVROAD_CHANNELS (unset or 0:
// any). With QVROAD_STAMPS=0 (systems that keep no time stamps) no command configures time stamps,
// acquire reports a stamp of 0 at a clock of 0 and road "stamps 0 0 0", without asking. A capture
// mode in QVROAD_MODE (unset or 0: the system's) is programmed by every command that programs a
// rate (a family's word size: the digital-input board's 32-bit capture is mode 4). With
// QVROAD_REINIT=<mode> the commands that take a system initialise with QvReInitialize(mode), the
// systems of that grouping (1: every board alone), instead of QvInitialize.
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "QvApi.h"
#include "QvDevice.h"
#include "QvDriverInterface.h"
#include "QvDriverIoctl.h"
#include "QvSync.h"

namespace {

constexpr int64_t kDepth = 2048;
constexpr int64_t kLongTransfer = 8 * 1024 * 1024;
constexpr uint16_t kSentinel = 0x5A5A;  // no 12-bit code: its low four bits are not 0
constexpr uint32_t kTimeStampClock133MHz = 1;  // time-stamp configuration bit 0

struct Failure {
  const char* call;
  QV_STATUS status;
};

void Check(const char* call, QV_STATUS status) {
  if (status < 0) throw Failure{call, status};
}

// Runs a command: its exit code, or 1 after "fail <call> <status>" for a failed call.
template <class Body>
int Reporting(Body body) {
  try {
    return body();
  } catch (const Failure& failure) {
    std::printf("fail %s %d\n", failure.call, failure.status);
    return 1;
  }
}

uint32_t Criterion(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? static_cast<uint32_t>(std::strtoul(value, nullptr, 0)) : 0;
}
uint32_t BoardType() { return Criterion("QVROAD_BOARD_TYPE"); }
uint32_t Channels() { return Criterion("QVROAD_CHANNELS"); }
bool TimeStamps() {
  const char* value = std::getenv("QVROAD_STAMPS");
  return !value || std::strcmp(value, "0") != 0;
}

// QvInitialize, or QvReInitialize with the grouping of QVROAD_REINIT.
QV_STATUS Initialize() {
  const char* mode = std::getenv("QVROAD_REINIT");
  return mode ? QvReInitialize(static_cast<uint16_t>(std::strtoul(mode, nullptr, 0))) : QvInitialize();
}

QV_SYSTEM_HANDLE Take(uint32_t bits, QV_STATUS* status) {
  QV_SYSTEM_HANDLE handle = 0;
  *status = Initialize();
  if (*status >= 0) *status = QvGetSystem(&handle, BoardType(), Channels(), bits, 0);
  std::printf("%d %u\n", *status, handle);
  std::fflush(stdout);
  return handle;
}

// Takes a system and programs its acquisition (rate 0: the default rate).
QV_SYSTEM_HANDLE Open(uint32_t bits, int64_t rate, int64_t depth) {
  QV_SYSTEM_HANDLE handle = 0;
  Check("QvInitialize", Initialize());
  Check("QvGetSystem", QvGetSystem(&handle, BoardType(), Channels(), bits, 0));
  QVACQUISITIONCONFIG acq{};
  acq.Size = sizeof acq;
  Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
  if (rate != 0) acq.SampleRate = rate;
  if (const uint32_t mode = Criterion("QVROAD_MODE")) acq.Mode = mode;
  acq.Depth = depth;
  acq.SegmentSize = depth;
  acq.TriggerTimeout = 50'000'000;  // 5 s
  if (TimeStamps()) acq.TimeStampConfig = kTimeStampClock133MHz;
  Check("QvSet acquisition", QvSet(handle, QV_INDEX_ACQUISITION, &acq));
  return handle;
}

// Starts the committed acquisition: the event that its end sets.
HANDLE Start(QV_SYSTEM_HANDLE handle) {
  HANDLE end = 0;
  Check("QvGetEventHandle", QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end));
  Check("QvDo start", QvDo(handle, QV_ACTION_START));
  return end;
}

bool Ended(HANDLE end) {
  pollfd wait{static_cast<int>(end), POLLIN, 0};
  return ::poll(&wait, 1, 10000) == 1;
}

// Starts the committed acquisition and waits for its end.
void AcquireOnce(QV_SYSTEM_HANDLE handle) { Check("wait", Ended(Start(handle)) ? 1 : QV_E_TIMEOUT); }

// A system of that width that has committed and captured one acquisition of `depth` samples.
QV_SYSTEM_HANDLE Acquired(uint32_t bits, int64_t depth) {
  const QV_SYSTEM_HANDLE handle = Open(bits, 0, depth);
  Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
  AcquireOnce(handle);
  return handle;
}

// Channel 1 of segment 1 into buffer.
IN_PARAMS_TRANSFERDATA ChannelRequest(void* buffer, int64_t length) {
  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = 1;
  request.Segment = 1;
  request.Length = length;
  request.Buffer = buffer;
  return request;
}

// Sets channel 1's range and, when given, its DC offset.
void SetChannelOne(QV_SYSTEM_HANDLE handle, uint32_t range, const int32_t* dcOffset) {
  QVCHANNELCONFIG channel{};
  channel.Size = sizeof channel;
  channel.ChannelIndex = 1;
  Check("QvGet channel", QvGet(handle, QV_INDEX_CHANNEL, QV_CONFIG_CURRENT, &channel));
  channel.InputRange = range;
  if (dcOffset) channel.DcOffset = *dcOffset;
  Check("QvSet channel", QvSet(handle, QV_INDEX_CHANNEL, &channel));
}

// A trigger engine's source, condition and level (percent of the range).
struct TriggerRow {
  uint32_t index;
  int32_t source;
  uint32_t condition;
  int32_t level;
};

void SetTrigger(QV_SYSTEM_HANDLE handle, const TriggerRow& row) {
  QVTRIGGERCONFIG trigger{};
  trigger.Size = sizeof trigger;
  trigger.TriggerIndex = row.index;
  Check("QvGet trigger", QvGet(handle, QV_INDEX_TRIGGER, QV_CONFIG_CURRENT, &trigger));
  trigger.Source = row.source;
  trigger.Condition = row.condition;
  trigger.Level = row.level;
  Check("QvSet trigger", QvSet(handle, QV_INDEX_TRIGGER, &trigger));
}

// Trigger engine 1 on channel 1's rising edge at a level (percent of the range).
void TriggerOnChannelOne(QV_SYSTEM_HANDLE handle, int32_t level) { SetTrigger(handle, {1, 1, 1, level}); }

// A transfer's buffer of `bytes` zeros: a vector's, or one asked for in 2 MB pages before it is
// first touched (mmap, then MADV_HUGEPAGE on a 2 MB aligned area).
class SampleBuffer {
 public:
  SampleBuffer(size_t bytes, bool hugePages) : bytes_(bytes) {
    if (!hugePages) {
      vector_.resize(bytes);
      data_ = vector_.data();
      return;
    }
    constexpr size_t kHuge = 2u << 20;
    mapped_ = (bytes_ + kHuge - 1) / kHuge * kHuge + kHuge;
    void* area = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Check("mmap", area == MAP_FAILED ? QV_E_MEMORY : 1);
    area_ = area;
    auto* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(area) + kHuge - 1) & ~uintptr_t{kHuge - 1});
    ::madvise(aligned, mapped_ - kHuge, MADV_HUGEPAGE);
    data_ = static_cast<uint8_t*>(aligned);
    std::memset(data_, 0, bytes_);
  }
  ~SampleBuffer() {
    if (area_) ::munmap(area_, mapped_);
  }
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  uint8_t* data() const { return data_; }

  // The part of the buffer in 2 MB pages, as the process's memory map counts them.
  double HugePageShare() const {
    std::FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (!maps) return 0;
    const auto at = reinterpret_cast<uintptr_t>(data_);
    bool inside = false;
    unsigned long hugeKb = 0;
    char line[8192];  // a mapping's line with the longest path
    while (std::fgets(line, sizeof line, maps)) {
      unsigned long low = 0, high = 0, kb = 0;
      if (std::sscanf(line, "%lx-%lx ", &low, &high) == 2) {
        inside = at < high && at + bytes_ > low;
      } else if (inside && std::sscanf(line, "AnonHugePages: %lu kB", &kb) == 1) {
        hugeKb += kb;
      }
    }
    std::fclose(maps);
    return std::min(1.0, static_cast<double>(hugeKb) * 1024 / static_cast<double>(bytes_));
  }

 private:
  size_t bytes_;
  std::vector<uint8_t> vector_;
  void* area_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
};

int TransferTimes(uint32_t bits, int64_t samples) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Open(bits, 0, samples);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    AcquireOnce(handle);
    QVACQUISITIONCONFIG acq{};
    acq.Size = sizeof acq;
    Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_COMMITTED, &acq));
    const size_t sampleBytes = acq.SampleSize ? acq.SampleSize : sizeof(int16_t);
    const SampleBuffer buffer(static_cast<size_t>(samples) * sampleBytes, Criterion("QVROAD_HUGE_PAGES") != 0);
    const IN_PARAMS_TRANSFERDATA request = ChannelRequest(buffer.data(), samples);
    std::printf("ready %.3f\n", buffer.HugePageShare());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
      OUT_PARAMS_TRANSFERDATA result{};
      const auto start = std::chrono::steady_clock::now();
      Check("QvTransfer", QvTransfer(handle, &request, &result));
      const auto took = std::chrono::steady_clock::now() - start;
      std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(took).count()));
      std::fflush(stdout);
    }
    QvFreeSystem(handle);
    return 0;
  });
}

int OffsetTransfer(uint32_t bits, size_t offset) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Acquired(bits, kDepth);
    std::vector<int16_t> aligned(kDepth);
    const IN_PARAMS_TRANSFERDATA request = ChannelRequest(aligned.data(), kDepth);
    OUT_PARAMS_TRANSFERDATA alignedResult{}, result{};
    Check("QvTransfer aligned", QvTransfer(handle, &request, &alignedResult));
    constexpr size_t kGuard = 64;
    constexpr uint8_t kSentinelByte = 0x5A;
    const size_t bytes = aligned.size() * sizeof aligned[0];
    std::vector<uint8_t> area(kGuard + offset + bytes + kGuard, kSentinelByte);
    uint8_t* const buffer = area.data() + kGuard + offset;
    const IN_PARAMS_TRANSFERDATA shifted = ChannelRequest(buffer, kDepth);
    Check("QvTransfer shifted", QvTransfer(handle, &shifted, &result));
    const auto changed = [&](const uint8_t* from, const uint8_t* to) {
      return std::count_if(from, to, [&](uint8_t b) { return b != kSentinelByte; });
    };
    // The shifted buffer may begin at a later sample (its reported start): compare position by position.
    long differ = 0;
    const int64_t skip = result.ActualStart - alignedResult.ActualStart;
    for (int64_t i = 0; i < result.ActualLength && i + skip < alignedResult.ActualLength; ++i) {
      differ += std::memcmp(buffer + i * sizeof aligned[0], &aligned[static_cast<size_t>(i + skip)], sizeof aligned[0]) != 0;
    }
    std::printf("offset %ld %ld %ld\n", static_cast<long>(changed(area.data(), buffer)), differ,
                static_cast<long>(changed(buffer + bytes, area.data() + area.size())));
    QvFreeSystem(handle);
    return 0;
  });
}

// Whether the committed acquisition runs at the rate asked (0: any) with the client's depth.
bool RateAndDepthStand(QV_SYSTEM_HANDLE handle, int64_t rate) {
  QVACQUISITIONCONFIG acq{};
  acq.Size = sizeof acq;
  return QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_COMMITTED, &acq) == QV_STATUS_SUCCESS &&
         (rate == 0 || acq.SampleRate == rate) && acq.Depth == kDepth;
}

int Acquire(uint32_t bits, int64_t rate, uint32_t range, int32_t level, const char* file) {
  QV_SYSTEM_HANDLE handle = 0;
  try {
    handle = Open(bits, rate, kDepth);
    SetChannelOne(handle, range, nullptr);
    TriggerOnChannelOne(handle, level);
    const QV_STATUS committed = QvDo(handle, QV_ACTION_COMMIT);
    // A coercion of what the capture does not depend on (a family's least trigger hold-off) is
    // taken; the rate and depth must stand as asked.
    const bool taken = committed == QV_STATUS_SUCCESS || (committed == QV_STATUS_COERCED && RateAndDepthStand(handle, rate));
    Check("QvDo commit", taken ? 1 : QV_E_INVALID_PARAMETER);
    AcquireOnce(handle);

    std::vector<int16_t> samples(kDepth);
    const IN_PARAMS_TRANSFERDATA request = ChannelRequest(samples.data(), kDepth);
    OUT_PARAMS_TRANSFERDATA result{};
    Check("QvTransfer samples", QvTransfer(handle, &request, &result));
    // Time stamps: entry 1 is the first segment's trigger time in ticks of the stamp clock.
    int64_t stamps[2] = {};
    IN_PARAMS_TRANSFERDATA stampRequest = ChannelRequest(stamps, 2);
    stampRequest.Mode = QV_TRANSFER_TIMESTAMP;
    OUT_PARAMS_TRANSFERDATA stampResult{};
    if (TimeStamps()) Check("QvTransfer time stamps", QvTransfer(handle, &stampRequest, &stampResult));
    Check("QvFreeSystem", QvFreeSystem(handle));

    FILE* out = std::fopen(file, "wb");
    Check("fopen", out ? 1 : QV_E_FILENAME);
    std::fwrite(samples.data(), sizeof samples[0], samples.size(), out);
    std::fclose(out);
    // The clock word is unsigned: 2.4 GHz fills its top bit.
    std::printf("ok %u %lld %lld %lld %u\n", handle, static_cast<long long>(result.ActualStart),
                static_cast<long long>(result.ActualLength), static_cast<long long>(stamps[1]),
                static_cast<uint32_t>(stampResult.LowPart));
    return 0;
  } catch (const Failure& failure) {
    std::printf("fail %s %d\n", failure.call, failure.status);
    if (handle != 0) QvFreeSystem(handle);
    return 1;
  }
}

// The state of an asynchronous transfer once it ended (0x100): a pending transfer is waited for
// up to a minute (a chunked transfer on a loaded machine takes seconds), a state the request
// refuses (-12, also before the transfer is known) for 2 s.
QV_STATUS WaitTransferEnd(QV_SYSTEM_HANDLE handle, int32_t token, int64_t* value) {
  const auto start = std::chrono::steady_clock::now();
  QV_STATUS state = 0;
  for (;;) {
    state = QvGetTransferASResult(handle, token, value);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (state == QV_E_INVALID_STATE ? waited >= std::chrono::seconds(2)
                                    : state != QV_TRANSFER_AS_PENDING || waited >= std::chrono::minutes(1)) {
      return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sets the acquisition record as it is: 1 unless the state refuses.
QV_STATUS SetAgain(QV_SYSTEM_HANDLE handle) {
  QVACQUISITIONCONFIG acq{};
  acq.Size = sizeof acq;
  Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
  return QvSet(handle, QV_INDEX_ACQUISITION, &acq);
}

int AsyncKinds(uint32_t bits, const std::string& kind) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Acquired(bits, kDepth);
    std::vector<int64_t> buffer(kDepth);
    for (int i = 0; i < 5; ++i) {
      IN_PARAMS_TRANSFERDATA request = ChannelRequest(kind == "null" ? nullptr : buffer.data(), kDepth);
      if (kind == "stamps") {
        request.Mode = QV_TRANSFER_TIMESTAMP;
        request.Length = 1;
      }
      OUT_PARAMS_TRANSFERDATA result{};
      int32_t token = 0;
      const QV_STATUS queued = QvTransferAS(handle, &request, &result, &token);
      int64_t value = 0;
      const QV_STATUS state = queued > 0 ? WaitTransferEnd(handle, token, &value) : queued;
      std::printf("%d %d %d\n", queued, state, QvGetStatus(handle));
    }
    std::printf("set %d\n", SetAgain(handle));
    QvFreeSystem(handle);
    return 0;
  });
}

int64_t Written(const std::vector<uint16_t>& buffer) {
  return std::count_if(buffer.begin(), buffer.end(), [](uint16_t sample) { return sample != kSentinel; });
}

// Waits until a transfer into the buffer has written its first sample (at most 10 s). It spins
// rather than sleeps: the emulation writes the long transfer in a few tens of milliseconds, and a
// sleeper woken late on a loaded machine would find it finished.
void WaitForFirstSample(std::vector<uint16_t>& buffer) {
  const std::atomic_ref<uint16_t> first(buffer[0]);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (first.load() == kSentinel && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

// A system acquired with the long depth, and a buffer of sentinels for one channel of it.
QV_SYSTEM_HANDLE AcquireLong(uint32_t bits, std::vector<uint16_t>& buffer) {
  const QV_SYSTEM_HANDLE handle = Acquired(bits, kLongTransfer);
  buffer.assign(kLongTransfer, kSentinel);
  return handle;
}

// An asynchronous transfer of the long depth in flight.
struct LongTransfer {
  explicit LongTransfer(uint32_t bits) : handle(AcquireLong(bits, buffer)) {
    request = ChannelRequest(buffer.data(), kLongTransfer);
    Check("QvTransferAS", QvTransferAS(handle, &request, &result, &token));
  }
  std::vector<uint16_t> buffer;
  QV_SYSTEM_HANDLE handle;
  IN_PARAMS_TRANSFERDATA request{};
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t token = 0;
};

int FreeDuring(uint32_t bits, int delayMs) {
  return Reporting([&] {
    LongTransfer transfer(bits);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const QV_STATUS freed = QvFreeSystem(transfer.handle);
    const int64_t before = Written(transfer.buffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("freed %d %lld\n", freed, static_cast<long long>(Written(transfer.buffer) - before));
    return 0;
  });
}

// The emulation writes a long transfer in a few tens of milliseconds: on a loaded machine an
// abort or a free may come after its end, and the attempt is made again.
constexpr int kRaceAttempts = 5;

int AbortDuring(uint32_t bits) {
  return Reporting([&] {
    for (int attempt = 1;; ++attempt) {
      LongTransfer transfer(bits);
      WaitForFirstSample(transfer.buffer);
      Check("QvDo abort", QvDo(transfer.handle, QV_ACTION_ABORT));
      int64_t value = 0;
      const QV_STATUS state = WaitTransferEnd(transfer.handle, transfer.token, &value);
      QvFreeSystem(transfer.handle);
      if (state >= 0 && value == kLongTransfer * 2 && attempt < kRaceAttempts) continue;
      std::printf("aborted %d %lld %lld\n", state, static_cast<long long>(value),
                  static_cast<long long>(Written(transfer.buffer) * 2));
      return 0;
    }
  });
}

int AbortAndFree(uint32_t bits, int64_t samples) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Open(bits, 0, samples);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT_COERCE));
    AcquireOnce(handle);
    std::vector<uint16_t> buffer(static_cast<size_t>(samples), kSentinel);
    IN_PARAMS_TRANSFERDATA request = ChannelRequest(buffer.data(), samples);
    OUT_PARAMS_TRANSFERDATA result{};
    int32_t token = 0;
    Check("QvTransferAS", QvTransferAS(handle, &request, &result, &token));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t value = 0;
    const QV_STATUS state = QvGetTransferASResult(handle, token, &value);
    const auto start = std::chrono::steady_clock::now();
    const QV_STATUS aborted = QvDo(handle, QV_ACTION_ABORT);
    const QV_STATUS freed = QvFreeSystem(handle);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::vector<uint16_t> atFree = buffer;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int64_t changed = 0;
    for (size_t i = 0; i < buffer.size(); ++i) changed += std::atomic_ref<uint16_t>(buffer[i]).load() != atFree[i];
    std::printf("abortfree %d %d %d %lld %lld\n", state, aborted, freed, static_cast<long long>(took.count()),
                static_cast<long long>(changed));
    return 0;
  });
}

// Where a round's buffer differs from what its transfer's token reports: the first sample that
// should have been written and is a sentinel, or the first written after the reported ones; -1.
int64_t BeyondReported(const std::vector<uint16_t>& buffer, int64_t reported) {
  for (int64_t i = 0; i < static_cast<int64_t>(buffer.size()); ++i) {
    if ((std::atomic_ref<const uint16_t>(buffer[i]).load() != kSentinel) != (i < reported)) return i;
  }
  return -1;
}

int AbortRounds(uint32_t bits, int rounds) {
  return Reporting([&] {
    std::vector<uint16_t> buffer;
    const QV_SYSTEM_HANDLE handle = AcquireLong(bits, buffer);
    HANDLE done = qv::os::CreateEvent(true, false);
    const auto isSet = [&] { return qv::os::WaitForSingleObject(done, 0) == qv::os::WAIT_OBJECT_0; };
    std::vector<uint16_t> atTheAbort;
    long cut = 0, endedFirst = 0, broken = 0;
    for (int round = 1; round <= rounds; ++round) {
      const auto breaks = [&](const char* what, long long detail) {
        std::printf("round %d %s %lld\n", round, what, detail);
        ++broken;
      };
      std::fill(buffer.begin(), buffer.end(), kSentinel);
      qv::os::ResetEvent(done);
      IN_PARAMS_TRANSFERDATA request = ChannelRequest(buffer.data(), kLongTransfer);
      request.NotifyEvent = &done;
      OUT_PARAMS_TRANSFERDATA result{};
      int32_t token = 0;
      Check("QvTransferAS", QvTransferAS(handle, &request, &result, &token));
      const bool ended = isSet();
      Check("QvDo abort", QvDo(handle, QV_ACTION_ABORT));
      atTheAbort = buffer;
      int64_t value = -1;
      const QV_STATUS state = QvGetTransferASResult(handle, token, &value);
      if (!isSet()) breaks("not-ended", state);
      if (state == QV_TRANSFER_AS_PENDING) breaks("pending", value);
      const int64_t reported = state == QV_TRANSFER_AS_FINISHED ? result.ActualLength : value / 2;
      if (state < 0 && result.ActualLength != reported) breaks("actual-length", result.ActualLength);
      if (const int64_t at = BeyondReported(atTheAbort, reported); at >= 0) breaks("buffer-at", at);
      if (state == QV_TRANSFER_AS_FINISHED) {
        ++endedFirst;
        if (!ended) breaks("succeeded-after-the-abort", value);
      } else {
        ++cut;
      }
      if (round % 10 == 0 || round == rounds) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!std::equal(atTheAbort.begin(), atTheAbort.end(), buffer.begin(), [](uint16_t was, const uint16_t& now) {
            return std::atomic_ref<const uint16_t>(now).load() == was;
          })) {
        breaks("written-after-the-abort", 0);
      }
    }
    qv::os::CloseHandle(done);
    QvFreeSystem(handle);
    std::printf("rounds %ld %ld %ld\n", cut, endedFirst, broken);
    return 0;
  });
}

int RefusedAfterGood(uint32_t bits) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Acquired(bits, kDepth);
    HANDLE done = qv::os::CreateEvent(true, false);
    const auto transfer = [&](const char* line, uint16_t channel, uint32_t segment, int64_t start) {
      std::vector<uint16_t> buffer(kDepth, kSentinel);
      IN_PARAMS_TRANSFERDATA request = ChannelRequest(buffer.data(), kDepth);
      request.Channel = channel;
      request.Segment = segment;
      request.StartAddress = start;
      request.NotifyEvent = &done;
      OUT_PARAMS_TRANSFERDATA result{};
      result.ActualLength = -1;
      int32_t token = 0;
      qv::os::ResetEvent(done);
      Check("QvTransferAS", QvTransferAS(handle, &request, &result, &token));
      Check("wait", Ended(done) ? 1 : QV_E_TIMEOUT);
      int64_t value = -1;
      const QV_STATUS state = QvGetTransferASResult(handle, token, &value);
      std::printf("%s %d %lld %lld %lld\n", line, state, static_cast<long long>(value),
                  static_cast<long long>(result.ActualLength), static_cast<long long>(Written(buffer)));
    };
    transfer("good", 1, 1, 0);
    transfer("refused", 1, 2, 0);
    transfer("refused", 2, 2, 0);
    transfer("refused", 2, 1, kDepth + 100);
    qv::os::CloseHandle(done);
    QvFreeSystem(handle);
    return 0;
  });
}

void IgnoreTransferEnd(QVCALLBACK_INFO*) {}

int CallbackFree(uint32_t bits) {
  return Reporting([&] {
    for (int attempt = 1;; ++attempt) {
      std::vector<uint16_t> buffer;
      const QV_SYSTEM_HANDLE handle = AcquireLong(bits, buffer);
      Check("QvRegisterCallbackFnc", QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_TRANSFER, IgnoreTransferEnd));
      std::thread freer([&] {
        WaitForFirstSample(buffer);
        QvFreeSystem(handle);
      });
      IN_PARAMS_TRANSFERDATA request = ChannelRequest(buffer.data(), kLongTransfer);
      OUT_PARAMS_TRANSFERDATA result{};
      const QV_STATUS status = QvTransfer(handle, &request, &result);
      freer.join();
      if (status >= 0 && result.ActualLength == kLongTransfer && attempt < kRaceAttempts) continue;
      std::printf("transfer %d %lld %lld\n", status, static_cast<long long>(result.ActualLength),
                  static_cast<long long>(Written(buffer)));
      return 0;
    }
  });
}

int RefusedStart(uint32_t bits) {
  return Reporting([&] {
    Check("QvInitialize", QvInitialize());
    QV_SYSTEM_HANDLE handle = 0;
    Check("QvGetSystem", QvGetSystem(&handle, 0, 0, bits, 0));
    const QV_STATUS first = QvDo(handle, QV_ACTION_START);
    const QV_STATUS status = QvGetStatus(handle);
    const QV_STATUS second = QvDo(handle, QV_ACTION_START);
    std::printf("start %d %d %d %d\n", first, status, second, SetAgain(handle));
    QvFreeSystem(handle);
    return 0;
  });
}

// The time a thread has spent runnable but waiting for a processor, from its scheduler
// statistics at path; 0 where the kernel keeps none.
std::chrono::nanoseconds Queued(const std::string& path) {
  long long ran = 0, waited = 0;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(file, "%lld %lld", &ran, &waited) != 2) waited = 0;
    std::fclose(file);
  }
  return std::chrono::nanoseconds(waited);
}

// A forked child that leaves with exit(0): its exit code (-1 when it still runs after a minute,
// and it is killed) and how long its exit took of its own time: the time a loaded machine kept it,
// or this thread that looks for its end, waiting for a processor does not count.
// A forked child holds the memory of its parent's threads without the threads: the address
// tree's leak check at its exit would report all of it as lost, after waiting seconds for threads
// it cannot stop. The children leave unchecked (the hook below); the parent is checked as usual.
bool forkedChild = false;

std::pair<int, int64_t> ForkAndExit() {
  const auto watcherQueued = Queued("/proc/thread-self/schedstat");
  const auto forked = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    forkedChild = true;
    std::exit(0);
  }
  // Until the child has ended, left unreaped so that its statistics can still be read.
  const auto giveUp = forked + std::chrono::minutes(1);
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0 &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto took = std::chrono::steady_clock::now() - forked - Queued("/proc/" + std::to_string(child) + "/schedstat") -
                    (Queued("/proc/thread-self/schedstat") - watcherQueued);
  int status = 0;
  if (ended.si_pid != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return {-1, 0};
  }
  ::waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {code, std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(took).count())};
}

int ForkExit(uint32_t bits) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Open(bits, 1'000'000, 500'000);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    const HANDLE end = Start(handle);
    std::string codes;
    int64_t slowest = 0;
    for (int i = 0; i < 3; ++i) {
      const auto [code, ms] = ForkAndExit();
      codes += std::to_string(code) + " ";
      slowest = std::max(slowest, ms);
    }
    const bool first = Ended(end);
    const bool second = Ended(Start(handle));
    std::printf("fork %s%lld %d %d\n", codes.c_str(), static_cast<long long>(slowest), first, second);
    QvFreeSystem(handle);
    return 0;
  });
}

void* HoldOn(void* handle) {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  QvFreeSystem(static_cast<QV_SYSTEM_HANDLE>(reinterpret_cast<uintptr_t>(handle)));
  std::exit(0);
}

int MainExit(uint32_t bits) {
  QV_STATUS status = 0;
  const QV_SYSTEM_HANDLE handle = Take(bits, &status);
  if (status < 0) return 1;
  pthread_t holder;
  if (::pthread_create(&holder, nullptr, HoldOn, reinterpret_cast<void*>(uintptr_t{handle})) != 0) return 1;
  ::pthread_exit(nullptr);
}

int AcquireLoop(uint32_t bits, int rounds) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Acquired(bits, kDepth);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    std::vector<int16_t> samples(kDepth);
    int failed = 0;
    QV_STATUS first = 1;
    for (int i = 0; i < rounds; ++i) {
      try {
        AcquireOnce(handle);
        const IN_PARAMS_TRANSFERDATA request = ChannelRequest(samples.data(), kDepth);
        OUT_PARAMS_TRANSFERDATA result{};
        Check("QvTransfer", QvTransfer(handle, &request, &result));
      } catch (const Failure& failure) {
        if (failed++ == 0) first = failure.status;
      }
    }
    std::printf("done %d %d\n", failed, first);
    QvFreeSystem(handle);
    return 0;
  });
}

// Acquires and transfers channel 1 over and over for `ms` milliseconds: "acquired <n> <ms>" after
// each round that delivered its samples (ms since the first round began), "failed <call> <status>"
// after one that did not, "victim <rounds> <failed>" at the end.
int AcquireFor(uint32_t bits, int64_t ms) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Open(bits, 0, kDepth);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    std::vector<int16_t> samples(kDepth);
    const auto begin = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    };
    int rounds = 0, failed = 0;
    while (elapsed() < ms) {
      try {
        AcquireOnce(handle);
        const IN_PARAMS_TRANSFERDATA request = ChannelRequest(samples.data(), kDepth);
        OUT_PARAMS_TRANSFERDATA result{};
        Check("QvTransfer", QvTransfer(handle, &request, &result));
        std::printf("acquired %d %lld\n", ++rounds, static_cast<long long>(elapsed()));
      } catch (const Failure& failure) {
        ++failed;
        std::printf("failed %s %d\n", failure.call, failure.status);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a system that fails at once, not a flood
      }
      std::fflush(stdout);
    }
    std::printf("victim %d %d\n", rounds, failed);
    QvFreeSystem(handle);
    return 0;
  });
}

int ModeCount(uint16_t mode) {
  uint16_t count = 0;
  std::printf("count %d\n", QvDrvGetAcquisitionSystemCount(mode, &count));
  return 0;
}

int Beyond(uint32_t bits) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Acquired(bits, kDepth);
    std::vector<uint16_t> buffer(16, kSentinel);
    IN_PARAMS_TRANSFERDATA request = ChannelRequest(buffer.data(), 16);
    request.StartAddress = kDepth + 100;
    OUT_PARAMS_TRANSFERDATA result{};
    const QV_STATUS status = QvTransfer(handle, &request, &result);
    std::printf("beyond %d %lld\n", status, static_cast<long long>(Written(buffer)));
    QvFreeSystem(handle);
    return 0;
  });
}

// Rounds of take, commit, acquire, transfer and free until the time is up: every take that
// answered 1 must reach its samples.
int Churn(uint32_t bits, int64_t ms, const char* file) {
  constexpr int64_t kKept = 64;
  if (QvInitialize() < 0) return 1;
  FILE* out = std::fopen(file, "ab");
  if (!out) return 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  long takes = 0, failed = 0;
  Failure first{"none", 0};
  while (std::chrono::steady_clock::now() < end) {
    QV_SYSTEM_HANDLE handle = 0;
    const QV_STATUS taken = QvGetSystem(&handle, BoardType(), Channels(), bits, 0);
    if (taken == QV_E_NO_MATCHING_SYSTEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (taken != 1) {
      // Not a take that answered 1: counted as its own failure.
      if (failed++ == 0) first = {"QvGetSystem", taken};
      continue;
    }
    ++takes;
    try {
      QVACQUISITIONCONFIG acq{};
      acq.Size = sizeof acq;
      Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
      acq.Depth = kDepth;
      acq.SegmentSize = kDepth;
      acq.TriggerTimeout = 50'000'000;  // 5 s
      Check("QvSet acquisition", QvSet(handle, QV_INDEX_ACQUISITION, &acq));
      Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
      AcquireOnce(handle);
      std::vector<int16_t> samples(kKept);
      const IN_PARAMS_TRANSFERDATA request = ChannelRequest(samples.data(), kKept);
      OUT_PARAMS_TRANSFERDATA result{};
      Check("QvTransfer", QvTransfer(handle, &request, &result));
      const int64_t head[3] = {handle, result.ActualStart, result.ActualLength};
      std::fwrite(head, sizeof head, 1, out);
      std::fwrite(samples.data(), sizeof samples[0], samples.size(), out);
    } catch (const Failure& failure) {
      if (failed++ == 0) first = failure;
    }
    if (const QV_STATUS freed = QvFreeSystem(handle); freed < 0 && failed++ == 0) first = {"QvFreeSystem", freed};
  }
  std::fclose(out);
  std::printf("churn %ld %ld %d %s\n", takes, failed, first.status, first.call);
  return 0;
}

// What the commit, road and rates commands program.
struct Settings {
  int64_t rate;  // 0: the system's
  uint32_t mode;  // 0: the system's
  uint32_t segments;
  int64_t depth;
  int64_t segmentSize;
};

Settings ParseSettings(char** args) {
  return {std::atoll(args[0]), static_cast<uint32_t>(std::strtoul(args[1], nullptr, 0)),
          static_cast<uint32_t>(std::atoi(args[2])), std::atoll(args[3]), std::atoll(args[4])};
}

// Takes a system and sets its acquisition.
QV_SYSTEM_HANDLE Configured(uint32_t bits, const Settings& settings) {
  const QV_SYSTEM_HANDLE handle = Open(bits, settings.rate, settings.depth);
  QVACQUISITIONCONFIG acq{};
  acq.Size = sizeof acq;
  Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
  if (settings.mode != 0) acq.Mode = settings.mode;
  acq.SegmentCount = settings.segments;
  acq.SegmentSize = settings.segmentSize;
  Check("QvSet acquisition", QvSet(handle, QV_INDEX_ACQUISITION, &acq));
  return handle;
}

int ReInitialize(uint16_t mode) {
  const QV_STATUS systems = QvInitialize();
  std::printf("reinit %d %d\n", systems, QvReInitialize(mode));
  return 0;
}

int Info(uint32_t bits) {
  return Reporting([&] {
    const QV_STATUS systems = QvInitialize();
    Check("QvInitialize", systems);
    QV_SYSTEM_HANDLE handle = 0;
    Check("QvGetSystem", QvGetSystem(&handle, BoardType(), Channels(), bits, 0));
    QVSYSTEMINFO info{};
    info.Size = sizeof info;
    Check("QvGetSystemInfo", QvGetSystemInfo(handle, &info));
    std::printf("info %d %u %s\n", systems, info.ChannelCount, info.BoardName);
    QvFreeSystem(handle);
    return 0;
  });
}

int CommitDefaults(uint32_t bits) {
  return Reporting([&] {
    Check("QvInitialize", QvInitialize());
    QV_SYSTEM_HANDLE handle = 0;
    Check("QvGetSystem", QvGetSystem(&handle, BoardType(), Channels(), bits, 0));
    QVACQUISITIONCONFIG acq{};
    acq.Size = sizeof acq;
    Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
    std::printf("defaults %d %lld\n", QvDo(handle, QV_ACTION_COMMIT), static_cast<long long>(acq.SampleRate));
    QvFreeSystem(handle);
    return 0;
  });
}

int Rates(uint32_t bits, uint32_t mode) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Configured(bits, {0, mode, 1, 1024, 1024});
    uint32_t size = 0;
    Check("QvGetSystemCaps", QvGetSystemCaps(handle, QV_CAPS_SAMPLE_RATE, nullptr, &size));
    std::printf("rates %u\n", size / static_cast<uint32_t>(sizeof(QVSAMPLERATE_ENTRY)));
    QvFreeSystem(handle);
    return 0;
  });
}

int Commit(uint32_t bits, const Settings& settings) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Configured(bits, settings);
    std::printf("commit %d\n", QvDo(handle, QV_ACTION_COMMIT));
    QvDo(handle, QV_ACTION_COMMIT_COERCE);
    std::printf("unchanged %d\n", QvDo(handle, QV_ACTION_COMMIT_COERCE));
    const int32_t offset = 600;
    SetChannelOne(handle, 1000, &offset);
    std::printf("coerce %d\n", QvDo(handle, QV_ACTION_COMMIT_COERCE));
    QvFreeSystem(handle);
    return 0;
  });
}

int CommitSegments(uint32_t bits, const Settings& settings) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Configured(bits, settings);
    QVSYSTEMINFO info{};
    info.Size = sizeof info;
    Check("QvGetSystemInfo", QvGetSystemInfo(handle, &info));
    for (const auto& [word, action] : {std::pair{"check", QV_ACTION_COMMIT}, std::pair{"coerce", QV_ACTION_COMMIT_COERCE}}) {
      const QV_STATUS status = QvDo(handle, action);
      QVACQUISITIONCONFIG committed{};
      committed.Size = sizeof committed;
      const bool read = QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_COMMITTED, &committed) == QV_STATUS_SUCCESS;
      std::printf("%s %d %d %lld %lld\n", word, status, read ? static_cast<int>(committed.SegmentCount) : -1,
                  read ? static_cast<long long>(committed.SegmentSize) : -1LL, static_cast<long long>(info.MaxMemory));
    }
    QvFreeSystem(handle);
    return 0;
  });
}

int RawSegments(uint32_t bits, const char* device, const Settings& settings) {
  return Reporting([&] {
    Settings taken = settings;
    taken.segmentSize = settings.depth;
    const QV_SYSTEM_HANDLE handle = Configured(bits, taken);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    QVSYSTEMINFO info{};
    info.Size = sizeof info;
    Check("QvGetSystemInfo", QvGetSystemInfo(handle, &info));
    // A handle of this process's own on the system's device: the driver takes this process as
    // the system's owner, whichever of its handles the requests come on.
    const HANDLE raw = qv::os::CreateFile(device, qv::os::GENERIC_READ | qv::os::GENERIC_WRITE, 0, nullptr,
                                          qv::os::OPEN_EXISTING, 0, 0);
    if (raw == INVALID_HANDLE_VALUE) throw Failure{"CreateFile", -1};
    const auto status = [&](uint32_t code, void* in, uint32_t length) {
      int32_t answer = -1;
      uint32_t returned = 0;
      if (!qv::os::DeviceIoControl(raw, code, in, length, &answer, sizeof answer, &returned, nullptr)) return -1;
      return answer;
    };
    const auto params = [&](uint32_t code, uint32_t id, void* record) {
      QVDRV_PARAMS_REQUEST request{id, 0, record, 0};
      return status(code, &request, sizeof request);
    };
    QVACQUISITIONCONFIG acq{};
    Check("get acquisition", params(IOCTL_QV_GET_PARAMS, QV_PARAM_ACQUISITION, &acq));
    acq.SegmentSize = settings.segmentSize;
    QVSYSTEMCONFIG config{sizeof config, 0, &acq, nullptr, nullptr};
    QVDRV_VALIDATE_REQUEST check{0, 0, &config};
    const int32_t checked = status(IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, &check, sizeof check);
    const QVACQUISITIONCONFIG asked = acq;
    QVDRV_VALIDATE_REQUEST coerce{1, 0, &config};
    const int32_t coerced = status(IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, &coerce, sizeof coerce);
    const int64_t coercedSize = acq.SegmentSize;
    acq = asked;
    const int32_t committed = params(IOCTL_QV_SET_PARAMS, QV_PARAM_SYSTEM_CONFIG, &config);
    QVACQUISITIONCONFIG now{};
    Check("get acquisition", params(IOCTL_QV_GET_PARAMS, QV_PARAM_ACQUISITION, &now));
    std::printf("raw %d %d %lld %d %lld %lld\n", checked, coerced, static_cast<long long>(coercedSize), committed,
                static_cast<long long>(now.SegmentSize), static_cast<long long>(info.MaxMemory));
    qv::os::CloseHandle(raw);
    QvFreeSystem(handle);
    return 0;
  });
}

// No trigger source and no trigger time-out: an acquisition waits until its trigger is forced.
void TriggerOnlyWhenForced(QV_SYSTEM_HANDLE handle) {
  QVACQUISITIONCONFIG acq{};
  acq.Size = sizeof acq;
  Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
  acq.TriggerTimeout = -1;
  Check("QvSet acquisition", QvSet(handle, QV_INDEX_ACQUISITION, &acq));
  QVTRIGGERCONFIG trigger{};
  trigger.Size = sizeof trigger;
  trigger.TriggerIndex = 1;
  Check("QvGet trigger", QvGet(handle, QV_INDEX_TRIGGER, QV_CONFIG_CURRENT, &trigger));
  trigger.Source = 0;
  Check("QvSet trigger", QvSet(handle, QV_INDEX_TRIGGER, &trigger));
}

int WatchStatus(uint32_t bits, const Settings& settings) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Configured(bits, settings);
    // The wait for the trigger lasts until QvGetStatus has been seen answering it, however slowly
    // this process runs.
    TriggerOnlyWhenForced(handle);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    Check("QvDo start", QvDo(handle, QV_ACTION_START));
    std::string answers = "status";
    QV_STATUS last = 0x7FFFFFFF;
    bool forced = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (last > 0 && std::chrono::steady_clock::now() < until) {
      const QV_STATUS status = QvGetStatus(handle);
      if (status != last) answers += " " + std::to_string(status);
      last = status;
      if (status == 1 && !forced) {
        Check("QvDo force trigger", QvDo(handle, QV_ACTION_FORCE_TRIGGER));
        forced = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%s\n", answers.c_str());
    QvFreeSystem(handle);
    return 0;
  });
}

std::atomic<int> gEndOfAcquisitions{0};
void CountEndOfAcquisition(QVCALLBACK_INFO*) { ++gEndOfAcquisitions; }

int Road(uint32_t bits, const Settings& settings, const char* file) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Configured(bits, settings);
    Check("QvRegisterCallbackFnc",
          QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_ACQUISITION, CountEndOfAcquisition));
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    HANDLE trigger = 0;
    Check("QvGetEventHandle trigger", QvGetEventHandle(handle, QVDRV_EVENT_TRIGGER, &trigger));
    AcquireOnce(handle);
    pollfd triggered{static_cast<int>(trigger), POLLIN, 0};
    // The callback runs on the API's watcher after the end event was set: wait until it has run
    // (a minute guards against a hang) rather than for a fixed time, which a loaded machine can
    // outlast.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (gEndOfAcquisitions.load() == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("events %d %d\n", ::poll(&triggered, 1, 0), gEndOfAcquisitions.load());

    QVACQUISITIONCONFIG acq{};
    acq.Size = sizeof acq;
    Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_COMMITTED, &acq));
    QVSYSTEMINFO info{};
    info.Size = sizeof info;
    Check("QvGetSystemInfo", QvGetSystemInfo(handle, &info));
    FILE* out = std::fopen(file, "wb");
    Check("fopen", out ? 1 : QV_E_FILENAME);
    const int64_t length = acq.SegmentSize;
    const size_t slot = std::max<size_t>(acq.SampleSize, sizeof(int16_t));
    const size_t bytes = static_cast<size_t>(length) * slot;
    const bool hugePages = Criterion("QVROAD_HUGE_PAGES") != 0;
    int records = 0, differ = 0;
    for (uint32_t segment = 1; segment <= acq.SegmentCount; ++segment) {
      for (uint32_t channel = 1; channel <= info.ChannelCount; ++channel) {
        const SampleBuffer sync(bytes, hugePages), async(bytes, hugePages);
        IN_PARAMS_TRANSFERDATA request = ChannelRequest(sync.data(), length);
        request.Channel = static_cast<uint16_t>(channel);
        request.Segment = segment;
        request.StartAddress = acq.Depth - length;
        OUT_PARAMS_TRANSFERDATA result{}, asyncResult{};
        Check("QvTransfer", QvTransfer(handle, &request, &result));
        request.Buffer = async.data();
        int32_t token = 0;
        Check("QvTransferAS", QvTransferAS(handle, &request, &asyncResult, &token));
        int64_t value = 0;
        const QV_STATUS ended = WaitTransferEnd(handle, token, &value);
        Check("QvGetTransferASResult", ended == QV_TRANSFER_AS_FINISHED ? 1 : ended < 0 ? ended : QV_E_TIMEOUT);
        ++records;
        differ += std::memcmp(sync.data(), async.data(), bytes) != 0 || result.ActualStart != asyncResult.ActualStart ||
                  result.ActualLength != asyncResult.ActualLength;
        const int64_t head[4] = {channel, segment, result.ActualStart, result.ActualLength};
        std::fwrite(head, sizeof head, 1, out);
        std::fwrite(sync.data(), 1, bytes, out);
      }
    }
    std::fclose(out);
    std::printf("transfers %d %d\n", records, differ);

    std::vector<int64_t> stamps(acq.SegmentCount);
    IN_PARAMS_TRANSFERDATA stampRequest = ChannelRequest(stamps.data(), acq.SegmentCount);
    stampRequest.Mode = QV_TRANSFER_TIMESTAMP;
    OUT_PARAMS_TRANSFERDATA stampResult{};
    const QV_STATUS stamped = TimeStamps() ? QvTransfer(handle, &stampRequest, &stampResult) : 0;
    std::printf("stamps %d %lld %lld\n", stamped, static_cast<long long>(stamps.front()),
                static_cast<long long>(stamps.back()));
    const QV_STATUS aborted = QvDo(handle, QV_ACTION_ABORT);
    std::printf("actions %d %d\n", aborted, QvDo(handle, QV_ACTION_RESET));
    QvFreeSystem(handle);
    return 0;
  });
}

// A configuration array of count rows, each with its size and index (a channel's or trigger
// engine's) set, in the words of a row: the count where the first row's size word would be.
template <class Row>
std::vector<Row> RowArray(uint32_t count) {
  std::vector<Row> words(count + 1);
  const uint32_t counted = count;
  std::memcpy(words.data(), &counted, sizeof counted);
  auto* rows = reinterpret_cast<Row*>(reinterpret_cast<uint8_t*>(words.data()) + sizeof counted);
  for (uint32_t i = 0; i < count; ++i) rows[i] = {sizeof(Row), i + 1};
  return words;
}

// Sets every channel's row as an application does: the configuration's array read and written
// back whole.
void SetChannelRows(QV_SYSTEM_HANDLE handle) {
  QVSYSTEMINFO info{};
  info.Size = sizeof info;
  Check("QvGetSystemInfo", QvGetSystemInfo(handle, &info));
  std::vector<QVCHANNELCONFIG> words = RowArray<QVCHANNELCONFIG>(info.ChannelCount);
  Check("QvGet channels", QvGet(handle, QV_INDEX_CHANNEL_ARRAY, QV_CONFIG_CURRENT, words.data()));
  Check("QvSet channels", QvSet(handle, QV_INDEX_CHANNEL_ARRAY, words.data()));
}

// Waits for a line on stdin: the test has looked at the boards.
void AwaitGo() {
  std::string line;
  std::getline(std::cin, line);
}

// A synchronous transfer of a plan (RoadClient plan), its transfer mode QV_TRANSFER_DATA unless
// given.
struct PlannedTransfer {
  int64_t acquisition, channel, segment, start, length, offset;
  uint32_t mode;
};

// Carries out a planned transfer into a buffer that begins `offset` bytes past a multiple of 8
// between guard bytes, and writes its record to out (RoadClient plan).
void WriteTransfer(FILE* out, QV_SYSTEM_HANDLE handle, const PlannedTransfer& planned, size_t sampleBytes) {
  constexpr size_t kGuard = 32;
  constexpr uint8_t kGuardByte = 0x5A;
  const size_t bytes = static_cast<size_t>(planned.length) * sampleBytes;
  std::vector<uint64_t> area((kGuard + 8 + bytes + kGuard) / 8 + 1);
  auto* const base = reinterpret_cast<uint8_t*>(area.data());
  std::memset(base, kGuardByte, area.size() * 8);
  uint8_t* const buffer = base + kGuard + static_cast<size_t>(planned.offset);
  IN_PARAMS_TRANSFERDATA request = ChannelRequest(buffer, planned.length);
  request.Channel = static_cast<uint16_t>(planned.channel);
  request.Segment = static_cast<uint32_t>(planned.segment);
  request.StartAddress = planned.start;
  request.Mode = planned.mode;
  OUT_PARAMS_TRANSFERDATA result{};
  const QV_STATUS status = QvTransfer(handle, &request, &result);
  const int64_t guards = std::count_if(base, buffer, [](uint8_t b) { return b != kGuardByte; }) +
                         std::count_if(buffer + bytes, base + area.size() * 8, [](uint8_t b) { return b != kGuardByte; });
  const int64_t head[10] = {planned.acquisition, planned.channel, planned.segment, planned.start, planned.length,
                            planned.offset, status, result.ActualStart, result.ActualLength, guards};
  std::fwrite(head, sizeof head, 1, out);
  std::fwrite(buffer, 1, bytes, out);
}

int Plan(uint32_t bits, const char* planFile, const char* file) {
  return Reporting([&] {
    std::ifstream plan(planFile);
    Check("plan", plan ? 1 : QV_E_FILENAME);
    FILE* out = std::fopen(file, "wb");
    Check("fopen", out ? 1 : QV_E_FILENAME);
    QV_SYSTEM_HANDLE handle = 0;
    HANDLE end = 0;
    int64_t acquisition = 0, transfers = 0, holdoff = 0;
    size_t sampleBytes = 0;
    std::vector<TriggerRow> triggers;  // the rows the acquisitions that follow set
    uint32_t transferMode = QV_TRANSFER_DATA;
    for (std::string word; plan >> word;) {
      if (word == "holdoff") {
        plan >> holdoff;  // the trigger holdoff of the acquisitions that follow
      } else if (word == "mode") {
        std::string mode;
        plan >> mode;  // the transfer mode of the transfers that follow
        transferMode = static_cast<uint32_t>(std::strtoul(mode.c_str(), nullptr, 0));
      } else if (word == "trigger") {
        TriggerRow row{};
        plan >> row.index >> row.source >> row.condition >> row.level;
        triggers.push_back(row);
      } else if (word == "acquisition") {
        Settings settings{};
        plan >> settings.rate >> settings.mode >> settings.segments >> settings.depth >> settings.segmentSize;
        if (!handle) {
          handle = Open(bits, settings.rate, settings.depth);  // programmed below, as every later one
          Check("QvGetEventHandle", QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end));
        }
        QVACQUISITIONCONFIG acq{};
        acq.Size = sizeof acq;
        Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
        if (settings.rate != 0) acq.SampleRate = settings.rate;
        if (settings.mode != 0) acq.Mode = settings.mode;
        acq.SegmentCount = settings.segments;
        acq.Depth = settings.depth;
        acq.SegmentSize = settings.segmentSize;
        acq.TriggerHoldoff = holdoff;
        Check("QvSet acquisition", QvSet(handle, QV_INDEX_ACQUISITION, &acq));
        if (Criterion("QVROAD_TRIGGER_CHANNEL_ONE")) TriggerOnChannelOne(handle, 0);
        for (const TriggerRow& row : triggers) SetTrigger(handle, row);
        if (Criterion("QVROAD_CHANNEL_ROWS")) {
          SetChannelRows(handle);
          Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT_COERCE));
        } else {
          Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
        }
        // The rows as the driver holds them after the commit (what the commit took back).
        for (const TriggerRow& row : triggers) {
          QVTRIGGERCONFIG held{};
          held.Size = sizeof held;
          held.TriggerIndex = row.index;
          Check("QvGet trigger", QvGet(handle, QV_INDEX_TRIGGER, QV_CONFIG_COMMITTED, &held));
          std::printf("trigger %u %d %u %d\n", held.TriggerIndex, held.Source, held.Condition, held.Level);
        }
        QVACQUISITIONCONFIG committed{};
        committed.Size = sizeof committed;
        Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_COMMITTED, &committed));
        sampleBytes = std::max<size_t>(committed.SampleSize, 1);
        std::printf("starting %lld\n", static_cast<long long>(++acquisition));
        std::fflush(stdout);
        AwaitGo();
        Check("QvDo start", QvDo(handle, QV_ACTION_START));
        pollfd wait{static_cast<int>(end), POLLIN, 0};
        const bool ended = ::poll(&wait, 1, 60'000) == 1;
        std::printf("ended %lld\n", static_cast<long long>(ended ? acquisition : 0));
        std::fflush(stdout);
        AwaitGo();
        Check("end of acquisition", ended ? 1 : QV_E_TIMEOUT);
      } else if (word == "transfer") {
        PlannedTransfer planned{acquisition};
        plan >> planned.channel >> planned.segment >> planned.start >> planned.length >> planned.offset;
        planned.mode = transferMode;
        WriteTransfer(out, handle, planned, sampleBytes);
        ++transfers;
      } else {
        Check("plan word", QV_E_INVALID_REQUEST);
      }
    }
    std::fclose(out);
    std::printf("done %lld\n", static_cast<long long>(transfers));
    if (handle) QvFreeSystem(handle);
    return 0;
  });
}

// While the system waits for its trigger, a commit of another acquisition and an add-on flash
// write (driver parameter 21) sent to the hardware library past the API's state machine, as a
// program may call them; then the trigger is forced and every channel of every segment is
// transferred whole (RoadClient plan's records, acquisition 1).
int ArmedRequests(uint32_t bits, const Settings& settings, const char* file) {
  constexpr uint32_t kReadAddonFlash = 20, kWriteAddonFlash = 21, kFlashOffset = 0x600000;
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Configured(bits, settings);
    TriggerOnlyWhenForced(handle);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    QVACQUISITIONCONFIG committed{}, held{};
    committed.Size = held.Size = sizeof committed;
    Check("QvDrvGetParams acquisition", QvDrvGetParams(handle, QV_PARAM_ACQUISITION, &committed));
    uint8_t flashBefore[8] = {}, flashAfter[8] = {};
    QVDRV_FLASH_REQUEST read{sizeof read, sizeof flashBefore, kFlashOffset, 0, flashBefore};
    Check("QvDrvGetParams add-on flash", QvDrvGetParams(handle, kReadAddonFlash, &read));
    QVSYSTEMINFO info{};
    info.Size = sizeof info;
    Check("QvGetSystemInfo", QvGetSystemInfo(handle, &info));
    std::vector<QVCHANNELCONFIG> channels = RowArray<QVCHANNELCONFIG>(info.ChannelCount);
    std::vector<QVTRIGGERCONFIG> triggers = RowArray<QVTRIGGERCONFIG>(info.TriggerEngineCount);
    auto* channelArray = reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(channels.data());
    auto* triggerArray = reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(triggers.data());
    Check("QvGet channels", QvGet(handle, QV_INDEX_CHANNEL_ARRAY, QV_CONFIG_COMMITTED, channelArray));
    Check("QvGet triggers", QvGet(handle, QV_INDEX_TRIGGER_ARRAY, QV_CONFIG_COMMITTED, triggerArray));

    const HANDLE end = Start(handle);
    const QV_STATUS waiting = QvGetStatus(handle);
    QVACQUISITIONCONFIG other = committed;
    other.Depth *= 2;
    other.SegmentSize *= 2;
    QVSYSTEMCONFIG config{sizeof config, 0, &other, channelArray, triggerArray};
    const QV_STATUS commit = QvDrvDo(handle, QV_ACTION_COMMIT, &config);
    uint8_t written[8] = {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};
    QVDRV_FLASH_REQUEST write{sizeof write, sizeof written, kFlashOffset, 0, written};
    const QV_STATUS flash = QvDrvSetParams(handle, kWriteAddonFlash, &write);
    Check("QvDrvGetParams acquisition", QvDrvGetParams(handle, QV_PARAM_ACQUISITION, &held));
    const bool kept = std::memcmp(&held, &committed, sizeof held) == 0;
    const QV_STATUS stillWaiting = QvGetStatus(handle);
    // Each segment's trigger forced, until the end event (10 s at most).
    bool ended = false;
    pollfd wait{static_cast<int>(end), POLLIN, 0};
    for (int force = 0; force < 100 && !ended; ++force) {
      Check("QvDo force trigger", QvDo(handle, QV_ACTION_FORCE_TRIGGER));
      ended = ::poll(&wait, 1, 100) == 1;
    }
    read.Buffer = flashAfter;
    Check("QvDrvGetParams add-on flash", QvDrvGetParams(handle, kReadAddonFlash, &read));
    const bool flashKept = std::memcmp(flashBefore, flashAfter, sizeof flashAfter) == 0;

    FILE* out = std::fopen(file, "wb");
    Check("fopen", out ? 1 : QV_E_FILENAME);
    const size_t sampleBytes = std::max<uint32_t>(committed.SampleSize, 1);
    for (uint32_t segment = 1; segment <= committed.SegmentCount; ++segment) {
      for (uint32_t channel = 1; channel <= info.ChannelCount; ++channel) {
        const int64_t first = committed.Depth - committed.SegmentSize;
        WriteTransfer(out, handle, {1, channel, segment, first, committed.SegmentSize, 0, 0}, sampleBytes);
      }
    }
    std::fclose(out);
    std::printf("armed %d %d %d %d %d %d %d\n", waiting, commit, flash, kept, stillWaiting, ended, flashKept);
    QvFreeSystem(handle);
    return 0;
  });
}

// One acquisition of an on-board-processing program (its image chosen by the mode's bits 30 and 31)
// and a channel's processed record from the trigger on, a 32-bit word a sample, into file:
// "averaged <status> <actual start> <actual length>".
int Averaged(uint32_t bits, const Settings& settings, uint16_t channel, const char* file) {
  return Reporting([&] {
    const QV_SYSTEM_HANDLE handle = Configured(bits, settings);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    AcquireOnce(handle);
    std::vector<int32_t> sums(static_cast<size_t>(settings.depth));
    IN_PARAMS_TRANSFERDATA request = ChannelRequest(sums.data(), settings.depth);
    request.Channel = channel;
    request.Mode = QV_TRANSFER_FFT;  // the on-board processing's record
    OUT_PARAMS_TRANSFERDATA result{};
    const QV_STATUS status = QvTransfer(handle, &request, &result);
    QvFreeSystem(handle);
    FILE* out = std::fopen(file, "wb");
    Check("fopen", out ? 1 : QV_E_FILENAME);
    std::fwrite(sums.data(), sizeof sums[0], sums.size(), out);
    std::fclose(out);
    std::printf("averaged %d %lld %lld\n", status, static_cast<long long>(result.ActualStart),
                static_cast<long long>(result.ActualLength));
    return 0;
  });
}

}  // namespace

// The leak checker asks this at exit.
#ifdef QV_ADDRESS_SANITIZER
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return forkedChild; }
#endif

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const uint32_t bits = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
  if (command == "acquire" && argc == 7) {
    return Acquire(bits, std::atoll(argv[3]), static_cast<uint32_t>(std::atoi(argv[4])), std::atoi(argv[5]), argv[6]);
  }
  if (command == "transfer" && argc == 4) return TransferTimes(bits, std::atoll(argv[3]));
  if (command == "async" && argc == 4) return AsyncKinds(bits, argv[3]);
  if (command == "free-during" && argc == 4) return FreeDuring(bits, std::atoi(argv[3]));
  if (command == "abort-during" && argc == 3) return AbortDuring(bits);
  if (command == "abort-free" && argc == 4) return AbortAndFree(bits, std::atoll(argv[3]));
  if (command == "abort-rounds" && argc == 4) return AbortRounds(bits, std::atoi(argv[3]));
  if (command == "refused-after" && argc == 3) return RefusedAfterGood(bits);
  if (command == "callback-free" && argc == 3) return CallbackFree(bits);
  if (command == "refused-start" && argc == 3) return RefusedStart(bits);
  if (command == "fork-exit" && argc == 3) return ForkExit(bits);
  if (command == "main-exit" && argc == 3) return MainExit(bits);
  if (command == "acquire-loop" && argc == 4) return AcquireLoop(bits, std::atoi(argv[3]));
  if (command == "acquire-for" && argc == 4) return AcquireFor(bits, std::atoll(argv[3]));
  if (command == "mode-count" && argc == 3) return ModeCount(static_cast<uint16_t>(bits));
  if (command == "beyond" && argc == 3) return Beyond(bits);
  if (command == "offset" && argc == 4) return OffsetTransfer(bits, static_cast<size_t>(std::atoi(argv[3])));
  if (command == "info" && argc == 3) return Info(bits);
  if (command == "reinit" && argc == 3) return ReInitialize(static_cast<uint16_t>(bits));
  if (command == "defaults" && argc == 3) return CommitDefaults(bits);
  if (command == "rates" && argc == 4) return Rates(bits, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)));
  if (command == "commit" && argc == 8) return Commit(bits, ParseSettings(argv + 3));
  if (command == "status" && argc == 8) return WatchStatus(bits, ParseSettings(argv + 3));
  if (command == "segments" && argc == 8) return CommitSegments(bits, ParseSettings(argv + 3));
  if (command == "raw-segments" && argc == 9) return RawSegments(bits, argv[3], ParseSettings(argv + 4));
  if (command == "road" && argc == 9) return Road(bits, ParseSettings(argv + 3), argv[8]);
  if (command == "plan" && argc == 5) return Plan(bits, argv[3], argv[4]);
  if (command == "armed" && argc == 9) return ArmedRequests(bits, ParseSettings(argv + 3), argv[8]);
  if (command == "churn" && argc == 5) return Reporting([&] { return Churn(bits, std::atoll(argv[3]), argv[4]); });
  if (command == "averaged" && argc == 10) {
    return Averaged(bits, ParseSettings(argv + 3), static_cast<uint16_t>(std::atoi(argv[8])), argv[9]);
  }
  if (command == "init") {
    std::printf("init %d\n", QvInitialize());
    return 0;
  }
  if (command == "calibrate" && argc == 3) {
    // A calibration asked of a fresh system, its commit, and a calibration after the commit.
    QV_STATUS status = 0;
    const QV_SYSTEM_HANDLE handle = Take(bits, &status);
    if (status <= 0) return 1;
    const QV_STATUS fresh = QvDo(handle, QV_ACTION_CALIBRATE);
    const QV_STATUS committed = QvDo(handle, QV_ACTION_COMMIT);
    std::printf("calibrate %d %d %d\n", fresh, committed, QvDo(handle, QV_ACTION_CALIBRATE));
    QvFreeSystem(handle);
    return 0;
  }
  if (command == "init-again" && argc == 3) {
    std::printf("init %d\n", QvInitialize());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    std::printf("init %d\n", QvInitialize());
    QV_STATUS status = 0;
    const QV_SYSTEM_HANDLE handle = Take(bits, &status);
    if (status > 0) QvFreeSystem(handle);
    return 0;
  }
  if (command == "hold" || command == "get") {
    QV_STATUS status = 0;
    const QV_SYSTEM_HANDLE handle = Take(bits, &status);
    if (command == "hold") {
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
    }
    if (status > 0) QvFreeSystem(handle);
    return 0;
  }
  std::fprintf(stderr, "usage: RoadClient <command> ... (see the source)\n");
  return 2;
}
