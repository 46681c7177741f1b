// The processing images' controls on a board whose image 1 is the processing unit (option 0x20)
// or the FFT-information image (option 0x10): what reaches the indexed registers, what is refused
// before anything is written, and the settings the transfers and trigger arithmetic read back.
#include <utility>

#include "BoardFixture.h"

namespace qv::kdrv::test {
namespace {

constexpr uint64_t kIndex = 0x84, kData = 0x80;
constexpr const char* kProcessingUnit = "image1=0x131:0x20";

class ProcessingTest : public BoardTest {
 protected:
  // A started board running image 1, dual channel at 200 MS/s; the access log cleared.
  CBoardDevice& StartOnImage1(const char* attributes, uint32_t mode = 2) {
    CBoardDevice& board = Start(0, attributes);
    EXPECT_EQ(driver->CountSystems(0).Count, 1);
    QVACQUISITIONCONFIG r = {};
    r.Size = sizeof r;
    r.SampleRate = 200'000'000;
    r.Mode = mode | QV_MODE_FLASH_IMAGE_1;
    r.SegmentCount = 1;
    r.Depth = r.SegmentSize = 8192;
    r.TriggerTimeout = -1;
    EXPECT_EQ(board.ApplyAcquisitionConfig(&r), 1);
    EXPECT_EQ(board.currentImage(), 1u);
    Model()->log().Clear();
    return board;
  }
  // The processing unit's writes as (index, value) pairs: a value written to 0x80 after 0x84.
  std::vector<std::pair<uint32_t, uint32_t>> IndexedWrites() {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t index = 0;
    for (const auto& w : Writes(CBoardHardware::kBarBoard)) {
      if (w.address == kIndex) index = static_cast<uint32_t>(w.value);
      if (w.address == kData) writes.emplace_back(index, static_cast<uint32_t>(w.value));
    }
    return writes;
  }
  std::vector<uint32_t> WritesTo(uint32_t index) {
    std::vector<uint32_t> values;
    for (const auto& [i, v] : IndexedWrites()) {
      if (i == index) values.push_back(v);
    }
    return values;
  }
  bool ProcessingRegistersTouched() {
    for (const auto& w : Writes(CBoardHardware::kBarBoard)) {
      if (w.address == kIndex || w.address == kData) return true;
    }
    return false;
  }
  static FIR_CONFIG Fir(uint32_t enable, uint32_t factor, uint32_t reverse = 0) {
    FIR_CONFIG config{sizeof(FIR_CONFIG), enable, reverse, factor, {}};
    for (int16_t i = 0; i < 14; ++i) config.coefficients[i] = static_cast<int16_t>(100 + i);
    return config;
  }
};

TEST_F(ProcessingTest, TheFirWritesItsCoefficientsReversedThenItsControlTwice) {
  CBoardDevice& board = StartOnImage1(kProcessingUnit);
  ASSERT_EQ(board.ConfigureProcessingFir(Fir(1, 16)), 1);
  const auto writes = IndexedWrites();
  ASSERT_EQ(writes.size(), 16u);
  for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(writes[i], std::make_pair(13 - i, 100 + i)) << i;
  EXPECT_EQ(writes[14], std::make_pair(30u, 0x1A3u));
  EXPECT_EQ(writes[15], std::make_pair(30u, 0x1A1u));
  EXPECT_EQ(board.firConfig().enable, 1u);
  EXPECT_EQ(board.model().sampleOffset, -1) << "data format 4: the filter's output";

  // A factor without a code leaves the filter as it was.
  Model()->log().Clear();
  EXPECT_EQ(board.ConfigureProcessingFir(Fir(1, 64)), QV_E_FIR_MULTIPLIER);
  EXPECT_FALSE(ProcessingRegistersTouched());
  EXPECT_EQ(board.firConfig().enable, 1u);

  // Off: control 0, the transfers' FIR lead gone with the enable word, raw samples again.
  Model()->log().Clear();
  ASSERT_EQ(board.ConfigureProcessingFir(Fir(0, 16)), 1);
  EXPECT_EQ(IndexedWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{30, 0}}));
  EXPECT_EQ(board.firConfig().enable, 0u);
  EXPECT_EQ(board.model().sampleOffset, -16);
}

// Image 0 has the base FIR, image 1 a plain, an averaging or an FFT-information image: the switch
// to image 1 turns the filter off (register 0x84 bit 8) and forgets its set-up, which the read-back
// and the transfers' lead follow; register 0x84 (which outlives the load) keeps none of the filter's
// bits, and the FFT-information image finds its information word cleared.
TEST_F(ProcessingTest, ASwitchAwayFromTheFirImageTurnsTheFilterOffAndForgetsIt) {
  const struct {
    const char* image1;
    bool informationWord;
  } rows[] = {{"image1=0x131:0x40", false}, {"image1=0x131:0x2", false}, {"image1=0x131:0x10", true}};
  unsigned slot = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.image1);
    CBoardDevice& board = Start(slot, std::string("fpga=0x129:0x1 ") + row.image1);
    ASSERT_EQ(driver->CountSystems(1).Count, slot + 1);
    ASSERT_EQ(board.SelectFirmwareImage(0), 1);
    ASSERT_EQ(board.ConfigureFirFilter(Fir(1, 4)), 1);
    ASSERT_TRUE(board.firConfig().enable);
    ASSERT_NE(board.ReadBoardRegister(kIndex) & 0x100, 0u) << "on";
    Model(slot)->log().Clear();
    ASSERT_EQ(board.SelectFirmwareImage(1), 1);
    uint64_t last = ~0ull;
    for (const auto& w : Writes(CBoardHardware::kBarBoard, slot)) {
      if (w.address == kIndex) last = w.value;
    }
    ASSERT_NE(last, ~0ull) << "register 0x84 written";
    EXPECT_EQ(last & 0x100, 0u) << "the filter off";
    EXPECT_EQ(board.ReadBoardRegister(kIndex) & 0x7F00, 0u) << "none of the filter's bits: order, code, on, set-up";
    if (row.informationWord) {
      EXPECT_EQ(board.ReadBoardRegister(kIndex), 0u) << "the FFT information word cleared";
    }
    EXPECT_FALSE(board.firConfig().enable);
    EXPECT_EQ(board.firConfig().size, 0u) << "nothing kept";
    EXPECT_EQ(board.firConfig().decimationFactor, 0u);
    ++slot;
  }
}

