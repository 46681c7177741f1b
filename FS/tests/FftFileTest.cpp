// The FFT result file: unpacking of the result words, the header reader and the block reader.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QvFftFile.h"
#include "QvFs.h"
#include "QvTestSupport.h"

namespace qv::fs::test {
namespace {

std::string PathOf(const char* name) { return (qv::test::Root() / name).string(); }

// The temporary stream closes at the end of the statement, so the bytes are on file before a
// reader opens it.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The real part goes to bits 18 to 31 and the imaginary part to bits 2 to 15, each as 14-bit two's
// complement. The mask cuts off the sign extension: -1 becomes 0x3FFF and cannot spill into the
// other part.
uint32_t Pack(int real, int imaginary) {
  return (static_cast<uint32_t>(real) & 0x3FFF) << 18 | (static_cast<uint32_t>(imaginary) & 0x3FFF) << 2;
}
// The exponent takes bits 2 to 7 in 6-bit two's complement: -3 becomes 0x3D and the word 0xF4.
uint32_t PackExponent(int exponent) { return (static_cast<uint32_t>(exponent) & 0x3F) << 2; }

// ---- Result words ------------------------------------------------------------------------------

TEST(FftWordTest, UnpacksSigned14BitPartsAndTheSigned6BitExponent) {
  struct Word {
    uint32_t word;
    int16_t real;
    int16_t imaginary;
  };
  // The values sit at the limits of 14 bits, where a missing sign extension shows. The last word
  // sets just bits 0, 1, 16 and 17, which belong to neither part, so both must read as 0.
  for (const Word& w : {Word{0x1FFFu << 18 | 1u << 2, 8191, 1}, Word{0x2000u << 18, -8192, 0},
                        Word{0x3FFFu << 18 | 0x3FFFu << 2, -1, -1}, Word{0x2000u << 2, 0, -8192},
                        Word{0x1FFFu << 2, 0, 8191}, Word{0x00030003u, 0, 0}}) {
    EXPECT_EQ(FftReal(w.word), w.real) << std::hex << w.word;
    EXPECT_EQ(FftImaginary(w.word), w.imaginary) << std::hex << w.word;
  }
  struct Exponent {
    uint32_t word;
    int16_t exponent;
  };
  // The last word sets each bit outside 2 to 7 and none inside, so a reader that forgets the mask
  // returns something other than 0.
  for (const Exponent& e : {Exponent{0x20u << 2, -32}, Exponent{0x1Fu << 2, 31}, Exponent{0x3Fu << 2, -1},
                            Exponent{1u << 2, 1}, Exponent{0xFFFFFF03u, 0}})
    EXPECT_EQ(FftExponent(e.word), e.exponent) << std::hex << e.word;
}

// ---- Header reader -----------------------------------------------------------------------------

struct HeaderRead {
  // On success the byte offset of the data behind the header, otherwise an error code.
  QV_STATUS status;
  FftFileHeader header;
};

HeaderRead ReadHeaderOf(const std::string& bytes) {
  const std::string path = PathOf("header.fft");
  WriteBytes(path, bytes);
  HeaderRead r{};
  FftFileHeader& h = r.header;
  // Presetting 99 tells an output the reader zeroed from one it left alone, which the zero checks
  // in the tests below depend on.
  h.sampleBits = h.startBlock = h.blockSize = h.blockCount = h.window = h.saveMode = 99;
  h.sampleRate = h.startAddress = h.actualLength = 99;
  r.status = QvReadFftFileHeader(path.c_str(), &h.sampleRate, &h.startAddress, &h.actualLength, &h.sampleBits,
                                 &h.startBlock, &h.blockSize, &h.blockCount, &h.window, &h.saveMode);
  return r;
}

const std::string kDashes = "----------------------";

TEST(FftHeaderTest, ReadsEveryFieldAndReturnsTheDataOffset) {
  const std::string header = kDashes + "\n" +
                             "Sample rate   = \t8000000000\n"
                             "Sample bits   = \t12\n"
                             "Actual length = \t-77\n"
                             "Start block   = \t2\n"
                             "Block count   = \t4\n"
                             "Block size    = \t5\n"
                             "Start address = \t-9000000000\n"
                             "Window        = \t7\n"
                             "Save mode     = \t-1\n" +
                             kDashes + "\n";
  // The four bytes behind the closing line stand for data. They must not count towards the
  // returned offset, which equals the header's length.
  const HeaderRead r = ReadHeaderOf(header + std::string("\x01\x02\x03\x04", 4));
  ASSERT_EQ(r.status, static_cast<QV_STATUS>(header.size()));
  // This value and the start address need more than 32 bits, so a reader that narrows them fails
  // here.
  EXPECT_EQ(r.header.sampleRate, 8000000000);
  EXPECT_EQ(r.header.sampleBits, 12u);
  EXPECT_EQ(r.header.actualLength, -77);
  EXPECT_EQ(r.header.startBlock, 2u);
  EXPECT_EQ(r.header.blockCount, 4u);
  EXPECT_EQ(r.header.blockSize, 5u);
  EXPECT_EQ(r.header.startAddress, -9000000000);
  EXPECT_EQ(r.header.window, 7u);
  EXPECT_EQ(r.header.saveMode, 0xFFFFFFFFu);  // a signed writer's form of a large value
}

TEST(FftHeaderTest, ToleratesCrLfBlankAndUnknownLines) {
  // The opening line needs no more than leading dashes, and the closing one may be shorter than
  // the writer's. Text behind a number, as in "9 words", is ignored, and the carriage returns
  // count towards the offset.
  const std::string header = "--- any title\r\n\r\nCreated by hand\r\nSample foo = 3\r\n"
                             "Block size = 9 words\r\nWindow  =\t4\r\n-----\r\n";
  const HeaderRead r = ReadHeaderOf(header + "data");
  ASSERT_EQ(r.status, static_cast<QV_STATUS>(header.size()));
  EXPECT_EQ(r.header.blockSize, 9u);
  EXPECT_EQ(r.header.window, 4u);
  EXPECT_EQ(r.header.sampleRate, 0);  // fields the file does not name stay 0
}

TEST(FftHeaderTest, RefusesMalformedHeadersAndZeroesEveryOutput) {
  const std::string opening = kDashes + "\n";
  // Each entry breaks one thing in an otherwise plausible header. The numeric limits are
  // 4294967296, one above the largest 32-bit value, and -2147483649, one below the smallest signed
  // one; -1 in the test above is still accepted.
  for (const std::string& bytes : {
           std::string(),
           std::string("Sample rate   = \t1\n") + kDashes + "\n",        // no opening line
           opening + "Sample rate   = \t1\n",                             // ends before the closing line
           opening + "Block size    \t5\n" + kDashes + "\n",              // no "="
           opening + "Block size    = \t\n" + kDashes + "\n",             // no number
           opening + "Block size    = \tfive\n" + kDashes + "\n",
           opening + "Block size    = \t4294967296\n" + kDashes + "\n",   // beyond 32 bits
           opening + "Block size    = \t-2147483649\n" + kDashes + "\n",
           opening + "Sample rate   = \t99999999999999999999\n" + kDashes + "\n",
           opening + std::string(300, 'x') + "\n" + kDashes + "\n",       // no header line is that long
           opening + std::string(70000, '\n') + kDashes + "\n",           // nor a header that long
       }) {
    const HeaderRead r = ReadHeaderOf(bytes);
    EXPECT_EQ(r.status, QV_E_FILENAME) << bytes.substr(0, 80);
    // ReadHeaderOf preset these to 99, so 0 means the reader cleared them, even where the failure
    // came after the opening line.
    EXPECT_EQ(r.header.blockSize, 0u);
    EXPECT_EQ(r.header.sampleRate, 0);
    EXPECT_EQ(r.header.saveMode, 0u);
  }
}

TEST(FftHeaderTest, RefusesAMissingFileOrNullArguments) {
  int64_t s = 0, a = 0, l = 0;
  uint32_t b = 0, sb = 0, bs = 0, bc = 0, w = 0, m = 0;
  EXPECT_EQ(QvReadFftFileHeader(PathOf("absent.fft").c_str(), &s, &a, &l, &b, &sb, &bs, &bc, &w, &m), QV_E_FILENAME);
  // A null name is a null-pointer error here, while the block reader below answers it with a
  // file-name error. The next call shows that a single null output is enough to be refused.
  EXPECT_EQ(QvReadFftFileHeader(nullptr, &s, &a, &l, &b, &sb, &bs, &bc, &w, &m), QV_E_NULL_POINTER);
  EXPECT_EQ(QvReadFftFileHeader("x", &s, &a, &l, &b, &sb, &bs, &bc, &w, nullptr), QV_E_NULL_POINTER);
}

// ---- Block reader ------------------------------------------------------------------------------

// A file of blocks 2 to 4 (three stored), block size 5: four result words and the exponent.
// Stored block k holds real k * 100 + i, imaginary -(k * 10 + i), exponent -k.
std::string WriteSmallFile(const char* name, uint32_t startBlock = 2, uint32_t blockCount = 4,
                           size_t dropBytes = 0) {
  const std::string path = PathOf(name);
  FILE* file = std::fopen(path.c_str(), "wb");
  FftFileHeader header;
  // The block count is the number of the last block, not a quantity: blocks 2 to 4 make 4 - 2 + 1
  // = 3 stored blocks. The loop below writes three whatever the header says, so other arguments
  // give a header that disagrees with the data.
  header.startBlock = startBlock;
  header.blockCount = blockCount;
  header.blockSize = 5;
  EXPECT_TRUE(WriteFftFileHeader(file, header));
  std::vector<uint32_t> words;
  for (int k = 1; k <= 3; ++k) {
    // Block 2, word 3 holds real 203 and imaginary -23, so a swapped block, word or part gives a
    // different value.
    for (int i = 0; i < 4; ++i) words.push_back(Pack(k * 100 + i, -(k * 10 + i)));
    words.push_back(PackExponent(-k));
  }
  // The data is 15 words or 60 bytes, cut from the end. Dropping 1 byte damages the last exponent,
  // and dropping 60 leaves the header alone.
  std::fwrite(words.data(), 1, words.size() * 4 - dropBytes, file);
  std::fclose(file);
  return path;
}

struct Block {
  QV_STATUS status;
  std::vector<int16_t> real, imaginary;
  int16_t exponent;
};

Block ReadBlock(const std::string& path, uint32_t block, uint32_t blockSize = 5) {
  // The arrays hold one value less than the block size, because the last word is the exponent.
  // They keep at least one element so that a block size of 1 still passes a usable pointer. The
  // 0x1111 filling shows whether a refusal really zeroed them.
  Block b{0, std::vector<int16_t>(blockSize > 1 ? blockSize - 1 : 1, 0x1111),
          std::vector<int16_t>(blockSize > 1 ? blockSize - 1 : 1, 0x1111), 0x1111};
  b.status = QvReadFftFile(path.c_str(), block, blockSize, b.real.data(), b.imaginary.data(), &b.exponent);
  return b;
}

TEST(FftBlockTest, UnpacksEachStoredBlock) {
  const std::string path = WriteSmallFile("blocks.fft");
  // Blocks are addressed by their position in the file, from 1, although the header calls the
  // first one block 2.
  for (int k = 1; k <= 3; ++k) {
    const Block b = ReadBlock(path, k);
    ASSERT_EQ(b.status, QV_STATUS_SUCCESS) << k;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(b.real[i], k * 100 + i);
      EXPECT_EQ(b.imaginary[i], -(k * 10 + i));
    }
    EXPECT_EQ(b.exponent, -k);
  }
}

TEST(FftBlockTest, RefusalsLeaveEveryOutputZeroed) {
  const std::string path = WriteSmallFile("blocks.fft");
  struct Case {
    const char* what;
    std::string path;
    uint32_t block;
    uint32_t blockSize;
    QV_STATUS status;
  };
  // The cases call for distinct codes: a block number or size that is out of range, a size that
  // disagrees with the header, and a file that is absent or too short. Block 4 is refused because
  // the header's 2 to 4 gives three stored blocks, and 5 to 4 gives none.
  for (const Case& c : {
           Case{"block 0", path, 0, 5, QV_E_SEGMENT},
           Case{"block beyond the file", path, 4, 5, QV_E_SEGMENT},
           Case{"block size below 2", path, 1, 1, QV_E_SEGMENT},
           Case{"block size not the file's", path, 1, 6, QV_E_INVALID_PARAMETER},
           Case{"block size not the file's, smaller", path, 1, 4, QV_E_INVALID_PARAMETER},
           Case{"missing file", PathOf("absent.fft"), 1, 5, QV_E_FILENAME},
           Case{"block count below start block", WriteSmallFile("reversed.fft", 5, 4), 1, 5, QV_E_SEGMENT},
           Case{"last block cut short", WriteSmallFile("short.fft", 2, 4, 1), 3, 5, QV_E_FILENAME},
           Case{"header only", WriteSmallFile("empty.fft", 2, 4, 60), 1, 5, QV_E_FILENAME},
       }) {
    const Block b = ReadBlock(c.path, c.block, c.blockSize);
    EXPECT_EQ(b.status, c.status) << c.what;
    // Block size 1 has no result words to check, and the guard also keeps this loop and the
    // exponent check off outputs that the size refusal may leave as they were.
    for (size_t i = 0; c.blockSize > 1 && i < c.blockSize - 1; ++i) {
      EXPECT_EQ(b.real[i], 0) << c.what;
      EXPECT_EQ(b.imaginary[i], 0) << c.what;
    }
    if (c.blockSize > 1) {
      EXPECT_EQ(b.exponent, 0) << c.what;
    }
  }
  // The last block of a whole file still reads.
  EXPECT_EQ(ReadBlock(WriteSmallFile("short2.fft", 2, 4, 0), 3).status, QV_STATUS_SUCCESS);
}

TEST(FftBlockTest, RefusesMissingOrUnwritableOutputsAndNoName) {
  const std::string path = WriteSmallFile("blocks.fft");
  int16_t real[4], imaginary[4], exponent = 0;
  EXPECT_EQ(QvReadFftFile(path.c_str(), 1, 5, nullptr, imaginary, &exponent), QV_E_NULL_POINTER);
  EXPECT_EQ(QvReadFftFile(path.c_str(), 1, 5, real, nullptr, &exponent), QV_E_NULL_POINTER);
  EXPECT_EQ(QvReadFftFile(path.c_str(), 1, 5, real, imaginary, nullptr), QV_E_NULL_POINTER);
  EXPECT_EQ(QvReadFftFile(nullptr, 1, 5, real, imaginary, &exponent), QV_E_FILENAME);

  // A page that can be read but not written: the reader has to answer with a status where a plain
  // store would crash the test.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(QvReadFftFile(path.c_str(), 1, 5, static_cast<int16_t*>(page), imaginary, &exponent), QV_E_NULL_POINTER);
  EXPECT_EQ(QvReadFftFile(path.c_str(), 1, 5, real, imaginary, static_cast<int16_t*>(page)), QV_E_NULL_POINTER);
  // An array too short for the block size reaches into the unwritable page.
  void* pages = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(pages) + 4096, 4096, PROT_READ), 0);
  // Six bytes before the boundary leave room for three 16-bit values, but block size 5 needs four.
  // The fourth falls into the read-only page, so checking the first element alone would miss it.
  auto* nearEnd = reinterpret_cast<int16_t*>(static_cast<char*>(pages) + 4096 - 6);
  EXPECT_EQ(QvReadFftFile(path.c_str(), 1, 5, real, nearEnd, &exponent), QV_E_NULL_POINTER);
  munmap(page, 4096);
  munmap(pages, 8192);
}

}  // namespace
}  // namespace qv::fs::test
