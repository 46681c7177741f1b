// A scriptable stand-in for the three API calls the FFT writer makes (QvGet, QvGetSystemInfo,
// QvTransfer), linked into the unit tests in place of the API library.
#pragma once

#include <cstdint>
#include <vector>

#include "QvApi.h"
#include "QvArbor.h"

namespace qv::fs::test {

struct FakeApi {
  QV_STATUS fftStatus = QV_STATUS_SUCCESS;
  QVFFT_INFO fft{};
  QV_STATUS acquisitionStatus = QV_STATUS_SUCCESS;
  QVACQUISITIONCONFIG acquisition{};
  QV_STATUS infoStatus = QV_STATUS_SUCCESS;
  QVSYSTEMINFO info{};
  // The geometry query (no buffer) and the data transfer: status and actual length each.
  QV_STATUS geometryStatus = QV_STATUS_SUCCESS;
  int64_t geometryLength = 0;
  QV_STATUS dataStatus = QV_STATUS_SUCCESS;
  int64_t dataLength = 0;
  // The words the board delivers; the data transfer copies dataLength of them (at most).
  std::vector<uint32_t> results;

  // What the library asked.
  std::vector<IN_PARAMS_TRANSFERDATA> requests;
  // Set when a data transfer would have written beyond the buffer the library allocated.
  bool overflow = false;
};

// The fake's state, fresh for every test (the test fixture resets it).
FakeApi& Api();

// A system that has FFT enabled with fftSize points, 10 segments, 14-bit samples at 500 MS/s, and
// delivers blocks whole: blocks x (fftSize + 1) words, zero until the test fills them.
void ScriptFftSystem(uint16_t fftSize, uint32_t blocks);

}  // namespace qv::fs::test
