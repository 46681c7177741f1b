// QvDrvTransferData of an older-generation library: the checks against the cached configuration
// with the family's channel, alignment and sample-size rules. A misaligned buffer that the
// family serves is asked for from an earlier sample into the library's aligned area, never by
// writing into the bytes before the caller's buffer.
#include "QvMemory.h"
#include "QvOlderRules.h"
#include "QvTransfer.h"

namespace qv::hwlib {
namespace {

bool ChannelAllowed(const OlderTransferRules& rules, uint32_t channel, const SystemView& system) {
  const uint32_t channels = system.info.ChannelCount;
  // Rejecting every channel when the count is 0 also keeps channels - 1 below from wrapping.
  if (channel == 0 || channel > channels) return false;
  if (rules.channels == TransferChannels::Any || (system.acquisition.Mode & kDualChannel)) return true;
  // With four channels, 1 and 3 pass here while 2 and 4 need dual-channel mode.
  return channel % 2 == 1 && channel <= channels - 1;
}

bool ModeAllowed(const OlderTransferRules& rules, uint32_t mode, const SystemView& system) {
  // Mode 0 passes this mask test, but a family with FFT words can still refuse it below.
  if (mode != 0 && (mode & ~rules.modes)) return false;
  if (!rules.fftWords) return true;
  const bool fftAcquisition = system.acquisition.Mode & QV_MODE_HW_AVERAGING;
  // The two flags must agree, so a plain transfer from an averaging acquisition fails just as an
  // FFT transfer from a plain one does.
  return fftAcquisition == ((mode & QV_TRANSFER_FFT) != 0);
}

// The samples the request starts before the caller's buffer, or QV_E_NOT_DWORD_ALIGNED.
QV_STATUS LeadingUnits(const OlderTransferRules& rules, const void* buffer, uint32_t unit, uint32_t* leading) {
  // A buffer at 0x1002 gives 2; a null buffer gives 0 and so counts as aligned.
  const auto misalignment = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer) % 4);
  *leading = 0;
  switch (rules.alignment) {
    case TransferAlignment::Unchecked:
      return QV_STATUS_SUCCESS;
    case TransferAlignment::TwoModFour:
      // One 2-byte sample covers the gap back to the multiple of 4; with any other unit the buffer
      // is refused.
      if (misalignment == 2 && unit == 2) *leading = 1;
      return misalignment == 0 || *leading ? QV_STATUS_SUCCESS : QV_E_NOT_DWORD_ALIGNED;
    case TransferAlignment::AnyBytes:
      // Only 1-byte samples can fill a gap of 1 to 3 bytes exactly; for wider units *leading stays
      // 0 and a misaligned buffer fails.
      if (unit == 1) *leading = misalignment;
      return misalignment == 0 || *leading ? QV_STATUS_SUCCESS : QV_E_NOT_DWORD_ALIGNED;
    case TransferAlignment::Dword:
      return misalignment == 0 ? QV_STATUS_SUCCESS : QV_E_NOT_DWORD_ALIGNED;
  }
  return QV_E_NOT_DWORD_ALIGNED;
}

}  // namespace

QV_STATUS OlderTransferForCaller(CDriverProxy& proxy, const COlderRules& rules, int row,
                                 const IN_PARAMS_TRANSFERDATA& in, OUT_PARAMS_TRANSFERDATA* result) {
  const OlderTransferRules& transfers = rules.transfers();
  const SystemView system(proxy.table().rows[row]);
  const QVACQUISITIONCONFIG& cached = system.acquisition;
  // The place of the mode test decides which code a request with both a bad mode and a bad segment
  // gets: QV_E_TRANSFER_MODE here, QV_E_SEGMENT for families with FFT words.
  if (!transfers.fftWords && !ModeAllowed(transfers, in.Mode, system)) return QV_E_TRANSFER_MODE;
  if (in.Segment == 0 || in.Segment > cached.SegmentCount) return QV_E_SEGMENT;
  if (transfers.fftWords && !ModeAllowed(transfers, in.Mode, system)) return QV_E_TRANSFER_MODE;
  if (!ChannelAllowed(transfers, in.Channel, system)) return QV_E_CHANNEL_INDEX;
  if (in.Length <= 0) return QV_E_LENGTH;
  int64_t units = in.Length;
  int64_t limit = 0;
  // Overlong requests are shortened, not refused: a segment of 1024 caps a length of 4096 at 1536.
  // If the sum overflows, no cap applies.
  if (!__builtin_add_overflow(cached.SegmentSize, int64_t{512}, &limit)) units = std::min(units, limit);
  if (in.StartAddress > cached.Depth || in.StartAddress <= kLowestStart) return QV_E_START_ADDRESS;
  if (!os::IsWritable(result, sizeof *result)) return QV_E_INVALID_POINTER;

  TransferRequest request;
  request.channel = in.Channel;
  request.mode = in.Mode;
  request.segment = in.Segment;
  request.buffer = in.Buffer;
  if (transfers.fftWords && (in.Mode & QV_TRANSFER_FFT)) {
    // With 4-byte words neither shifting rule can move the start, so an FFT buffer must be a
    // multiple of 4 unless alignment is unchecked.
    request.unit = 4;
  } else {
    request.unit = transfers.acquisitionSampleSize ? cached.SampleSize : system.info.SampleSize;
  }
  if (request.unit == 0) return QV_E_LENGTH;
  const QV_STATUS aligned = LeadingUnits(transfers, in.Buffer, request.unit, &request.leadingUnits);
  if (aligned != QV_STATUS_SUCCESS) return aligned;
  // The length grows by as much as the start moves back, so the end stays put: start 100 and
  // length 50 with one leading sample become 99 and 51, both ending at 150.
  units += request.leadingUnits;
  request.start = in.StartAddress - request.leadingUnits;
  return SendForCaller(proxy, row, request, units, in, result);
}

}  // namespace qv::hwlib
