// The FFT result file: header writer and reader, QvReadFftFileHeader and QvReadFftFile.
#include "QvFftFile.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QvFs.h"
#include "QvGuard.h"
#include "QvMemory.h"

namespace qv::fs {
namespace {

// Writes and parses the text header that opens an FFT result file, and unpacks single blocks of
// the binary words behind it. One table, kFields, drives both directions, so a label and the words
// that recognise it must stay in step. ReadFftFileHeader returns the offset of the first data
// byte; ReadBlock adds whole blocks to that offset, reads one and splits its words into real
// parts, imaginary parts and an exponent. The exported calls check or clear the caller's outputs
// and run the work inside qv::Guard. No state is kept between calls.
static_assert(std::endian::native == std::endian::little, "result words are stored as they lie in memory");

constexpr char kDashLine[] = "----------------------";
// One more than the longest labels (13 characters), so a blank stays before the "=". Without it
// "Start address=" would split into "Start" and "address=", match no field and be passed over on
// reading.
constexpr size_t kLabelWidth = 14;
constexpr size_t kMaxLineBytes = 256;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// One value line: its label, the words that name it when read back (a null second word: the
// first alone names it) and where its value lives.
struct Field {
  const char* label;
  const char* word;
  const char* secondWord;
  // The alternative held here selects the print format in WriteFftFileHeader and the range check
  // in StoreValue.
  std::variant<int64_t FftFileHeader::*, uint32_t FftFileHeader::*> member;
};

// Lines are written in this order but may be read in any order. "Sample", "Start" and "Block" each
// begin two labels, so those entries need their second word.
constexpr Field kFields[] = {
    {"Sample rate", "Sample", "rate", &FftFileHeader::sampleRate},
    {"Sample bits", "Sample", "bits", &FftFileHeader::sampleBits},
    {"Actual length", "Actual", nullptr, &FftFileHeader::actualLength},
    {"Start block", "Start", "block", &FftFileHeader::startBlock},
    {"Block count", "Block", "count", &FftFileHeader::blockCount},
    {"Block size", "Block", "size", &FftFileHeader::blockSize},
    {"Start address", "Start", "address", &FftFileHeader::startAddress},
    {"Window", "Window", nullptr, &FftFileHeader::window},
    {"Save mode", "Save", nullptr, &FftFileHeader::saveMode},
};

// Yields an empty File when the open fails, in which case the closer is not run. Callers rule out
// a null name first.
File OpenForReading(const char* name) { return File(std::fopen(name, "rb")); }

// The views point into the caller's line and become invalid once that line is changed. A CR counts
// as a blank, so CRLF line ends do no harm here.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  constexpr std::string_view kBlanks = " \t\r\v\f";
  for (size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos;
       at = line.find_first_not_of(kBlanks, at)) {
    // The last word has no blank behind it; min turns npos into the line's size, which ends the
    // loop on the next search.
    const size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool IsDashWord(const std::vector<std::string_view>& words) {
  return !words.empty() && words[0].find("---") != std::string_view::npos;
}

// Reads one line without its LF into *line, counting the bytes taken in *taken; false at the end
// of the file with nothing read, for a line longer than a header line can be, or once the header
// has grown beyond its limit.
bool ReadLine(FILE* file, std::string* line, size_t* taken) {
  line->clear();
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    // The LF is counted too, so after the closing dash line *taken is exactly the header's length.
    if (++*taken > kMaxHeaderBytes) return false;
    if (c == '\n') return true;
    if (line->size() == kMaxLineBytes) return false;
    line->push_back(static_cast<char>(c));
  }
  // A last line that ends at the end of the file without an LF still counts as a line.
  return !line->empty();
}

// Needs at least one word, since words[0] is read unchecked; ReadFftFileHeader skips blank lines
// first. The comparison is exact and case-sensitive.
const Field* FindField(const std::vector<std::string_view>& words) {
  for (const Field& field : kFields) {
    if (words[0] != field.word) continue;
    if (!field.secondWord || (words.size() > 1 && words[1] == field.secondWord)) return &field;
  }
  return nullptr;
}

// The number after the line's "="; false when there is none or it does not fit the field. A
// 32-bit field also takes the negative form that a signed writer gives values above 2^31.
bool StoreValue(std::string_view line, const Field& field, FftFileHeader* header) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  // from_chars does not skip leading blanks, so the blank and tab that the writer puts after "="
  // are stepped over here.
  const size_t digits = line.find_first_not_of(" \t", equals + 1);
  if (digits == std::string_view::npos) return false;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(line.data() + digits, line.data() + line.size(), value);
  if (error != std::errc()) return false;
  if (const auto* wide = std::get_if<int64_t FftFileHeader::*>(&field.member)) {
    header->**wide = value;
    return true;
  }
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<uint32_t>::max()) return false;
  // The cast undoes the writer's signed form: 4294967295 is written as -1 and comes back as
  // 4294967295.
  header->*std::get<uint32_t FftFileHeader::*>(field.member) = static_cast<uint32_t>(value);
  return true;
}

