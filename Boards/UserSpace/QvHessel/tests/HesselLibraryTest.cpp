// libQvHessel.so against the scripted driver playing QvHesselWdm: dual-channel only, rates and
// clock limits by board filter, ranges per board mask, the third coupling bit of board type 5,
// and transfers into a buffer at 2 modulo 4.
#include <gtest/gtest.h>

#include "QvOlderFixture.h"
#include "QvSync.h"

namespace qv::hwlib::test {
namespace {

// Checks how board type and option bits change what the library accepts, reports and transfers.
// Validation and capability cases are tables run by the fixture, and their Shape picks the board
// type, the options and the engine count. The transfer test caches an acquisition first, then
// reads it into a deliberately misaligned buffer, once synchronously and once with an event.
class HesselLibraryTest : public OlderFixture {
 protected:
  HesselLibraryTest() : OlderFixture(kHesselNames) {}
};

// The 10 MS/s row has board filter 0x6, so it suits board types 5, 9 and 0x8009 but not a board
// that falls back to filter 0x1.
void Accepted(Configuration& c) { c.acquisition.SampleRate = 10'000'000; }
ConfigEdit With(ConfigEdit edit) { return On(Accepted, edit); }

// Rows count from zero here, while the coupling options are named by rows counted from one:
// rows[0] and rows[2] depend on option 0x40000, rows[1] on 0x80000. With 0x40000 alone, coupling
// 0x4 passes on rows[2] and fails on rows[1].
TEST_F(HesselLibraryTest, Validation) {
  RunValidation({
      {"accepted", nullptr, Accepted, false, QV_STATUS_SUCCESS},
      {"single-channel mode", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x1; }), false,
       QV_E_ACQUISITION_MODE},
      {"single-channel mode becomes dual", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x1; }), true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.Mode, 0x2u); }},
      {"20 MS/s only on board type 5", Shape(9), With([](Configuration& c) { c.acquisition.SampleRate = 20'000'000; }),
       true, QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 10'000'000); }},
      {"filter 0x2 clocks from 2 kS/s", Shape(9, 0x800),
       With([](Configuration& c) {
         // Board type 9 maps to filter 0x2, whose clock row starts at 2 kS/s. Option 0x800 is
         // needed, or the external clock itself would be refused.
         c.acquisition.ExtClock = 1;
         c.acquisition.SampleRate = 1'000;
       }),
       true, QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 2'000); }},
      {"filter 0x4 clocks from 8 kS/s", Shape(5, 0x800),
       With([](Configuration& c) {
         c.acquisition.ExtClock = 1;
         c.acquisition.SampleRate = 1'000;
       }),
       true, QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 8'000); }},
      {"board type 5: the third coupling needs its option", Shape(5),
       With([](Configuration& c) { c.channels.rows[0].Coupling = 0x4; }), false, QV_E_COUPLING},
      {"board type 5: the first rows' option", Shape(5, 0x40000),
       With([](Configuration& c) { c.channels.rows[2].Coupling = 0x4; }), false, QV_STATUS_SUCCESS},
      {"board type 5: the second rows need the other option", Shape(5, 0x40000),
       With([](Configuration& c) { c.channels.rows[1].Coupling = 0x4; }), false, QV_E_COUPLING},
      {"other boards take the third coupling", Shape(9),
       With([](Configuration& c) { c.channels.rows[1].Coupling = 0x5; }), false, QV_STATUS_SUCCESS},
      {"no DC-offset check", nullptr, With([](Configuration& c) { c.channels.rows[0].DcOffset = 5000; }), false,
       QV_STATUS_SUCCESS},
      {"three engines: two sources per board", Shape(5, 0, 3),
       With([](Configuration& c) {
         // With three engines a board may serve two sources. Channels 1 and 2 already use up board
         // 1, so the external source in the third row finds no free engine.
         c.triggers.count = 3;
         c.triggers.rows[1].Source = 2;
         c.triggers.rows[2] = {sizeof(QVTRIGGERCONFIG), 3, 1, 0, -1, 1, 2000};
       }),
       false, QV_E_NO_FREE_ENGINE},
      {"fewer than three engines: sources per board", Shape(5, 0, 2),
       With([](Configuration& c) { c.triggers.rows[1].Source = 3; }), false, QV_E_TRIGGER_SOURCE},
  });
}

