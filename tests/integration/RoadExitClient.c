/* An application in C that leaves main with an asynchronous transfer in flight: it takes a
 * 12-bit system, commits a depth of 8 M samples, queues a transfer of channel 1 (request and
 * result records on main's stack, the buffer one it never frees) and returns 0 at once. Prints
 * "queued <status>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QvApi.h"

int main(void) {
  const int64_t samples = 8 * 1024 * 1024;
  QV_SYSTEM_HANDLE handle = 0;
  if (QvInitialize() < 0 || QvGetSystem(&handle, 0, 0, 12, 0) < 0) return 2;
  QVACQUISITIONCONFIG acquisition;
  memset(&acquisition, 0, sizeof acquisition);
  acquisition.Size = sizeof acquisition;
  QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acquisition);
  acquisition.Depth = samples;
  acquisition.SegmentSize = samples;
  QvSet(handle, QV_INDEX_ACQUISITION, &acquisition);
  if (QvDo(handle, QV_ACTION_COMMIT) < 0) return 3;

  IN_PARAMS_TRANSFERDATA request;
  OUT_PARAMS_TRANSFERDATA result;
  memset(&request, 0, sizeof request);
  request.Channel = 1;
  request.Segment = 1;
  request.Length = samples;
  request.Buffer = malloc((size_t)samples * 2);
  int32_t token = 0;
  printf("queued %d\n", QvTransferAS(handle, &request, &result, &token));
  fflush(stdout);
  return 0;
}