QV_STATUS ReadBlock(const char* fileName, uint32_t block, uint32_t blockSize, int16_t* real,
                    int16_t* imaginary, int16_t* exponent) {
  if (!real || !imaginary || !exponent) return QV_E_NULL_POINTER;
  if (blockSize < 2) return QV_E_SEGMENT;
  // The last word of a block is the exponent: a block size of 257 gives 256 values.
  const size_t values = blockSize - 1u;
  if (!os::IsWritable(real, values * sizeof *real) ||
      !os::IsWritable(imaginary, values * sizeof *imaginary) ||
      !os::IsWritable(exponent, sizeof *exponent))
    return QV_E_NULL_POINTER;
  // Cleared before the block number and file are looked at, so failures from here on leave zeros
  // in the outputs.
  std::fill_n(real, values, int16_t{0});
  std::fill_n(imaginary, values, int16_t{0});
  *exponent = 0;
  if (block == 0) return QV_E_SEGMENT;
  if (!fileName) return QV_E_FILENAME;

  const File file = OpenForReading(fileName);
  if (!file) return QV_E_FILENAME;
  FftFileHeader header;
  const QV_STATUS dataOffset = ReadFftFileHeader(file.get(), &header);
  if (dataOffset < 0) return dataOffset;
  if (blockSize != header.blockSize) return QV_E_INVALID_PARAMETER;
  // Keeps the subtraction in the next check from wrapping below zero.
  if (header.blockCount < header.startBlock) return QV_E_SEGMENT;
  // block counts within the file, not within the transfer: with start block 3 and block count 10
  // the file holds 8 blocks, and block 8 is the transfer's tenth.
  if (block > uint64_t{header.blockCount} - header.startBlock + 1) return QV_E_SEGMENT;

  // The block must lie whole in the file before anything is allocated for it.
  const uint64_t blockBytes = uint64_t{blockSize} * sizeof(uint32_t);
  // With 257 words a block takes 1028 bytes, so block 3 starts 2056 bytes after the header.
  const uint64_t offset = static_cast<uint64_t>(dataOffset) + (block - 1u) * blockBytes;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return QV_E_FILENAME;
  const long fileSize = std::ftell(file.get());
  if (fileSize < 0 || offset + blockBytes > static_cast<uint64_t>(fileSize)) return QV_E_FILENAME;
  std::vector<uint32_t> words(blockSize);
  if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
      std::fread(words.data(), sizeof(uint32_t), blockSize, file.get()) != blockSize)
    return QV_E_FILENAME;

  for (size_t i = 0; i < values; ++i) {
    real[i] = FftReal(words[i]);
    imaginary[i] = FftImaginary(words[i]);
  }
  *exponent = FftExponent(words[values]);
  return QV_STATUS_SUCCESS;
}

}  // namespace

bool WriteFftFileHeader(FILE* file, const FftFileHeader& header) {
  if (std::fprintf(file, "%s\n", kDashLine) < 0) return false;
  for (const Field& field : kFields) {
    // The lambda is compiled once for each member type, so the if constexpr below pairs every
    // value with a matching printf format.
    const int written = std::visit(
        [&](auto member) {
          const auto value = header.*member;
          // 32-bit values are written as the signed numbers of the format.
          if constexpr (sizeof value == sizeof(int64_t))
            return std::fprintf(file, "%-*s= \t%" PRId64 "\n", int{kLabelWidth}, field.label, value);
          else
            return std::fprintf(file, "%-*s= \t%d\n", int{kLabelWidth}, field.label, static_cast<int32_t>(value));
        },
        field.member);
    if (written < 0) return false;
  }
  return std::fprintf(file, "%s\n", kDashLine) >= 0;
}

// Fields without a line keep their zero, and a repeated line overwrites the earlier value. On
// failure *header may be partly filled.
QV_STATUS ReadFftFileHeader(FILE* file, FftFileHeader* header) {
  *header = FftFileHeader{};
  const long begin = std::ftell(file);
  std::string line;
  size_t taken = 0;
  if (begin < 0 || !ReadLine(file, &line, &taken) || !IsDashWord(Words(line))) return QV_E_FILENAME;
  for (;;) {
    if (!ReadLine(file, &line, &taken)) return QV_E_FILENAME;
    const auto words = Words(line);
    if (words.empty()) continue;
    if (IsDashWord(words)) break;
    // Lines that name no field are passed over.
    if (const Field* field = FindField(words); field && !StoreValue(line, *field, header)) return QV_E_FILENAME;
  }
  // taken counts from where reading began, so begin is added to give an offset from the start of
  // the file.
  return static_cast<QV_STATUS>(begin + static_cast<long>(taken));
}

}  // namespace qv::fs

QV_EXPORT QV_STATUS QvReadFftFileHeader(const char* fileName, int64_t* sampleRate,
                                        int64_t* startAddress, int64_t* actualLength,
                                        uint32_t* sampleBits, uint32_t* startBlock,
                                        uint32_t* blockSize, uint32_t* blockCount,
                                        uint32_t* window, uint32_t* saveMode) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!fileName || !sampleRate || !startAddress || !actualLength || !sampleBits || !startBlock ||
        !blockSize || !blockCount || !window || !saveMode)
      return QV_E_NULL_POINTER;
    qv::fs::FftFileHeader header;
    QV_STATUS status = QV_E_FILENAME;
    if (const auto file = qv::fs::OpenForReading(fileName)) status = qv::fs::ReadFftFileHeader(file.get(), &header);
    // Drops values parsed before a failure, so the caller gets either the whole header or zeros.
    if (status < 0) header = qv::fs::FftFileHeader{};
    *sampleRate = header.sampleRate;
    *startAddress = header.startAddress;
    *actualLength = header.actualLength;
    *sampleBits = header.sampleBits;
    *startBlock = header.startBlock;
    *blockSize = header.blockSize;
    *blockCount = header.blockCount;
    *window = header.window;
    *saveMode = header.saveMode;
    return status;
  });
}

// blockSize must equal the header's value, which QvReadFftFileHeader supplies; the arrays need
// blockSize - 1 elements each.
QV_EXPORT QV_STATUS QvReadFftFile(const char* fileName, uint32_t block, uint32_t blockSize,
                                  int16_t* real, int16_t* imaginary, int16_t* exponent) {
  return qv::Guard([&] { return qv::fs::ReadBlock(fileName, block, blockSize, real, imaginary, exponent); });
}
