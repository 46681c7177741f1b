// QvFftTransferAndSave against a scripted API: the file it writes, byte for byte and read back,
// the blocks it chooses, and every refusal (which creates no file).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "FakeApi.h"
#include "QvFs.h"
#include "QvTestSupport.h"

namespace qv::fs::test {
namespace {

// The fake calls ignore the handle, so its value selects no scripted state.
constexpr QV_SYSTEM_HANDLE kHandle = 0x2000B;

std::string RootPathOf(const char* name) { return (qv::test::Root() / name).string(); }

// A file that cannot be opened reads as an empty string, which then fails the size and content
// checks.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The board's words: block b (1-based) of N + 1 words holds result word i = (real b * 16 + i,
// imaginary -(b + i)), garbage in the N / 2 words that are not kept, and exponent b - 20 last.
void ScriptBlocks(uint16_t fftSize, uint32_t blocks) {
  ScriptFftSystem(fftSize, blocks);
  auto& words = Api().results;
  for (uint32_t b = 1; b <= blocks; ++b) {
    uint32_t* block = words.data() + (b - 1) * (fftSize + 1u);
    for (uint32_t i = 0; i < fftSize; ++i) {
      // Block 3, word 5 gives real 53 and imaginary -8. The remainder keeps both parts within 14
      // signed bits, and the minus sign applies before it, so the imaginary part stays zero or
      // negative.
      const int real = static_cast<int>(b * 16 + i) % 8192, imaginary = -static_cast<int>(b + i) % 8192;
      // The upper half gets a fixed pattern so that a writer that keeps the wrong words, or too
      // many, fails the comparison in ExpectBlock.
      block[i] = i < fftSize / 2u
                     ? (static_cast<uint32_t>(real) & 0x3FFF) << 18 | (static_cast<uint32_t>(imaginary) & 0x3FFF) << 2
                     : 0xDEADBEEF;
    }
    // Ten blocks give exponents -19 to -10. The 6-bit field ends at 31, so more than 51 blocks
    // would wrap and no longer match ExpectBlock.
    block[fftSize] = (static_cast<uint32_t>(static_cast<int>(b) - 20) & 0x3F) << 2;
  }
}

// Stored block k of the file holds board block b.
void ExpectBlock(const std::string& path, uint32_t k, uint32_t b, uint16_t fftSize) {
  // For 512 points this is 257: the 256 kept words and the exponent.
  const uint32_t blockSize = fftSize / 2u + 1;
  std::vector<int16_t> real(blockSize - 1), imaginary(blockSize - 1);
  int16_t exponent = 0;
  // A failed assertion leaves this helper but not the calling test, which goes on with its next
  // statement.
  ASSERT_EQ(QvReadFftFile(path.c_str(), k, blockSize, real.data(), imaginary.data(), &exponent), QV_STATUS_SUCCESS);
  for (uint32_t i = 0; i < blockSize - 1; ++i) {
    ASSERT_EQ(real[i], static_cast<int>(b * 16 + i) % 8192) << "block " << k << " word " << i;
    ASSERT_EQ(imaginary[i], -static_cast<int>(b + i) % 8192) << "block " << k << " word " << i;
  }
  EXPECT_EQ(exponent, static_cast<int>(b) - 20);
}

class FftTransferTest : public ::testing::Test {
 protected:
  // Scripting anew before each test also clears the requests and the overflow flag, so tests may
  // change the fake freely.
  void SetUp() override { ScriptBlocks(512, 10); }
  const std::string path_ = RootPathOf("result.fft");
};

TEST_F(FftTransferTest, SavesBlocksThreeToTenOfATenBlockCapture) {
  // The arguments after the name are channel, first block, last block, start, length, window and
  // save mode. Blocks 3 to 10 are eight blocks.
  ASSERT_EQ(QvFftTransferAndSave(kHandle, path_.c_str(), 2, 3, 10, -1024.0, 5130.0, 2, 0xFFFFFFFF),
            QV_STATUS_SUCCESS);

  const std::string header =
      "----------------------\n"
      "Sample rate   = \t500000000\n"
      "Sample bits   = \t14\n"
      "Actual length = \t5130\n"
      "Start block   = \t3\n"
      "Block count   = \t10\n"
      "Block size    = \t257\n"
      "Start address = \t-1024\n"
      "Window        = \t2\n"
      "Save mode     = \t-1\n"
      "----------------------\n";
  const std::string bytes = ReadBytes(path_);
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  // Eight blocks of 257 words of 4 bytes make 8224 bytes of data. The header's actual length stays
  // at the 5130 words transferred, not the words stored.
  EXPECT_EQ(bytes.size(), header.size() + 8 * 257 * 4);

  int64_t rate = 0, start = 0, length = 0;
  uint32_t bits = 0, startBlock = 0, blockSize = 0, blockCount = 0, window = 0, saveMode = 0;
  EXPECT_EQ(QvReadFftFileHeader(path_.c_str(), &rate, &start, &length, &bits, &startBlock, &blockSize,
                                &blockCount, &window, &saveMode),
            static_cast<QV_STATUS>(header.size()));
  // The file holds -1 for this value, and reading it back restores all 32 bits.
  EXPECT_EQ(saveMode, 0xFFFFFFFFu);
  // Stored block 1 is board block 3, hence the offset of 2.
  for (uint32_t k = 1; k <= 8; ++k) ExpectBlock(path_, k, k + 2, 512);

  // The geometry query (no buffer), then the data transfer, each for segment 1 of the channel's
  // on-board results.
  const auto& requests = Api().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Buffer, nullptr);
  EXPECT_NE(requests[1].Buffer, nullptr);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Channel, 2);
    EXPECT_EQ(r.Mode, 0x10u);
    EXPECT_EQ(r.Segment, 1u);
    EXPECT_EQ(r.StartAddress, -1024);
    EXPECT_EQ(r.Length, 5130);
    EXPECT_EQ(r.NotifyEvent, nullptr);
  }
}