// Rows that do not match are left out without gaps: board type 5 loses only 2.5 MS/s, so 14 of 15
// rows make 560 bytes and 2 MS/s follows 5 directly. Board type 11 has no filter, which gives
// success with zero bytes and not an error.
TEST_F(HesselLibraryTest, Capabilities) {
  RunCaps({
      {"board type 5: 14 rows, packed", Shape(5), QV_CAPS_SAMPLE_RATE, nullptr, 1, 560,
       {20'000'000, 10'000'000, 5'000'000, 2'000'000, 1'000'000}},
      {"board type 10 as filter 0x1", Shape(10), QV_CAPS_SAMPLE_RATE, nullptr, 1, 440, {2'500'000, 1'000'000}},
      {"other board types: none", Shape(11), QV_CAPS_SAMPLE_RATE, nullptr, 1, 0, {}},
      {"ranges of board mask 0x1", Shape(5), QV_CAPS_INPUT_RANGE | 1, Accepted, 5, 200, {1000, 2000}},
      {"ranges of board mask 0x2", Shape(5, 0x4), QV_CAPS_INPUT_RANGE | 1, Accepted, 8, 320, {100, 200, 400, 1000}},
      {"coupling bits of board type 5", Shape(5), 0x60000, nullptr, 1, 4, {3}},
      {"with the option", Shape(5, 0x80000), 0x60000, nullptr, 1, 4, {7}},
      {"modes", nullptr, QV_CAPS_ACQ_MODES, nullptr, 1, 4, {0x2}},
      {"0x80000", nullptr, 0x80000, nullptr, 1, 4, {2}},
      {"0xC0000", nullptr, 0xC0000, nullptr, QV_E_INVALID_REQUEST, 0, {}},
  });
}

TEST_F(HesselLibraryTest, ABufferAtTwoModuloFourKeepsTheBytesAroundIt) {
  CacheAcquisition(0x2, 1024);
  DriverEntries& e = System(Info(5));
  constexpr int64_t kSamples = 100;
  for (const bool asynchronous : {false, true}) {
    // 200 bytes of samples plus 16 of margin, 6 in front and 10 behind, filled with a pattern that
    // shows any stray write.
    std::vector<uint8_t> memory(2 * kSamples + 16, 0xA5);
    uint8_t* buffer = memory.data() + 6;  // 2 modulo 4 (the vector's storage is aligned)
    HANDLE event = asynchronous ? os::CreateEvent(true, false) : 0;
    OUT_PARAMS_TRANSFERDATA result{};
    const IN_PARAMS_TRANSFERDATA request{2, 0, 0, 1, 0, 10, kSamples, buffer, asynchronous ? &event : nullptr};
    const QV_STATUS status = e.QvDrvTransferData(first, request, &result);
    if (asynchronous) {
      EXPECT_EQ(status, QV_STATUS_ASYNC_ACCEPTED);
      // The accepted status only means the transfer has started. The samples and result may be
      // read once the event is set, and the buffer must stay alive until then.
      EXPECT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
      os::CloseHandle(event);
    } else {
      EXPECT_EQ(status, QV_STATUS_SUCCESS);
    }
    EXPECT_EQ(result.ActualStart, 10);
    EXPECT_EQ(result.ActualLength, kSamples);
    for (int64_t i = 0; i < kSamples; ++i) {
      uint16_t sample;
      // Copied out because the storage is an array of bytes and should not be read through a
      // uint16_t pointer.
      std::memcpy(&sample, buffer + 2 * i, sizeof sample);
      // The transfer starts at sample 10, so buffer position i holds scripted sample 10 + i of
      // channel 2.
      ASSERT_EQ(sample, static_cast<uint16_t>(scripted::ScriptSample(10 + i, 2))) << i;
    }
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(memory[i], 0xA5) << "before the buffer";
    for (size_t i = 6 + 2 * kSamples; i < memory.size(); ++i) EXPECT_EQ(memory[i], 0xA5) << "after the buffer";
  }
  std::vector<uint8_t> memory(64);
  OUT_PARAMS_TRANSFERDATA result{};
  // Eight samples need 16 bytes and fit easily after offset 1, so the odd address is the only
  // fault.
  const IN_PARAMS_TRANSFERDATA odd{1, 0, 0, 1, 0, 0, 8, memory.data() + 1, nullptr};
  EXPECT_EQ(e.QvDrvTransferData(first, odd, &result), QV_E_NOT_DWORD_ALIGNED);
}

}  // namespace
}  // namespace qv::hwlib::test
