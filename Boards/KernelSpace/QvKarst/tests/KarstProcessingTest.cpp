// QvKarstWdm's processing requests in the kernel host on a board whose image 1 is the processing
// unit: the on-board FFT run by an acquisition (its end interrupt is the acquisition's end), its
// words read back through the transfer request, the controls' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvArbor.h"
#include "QvSync.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

// The records of set ids 8, 13 and 14 as a caller lays them out.
struct FirRecord {
  uint32_t size, enable, orderFlag, factor;
  int16_t coefficients[20];
};
struct EnvelopeRecord {
  uint32_t size, enable;
  uint8_t mode, reserved;
  int16_t width;
  uint16_t e, f, g, reserved2;
};

class KarstProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallFreshKarstPackage());
    std::string error;
    ASSERT_TRUE(host.Start("slot 0 Karst image1=0x131:0x20\n", "", &error)) << error;
    Client control(kControlDevice);
    ASSERT_EQ(control.Count(0).Count, 1);
    system = std::make_unique<Client>(kSystemDevice);
    ASSERT_EQ(system->Init(), 1);
  }
  void TearDown() override { EXPECT_TRUE(host.Stop()) << host.Output(); }

  // Image 1, dual channel at 200 MS/s, one segment that triggers by itself.
  void Commit(uint32_t mode = 2) {
    QVACQUISITIONCONFIG acquisition{};
    ASSERT_EQ(system->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = mode | QV_MODE_FLASH_IMAGE_1;
    acquisition.SegmentCount = 1;
    acquisition.Depth = 4096;
    acquisition.SegmentSize = 8192;
    acquisition.TriggerTimeout = 10'000;
    SystemConfig config(acquisition, 2);
    ASSERT_EQ(system->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  }
  std::string Log(const std::string& topic) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model 0 log " + topic, &reply));
    return reply;
  }

  kernelhost::test::TestHost host;
  std::unique_ptr<Client> system;
};

TEST_F(KarstProcessingTest, TheFftEndsTheAcquisitionAndItsWordsAreRead) {
  Commit();
  FftControlRecord control{0, 1, 0, 1, 0};
  ASSERT_EQ(system->Set(14, &control), 1);
  HANDLE end = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
  ASSERT_EQ(system->Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_EQ(os::WaitForSingleObject(end, 5000), os::WAIT_OBJECT_0) << "the FFT's end";
  const std::string processing = Log("processing");
  EXPECT_NE(processing.find("fft start"), std::string::npos) << processing;
  EXPECT_NE(processing.find("fft stop"), std::string::npos) << processing;

  std::vector<uint32_t> words(5000, 0xDEADBEEF);
  int64_t count = 0;
  EXPECT_EQ(system->ReadFftWords(3, words, &count), QV_E_CHANNEL_INDEX) << "selector 3";
  ASSERT_EQ(system->ReadFftWords(1, words, &count), 1);
  EXPECT_EQ(count, 4096) << "the 12-bit image's length, not the buffer's";
  EXPECT_EQ(words[4096], 0xDEADBEEFu);
  // The input is a ramp: its power sits in the low bins, and the parts add to non-zero words.
  EXPECT_GT(words[1], 0u);
  std::vector<uint32_t> few(100);
  ASSERT_EQ(system->ReadFftWords(2, few, &count), 1);
  EXPECT_EQ(count, 100) << "clamped to the buffer";
  os::CloseHandle(end);
}

TEST_F(KarstProcessingTest, ControlsAreCheckedBeforeTheyReachTheBoard) {
  Commit();
  FirRecord fir{56, 1, 0, 64, {}};
  EXPECT_EQ(system->Set(8, &fir), QV_E_FIR_MULTIPLIER);
  EnvelopeRecord envelope{20, 1, 3, 0, -1, 0, 0, 0, 0};
  EXPECT_EQ(system->Set(13, &envelope), QV_E_INVALID_REQUEST);
  QVFFT_INFO info{32, 0, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(system->Set(QV_PARAM_FFT_INFO, &info), QV_E_INVALID_REQUEST) << "not the FFT-information image";
  QVFFT_INFO read{};
  ASSERT_EQ(system->Get(QV_PARAM_FFT_INFO, &read), 1);
  EXPECT_EQ(read.Size, 32u);
  EXPECT_EQ(read.FftSize, 4096);

  // The envelope divides the trigger-address offset; the FIR's lead replaces the table's.
  envelope.width = 1;
  ASSERT_EQ(system->Set(13, &envelope), 1);
  fir.factor = 16;
  ASSERT_EQ(system->Set(8, &fir), 1);
  uint8_t offset[8] = {8, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(system->Get(38, offset), 1);
  EXPECT_EQ(static_cast<int8_t>(offset[5]), 33 / 4) << "dual mode, order flag clear, divisor 4";
}

}  // namespace
}  // namespace qv::kdrv::test
