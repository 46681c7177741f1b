/*
 * Answers the API calls from one shared state object: a test scripts statuses, structures and
 * result words, runs the library, then inspects the recorded requests. ScriptFftSystem replaces
 * that state whole, so it has to run before a test changes single fields. A transfer without a
 * buffer is the geometry query and one with a buffer copies the scripted words.
 */
#include "FakeApi.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

namespace qv::fs::test {

FakeApi& Api() {
  static FakeApi api;
  return api;
}

void ScriptFftSystem(uint16_t fftSize, uint32_t blocks) {
  FakeApi& api = Api();
  // Assigning a fresh object also drops recorded requests and the overflow flag of an earlier
  // test.
  api = FakeApi{};
  api.fft.Size = sizeof api.fft;
  api.fft.FftSize = fftSize;
  api.fft.Enable = 1;
  api.acquisition.Size = sizeof api.acquisition;
  api.acquisition.SampleRate = 500000000;
  api.acquisition.SegmentCount = 10;
  api.info.Size = sizeof api.info;
  api.info.SampleBits = 14;
  // With 512 points and 10 blocks this gives 10 * 513 = 5130 words, which both transfer lengths
  // then report.
  api.results.assign(size_t{blocks} * (fftSize + 1u), 0);
  api.geometryLength = api.dataLength = static_cast<int64_t>(api.results.size());
}

}  // namespace qv::fs::test

using qv::fs::test::Api;

extern "C" QV_STATUS QvGet(QV_SYSTEM_HANDLE, uint32_t index, uint32_t config, void* buffer) {
  if (index == QV_INDEX_ACQUISITION && config == QV_CONFIG_CURRENT) {
    if (Api().acquisitionStatus < 0) return Api().acquisitionStatus;
    std::memcpy(buffer, &Api().acquisition, sizeof Api().acquisition);
    return Api().acquisitionStatus;
  }
  if (index != 0 || config != QV_PARAM_FFT_INFO) return QV_E_PARAMETER_ID;
  if (Api().fftStatus < 0) return Api().fftStatus;
  std::memcpy(buffer, &Api().fft, sizeof Api().fft);
  return Api().fftStatus;
}

extern "C" QV_STATUS QvGetSystemInfo(QV_SYSTEM_HANDLE, QVSYSTEMINFO* info) {
  if (Api().infoStatus < 0) return Api().infoStatus;
  *info = Api().info;
  return Api().infoStatus;
}

extern "C" QV_STATUS QvTransfer(QV_SYSTEM_HANDLE, const IN_PARAMS_TRANSFERDATA* request,
                                OUT_PARAMS_TRANSFERDATA* result) {
  auto& api = Api();
  api.requests.push_back(*request);
  result->ActualStart = request->StartAddress;
  if (!request->Buffer) {
    result->ActualLength = api.geometryLength;
    return api.geometryStatus;
  }
  if (api.dataStatus < 0) return api.dataStatus;
  result->ActualLength = api.dataLength;
  // Like a driver, write what the transfer delivers, whatever the request's length said.
  const size_t words = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(api.dataLength, 0)), api.results.size());
  // The allocator reports the block's real size, so Buffer must be the start of a heap allocation.
  const size_t room = malloc_usable_size(request->Buffer) / sizeof(uint32_t);
  api.overflow = api.overflow || words > room;
  // The copy is clamped to the room, so a short buffer sets the flag instead of corrupting the
  // heap.
  std::memcpy(request->Buffer, api.results.data(), std::min(words, room) * sizeof(uint32_t));
  return api.dataStatus;
}
