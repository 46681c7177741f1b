// libQvImber.so against the scripted driver playing QvImberWdm: the limits of acquisitions with
// on-board FFT (mode bit 0x1000), clock limits by board filter and mode, and FFT-word transfers.
#include <gtest/gtest.h>

#include "QvOlderFixture.h"

namespace qv::hwlib::test {
namespace {

// Checks the Imber rules of libQvImber.so at the user-space boundary. Validation feeds edited
// configurations through a table of cases and compares the status and, where a value is coerced,
// the result. The transfer test then issues requests against a cached acquisition and reads back
// from the host's log what length reached the driver.
class ImberLibraryTest : public OlderFixture {
 protected:
  ImberLibraryTest() : OlderFixture(kImberNames) {}
};

// Board type 7 (filter 0x2), single channel at 100 MS/s with on-board FFT.
void Fft(Configuration& c) {
  // On-board FFT (0x1000) combined with single-channel mode (0x1), which selects the 0x80000 depth
  // limit.
  c.acquisition.Mode = 0x1001;
  c.acquisition.SampleRate = 100'000'000;
}

TEST_F(ImberLibraryTest, Validation) {
  // The flag after each edit permits coercion: depth 0x90000 fails when it is false and becomes
  // 0x80000 when it is true.
  RunValidation({
      {"FFT depth above 0x80000", nullptr, [](Configuration& c) { Fft(c), c.acquisition.Depth = 0x90000; }, false,
       QV_E_SEGMENT_SIZE},
      {"FFT depth coerced", nullptr, [](Configuration& c) { Fft(c), c.acquisition.Depth = 0x90000; }, true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.Depth, 0x80000); }},
      {"FFT segment count above 4,096", nullptr, [](Configuration& c) { Fft(c), c.acquisition.SegmentCount = 5000; },
       false, QV_E_SEGMENT_COUNT},
      {"dual-channel FFT depth above 0x40000", nullptr,
       [](Configuration& c) {
         Fft(c);
         c.acquisition.Mode = 0x1002;
         // 100 MS/s has no dual-channel row, so the rate must drop too, or the case would not
         // isolate the depth. 0x50000 would pass the single-channel limit.
         c.acquisition.SampleRate = 50'000'000;
         c.acquisition.Depth = 0x50000;
       },
       false, QV_E_SEGMENT_SIZE},
      {"100 MS/s is single-channel", nullptr, [](Configuration& c) { c.acquisition.SampleRate = 100'000'000; }, false,
       QV_E_SAMPLE_RATE},
      {"external clock of filter 0x2 in dual mode", Shape(7, 0x800),
       [](Configuration& c) {
         c.acquisition.ExtClock = 1;
         // Above the 20 to 50 MHz range of this filter and mode, so it is lowered to the maximum.
         c.acquisition.SampleRate = 60'000'000;
       },
       true, QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 50'000'000); }},
      {"external clock of filter 0x1 in single mode", Shape(6, 0x800),
       [](Configuration& c) {
         c.acquisition.Mode = 0x1;
         c.acquisition.ExtClock = 1;
         // Below the 40 to 50 MHz range, so it is raised to the minimum.
         c.acquisition.SampleRate = 30'000'000;
       },
       true, QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 40'000'000); }},
      {"coupling other than DC and AC", nullptr,
       [](Configuration& c) {
         c.acquisition.SampleRate = 50'000'000;
         c.channels.rows[0].Coupling = 0x4;
       },
       false, QV_E_COUPLING},
  });
}

TEST_F(ImberLibraryTest, FftWordsAreRequiredExactlyWithAnFftAcquisition) {
  // The two modes differ only in the FFT bit, so each request's outcome flips with it.
  for (const uint32_t mode : {0x1001u, 0x1u}) {
    CacheAcquisition(mode, 1024);
    DriverEntries& e = System(Info(7));
    std::vector<uint32_t> words(64);
    OUT_PARAMS_TRANSFERDATA result{};
    const IN_PARAMS_TRANSFERDATA fft{1, 0, QV_TRANSFER_FFT, 1, 0, 0, 64, words.data(), nullptr};
    const IN_PARAMS_TRANSFERDATA samples{1, 0, 0, 1, 0, 0, 64, words.data(), nullptr};
    const bool fftAcquisition = mode & 0x1000;
    EXPECT_EQ(e.QvDrvTransferData(first, fft, &result), fftAcquisition ? QV_STATUS_SUCCESS : QV_E_TRANSFER_MODE);
    EXPECT_EQ(e.QvDrvTransferData(first, samples, &result), fftAcquisition ? QV_E_TRANSFER_MODE : QV_STATUS_SUCCESS);
    // Lacks the FFT flag as well, yet the segment error is expected in both passes.
    const IN_PARAMS_TRANSFERDATA segmentFirst{1, 0, 0x4, 2, 0, 0, 64, words.data(), nullptr};
    EXPECT_EQ(e.QvDrvTransferData(first, segmentFirst, &result), QV_E_SEGMENT);
    // Four bytes per FFT word, the sample size otherwise.
    const auto log = host.TakeLog();
    ASSERT_FALSE(log.empty());
    QVDRV_TRANSFER_REQUEST sent;
    std::memcpy(&sent, log.back().input, sizeof sent);
    // The last logged request must be the accepted one: 256 bytes for FFT words, 128 for samples.
    // A refused transfer reaching the driver later would displace it.
    EXPECT_EQ(sent.Length, fftAcquisition ? 64 * 4 : 64 * 2);
  }
}

}  // namespace
}  // namespace qv::hwlib::test
