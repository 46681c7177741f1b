// QvKarst's rules through its entry points, against the scripted driver: validation and
// coercion of a configuration of a two-board system (4 channels, 2 trigger engines), the
// capabilities and option texts, the board capabilities and the parameter ids it serves.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "KarstFixture.h"
#include "QvDriverIoctl.h"

namespace qv::hwlib::test {
namespace {

// The first trigger on the first board's external input, with that coupling and range.
std::function<void(Configuration&)> ExternalTrigger(uint32_t coupling, uint32_t range) {
  // The values are captured by copy because the returned function runs long after this call has
  // ended. Only the first trigger row changes, which keeps the violation to a single field.
  return [=](Configuration& c) {
    c.triggers.rows[0].Source = -1;
    c.triggers.rows[0].ExtCoupling = coupling;
    c.triggers.rows[0].ExtRange = range;
  };
}

// A fifth channel row on a four-channel system.
void FiveChannels(Configuration& c) {
  // The extra row carries its correct record size, because rows covered by the count have their
  // sizes checked and a wrong one would give QV_E_STRUCT_SIZE instead of the channel count error.
  // Coercion only has to lower the count from 5 to 4.
  c.channels.count = 5;
  c.channels.rows[4] = {sizeof(QVCHANNELCONFIG), 4, 1, 2000, 50};
}

// Gives the tests a system whose option word and board type they choose. Both are taken in during
// initialisation, so a test that wants other values unloads the library and calls System() again;
// changing them under a loaded library would not reach the rules. The third value, 0x213, is the
// PCI device id from which the board capabilities are answered.
class KarstRulesTest : public KarstFixture {
 protected:
  // The first system initialised with a firmware record of option word 1 and a board type.
  Karst& System(uint32_t options1 = 0, uint32_t boardType = 15) { return Initialised(Info(boardType), options1, 0x213); }
};

// One violation per case: its code in check mode (the record untouched), and in coerce mode
// result 2 with the replacement, then accepted.
TEST_F(KarstRulesTest, ValidationChecksAndCoerces) {
  // Adds the system's option word and board type to a violation. Their defaults suit the usual
  // system, so only the few rows about another rate table or board type spell them out at the end.
  struct Case : Violation {
    uint32_t options1 = 0;
    uint32_t boardType = 15;
  };
  // Builds a change that sets rate, mode and clock source together, since the list of allowed
  // rates depends on all three. Mode 0x1 is single channel and 0x2 dual; the internal clock is the
  // default.
  const auto rate = [](int64_t requested, uint32_t mode, uint32_t external = 0) {
    return [=](Configuration& c) {
      c.acquisition.SampleRate = requested;
      c.acquisition.Mode = mode;
      c.acquisition.ExtClock = external;
    };
  };
  // With the internal clock the replacement is the nearest listed rate: 350 MS/s goes up to 400,
  // 250 goes down to 200, and 150, midway between 100 and 200, takes the higher. Requests outside
  // the list take its end, so 10 kS/s becomes 50 kS/s and 400 MS/s in dual mode becomes 200. With
  // an external clock the rate is brought to the limit it crossed: 300 MS/s dual becomes 210 and
  // 30 MS/s single becomes 40.
  const auto rateIs = [](int64_t allowed) { return [=](const Configuration& c) { return c.acquisition.SampleRate == allowed; }; };
  // Replacements outside the rates are often fixed defaults, not the nearest allowed value:
  // impedance 75 becomes 1 MOhm although 50 is closer, and level -101 becomes 0, not -100. Two
  // trigger masters are settled by rewriting both rows, to sources 1 and 0. In the dual memory
  // case delay and depth add up to 0x80000001, one beyond 0x80000000, and the delay alone gives
  // way.
  const Case cases[] = {
      {"both channel modes", [](Configuration& c) { c.acquisition.Mode = 0x3; }, QV_E_ACQUISITION_MODE,
       [](const Configuration& c) { return c.acquisition.Mode == 0x2; }},
      {"350 MS/s single", rate(350'000'000, 0x1), QV_E_SAMPLE_RATE, rateIs(400'000'000)},
      {"250 MS/s single", rate(250'000'000, 0x1), QV_E_SAMPLE_RATE, rateIs(200'000'000)},
      {"150 MS/s: the higher of two", rate(150'000'000, 0x1), QV_E_SAMPLE_RATE, rateIs(200'000'000)},
      {"below the table", rate(10'000, 0x1), QV_E_SAMPLE_RATE, rateIs(50'000)},
      {"400 MS/s dual", rate(400'000'000, 0x2), QV_E_SAMPLE_RATE, rateIs(200'000'000)},
      {"13-row table", rate(400'000'000, 0x1), QV_E_SAMPLE_RATE, rateIs(380'000'000), 0x8},
      {"external clock dual", rate(300'000'000, 0x2, 1), QV_E_SAMPLE_RATE, rateIs(210'000'000)},
      {"external clock single", rate(30'000'000, 0x1, 1), QV_E_SAMPLE_RATE, rateIs(40'000'000)},
      {"board type 13", rate(250'000'000, 0x1), QV_E_SAMPLE_RATE, rateIs(200'000'000), 0, 13},
      {"no segment", [](Configuration& c) { c.acquisition.SegmentCount = 0; }, QV_E_SEGMENT_COUNT,
       [](const Configuration& c) { return c.acquisition.SegmentCount == 1; }},
      {"holdoff beyond single memory",
       [](Configuration& c) {
         c.acquisition.Mode = 0x1;
         // 2^32 + 1 needs more than 32 bits. Cut to 32 bits it would look like a holdoff of 1, so
         // this also requires the value to be compared at full width. The replacement is 0, not
         // the largest holdoff that fits.
         c.acquisition.TriggerHoldoff = 0x100000001;
       },
       QV_E_TRIGGER_HOLDOFF, [](const Configuration& c) { return c.acquisition.TriggerHoldoff == 0; }},
      {"segment size 1001 single",
       [](Configuration& c) {
         c.acquisition.Mode = 0x1;
         // The size is rounded down, from 1001 to 1000. Depth is lowered to 1000 along with it, or
         // it would exceed the coerced segment and be a second violation.
         c.acquisition.SegmentSize = 1001;
         c.acquisition.Depth = 1000;
       },
       QV_E_SEGMENT_SIZE, [](const Configuration& c) { return c.acquisition.SegmentSize == 1000; }},
      {"segment size 5",
       [](Configuration& c) {
         // Too small a size goes up to 8 instead of being rounded down. Depth 8 exceeds the
         // requested 5, yet the expected code is the segment's, so the segment size is judged
         // before the depth; once coerced, the two fit.
         c.acquisition.SegmentSize = 5;
         c.acquisition.Depth = 8;
       },
       QV_E_SEGMENT_SIZE, [](const Configuration& c) { return c.acquisition.SegmentSize == 8; }},
      {"depth above the segment", [](Configuration& c) { c.acquisition.Depth = 8200; }, QV_E_TRIGGER_DEPTH,
       [](const Configuration& c) { return c.acquisition.Depth == 8192; }},
      {"two trigger masters", [](Configuration& c) { c.triggers.rows[1].Source = -2; },
       QV_E_TOO_MANY_TRIGGER_MASTERS,
       [](const Configuration& c) { return c.triggers.rows[0].Source == 1 && c.triggers.rows[1].Source == 0; }},
      {"channel 3 of a two-channel board", [](Configuration& c) { c.triggers.rows[0].Source = 3; },
       QV_E_TRIGGER_SOURCE, [](const Configuration& c) { return c.triggers.rows[0].Source == 0; }},
      {"DC offset beyond the range",
       [](Configuration& c) {
         // The offset limit depends on the row's own range: half of 1000 is 500, so 600 is brought
         // down to 500. Setting the range here keeps the case independent of the default
         // configuration. Using the third row shows that rows beyond the first are checked.
         c.channels.rows[2].InputRange = 1000;
         c.channels.rows[2].DcOffset = 600;
       },
       QV_E_DC_OFFSET, [](const Configuration& c) { return c.channels.rows[2].DcOffset == 500; }},
      {"impedance 75", [](Configuration& c) { c.channels.rows[1].Impedance = 75; }, QV_E_IMPEDANCE,
       [](const Configuration& c) { return c.channels.rows[1].Impedance == 1'000'000; }},
      {"trigger delay below 0", [](Configuration& c) { c.acquisition.TriggerDelay = -1; }, QV_E_TRIGGER_DELAY,
       [](const Configuration& c) { return c.acquisition.TriggerDelay == 0; }},
      {"trigger delay and depth beyond dual memory",
       [](Configuration& c) { c.acquisition.TriggerDelay = 0x80000000 - c.acquisition.Depth + 1; }, QV_E_TRIGGER_DELAY,
       [](const Configuration& c) { return c.acquisition.TriggerDelay == 0; }},
      {"trigger index above the engines", [](Configuration& c) { c.triggers.rows[1].TriggerIndex = 3; },
       QV_E_TRIGGER_INDEX, [](const Configuration& c) { return c.triggers.rows[1].TriggerIndex == 1; }},
      {"trigger condition 3", [](Configuration& c) { c.triggers.rows[0].Condition = 3; }, QV_E_TRIGGER_CONDITION,
       [](const Configuration& c) { return c.triggers.rows[0].Condition == 1; }},
      {"trigger level -101", [](Configuration& c) { c.triggers.rows[0].Level = -101; }, QV_E_TRIGGER_LEVEL,
       [](const Configuration& c) { return c.triggers.rows[0].Level == 0; }},
      {"external trigger coupling 3", ExternalTrigger(3, 2000), QV_E_COUPLING,
       [](const Configuration& c) { return c.triggers.rows[0].ExtCoupling == 1; }},
      {"external trigger range 3000", ExternalTrigger(1, 3000), QV_E_GAIN,
       [](const Configuration& c) { return c.triggers.rows[0].ExtRange == 2000; }},
      {"channel coupling 0x4", [](Configuration& c) { c.channels.rows[3].Coupling = 0x4; }, QV_E_COUPLING,
       [](const Configuration& c) { return c.channels.rows[3].Coupling == 1; }},
      {"channel range 3000", [](Configuration& c) { c.channels.rows[3].InputRange = 3000; }, QV_E_GAIN,
       [](const Configuration& c) { return c.channels.rows[3].InputRange == 2000; }},
      {"five channels of four", FiveChannels, QV_E_CHANNEL_COUNT,
       [](const Configuration& c) { return c.channels.count == 4; }},
  };
  for (const Case& c : cases) {
    // Each case gets its own initialised system, because the option word and board type may differ
    // from the case before. Unload() at the end of the pass is what lets the next System() take
    // effect.
    Karst& k = System(c.options1, c.boardType);
    ExpectViolation(k, kFirst, c);
    library.Unload();
  }
}

// A caller thread changes a configuration's channel count between 4 and 5 while the validation
// and the capability entry points read it, 100,000 calls each (a run repeated 10 times makes the
// two million calls of a longer stress). The fifth row would lie on a page
// the process cannot read: each answer must be that of one snapshot, the four rows (-23: the first
// row's index is 0; the ranges of channel 4) or the five (-48), and no call may read a row its check
// did not cover.
TEST_F(KarstRulesTest, ACountChangingUnderTheCallIsReadOnce) {
#ifdef QV_THREAD_SANITIZER
  GTEST_SKIP() << "the caller's unsynchronised writes are this test's subject, not a fault the sanitizer should see";
#endif
  Karst& k = System();
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Two adjacent pages, of which the second loses all access. The record is placed so that its
  // fourth row ends exactly at the boundary, and touching even the first byte of a fifth row would
  // fault.
  auto* memory = static_cast<uint8_t*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  ASSERT_EQ(::mprotect(memory + page, page, PROT_NONE), 0);
  Configuration configuration;
  constexpr size_t kFourRows = sizeof(uint32_t) + 4 * sizeof(QVCHANNELCONFIG);
  auto* channels = reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(memory + page - kFourRows);
  // The count and the four rows are copied as one block, since the configuration keeps them in the
  // layout of the array record.
  std::memcpy(channels, &configuration.channels, kFourRows);
  // A deliberate error in the first row. It fixes the answer for four rows, and it makes the
  // library refuse the configuration itself, so that none of these calls has to go to the driver.
  channels->Channels[0].ChannelIndex = 0;
  configuration.config.Channels = channels;
  const auto validate = [&] { return k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 0, &configuration.config); };
  uint32_t size = 0;
  // Asks for the ranges of channel 4, whose settings are in the last readable row. Without a
  // buffer the call only reports a size and the number of entries.
  const auto ranges = [&] {
    return k.QvDrvGetAcquisitionSystemCaps(kFirst, QV_CAPS_INPUT_RANGE | 4, &configuration.config, nullptr, &size);
  };
  // Both reference answers are taken while the count is still 4 and no other thread is running.
  // The range answer must be positive, or it could not be told from an error in the comparison
  // below.
  const QV_STATUS fourValidated = validate();
  const QV_STATUS fourRanges = ranges();
  ASSERT_EQ(fourValidated, QV_E_CHANNEL_INDEX);
  ASSERT_GT(fourRanges, 0);
  host.TakeLog();

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // Flipping the lowest bit alternates between 5 and 4. The store is atomic, so a reader gets
    // one of these two values and never a mixture.
    for (uint32_t count = 5; !stop.load(std::memory_order_relaxed); count ^= 1) {
      __atomic_store_n(&channels->Count, count, __ATOMIC_RELAXED);
    }
  });
  constexpr int kCalls = 100'000;
  std::atomic<int> mismatches{0};
  const auto caller = [&](const std::function<QV_STATUS()>& call, QV_STATUS four) {
    for (int i = 0; i < kCalls; ++i) {
      const QV_STATUS answer = call();
      // With a count of 5 the record reaches into the blocked page, so QV_E_INVALID_POINTER is the
      // only other correct answer. If the count were checked as 4 and then read again as 5, the
      // call would touch the fifth row, or give an answer that matches neither snapshot.
      if (answer != four && answer != QV_E_INVALID_POINTER) ++mismatches;
    }
  };
  // The capability calls run on a thread of their own while this thread validates, so both entry
  // points meet the changing count at the same time.
  std::thread capabilities(caller, ranges, fourRanges);
  caller(validate, fourValidated);
  capabilities.join();
  // The changer is stopped only after both callers are done, so the count keeps moving through all
  // their calls. It has to be joined before the memory is unmapped, because it writes there.
  stop = true;
  changer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(host.TakeLog().empty());  // no call reached the driver
  ::munmap(memory, 2 * page);
}

