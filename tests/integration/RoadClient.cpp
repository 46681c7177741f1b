// An application for the tests of the whole acquisition road: it uses the API library alone.
//   RoadClient acquire <bits> <rate> <range-mV> <level-%> <file>
//       takes a system of that width, programs the rate, channel 1's range and a rising trigger
//       on channel 1 at that level, acquires, and writes channel 1's samples from the trigger on
//       (int16 each) to <file>; prints "ok <handle> <start> <length> <trigger ticks> <tick rate>"
//       (the trigger's time stamp) or "fail <call> <status>"
//   RoadClient hold <bits>      takes a system, prints "<status> <handle>", frees it at the end
//                               of its stdin
//   RoadClient get <bits>       takes a system, prints "<status> <handle>" and ends
//   RoadClient transfer <bits> <samples>
//       acquires one segment of that many samples, prints "ready", then for every line on its
//       stdin transfers channel 1 whole and prints the nanoseconds the transfer took
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QvApi.h"

namespace {

constexpr int64_t kDepth = 2048;
constexpr uint32_t kTimeStampClock133MHz = 1;  // time-stamp configuration bit 0

struct Failure {
  const char* call;
  QV_STATUS status;
};

void Check(const char* call, QV_STATUS status) {
  if (status < 0) throw Failure{call, status};
}

QV_SYSTEM_HANDLE Take(uint32_t bits, QV_STATUS* status) {
  QV_SYSTEM_HANDLE handle = 0;
  *status = QvInitialize();
  if (*status >= 0) *status = QvGetSystem(&handle, 0, 0, bits, 0);
  std::printf("%d %u\n", *status, handle);
  std::fflush(stdout);
  return handle;
}

// Takes a system and programs its acquisition (rate 0: the default rate).
QV_SYSTEM_HANDLE Open(uint32_t bits, int64_t rate, int64_t depth) {
  QV_SYSTEM_HANDLE handle = 0;
  Check("QvInitialize", QvInitialize());
  Check("QvGetSystem", QvGetSystem(&handle, 0, 0, bits, 0));
  QVACQUISITIONCONFIG acq{};
  acq.Size = sizeof acq;
  Check("QvGet acquisition", QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
  if (rate != 0) acq.SampleRate = rate;
  acq.Depth = depth;
  acq.SegmentSize = depth;
  acq.TriggerTimeout = 50'000'000;  // 5 s
  acq.TimeStampConfig = kTimeStampClock133MHz;
  Check("QvSet acquisition", QvSet(handle, QV_INDEX_ACQUISITION, &acq));
  return handle;
}

// Starts the committed acquisition and waits for its end.
void AcquireOnce(QV_SYSTEM_HANDLE handle) {
  HANDLE end = 0;
  Check("QvGetEventHandle", QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end));
  Check("QvDo start", QvDo(handle, QV_ACTION_START));
  pollfd wait{static_cast<int>(end), POLLIN, 0};
  Check("wait", ::poll(&wait, 1, 10000) == 1 ? 1 : QV_E_TIMEOUT);
}

int TransferTimes(uint32_t bits, int64_t samples) {
  try {
    const QV_SYSTEM_HANDLE handle = Open(bits, 0, samples);
    Check("QvDo commit", QvDo(handle, QV_ACTION_COMMIT));
    AcquireOnce(handle);
    std::vector<int16_t> buffer(static_cast<size_t>(samples));
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = 1;
    request.Segment = 1;
    request.Length = samples;
    request.Buffer = buffer.data();
    std::printf("ready\n");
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
  } catch (const Failure& failure) {
    std::printf("fail %s %d\n", failure.call, failure.status);
    return 1;
  }
}

int Acquire(uint32_t bits, int64_t rate, uint32_t range, int32_t level, const char* file) {
  QV_SYSTEM_HANDLE handle = 0;
  try {
    handle = Open(bits, rate, kDepth);
    QVCHANNELCONFIG channel{};
    channel.Size = sizeof channel;
    channel.ChannelIndex = 1;
    Check("QvGet channel", QvGet(handle, QV_INDEX_CHANNEL, QV_CONFIG_CURRENT, &channel));
    channel.InputRange = range;
    Check("QvSet channel", QvSet(handle, QV_INDEX_CHANNEL, &channel));
    QVTRIGGERCONFIG trigger{};
    trigger.Size = sizeof trigger;
    trigger.TriggerIndex = 1;
    Check("QvGet trigger", QvGet(handle, QV_INDEX_TRIGGER, QV_CONFIG_CURRENT, &trigger));
    trigger.Source = 1;
    trigger.Condition = 1;
    trigger.Level = level;
    Check("QvSet trigger", QvSet(handle, QV_INDEX_TRIGGER, &trigger));
    const QV_STATUS committed = QvDo(handle, QV_ACTION_COMMIT);
    Check("QvDo commit", committed == QV_STATUS_SUCCESS ? committed : QV_E_INVALID_PARAMETER);
    AcquireOnce(handle);

    std::vector<int16_t> samples(kDepth);
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = 1;
    request.Segment = 1;
    request.StartAddress = 0;
    request.Length = kDepth;
    request.Buffer = samples.data();
    OUT_PARAMS_TRANSFERDATA result{};
    Check("QvTransfer samples", QvTransfer(handle, &request, &result));
    // Time stamps: entry 1 is the first segment's trigger time in ticks of the stamp clock.
    int64_t stamps[2] = {};
    IN_PARAMS_TRANSFERDATA stampRequest{};
    stampRequest.Channel = 1;
    stampRequest.Mode = 2;
    stampRequest.Segment = 1;
    stampRequest.Length = 2;
    stampRequest.Buffer = stamps;
    OUT_PARAMS_TRANSFERDATA stampResult{};
    Check("QvTransfer time stamps", QvTransfer(handle, &stampRequest, &stampResult));
    Check("QvFreeSystem", QvFreeSystem(handle));

    FILE* out = std::fopen(file, "wb");
    Check("fopen", out ? 1 : QV_E_FILENAME);
    std::fwrite(samples.data(), sizeof samples[0], samples.size(), out);
    std::fclose(out);
    std::printf("ok %u %lld %lld %lld %d\n", handle, static_cast<long long>(result.ActualStart),
                static_cast<long long>(result.ActualLength), static_cast<long long>(stamps[1]), stampResult.LowPart);
    return 0;
  } catch (const Failure& failure) {
    std::printf("fail %s %d\n", failure.call, failure.status);
    if (handle != 0) QvFreeSystem(handle);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const uint32_t bits = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
  if (command == "acquire" && argc == 7) {
    return Acquire(bits, std::atoll(argv[3]), static_cast<uint32_t>(std::atoi(argv[4])), std::atoi(argv[5]), argv[6]);
  }
  if (command == "transfer" && argc == 4) return TransferTimes(bits, std::atoll(argv[3]));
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
  std::fprintf(stderr, "usage: RoadClient acquire|hold|get ...\n");
  return 2;
}
