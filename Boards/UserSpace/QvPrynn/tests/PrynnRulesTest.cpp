// QvPrynn's tables and rules through its entry points, against the scripted driver under the Prynn
// names: its validation order and merge without the driver, its one channel setting, its
// capabilities, sample-sized transfer lengths and the 23 entry points.
#include <cstring>
#include <functional>

#include "QvDriverIoctl.h"
#include "QvFamilyFixture.h"

namespace qv::hwlib::test {
namespace {

class PrynnRulesTest : public FamilyFixture {
 protected:
  PrynnRulesTest() : FamilyFixture(kPrynnNames) {}
};

// Runs each case through the validation entry point, then searches the driver log to show that the
// library reached the results by itself.
TEST_F(PrynnRulesTest, ValidationRunsInTheLibraryAlone) {
  // A null after means that the result code alone is compared.
  struct Case {
    const char* what;
    std::function<void(Configuration&)> change;
    uint32_t coerce;
    QV_STATUS result;
    std::function<bool(const Configuration&)> after;
  };
  // Row 0 keeps a valid index, because the index is the one row field check mode looks at. Its
  // coupling, range and impedance all differ from the boards' setting, and row 1 has a coupling of
  // 0x9, so check mode must pass over them and coerce mode must replace them.
  const auto anyChannels = [](Configuration& c) {
    c.channels.rows[0] = {sizeof(QVCHANNELCONFIG), 1, 1, 4000, 1'000'000};
    c.channels.rows[1].Coupling = 0x9;
  };
  // Reads all four channel rows, so a coercion that stopped after the first rows would be noticed.
  const auto oneSetting = [](const Configuration& c) {
    for (uint32_t i = 0; i < 4; ++i) {
      const QVCHANNELCONFIG& row = c.channels.rows[i];
      if (row.Coupling != 2 || row.InputRange != 1000 || row.Impedance != 50) return false;
    }
    return true;
  };
  // Row 0 still holding the 4000 of anyChannels shows that the channel step wrote nothing there.
  const auto untouched = [](const Configuration& c) { return c.channels.rows[0].InputRange == 4000; };
  const Case cases[] = {
      {"any channel setting in check mode", anyChannels, 0, QV_STATUS_SUCCESS, untouched},
      {"every channel coerced to AC, 50 Ohm, +-500 mV", anyChannels, 1, QV_STATUS_COERCED, oneSetting},
      // Coerce mode changes nothing of rows that hold the one setting already: 1, not 2.
      {"every channel on the one setting already",
       [](Configuration& c) {
         // Each field equals its target, so CheckChannels never calls Fix and its step ends with
         // 1.
         for (uint32_t i = 0; i < 4; ++i) c.channels.rows[i] = {sizeof(QVCHANNELCONFIG), i + 1, 2, 1000, 50};
       },
       1, QV_STATUS_SUCCESS, oneSetting},
      {"a channel index past the channels", [](Configuration& c) { c.channels.rows[3].ChannelIndex = 5; }, 0,
       QV_E_CHANNEL_INDEX, nullptr},
      {"100 MS/s of the table", [](Configuration& c) { c.acquisition.SampleRate = 100'000'000; }, 0, QV_STATUS_SUCCESS,
       nullptr},
      {"200 MS/s to 105", [](Configuration& c) { c.acquisition.SampleRate = 200'000'000; }, 0, QV_E_SAMPLE_RATE,
       nullptr},
      {"external 20 MHz to 30",
       [](Configuration& c) {
         // 20 MHz lies under the external clock's span of 30 to 105 MHz and moves to the nearer
         // end, 30 MHz.
         c.acquisition.ExtClock = 1;
         c.acquisition.SampleRate = 20'000'000;
       },
       1, QV_STATUS_COERCED, [](const Configuration& c) { return c.acquisition.SampleRate == 30'000'000; }},
      // A coerced acquisition ends the validation: the channels are not reached.
      {"a coerced acquisition ends it",
       [&](Configuration& c) {
         // Both the channels and the rate are off. The rate becomes 105 MS/s, CheckAcquisition
         // answers 2, and Validate returns before CheckChannels, so row 0 keeps its 4000 mV even
         // in coerce mode.
         anyChannels(c);
         c.acquisition.SampleRate = 200'000'000;
       },
       1, QV_STATUS_COERCED,
       [&](const Configuration& c) { return c.acquisition.SampleRate == 105'000'000 && untouched(c); }},
      // A coerced trigger source goes on to the channels and makes the result 2.
      {"a coerced trigger source",
       [](Configuration& c) {
         // With no channels listed, the channel step has nothing to fix and answers 1. The final 2
         // can then come only from the trigger source, whose result Validate remembers across the
         // channel step.
         c.channels.count = 0;
         c.triggers.rows[0].Source = 3;
       },
       1, QV_STATUS_COERCED, [](const Configuration& c) { return c.triggers.rows[0].Source == 0; }},
  };
  DriverEntries& p = Initialised();
  for (const Case& c : cases) {
    Configuration configuration;
    // Set before the change so that a case can override it. The rate is in the table, which lets
    // the cases about channels and triggers get past the acquisition step.
    configuration.acquisition.SampleRate = 100'000'000;
    c.change(configuration);
    EXPECT_EQ(p.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, c.coerce, &configuration.config), c.result)
        << c.what;
    if (c.after) {
      EXPECT_TRUE(c.after(configuration)) << c.what;
    }
  }
  // The log is read after the loop and so covers all the cases, in check and coerce mode alike.
  for (const LogRecord& record : host.TakeLog()) {
    EXPECT_NE(record.code, IOCTL_QV_VALIDATE_ACQUISITION_CONFIG) << "the driver does not validate";
  }
}

// Asks for sizes with a null buffer first, then reads the single-word capabilities by value.
TEST_F(PrynnRulesTest, CapabilitiesOfItsOneSetting) {
  DriverEntries& p = Initialised();
  struct Case {
    const char* what;
    uint32_t capsId;
    std::function<void(Configuration&)> change;  // nullptr: no configuration
    QV_STATUS result;
    uint32_t size;
  };
  // Changes row 1, which is channel 2, to match the sub-index 2 in the capability ids of the cases
  // that use it.
  const auto on = [](uint32_t impedance) {
    return [=](Configuration& c) { c.channels.rows[1].Impedance = impedance; };
  };
  // Changes nothing but is not null, so a configuration is passed. With sub-index 0 the range
  // query then means the external input and answers 0, where the same id without a configuration
  // lists the one range.
  const auto plain = [](Configuration&) {};
  const Case cases[] = {
      {"rates", QV_CAPS_SAMPLE_RATE, nullptr, 1, 12 * 40},
      {"ranges", QV_CAPS_INPUT_RANGE, nullptr, 1, 40},
      {"ranges of a 50 Ohm channel", QV_CAPS_INPUT_RANGE | 2, on(50), 1, 40},
      {"ranges of a 1 MOhm channel", QV_CAPS_INPUT_RANGE | 2, on(1'000'000), 0, 0},
      {"ranges of the external input", QV_CAPS_INPUT_RANGE, plain, 0, 0},
      {"impedances", QV_CAPS_IMPEDANCE, nullptr, 1, 40},
      {"couplings", QV_CAPS_COUPLING | 1, plain, 1, 40},
      {"modes", QV_CAPS_ACQ_MODES, nullptr, 1, 4},
      {"trigger sources", QV_CAPS_TRIGGER_SOURCES, nullptr, QV_E_INVALID_REQUEST, 0},
      {"filters", 0xA0000, nullptr, QV_E_INVALID_REQUEST, 0},
      {"0xC0000", 0xC0000, nullptr, QV_E_INVALID_REQUEST, 0},
  };
  for (const Case& c : cases) {
    Configuration configuration;
    if (c.change) c.change(configuration);
    uint32_t size = 0;
    EXPECT_EQ(
        p.QvDrvGetAcquisitionSystemCaps(first, c.capsId, c.change ? &configuration.config : nullptr, nullptr, &size),
        c.result)
        << c.what;
    // The size is compared for successful answers only. An answer of 0 counts among them and must
    // leave a size of 0.
    if (c.result >= 0) {
      EXPECT_EQ(size, c.size) << c.what;
    }
  }
  const auto word = [&](uint32_t capsId) {
    // The starting value 0xEEEE matches none of the expected words, so a call that succeeds
    // without writing is caught.
    uint32_t value = 0xEEEE, size = 4;
    EXPECT_EQ(p.QvDrvGetAcquisitionSystemCaps(first, capsId, nullptr, &value, &size), QV_STATUS_SUCCESS);
    return value;
  };
  EXPECT_EQ(word(0x60000), 2u);
  EXPECT_EQ(word(0x70000), 1u);
  EXPECT_EQ(word(0x80000), 2u);
  // 104 is the size of QVACQUISITIONCONFIG, which kCapsWords gives for this id. A change to that
  // structure shows up here.
  EXPECT_EQ(word(0xB0000), 104u);
  EXPECT_EQ(word(0x200000), 2u);
}

TEST_F(PrynnRulesTest, TransferLengthsCountSamplesAndTheStreamingPairIsAbsent) {
  DriverEntries& p = Initialised();
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  acquisition.Mode = 0x2;
  acquisition.SegmentCount = 1;
  acquisition.SegmentSize = acquisition.Depth = 8192;
  // The acquisition is placed directly in the system's table row, as this test commits no
  // configuration before it transfers.
  std::memcpy(table.rows[0].acquisition, &acquisition, sizeof acquisition);
  alignas(8) uint8_t bytes[64] = {};
  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = 1;
  request.Segment = 1;
  request.Length = 8;
  request.Buffer = bytes;
  // The FFT bit is set because the boards' TransferUnit ignores the mode and returns the sample
  // size: 8 samples become 16 bytes, well within the 64-byte buffer.
  request.Mode = QV_TRANSFER_FFT;
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(p.QvDrvTransferData(first, request, &result), QV_STATUS_SUCCESS);
  // Without this flag the loop would pass even if no transfer request had reached the driver.
  bool sent = false;
  for (const LogRecord& record : host.TakeLog()) {
    if (record.code != IOCTL_QV_TRANSFER_DATA) continue;
    QVDRV_TRANSFER_REQUEST driver;
    std::memcpy(&driver, record.input, sizeof driver);
    EXPECT_EQ(driver.Length, 16) << "8 samples of 2 bytes, also with the FFT bit";
    sent = true;
  }
  EXPECT_TRUE(sent);

  EXPECT_EQ(os::GetModuleSymbol(library.module, "QvDrvRegisterStreamingBuffers"), nullptr);
  EXPECT_EQ(os::GetModuleSymbol(library.module, "QvDrvReleaseStreamingBuffers"), nullptr);
  // Finding this export shows that the symbol lookup works on the module, so the two null answers
  // above mean the names are really absent.
  EXPECT_NE(os::GetModuleSymbol(library.module, "QvDrvArborCall"), nullptr);
}

}  // namespace
}  // namespace qv::hwlib::test