TEST_F(KarstRulesTest, ValidationMergesTheDriversAnswer) {
  Karst& k = System();
  Configuration valid;
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 0, &valid.config), QV_STATUS_SUCCESS);
  EXPECT_EQ(k.QvDrvValidateParams(kFirst + 1, QV_PARAM_SYSTEM_CONFIG, 0, &valid.config), QV_E_INVALID_HANDLE);

  // The flag word has no replacement: refused in both modes.
  Configuration flagged;
  // The same code comes back with the coerce argument at 0 and at 1, whereas a value with a
  // replacement would be corrected in the second call.
  flagged.acquisition.Flag = 2;
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 0, &flagged.config), QV_E_MISC);
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 1, &flagged.config), QV_E_MISC);

  // Records: id 4 is checked as a channel array first, then refused; a missing trigger array.
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_CHANNELS, 0, reinterpret_cast<QVSYSTEMCONFIG*>(&valid.channels)),
            QV_E_PARAMETER_ID);
  // The wrong size is in the last row and now wins over the refused id, which shows the order of
  // the two checks. It is restored afterwards because the record is used again further down.
  valid.channels.rows[3].Size = 31;
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_CHANNELS, 0, reinterpret_cast<QVSYSTEMCONFIG*>(&valid.channels)),
            QV_E_STRUCT_SIZE);
  valid.channels.rows[3].Size = sizeof(QVCHANNELCONFIG);
  Configuration withoutTriggers;
  withoutTriggers.config.Triggers = nullptr;
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 0, &withoutTriggers.config), QV_E_NULL_POINTER);
  // The trigger pointer is still null here, yet the answer changes to the size error: the record's
  // size is judged before its pointers are looked at.
  withoutTriggers.config.Size = 16;
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 0, &withoutTriggers.config), QV_E_STRUCT_SIZE);

  // A trigger count below the machines cannot be coerced: the record has no rows to add.
  Configuration short_;
  // One trigger row for two engines. Surplus channels can be dropped by lowering the count, but
  // here the count would have to grow, so coerce mode answers with the error and leaves the 1 in
  // place.
  short_.triggers.count = 1;
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 1, &short_.config), QV_E_TRIGGER_COUNT);
  EXPECT_EQ(short_.triggers.count, 1u);
  // Discards the requests of the calls above, among them the one for the valid configuration, so
  // that the log read below holds just the next three.
  host.TakeLog();

  // The driver's answer: returned when negative, in check mode, or when the library coerced nothing.
  Answers answers = TwoSystems();
  answers.validateResult = QV_E_STREAM_BUFFER;
  ASSERT_TRUE(host.SetAnswers(answers));
  // The configuration is valid and the library has nothing to object to, so this error can only be
  // the driver's own.
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 1, &valid.config), QV_E_STREAM_BUFFER);
  answers.validateResult = QV_STATUS_SUCCESS;
  ASSERT_TRUE(host.SetAnswers(answers));
  Configuration coerced;
  // The library raises the 0 to 1 by itself. The driver then answers plain success, but the caller
  // must still learn that the record was changed, so the result is QV_STATUS_COERCED.
  coerced.acquisition.SegmentCount = 0;
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 1, &coerced.config), QV_STATUS_COERCED);
  answers.validateResult = QV_STATUS_COERCED;
  ASSERT_TRUE(host.SetAnswers(answers));
  // The reverse case: check mode, nothing changed by the library, and the driver's
  // QV_STATUS_COERCED is returned as it stands.
  EXPECT_EQ(k.QvDrvValidateParams(kFirst, QV_PARAM_SYSTEM_CONFIG, 0, &valid.config), QV_STATUS_COERCED);

  // The driver received each request with the coerce flag and the configuration as the library
  // left it.
  const auto log = host.TakeLog();
  ASSERT_EQ(Codes(log), std::vector<uint32_t>(3, IOCTL_QV_VALIDATE_ACQUISITION_CONFIG));
  QVDRV_VALIDATE_REQUEST request;
  // Entry 1 is the request for the coerced configuration. It must already carry a segment count of
  // 1, which shows that the library's correction comes before the driver is asked.
  std::memcpy(&request, log[1].input, sizeof request);
  EXPECT_EQ(request.Coerce, 1);
  QVACQUISITIONCONFIG sent;
  std::memcpy(&sent, log[1].record, sizeof sent);
  EXPECT_EQ(sent.SegmentCount, 1u);
}

