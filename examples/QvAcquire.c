/* QvAcquire: a typical acquisition through the API, from start to end.
 *
 *   QvAcquire [sample-bits [output-file [board-type]]]      (defaults: 12, QvAcquire.csv, 0)
 *
 * Takes a free system with the given sample width and board type (0: any), sets the acquisition,
 * every channel and the trigger, commits, starts, waits for the end of the acquisition on the
 * API's event, transfers every channel, prints what it captured and writes the samples (in volts)
 * to a CSV file. Every call's status is checked; the first failure ends the program with its text. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QvApi.h"

/* What this example asks of the system. */
#define SAMPLE_RATE 10000000 /* samples per second */
#define DEPTH 4096           /* samples after the trigger */
#define PRE_TRIGGER 1024     /* samples before it (the trigger holdoff keeps them) */
#define INPUT_RANGE 2000     /* millivolts peak to peak: +-1 V */
#define TRIGGER_LEVEL 10     /* percent of the range, on channel 1, rising */
#define WAIT_MS 10000        /* for the end of the acquisition */
#define MAX_CHANNELS 16

static QV_SYSTEM_HANDLE g_system;

/* Prints the status text and ends the program, freeing the system it holds. */
static void Fail(const char* call, QV_STATUS status) {
  char text[256];
  QvGetErrorString(status, text, (int32_t)sizeof text);
  fprintf(stderr, "%s failed: %d, %s\n", call, (int)status, text);
  if (g_system != 0) QvFreeSystem(g_system);
  exit(1);
}

