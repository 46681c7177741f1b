// QvFftTransferAndSave: the on-board FFT results of one channel into an FFT result file.
//
// Everything that can refuse the call (the FFT settings, the geometry, both transfers, the block
// range) is settled before the file is created, so a refused call leaves no file behind; the
// header's block count is what the data that follows it holds.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "QvApi.h"
#include "QvArbor.h"
#include "QvFftFile.h"
#include "QvFs.h"
#include "QvGuard.h"

namespace qv::fs {
namespace {

constexpr uint32_t kAllBlocks = 0xFFFFFFFF;

// A double truncated to a 64-bit integer, or false when it has no such value.
bool Truncate(double value, int64_t* result) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(value >= -kLimit && value < kLimit)) return false;  // NaN fails here as well
  *result = static_cast<int64_t>(value);
  return true;
}

QV_STATUS TransferAndSave(QV_SYSTEM_HANDLE handle, const char* fileName, uint16_t channel,
                          uint32_t startBlock, uint32_t blockCount, double startAddress,
                          double length, uint32_t window, uint32_t saveMode) {
  QVFFT_INFO fft{};
  fft.Size = sizeof fft;
  QV_STATUS status = QvGet(handle, 0, QV_PARAM_FFT_INFO, &fft);
  if (status < 0) return status;
  if (!fft.Enable || fft.FftSize < 2 || blockCount == 0) return QV_E_MISC;

  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  status = QvGet(handle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &acquisition);
  if (status < 0) return status;
  if (!fileName) return QV_E_NULL_POINTER;

  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = channel;
  request.Mode = QV_TRANSFER_FFT;
  request.Segment = 1;
  if (!Truncate(startAddress, &request.StartAddress)) return QV_E_START_ADDRESS;
  if (!Truncate(length, &request.Length) || request.Length <= 0) return QV_E_LENGTH;

  // The geometry first: the driver may deliver more than was asked for.
  OUT_PARAMS_TRANSFERDATA geometry{};
  status = QvTransfer(handle, &request, &geometry);
  if (status < 0) return status;
  const auto words = static_cast<uint64_t>(std::max(request.Length, geometry.ActualLength));
  if (words > SIZE_MAX / sizeof(uint32_t)) return QV_E_MEMORY;
  std::unique_ptr<uint32_t[]> results(new (std::nothrow) uint32_t[words]());
  if (!results) return QV_E_MEMORY;

  request.Buffer = results.get();
  OUT_PARAMS_TRANSFERDATA transferred{};
  status = QvTransfer(handle, &request, &transferred);
  if (status < 0) return status;

  // Blocks of N + 1 words (N / 2 results kept, the exponent last); only whole blocks that the
  // transfer delivered are stored.
  const uint64_t fftSize = fft.FftSize;
  const uint64_t blockWords = fftSize + 1;
  const uint64_t delivered = std::clamp<int64_t>(transferred.ActualLength, 0, static_cast<int64_t>(words));
  uint64_t count = delivered / blockWords;
  if (fft.OneBlockPerSegment) count = std::min<uint64_t>({count, blockCount, acquisition.SegmentCount});
  else if (blockCount != kAllBlocks) count = std::min<uint64_t>(count, blockCount);
  if (startBlock == 0 || startBlock > count) return QV_E_SEGMENT;

  QVSYSTEMINFO info{};
  info.Size = sizeof info;
  status = QvGetSystemInfo(handle, &info);
  if (status < 0) return status;

  File file(std::fopen(fileName, "wb"));
  if (!file) return QV_E_MISC;
  FftFileHeader header;
  header.sampleRate = acquisition.SampleRate;
  header.sampleBits = info.SampleBits;
  header.actualLength = transferred.ActualLength;
  header.startBlock = startBlock;
  header.blockCount = static_cast<uint32_t>(count);
  header.blockSize = static_cast<uint32_t>(fftSize / 2 + 1);
  header.startAddress = request.StartAddress;
  header.window = window;
  header.saveMode = saveMode;
  if (!WriteFftFileHeader(file.get(), header)) return QV_E_MISC;

  const size_t kept = fftSize / 2;
  for (uint64_t k = startBlock - 1u; k < count; ++k) {
    const uint32_t* block = results.get() + k * blockWords;
    if (std::fwrite(block, sizeof *block, kept, file.get()) != kept ||
        std::fwrite(block + fftSize, sizeof *block, 1, file.get()) != 1)
      return QV_E_MISC;
  }
  if (std::fclose(file.release()) != 0) return QV_E_MISC;
  return QV_STATUS_SUCCESS;
}

}  // namespace
}  // namespace qv::fs

QV_EXPORT QV_STATUS QvFftTransferAndSave(QV_SYSTEM_HANDLE handle, const char* fileName,
                                         uint16_t channel, uint32_t startBlock,
                                         uint32_t blockCount, double startAddress, double length,
                                         uint32_t window, uint32_t saveMode) {
  return qv::Guard([&] {
    return qv::fs::TransferAndSave(handle, fileName, channel, startBlock, blockCount,
                                   startAddress, length, window, saveMode);
  });
}