// The capability answers: entries or words, sizes and results.
TEST_F(KarstRulesTest, CapabilitiesAnswerFromTheTables) {
  // Sizes are in bytes, 40 for each entry, or 4 for a single word. The meaning of a positive
  // result depends on the capability: the input ranges return their number of entries, the others
  // here return 1.
  struct Case {
    const char* what;
    uint32_t capsId;
    std::function<void(Configuration&)> change;  // nullptr: no configuration
    QV_STATUS result;
    uint32_t size;
    std::vector<std::string> texts;  // the entries' texts
    uint32_t options1 = 0;
  };
  const auto mode = [](uint32_t m) { return [=](Configuration& c) { c.acquisition.Mode = m; }; };
  // Changes the third row, which is channel 3, to match the channel number 3 in the low part of
  // the capability ids that use it.
  const auto channel3 = [](uint32_t coupling, uint32_t impedance) {
    return [=](Configuration& c) {
      c.channels.rows[2].Coupling = coupling;
      c.channels.rows[2].Impedance = impedance;
    };
  };
  // The plus-minus sign as a single Latin-1 byte. Keeping it in a string of its own matters:
  // written directly before "100 mV", the hex escape would swallow the digits.
  const std::string pm = "\xB1";
  // Dual mode offers one rate fewer than single, 13 entries (520 bytes) against 14 (560), and
  // without a configuration the single list is given. Option 0x8 shortens both lists by one, to 12
  // and 13. For channel 3 the ranges depend on coupling and impedance: six at 50 Ohm, five at 1
  // MOhm and one with coupling bit 0x8. A configuration without a channel number selects the
  // external input, with two ranges.
  const Case cases[] = {
      {"rates dual", QV_CAPS_SAMPLE_RATE, mode(0x2), 1, 13 * 40, {"200 MS/s"}},
      {"rates single", QV_CAPS_SAMPLE_RATE, mode(0x1), 1, 14 * 40, {"400 MS/s"}},
      {"rates", QV_CAPS_SAMPLE_RATE, nullptr, 1, 14 * 40, {"400 MS/s"}},
      {"rates QvLorne", QV_CAPS_SAMPLE_RATE, nullptr, 1, 13 * 40, {"380 MS/s"}, 0x8},
      {"rates QvLorne dual", QV_CAPS_SAMPLE_RATE, mode(0x2), 1, 12 * 40, {"190 MS/s"}, 0x8},
      {"ranges", QV_CAPS_INPUT_RANGE, nullptr, 8, 320, {pm + "100 mV"}},
      {"ranges 50 Ohm", QV_CAPS_INPUT_RANGE | 3, channel3(1, 50), 6, 240,
       {pm + "100 mV", pm + "200 mV", pm + "500 mV", pm + "1 V", pm + "2 V", pm + "5 V"}},
      {"ranges 1 MOhm", QV_CAPS_INPUT_RANGE | 3, channel3(1, 1'000'000), 5, 200, {pm + "100 mV"}},
      {"ranges coupling 0x8", QV_CAPS_INPUT_RANGE | 3, channel3(0x9, 50), 1, 40, {pm + "500 mV"}},
      {"ranges external", QV_CAPS_INPUT_RANGE, mode(0x2), 2, 80, {pm + "1 V", pm + "5 V"}},
      {"ranges channel 5", QV_CAPS_INPUT_RANGE | 5, mode(0x2), QV_E_CHANNEL_INDEX, 0, {}},
      {"external impedances", QV_CAPS_IMPEDANCE, nullptr, 1, 40, {"1 MOhm"}},
      {"impedances coupling 0x8", QV_CAPS_IMPEDANCE | 3, channel3(0x9, 50), 1, 40, {"50 Ohm"}},
      {"impedances", QV_CAPS_IMPEDANCE | 3, channel3(1, 50), 1, 80, {"50 Ohm", "1 MOhm"}},
      {"impedances without configuration", QV_CAPS_IMPEDANCE | 3, nullptr, QV_E_INVALID_PARAMETER, 0, {}},
      {"couplings", QV_CAPS_COUPLING, nullptr, 1, 80, {"AC", "DC"}},
      {"couplings coupling 0x8", QV_CAPS_COUPLING | 3, channel3(0x9, 50), 1, 40, {"AC"}},
      {"modes", QV_CAPS_ACQ_MODES, nullptr, 1, 4, {}},
      {"coupling bits", 0x60000, nullptr, 1, 4, {}},
      {"0xB0000", 0xB0000, nullptr, 1, 4, {}},
      {"0xC0000", 0xC0000, nullptr, 1, 0, {}},
      {"0xA0000", 0xA0000, nullptr, QV_E_INVALID_REQUEST, 0, {}},
  };
  for (const Case& c : cases) {
    Karst& k = System(c.options1);
    Configuration configuration;
    // An empty function means that the call gets no configuration at all, which is a case of its
    // own: the impedances of a channel cannot be answered without one.
    if (c.change) c.change(configuration);
    QVSYSTEMCONFIG* config = c.change ? &configuration.config : nullptr;
    uint32_t size = 0;
    // Without a buffer the call only reports the size needed, but its result must be the same as
    // that of the call which fills the buffer.
    const QV_STATUS sized = k.QvDrvGetAcquisitionSystemCaps(kFirst, c.capsId, config, nullptr, &size);
    EXPECT_EQ(sized, c.result) << c.what;
    // Refused cases have no answer to compare. The library is unloaded here as well, because the
    // continue skips the unload at the end of the loop.
    if (c.result < 0) {
      library.Unload();
      continue;
    }
    EXPECT_EQ(size, c.size) << c.what;
    // One entry more than needed, filled with 0xEE, so a write past the answer shows up. This also
    // covers 0xC0000, which succeeds with no bytes at all. The size is set again afterwards
    // because the call reads it as the buffer's capacity.
    std::vector<uint8_t> buffer(size + 40, 0xEE);
    size = c.size;
    EXPECT_EQ(k.QvDrvGetAcquisitionSystemCaps(kFirst, c.capsId, config, buffer.data(), &size), c.result) << c.what;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      // Entries are 40 bytes apart. The text starts at byte 8 for ids below 0x20000 and at byte 4
      // otherwise, so the third range text is at 2 * 40 + 4 = 84.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + 40 * i + (c.capsId < 0x20000 ? 8 : 4))),
                c.texts[i])
          << c.what << " entry " << i;
    }
    EXPECT_EQ(buffer[c.size], 0xEE) << c.what << ": nothing after the answer";
    if (c.size >= 40) {
      size = c.size - 1;  // one byte short
      EXPECT_EQ(k.QvDrvGetAcquisitionSystemCaps(kFirst, c.capsId, config, buffer.data(), &size), QV_E_BUFFER_TOO_SMALL);
    }
    library.Unload();
  }
}

