// QvDrvTransferData: a caller's transfer checked against the system's cached configuration and
// turned into the library's transfer (CDriverProxy::TransferData).
//
// Data (mode 0, or any of the bits 0x4, 0x8, 0x10, 0x80000000): channel, buffer alignment,
// length (cut to the segment size + 512), start; the byte length by the family's rule. Time
// stamps (mode bit 0x2 alone): 8 bytes per segment, none of those checks. A buffer at 2 modulo 4
// (of one-byte samples: at any byte) is served as the request one sample (one to three samples)
// earlier and as much longer, reporting the start and length the caller asked for, without a byte
// written before the buffer.
#pragma once

#include "QvDriverProxy.h"
#include "QvFamilyRules.h"

namespace qv::hwlib {

// A transfer's start at or below this is refused.
inline constexpr int64_t kLowestStart = -4'294'967'296;

QV_STATUS TransferForCaller(CDriverProxy& proxy, const CFamilyRules& rules, int row, const IN_PARAMS_TRANSFERDATA& in,
                            OUT_PARAMS_TRANSFERDATA* result);

// The common end of a checked transfer: the byte length of `units` (QV_E_LENGTH from 2^32 bytes
// on), the caller's part of the buffer writable, the caller's event, then
// CDriverProxy::TransferData.
QV_STATUS SendForCaller(CDriverProxy& proxy, int row, TransferRequest& request, int64_t units,
                        const IN_PARAMS_TRANSFERDATA& in, OUT_PARAMS_TRANSFERDATA* result);

// An older-generation library's QvDrvTransferData (its rules' transfer checks).
class COlderRules;
QV_STATUS OlderTransferForCaller(CDriverProxy& proxy, const COlderRules& rules, int row,
                                 const IN_PARAMS_TRANSFERDATA& in, OUT_PARAMS_TRANSFERDATA* result);

}  // namespace qv::hwlib
