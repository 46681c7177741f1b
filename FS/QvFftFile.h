// The FFT result file: its text header and the packing of the result words (format in QvFs.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "QvStatus.h"

namespace qv::fs {

// An open stdio file, closed when it goes.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct FftFileHeader {
  int64_t sampleRate = 0;
  int64_t startAddress = 0;
  int64_t actualLength = 0;
  uint32_t sampleBits = 0;
  uint32_t startBlock = 0;
  uint32_t blockSize = 0;
  uint32_t blockCount = 0;
  uint32_t window = 0;
  uint32_t saveMode = 0;
};

// Writes the twelve header lines; false when a line could not be written.
bool WriteFftFileHeader(FILE* file, const FftFileHeader& header);

// Reads the header from the file's current position: the offset of the first data byte, or
// QV_E_FILENAME for a malformed header (no opening or closing dash line before the end of the
// file, a key without "=" and a number, a value out of range, an overlong header).
QV_STATUS ReadFftFileHeader(FILE* file, FftFileHeader* header);

// The fields of a packed result word and of the exponent word.
inline int16_t FftReal(uint32_t word) { return static_cast<int16_t>(static_cast<int32_t>(word) >> 18); }
inline int16_t FftImaginary(uint32_t word) {
  return static_cast<int16_t>(static_cast<int32_t>(word << 16) >> 18);
}
inline int16_t FftExponent(uint32_t word) {
  return static_cast<int16_t>(static_cast<int32_t>(word << 24) >> 26);
}

}  // namespace qv::fs