TEST_F(KarstRulesTest, CapabilityWordsAndTriggerSources) {
  // Returns the word on success and the status otherwise. The word starts as 0xEEEE, so a success
  // that wrote nothing would not pass for a real answer.
  const auto word = [&](Karst& k, uint32_t capsId, uint32_t handle = kFirst) {
    uint32_t value = 0xEEEE, size = 4;
    const QV_STATUS status = k.QvDrvGetAcquisitionSystemCaps(handle, capsId, nullptr, &value, &size);
    return status == QV_STATUS_SUCCESS ? value : static_cast<uint32_t>(status);
  };
  Karst& k = System();
  EXPECT_EQ(word(k, QV_CAPS_ACQ_MODES), 0xC0001403u);
  EXPECT_EQ(word(k, 0x60000), 11u);
  EXPECT_EQ(word(k, 0x70000), 0u);
  EXPECT_EQ(word(k, 0x80000), 2u);
  EXPECT_EQ(word(k, 0x200000), 2u);
  EXPECT_EQ(word(k, 0xB0000), 104u);
  EXPECT_EQ(word(k, QV_CAPS_ACQ_MODES, kFirst + 1), static_cast<uint32_t>(QV_E_INVALID_HANDLE));
  // Unlike the acquisition modes one line up, the trigger sources give 0 for an unknown handle,
  // not QV_E_INVALID_HANDLE.
  EXPECT_EQ(word(k, QV_CAPS_TRIGGER_SOURCES, kFirst + 1), 0u);
  uint32_t value = 0;
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemCaps(kFirst, QV_CAPS_ACQ_MODES, nullptr, &value, nullptr),
            QV_E_INVALID_PARAMETER);
  uint32_t size = 4;
  // Address 8 is not null but is not mapped either, so a plain null test would let it through. The
  // call has to answer with an error instead of faulting.
  EXPECT_EQ(k.QvDrvGetAcquisitionSystemCaps(kFirst, 0x70000, nullptr, reinterpret_cast<void*>(8), &size),
            QV_E_INVALID_POINTER);
  library.Unload();
  // Option 0x4 removes one bit from the modes: 0xC0001403 becomes 0xC0001003, a difference of
  // 0x400.
  EXPECT_EQ(word(System(0x4), QV_CAPS_ACQ_MODES), 0xC0001003u);
  library.Unload();

  // A one-board system of two channels: odd channels only with a filter without bit 0x2.
  QVSYSTEMINFO one = Info(15);
  one.BoardCount = 1;
  one.ChannelCount = 2;
  // The record has to be in place before Initialised(), which reads it. A change made afterwards
  // would leave the system at four channels.
  ASSERT_TRUE(host.SetRecord(scripted::kRecordSystemInfo, one));
  Karst& single = Initialised();
  // Filter 0x1 leaves out channel 2 and gives three words, 12 bytes; 0x2 gives all four, 16 bytes.
  // Filter 0x0 also lacks bit 0x2 but keeps both channels, so zero means no filtering. The entries
  // -1 and 0 are there in each case.
  for (const auto& [filter, expected] : {std::pair<uint32_t, std::vector<int32_t>>{0x1, {-1, 0, 1}},
                                         std::pair<uint32_t, std::vector<int32_t>>{0x2, {-1, 0, 1, 2}},
                                         std::pair<uint32_t, std::vector<int32_t>>{0x0, {-1, 0, 1, 2}}}) {
    size = 0;
    EXPECT_EQ(single.QvDrvGetAcquisitionSystemCaps(kFirst, QV_CAPS_TRIGGER_SOURCES | filter, nullptr, nullptr, &size),
              QV_STATUS_SUCCESS);
    ASSERT_EQ(size, expected.size() * 4) << filter;
    std::vector<int32_t> sources(expected.size());
    EXPECT_EQ(single.QvDrvGetAcquisitionSystemCaps(kFirst, QV_CAPS_TRIGGER_SOURCES | filter, nullptr, sources.data(),
                                                   &size),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(sources, expected) << filter;
  }
}