/* Calls an API function; any negative status ends the program. */
#define CHECK(call)                                 \
  do {                                              \
    const QV_STATUS status_ = (call);               \
    if (status_ < 0) Fail(#call, status_);          \
  } while (0)

/* A sample code in volts: the inverse of the system's coding, where SampleOffset is the code of
 * the channel's DC offset and the code moves by |SampleResolution| - 1 over half the range,
 * downwards as the input rises where the resolution is positive and upwards where it is negative
 * (Api/README.md, "Sample codes"). */
static double Volts(const QVACQUISITIONCONFIG* acq, const QVCHANNELCONFIG* channel, const void* samples,
                    int64_t i) {
  const double code = acq->SampleSize == 1 ? (double)((const uint8_t*)samples)[i]
                                           : (double)((const int16_t*)samples)[i];
  const double resolution = acq->SampleResolution > 0 ? acq->SampleResolution - 1.0 : acq->SampleResolution + 1.0;
  const double halfRange = channel->InputRange / 2000.0;
  return channel->DcOffset / 1000.0 + (acq->SampleOffset - code) * halfRange / resolution;
}

int main(int argc, char** argv) {
  const uint32_t bits = argc > 1 ? (uint32_t)atoi(argv[1]) : 12;
  const char* outputFile = argc > 2 ? argv[2] : "QvAcquire.csv";
  const uint32_t boardType = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 0) : 0;

  /* 1. Initialise: the resource manager enumerates the systems. */
  QV_STATUS systems = QvInitialize();
  if (systems < 0) Fail("QvInitialize()", systems);

  /* 2. Take a free system of that sample width and board type for this process. */
  CHECK(QvGetSystem(&g_system, boardType, 0, bits, 0));
  QVSYSTEMINFO info = {.Size = sizeof info};
  CHECK(QvGetSystemInfo(g_system, &info));
  printf("System: %s, %u channels, %u bits, handle 0x%X (%d systems found)\n", info.BoardName,
         info.ChannelCount, info.SampleBits, g_system, (int)systems);

  /* 3. Acquisition, channels and trigger: read the configuration being edited, change it, write
   *    it back. */
  QVACQUISITIONCONFIG acq = {.Size = sizeof acq};
  CHECK(QvGet(g_system, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acq));
  acq.SampleRate = SAMPLE_RATE;
  acq.Depth = DEPTH;
  acq.SegmentSize = DEPTH + PRE_TRIGGER;
  acq.TriggerHoldoff = PRE_TRIGGER;
  acq.TriggerTimeout = 10000000; /* 1 s in 100 ns units: no signal never hangs the program */
  CHECK(QvSet(g_system, QV_INDEX_ACQUISITION, &acq));

  const uint32_t channels = info.ChannelCount < MAX_CHANNELS ? info.ChannelCount : MAX_CHANNELS;
  for (uint32_t c = 1; c <= channels; ++c) {
    QVCHANNELCONFIG channel = {.Size = sizeof channel, .ChannelIndex = c};
    CHECK(QvGet(g_system, QV_INDEX_CHANNEL, QV_CONFIG_CURRENT, &channel));
    channel.Coupling = 1; /* DC */
    channel.InputRange = INPUT_RANGE;
    channel.Impedance = 50;
    channel.DcOffset = 0;
    CHECK(QvSet(g_system, QV_INDEX_CHANNEL, &channel));
  }

  QVTRIGGERCONFIG trigger = {.Size = sizeof trigger, .TriggerIndex = 1};
  CHECK(QvGet(g_system, QV_INDEX_TRIGGER, QV_CONFIG_CURRENT, &trigger));
  trigger.Source = 1;    /* channel 1 */
  trigger.Condition = 1; /* rising edge */
  trigger.Level = TRIGGER_LEVEL;
  CHECK(QvSet(g_system, QV_INDEX_TRIGGER, &trigger));

  /* 4. Commit: the driver checks and applies the configuration; 2 means it changed some values.
   *    The committed copy holds what it applied. */
  QV_STATUS committed = QvDo(g_system, QV_ACTION_COMMIT_COERCE);
  if (committed < 0) Fail("QvDo(commit)", committed);
  CHECK(QvGet(g_system, QV_INDEX_ACQUISITION, QV_CONFIG_COMMITTED, &acq));
  QVCHANNELCONFIG applied[MAX_CHANNELS];
  for (uint32_t c = 1; c <= channels; ++c) {
    applied[c - 1] = (QVCHANNELCONFIG){.Size = sizeof applied[0], .ChannelIndex = c};
    CHECK(QvGet(g_system, QV_INDEX_CHANNEL, QV_CONFIG_COMMITTED, &applied[c - 1]));
  }
  CHECK(QvGet(g_system, QV_INDEX_TRIGGER, QV_CONFIG_COMMITTED, &trigger));
  printf("Configuration%s: %lld S/s, mode %u, depth %lld, segment %lld, pre-trigger %lld; "
         "%u mV ranges; trigger on channel %d, %s, level %d %%\n",
         committed == QV_STATUS_COERCED ? " (coerced)" : "", (long long)acq.SampleRate, acq.Mode,
         (long long)acq.Depth, (long long)acq.SegmentSize, (long long)acq.TriggerHoldoff,
         applied[0].InputRange, (int)trigger.Source, trigger.Condition ? "rising" : "falling", (int)trigger.Level);

  /* 5. Start, and wait for the end of the acquisition: the API's event is a descriptor that
   *    becomes readable when it is set. */
  HANDLE endOfAcquisition = 0;
  CHECK(QvGetEventHandle(g_system, QVDRV_EVENT_END_OF_ACQUISITION, &endOfAcquisition));
  CHECK(QvDo(g_system, QV_ACTION_START));
  struct pollfd wait = {.fd = (int)endOfAcquisition, .events = POLLIN};
  if (poll(&wait, 1, WAIT_MS) != 1) Fail("waiting for the end of the acquisition", QV_E_TIMEOUT);
  CHECK(QvGetStatus(g_system));

  /* 6. Transfer each channel: from PRE_TRIGGER samples before the trigger to the end of the
   *    segment. The actual start tells where the trigger lies in the buffer. */
  const int64_t length = PRE_TRIGGER + DEPTH;
  void* samples[MAX_CHANNELS] = {0};
  OUT_PARAMS_TRANSFERDATA result = {0};
  for (uint32_t c = 1; c <= channels; ++c) {
    samples[c - 1] = calloc((size_t)length, acq.SampleSize);
    if (!samples[c - 1]) Fail("calloc", QV_E_MEMORY);
    IN_PARAMS_TRANSFERDATA request = {.Channel = (uint16_t)c, .Mode = 0, .Segment = 1,
                                      .StartAddress = -PRE_TRIGGER, .Length = length,
                                      .Buffer = samples[c - 1], .NotifyEvent = NULL};
    CHECK(QvTransfer(g_system, &request, &result));
  }
  printf("Trigger at sample %lld of %lld transferred (start %lld)\n", (long long)-result.ActualStart,
         (long long)result.ActualLength, (long long)result.ActualStart);

  /* 7. Done with the system: give it back. */
  CHECK(QvFreeSystem(g_system));
  g_system = 0;

  /* What was captured: per channel minimum, maximum and mean, and every sample in the file. */
  FILE* out = fopen(outputFile, "w");
  if (!out) Fail("fopen", QV_E_FILENAME);
  fprintf(out, "sample");
  for (uint32_t c = 1; c <= channels; ++c) fprintf(out, ",ch%u", c);
  fprintf(out, "\n");
  for (uint32_t c = 1; c <= channels; ++c) {
    double low = 1e9, high = -1e9, sum = 0;
    for (int64_t i = 0; i < result.ActualLength; ++i) {
      const double v = Volts(&acq, &applied[c - 1], samples[c - 1], i);
      low = v < low ? v : low;
      high = v > high ? v : high;
      sum += v;
    }
    printf("Channel %u: min %.4f V, max %.4f V, mean %.4f V\n", c, low, high, sum / (double)result.ActualLength);
  }
  for (int64_t i = 0; i < result.ActualLength; ++i) {
    fprintf(out, "%lld", (long long)(result.ActualStart + i));
    for (uint32_t c = 1; c <= channels; ++c) fprintf(out, ",%.6f", Volts(&acq, &applied[c - 1], samples[c - 1], i));
    fprintf(out, "\n");
  }
  fclose(out);
  for (uint32_t c = 1; c <= channels; ++c) free(samples[c - 1]);
  printf("Samples written to %s\n", outputFile);
  return 0;
}
