// Fuzz target: the FFT result file reader, header and blocks, on a file holding the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "QvFs.h"

namespace {

constexpr uint32_t kLargestBlock = 1 << 16;

// The file lives in memory and is made once per process; its /proc path lets the reader open it by
// name.
const std::string& InputFile() {
  static const std::string path = "/proc/self/fd/" + std::to_string(memfd_create("fft-input", 0));
  return path;
}

void ReadBlock(const char* path, uint32_t block, uint32_t blockSize) {
  // Bounds the memory used, and keeps blockSize - 1 from being 0 or wrapping.
  if (blockSize < 2 || blockSize > kLargestBlock) return;
  std::vector<int16_t> real(blockSize - 1), imaginary(blockSize - 1);
  int16_t exponent = 0;
  QvReadFftFile(path, block, blockSize, real.data(), imaginary.data(), &exponent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = InputFile();
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  // Emptying the file first removes the tail of a longer earlier input.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  int64_t rate = 0, start = 0, length = 0;
  uint32_t bits = 0, startBlock = 0, blockSize = 0, blockCount = 0, window = 0, saveMode = 0;
  const QV_STATUS offset = QvReadFftFileHeader(path.c_str(), &rate, &start, &length, &bits, &startBlock,
                                               &blockSize, &blockCount, &window, &saveMode);
  if (offset < 0) {
    // Even with the header refused, the block reader gets a try, with a size from 2 to 17.
    ReadBlock(path.c_str(), 1, size ? 2 + data[0] % 16 : 2);
    return 0;
  }
  // The header cannot end beyond the file.
  if (offset > static_cast<QV_STATUS>(size)) __builtin_trap();
  ReadBlock(path.c_str(), 1, blockSize);
  // With startBlock 3 and blockCount 5 this asks for block 3, and the next line for block 4, one
  // further.
  ReadBlock(path.c_str(), blockCount - startBlock + 1, blockSize);
  ReadBlock(path.c_str(), blockCount - startBlock + 2, blockSize);
  // A block size that disagrees with the header's.
  ReadBlock(path.c_str(), 1, blockSize + 1);
  return 0;
}