TEST_F(KarstRulesTest, OptionTextsAndBoardCapabilities) {
  Karst& k = System();
  ExpectOptionTexts(k, {{true, 1, 7, QV_STATUS_UNNECESSARY, 0x3F, "??"},
                        {false, 1, 7, 1, 0x2, "??"},
                        {false, 1, 1, 1, 0x2, "No SODIMM"},
                        {false, 0, 3, 1, 0x8, "QvLorne"},
                        {true, 1, 31, 1, 0x3F, "Big Trigger Address"},
                        {true, 1, 4, 1, 0x3F, "FFT"},
                        {true, 0, 0, 1, 0, "Digital Trigger"},
                        {true, 0, 1, QV_STATUS_UNNECESSARY, 0, "??"}});
  QVOPTION_TEXT_REQUEST wrong{40, 1, 0};
  EXPECT_EQ(k._QvDrvGetHwOptionText(&wrong), QV_E_STRUCT_SIZE);
  EXPECT_EQ(k._QvDrvGetFwOptionText(nullptr), QV_E_INVALID_POINTER);

  struct Caps {
    uint32_t code;
    uint32_t target;
    std::vector<uint32_t> words;
  };
  // The first two codes share one answer, 0x203 has another, and the last row shows that the
  // target matters as well: 0x213 gives different words for targets 0 and 1.
  for (const Caps& c : {Caps{0x213, 0, {1, 2, 0x1F0000, 0x180000, 0x1E0000, 0x3E0000, 0x17C400}},
                        Caps{0x215, 0, {1, 2, 0x1F0000, 0x180000, 0x1E0000, 0x3E0000, 0x17C400}},
                        Caps{0x203, 0, {0, 3, 0x100000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xF1400}},
                        Caps{0x213, 1, {0, 3, 0x100000, 0x70000, 0xFFFFFFFF, 0xFFFFFFFF, 0x6C400}}}) {
    // The first word is input, the target asked about, and the answer is written behind it. That
    // makes 4 + 28 = 32 bytes, of which the copy below takes the seven answer words.
    QVBOARD_CAPS caps{c.target};
    uint32_t size = sizeof caps;
    EXPECT_EQ(k._QvDrvGetBoardCaps(c.code, QV_PARAM_BOARD_CAPS, &caps, &size), QV_STATUS_SUCCESS);
    std::vector<uint32_t> words(7);
    std::memcpy(words.data(), &caps.FlashLayout, 28);
    EXPECT_EQ(words, c.words) << std::hex << c.code << " target " << c.target;
  }
  QVBOARD_CAPS caps{};
  uint32_t size = 32;
  // The size is sufficient here, so the id alone is at fault. The next call turns this around,
  // with a served id and 31 bytes, one too few.
  EXPECT_EQ(k._QvDrvGetBoardCaps(0x203, 51, &caps, &size), QV_E_INVALID_REQUEST);
  size = 31;
  EXPECT_EQ(k._QvDrvGetBoardCaps(0x203, QV_PARAM_BOARD_CAPS, &caps, &size), QV_E_BUFFER_TOO_SMALL);

  // Parameter 52 answers from the system's PCI device id (0x213), without a request.
  host.TakeLog();
  // Cleared so that nothing left by the calls above can satisfy the checks. It also selects target
  // 0, for which 0x213 gave 2 and 0x17C400 in the table above.
  caps = {};
  EXPECT_EQ(k.QvDrvGetParams(kFirst, QV_PARAM_BOARD_CAPS, &caps), QV_STATUS_SUCCESS);
  EXPECT_EQ(caps.ImageCount, 2u);
  EXPECT_EQ(caps.LargestImage, 0x17C400u);
  EXPECT_EQ(k.QvDrvGetParams(kFirst + 1, QV_PARAM_BOARD_CAPS, &caps), QV_E_INVALID_HANDLE);
  EXPECT_TRUE(host.TakeLog().empty());
}