TEST_F(FftTransferTest, StartAndLengthAreTruncated) {
  // The fractions are cut towards zero: -3.7 becomes -3, where rounding down would give -4.
  ASSERT_EQ(QvFftTransferAndSave(kHandle, path_.c_str(), 1, 1, 1, -3.7, 5130.9, 0, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(Api().requests[0].StartAddress, -3);
  EXPECT_EQ(Api().requests[0].Length, 5130);
}

TEST_F(FftTransferTest, BufferHoldsWhatTheDriverDeliversBeyondTheRequest) {
  // The request asks for 1000 words, but the fake reports and delivers 5130. A buffer sized from
  // the request would set the overflow flag, and block 10, read back below, would be lost.
  ASSERT_EQ(QvFftTransferAndSave(kHandle, path_.c_str(), 1, 1, 0xFFFFFFFF, 0.0, 1000.0, 0, 0), QV_STATUS_SUCCESS);
  EXPECT_FALSE(Api().overflow);
  ExpectBlock(path_, 10, 10, 512);
}

// The block count that the header records and the file holds, by what was transferred, the
// block-count argument and the one-block-per-segment flag (10 segments configured).
struct CountCase {
  const char* name;
  int64_t deliveredWords;
  uint32_t blockCount;
  uint32_t oneBlockPerSegment;
  uint32_t segments;
  uint32_t stored;
};
// GoogleTest finds this by argument type and shows the case's name in failures instead of its raw
// bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class FftBlockCountTest : public FftTransferTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(FftBlockCountTest, StoresOnlyWholeTransferredBlocks) {
  const CountCase& c = GetParam();
  // The geometry query still reports 5130 words, so the stored count has to follow the data
  // transfer's own length.
  Api().dataLength = c.deliveredWords;
  Api().fft.OneBlockPerSegment = c.oneBlockPerSegment;
  Api().acquisition.SegmentCount = c.segments;
  ASSERT_EQ(QvFftTransferAndSave(kHandle, path_.c_str(), 1, 1, c.blockCount, 0.0, 5130.0, 0, 0), QV_STATUS_SUCCESS);
  int64_t rate = 0, start = 0, length = 0;
  uint32_t bits = 0, startBlock = 0, blockSize = 0, blockCount = 0, window = 0, saveMode = 0;
  const QV_STATUS offset = QvReadFftFileHeader(path_.c_str(), &rate, &start, &length, &bits, &startBlock,
                                               &blockSize, &blockCount, &window, &saveMode);
  ASSERT_GT(offset, 0);
  EXPECT_EQ(blockCount, c.stored);
  // The header records all words delivered, including those of a part block that is not stored.
  EXPECT_EQ(length, c.deliveredWords);
  EXPECT_EQ(ReadBytes(path_).size(), static_cast<size_t>(offset) + c.stored * 257 * 4);
  // The last stored block is the one a wrong count or stride would damage first.
  ExpectBlock(path_, c.stored, c.stored, 512);
}

// The stored count is the smallest of the whole blocks transferred, the argument and, with the
// flag set, the segment count. For example, 2 * 513 + 256 = 1282 words hold two whole blocks, and
// the remaining 256 are dropped. With the flag, 5130 words and 3 segments give 3, and an argument
// of 2 lowers that to 2.
INSTANTIATE_TEST_SUITE_P(
    Counts, FftBlockCountTest,
    ::testing::Values(CountCase{"All", 5130, 0xFFFFFFFF, 0, 10, 10},
                      CountCase{"LoweredToTheArgument", 5130, 4, 0, 10, 4},
                      CountCase{"PartBlockDropped", 2 * 513 + 256, 0xFFFFFFFF, 0, 10, 2},
                      CountCase{"ArgumentBeyondTheTransfer", 2 * 513, 5, 0, 10, 2},
                      CountCase{"OneBlockPerSegment", 5130, 0xFFFFFFFF, 1, 3, 3},
                      CountCase{"OneBlockPerSegmentArgument", 5130, 2, 1, 3, 2},
                      CountCase{"OneBlockPerSegmentTransferred", 2 * 513, 0xFFFFFFFF, 1, 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals ----------------------------------------------------------------------------------

struct FftRefusalCase {
  const char* name;
  std::function<void(FakeApi&)> script;
  uint32_t startBlock;
  uint32_t blockCount;
  double start;
  double length;
  QV_STATUS status;
  // False passes a null file name instead of the path.
  bool named = true;
};
void PrintTo(const FftRefusalCase& c, std::ostream* os) { *os << c.name; }

class FftRefusalTest : public FftTransferTest, public ::testing::WithParamInterface<FftRefusalCase> {};

TEST_P(FftRefusalTest, RefusesAndCreatesNoFile) {
  const FftRefusalCase& c = GetParam();
  // The fixture has already scripted a working system, so the case changes just the part that
  // should cause the refusal.
  c.script(Api());
  EXPECT_EQ(QvFftTransferAndSave(kHandle, c.named ? path_.c_str() : nullptr, 1, c.startBlock, c.blockCount,
                                 c.start, c.length, 0, 0),
            c.status);
  // This holds for late refusals too, such as a failed transfer or a start block beyond the
  // delivered data, so the file may be created only after those checks.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Leaves the working system alone, for cases where an argument is at fault.
const auto kAsScripted = [](FakeApi&) {};
const double kNaN = std::nan("");

// Some values sit just past a limit: a length of 0.9 truncates to 0, 1e19 exceeds the largest
// signed 64-bit value of about 9.22e18, and 512 words are one short of a 513-word block. Start
// block 11 lies beyond the ten delivered, and 5 lies beyond a last block of 4. Errors from the API
// calls must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Errors, FftRefusalTest,
    ::testing::Values(
        FftRefusalCase{"FftInfoError", [](FakeApi& a) { a.fftStatus = QV_E_PARAMETER_ID; }, 1, 10, 0, 5130, QV_E_PARAMETER_ID},
        FftRefusalCase{"FftNotEnabled", [](FakeApi& a) { a.fft.Enable = 0; }, 1, 10, 0, 5130, QV_E_MISC},
        FftRefusalCase{"FftSizeZero", [](FakeApi& a) { a.fft.FftSize = 0; }, 1, 10, 0, 5130, QV_E_MISC},
        FftRefusalCase{"BlockCountZero", kAsScripted, 1, 0, 0, 5130, QV_E_MISC},
        FftRefusalCase{"AcquisitionError", [](FakeApi& a) { a.acquisitionStatus = QV_E_INVALID_HANDLE; }, 1, 10, 0, 5130, QV_E_INVALID_HANDLE},
        FftRefusalCase{"NoFileName", kAsScripted, 1, 10, 0, 5130, QV_E_NULL_POINTER, false},
        FftRefusalCase{"StartNotANumber", kAsScripted, 1, 10, kNaN, 5130, QV_E_START_ADDRESS},
        FftRefusalCase{"StartBeyond64Bits", kAsScripted, 1, 10, 1e19, 5130, QV_E_START_ADDRESS},
        FftRefusalCase{"LengthZero", kAsScripted, 1, 10, 0, 0.9, QV_E_LENGTH},
        FftRefusalCase{"LengthNegative", kAsScripted, 1, 10, 0, -5130, QV_E_LENGTH},
        FftRefusalCase{"LengthNotANumber", kAsScripted, 1, 10, 0, kNaN, QV_E_LENGTH},
        FftRefusalCase{"GeometryError", [](FakeApi& a) { a.geometryStatus = QV_E_START_ADDRESS; }, 1, 10, 0, 5130, QV_E_START_ADDRESS},
        FftRefusalCase{"TransferError", [](FakeApi& a) { a.dataStatus = QV_E_TIMEOUT; }, 1, 10, 0, 5130, QV_E_TIMEOUT},
        FftRefusalCase{"StartBlockZero", kAsScripted, 0, 10, 0, 5130, QV_E_SEGMENT},
        FftRefusalCase{"StartBlockBeyondTheTransfer", kAsScripted, 11, 0xFFFFFFFF, 0, 5130, QV_E_SEGMENT},
        FftRefusalCase{"StartBlockBeyondTheCount", kAsScripted, 5, 4, 0, 5130, QV_E_SEGMENT},
        FftRefusalCase{"NothingTransferred", [](FakeApi& a) { a.dataLength = 512; }, 1, 10, 0, 5130, QV_E_SEGMENT},
        FftRefusalCase{"SystemInfoError", [](FakeApi& a) { a.infoStatus = QV_E_INVALID_HANDLE; }, 1, 10, 0, 5130, QV_E_INVALID_HANDLE}),
    [](const auto& info) { return std::string(info.param.name); });

// The system and the other arguments are valid here, so the failure comes from creating the file
// in a directory that does not exist.
TEST_F(FftTransferTest, AFileThatCannotBeCreatedIsAMiscellaneousError) {
  const std::string path = RootPathOf("missing-directory/result.fft");
  EXPECT_EQ(QvFftTransferAndSave(kHandle, path.c_str(), 1, 1, 10, 0, 5130, 0, 0), QV_E_MISC);
}

}  // namespace
}  // namespace qv::fs::test
