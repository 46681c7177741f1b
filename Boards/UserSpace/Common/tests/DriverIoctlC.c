/* The I/O-control interface as a C program sees it. */
#include "QvDriverIoctl.h"

uint32_t QvTestTransferCode(void);

uint32_t QvTestTransferCode(void) {
  QVDRV_TRANSFER_REQUEST request = {0};
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  return request.FirstChunk ? IOCTL_QV_TRANSFER_DATA : 0;
}