TEST_F(KarstRulesTest, ParametersAreCheckedByTheirRule) {
  Karst& k = System();
  Configuration configuration;
  struct Case {
    bool set;
    uint32_t id;
    void* record;
    QV_STATUS result;
  };
  std::vector<std::vector<uint8_t>> records;
  // Makes a 600-byte record that begins with the given size word. The pointers stay valid as more
  // records are added: growing the outer vector moves the inner ones, and their storage stays
  // where it is.
  const auto sized = [&](uint32_t size) {
    records.emplace_back(600);
    std::memcpy(records.back().data(), &size, sizeof size);
    return records.back().data();
  };
  uint8_t* bytes = sized(0);
  QVBOARD_PARAMS params{sizeof params};
  // Sizes such as 515 and 11 are refused before the driver is asked. A null record depends on the
  // parameter: reading 10 needs a place to write to and answers QV_E_INVALID_POINTER, while
  // setting 35 succeeds without a record.
  for (const Case& c : {
           Case{false, QV_PARAM_ACQUISITION, &configuration.acquisition, QV_STATUS_SUCCESS},
           Case{false, QV_PARAM_BOARD_PARAMS, &params, QV_STATUS_SUCCESS},
           Case{false, 7, bytes, QV_E_PARAMETER_ID},
           Case{false, 10, nullptr, QV_E_INVALID_POINTER},
           Case{false, 22, sized(515), QV_E_STRUCT_SIZE},
           Case{false, 40, sized(36), QV_E_PARAMETER_ID},  // the script holds no version record
           Case{true, 34, bytes, QV_E_INVALID_REQUEST},    // served, but without a record check
           Case{true, 37, bytes, QV_E_PARAMETER_ID},       // sent by the library itself
           Case{true, 35, nullptr, QV_STATUS_SUCCESS},
           Case{true, 14, sized(11), QV_E_STRUCT_SIZE},
           Case{true, QV_PARAM_SYSTEM_CONFIG, &configuration.config, QV_STATUS_SUCCESS},
       }) {
    const QV_STATUS result = c.set ? k.QvDrvSetParams(kFirst, c.id, c.record) : k.QvDrvGetParams(kFirst, c.id, c.record);
    EXPECT_EQ(result, c.result) << (c.set ? "set " : "get ") << c.id;
  }
  // nvRAM: the driver receives the 512 bytes after the size word; a commit's holdoff rides along.
  host.TakeLog();
  // 516 is the size word plus 512 bytes of contents, so the request must point 4 bytes into the
  // caller's record.
  uint8_t* nvram = sized(516);
  EXPECT_EQ(k.QvDrvSetParams(kFirst, 23, nvram), QV_STATUS_SUCCESS);
  Configuration held;
  held.acquisition.TriggerHoldoff = 2'000'000;  // 10 ms at 200 MS/s
  EXPECT_EQ(k.QvDrvSetParams(kFirst, QV_PARAM_ACQUISITION, &held.acquisition), QV_STATUS_SUCCESS);
  const auto log = host.TakeLog();
  ASSERT_EQ(log.size(), 2u);
  QVDRV_PARAMS_REQUEST request;
  std::memcpy(&request, log[0].input, sizeof request);
  EXPECT_EQ(request.Record, nvram + 4);
  std::memcpy(&request, log[1].input, sizeof request);
  // 2,000,000 samples at 200 MS/s last 10 ms, and the request carries 100, which makes one unit
  // 100 microseconds.
  EXPECT_EQ(request.Value, 100u);
}

}  // namespace
}  // namespace qv::hwlib::test