TEST_F(ProcessingTest, TheEnvelopeSetsItsDivisorAndWritesThresholdsOnlyInMode3) {
  CBoardDevice& board = StartOnImage1(kProcessingUnit);
  ENVELOPE_CONFIG envelope{20, 1, 3, 0, 1, 0x123, 0xABCD, 0x5, 0};
  ASSERT_EQ(board.ConfigureEnvelope(envelope), 1);
  EXPECT_EQ(WritesTo(20), std::vector<uint32_t>{0x1230000u | 0xBCDu | 0x50000000u});
  EXPECT_EQ(WritesTo(31), std::vector<uint32_t>{(0x100u | 3u) * 256 + 1});
  EXPECT_EQ(board.envelopeDivisor(), 4u) << "2 x (width + 1) in dual mode";

  Model()->log().Clear();
  envelope.mode = 1;
  envelope.width = 3;
  ASSERT_EQ(board.ConfigureEnvelope(envelope), 1);
  EXPECT_TRUE(WritesTo(20).empty());
  EXPECT_EQ(board.envelopeDivisor(), 8u);

  Model()->log().Clear();
  envelope.width = -1;
  EXPECT_EQ(board.ConfigureEnvelope(envelope), QV_E_INVALID_REQUEST) << "a width that would divide by 0";
  EXPECT_FALSE(ProcessingRegistersTouched());
  EXPECT_EQ(board.envelopeDivisor(), 8u);

  envelope.enable = 0;
  ASSERT_EQ(board.ConfigureEnvelope(envelope), 1);
  EXPECT_EQ(board.envelopeDivisor(), 1u);
  EXPECT_EQ(WritesTo(31), std::vector<uint32_t>{0});
}

TEST_F(ProcessingTest, TheFftControlKeepsItsShadowAcrossStartAndStop) {
  CBoardDevice& board = StartOnImage1(kProcessingUnit);
  EXPECT_EQ(board.fftInfo().FftSize, 4096) << "the image's FFT length, read at its selection";
  ASSERT_EQ(board.SetFftControl(FFT_CONTROL{0, 1, 0, 1, 0}), 1);
  EXPECT_TRUE(board.FftInterruptEnabled());
  board.StartOnboardFft();
  board.DisableFftInterrupt();
  board.StopOnboardFft();
  EXPECT_EQ(WritesTo(29), (std::vector<uint32_t>{4, 5, 4, 0, 6, 4}));
  EXPECT_EQ(ModelLog("processing").front().rfind("fft start", 0), 0u) << ModelLog("processing").front();

  // Without its interrupt the FFT still runs; the extra bit is kept.
  Model()->log().Clear();
  ASSERT_EQ(board.SetFftControl(FFT_CONTROL{0, 1, 1, 0, 0}), 1);
  EXPECT_FALSE(board.FftInterruptEnabled());
  EXPECT_EQ(WritesTo(29), std::vector<uint32_t>{8});
}

TEST_F(ProcessingTest, TheProcessingUnitTakesNoFftInformation) {
  CBoardDevice& unit = StartOnImage1(kProcessingUnit);
  QVFFT_INFO info{32, 0, 0, 1, 1, 1, 1, 7, 1};
  EXPECT_EQ(unit.SetFftInfo(&info), QV_E_INVALID_REQUEST);
  EXPECT_FALSE(ProcessingRegistersTouched());
}

TEST_F(ProcessingTest, TheFftInformationImageTakesOnlyItsWordAndTable) {
  QVFFT_INFO info{32, 0, 0, 1, 1, 1, 1, 7, 1};
  CBoardDevice& fftInfo = StartOnImage1("image1=0x131:0x10");
  EXPECT_EQ(fftInfo.ConfigureEnvelope(ENVELOPE_CONFIG{20, 1, 3, 0, 1, 0, 0, 0, 0}), QV_E_INVALID_REQUEST);
  EXPECT_EQ(fftInfo.SetFftControl(FFT_CONTROL{0, 1, 0, 1, 0}), QV_E_INVALID_REQUEST);
  EXPECT_FALSE(ProcessingRegistersTouched());
  ASSERT_EQ(fftInfo.SetFftInfo(&info), 1);
  EXPECT_EQ(Writes(CBoardHardware::kBarBoard).back().value, 0xEE000u) << "every flag";
  EXPECT_EQ(fftInfo.fftInfo().WordD, 7u);
  ASSERT_EQ(fftInfo.SetFftInfo(nullptr), 1);
  EXPECT_EQ(Writes(CBoardHardware::kBarBoard).back().value, 0u);
  EXPECT_EQ(fftInfo.fftInfo().Enable, 0u);

  // The table loader's entries go to the indexes below the control's high bits.
  Model()->log().Clear();
  fftInfo.LoadFftTable(6);
  EXPECT_EQ(IndexedWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x10001}, {1, 0x10001}, {2, 0x10001}}));
}

}  // namespace
}  // namespace qv::kdrv::test
