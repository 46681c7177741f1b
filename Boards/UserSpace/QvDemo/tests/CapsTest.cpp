// The capability query of a virtual system.
#include <gtest/gtest.h>

#include <vector>

#include "DemoSystemFixture.h"

namespace qv::demo {
namespace {

using test::ConfigCopy;
using test::DemoSystem;
using test::ReadConfig;
using test::SystemFixture;

// Asks with a NULL buffer for the size, then for the rows.
template <class Row>
std::vector<Row> Query(VirtualSystem& sys, uint32_t id, QVSYSTEMCONFIG* config, QV_STATUS expected = 1) {
  // The first call writes the bytes needed, and the second passes the same value back as the size
  // of the buffer. An empty list leaves the size at 0, and both calls must still return the
  // expected status.
  uint32_t size = 0;
  EXPECT_EQ(sys.GetCaps(id, config, nullptr, &size), expected);
  std::vector<Row> rows(size / sizeof(Row));
  EXPECT_EQ(sys.GetCaps(id, config, rows.data(), &size), expected);
  return rows;
}

// Two channels make the default mode 2, which the rate test asserts before it relies on it.
SystemFixture TwoChannels() {
  SystemFixture f;
  f.channels = {"sine", "sine"};
  return f;
}

TEST(Caps, SampleRatesOfTheConfiguredMode) {
  DemoSystem demo(TwoChannels());
  ConfigCopy cfg = ReadConfig(*demo.system);
  ASSERT_EQ(cfg.acquisition.Mode, 2u);
  uint32_t size = 0;
  EXPECT_EQ(demo.system->GetCaps(QV_CAPS_SAMPLE_RATE, &cfg.config, nullptr, &size), 1);  // the count
  EXPECT_EQ(size, 40u);
  // Mode 2 filters out the 1 GS/s entry, while a query without a configuration lists both rates.
  auto rates = Query<QVSAMPLERATE_ENTRY>(*demo.system, QV_CAPS_SAMPLE_RATE, &cfg.config);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].SampleRate, 500000000);
  auto all = Query<QVSAMPLERATE_ENTRY>(*demo.system, QV_CAPS_SAMPLE_RATE, nullptr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].SampleRate, 1000000000);  // largest first
}

TEST(Caps, InputRangesAndImpedancesByChannel) {
  DemoSystem demo(TwoChannels());
  VirtualSystem& sys = *demo.system;
  ConfigCopy cfg = ReadConfig(sys);
  // channel() counts from 0 but the sub-index from 1, so this changes channel 2. Channel 1 stays
  // at 50 Ohm, and the two queries must therefore return different lists.
  cfg.channel(1).Impedance = 1000000;
  auto fifty = Query<QVRANGE_ENTRY>(sys, QV_CAPS_INPUT_RANGE | 1, &cfg.config);
  ASSERT_EQ(fifty.size(), 2u);
  EXPECT_EQ(fifty[0].InputRange, 2000u);
  EXPECT_EQ(fifty[1].InputRange, 200u);
  auto megohm = Query<QVRANGE_ENTRY>(sys, QV_CAPS_INPUT_RANGE | 2, &cfg.config);
  ASSERT_EQ(megohm.size(), 1u);
  EXPECT_EQ(megohm[0].InputRange, 2000u);
  // Sub-index 0 names no channel: with a configuration the list is empty yet the call succeeds,
  // and without one every range is listed, the external row included.
  EXPECT_TRUE(Query<QVRANGE_ENTRY>(sys, QV_CAPS_INPUT_RANGE, &cfg.config).empty());
  auto all = Query<QVRANGE_ENTRY>(sys, QV_CAPS_INPUT_RANGE, nullptr);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].InputRange, 10000u);  // the external row takes its place by value
  uint32_t size = 0;
  EXPECT_EQ(sys.GetCaps(QV_CAPS_INPUT_RANGE | 3, &cfg.config, nullptr, &size), QV_E_CHANNEL_INDEX);

  auto impedances = Query<QVIMPEDANCE_ENTRY>(sys, QV_CAPS_IMPEDANCE, nullptr);
  ASSERT_EQ(impedances.size(), 2u);
  EXPECT_STREQ(impedances[0].Text, "1 MOhm");
  EXPECT_STREQ(impedances[1].Text, "50 Ohm");
  // The OR is zero only if neither row has a flag set.
  EXPECT_EQ(impedances[0].Flags | impedances[1].Flags, 0u);
  EXPECT_EQ(sys.GetCaps(QV_CAPS_IMPEDANCE | 3, &cfg.config, nullptr, &size), QV_E_INVALID_PARAMETER);

  SystemFixture noImpedance;
  // With this single range the impedance query fails outright instead of returning an empty list.
  noImpedance.ranges = {{"2000", 8}};
  DemoSystem other(noImpedance);
  EXPECT_EQ(other.system->GetCaps(QV_CAPS_IMPEDANCE, nullptr, nullptr, &size), QV_E_MISC);
}

TEST(Caps, TriggerSourcesNeverOverrunTheirList) {
  struct Case {
    uint32_t channels, sub;
    std::vector<int32_t> sources;
  };
  // The sources are -1, 0 and then every step-th channel, where the step is the channel count
  // divided by the sub-index's low four bits. Four channels with 2 give a step of 2, hence 1 and
  // 3; two channels with 8 would give 0, which is raised to 1, and the list still ends at channel
  // 2.
  const Case cases[] = {
      {2, 0, {-1, 0, 1, 2}}, {2, 2, {-1, 0, 1, 2}}, {2, 1, {-1, 0, 1}},
      {4, 2, {-1, 0, 1, 3}}, {2, 8, {-1, 0, 1, 2}},  // the step is at least 1
      {4, 0, {-1, 0, 1, 2, 3, 4}},                  // sub-index 0: every channel
      {1, 0x12, {-1, 0, 1}},                         // the low four bits are m; one channel at most
  };
  for (const Case& c : cases) {
    SystemFixture f;
    f.channels.assign(c.channels, "sine");
    DemoSystem demo(f);
    EXPECT_EQ(Query<int32_t>(*demo.system, QV_CAPS_TRIGGER_SOURCES | c.sub, nullptr), c.sources)
        << c.channels << " channels, sub-index " << c.sub;
  }
  DemoSystem demo;
  uint32_t size = 0;
  // The low four bits are 0 here but the sub-index as a whole is not, so it is refused and not
  // read as "every channel".
  EXPECT_EQ(demo.system->GetCaps(QV_CAPS_TRIGGER_SOURCES | 0x10, nullptr, nullptr, &size), QV_E_INVALID_PARAMETER);
}

TEST(Caps, SingleWordsAndCommonRules) {
  SystemFixture f;
  f.bits = 14;
  DemoSystem demo(f);
  VirtualSystem& sys = *demo.system;
  uint32_t word = 0, size = 4;
  EXPECT_EQ(sys.GetCaps(0xB0000, nullptr, &word, &size), 1);
  EXPECT_EQ(word, 112u);
  // A single-word query needs a buffer; only the list queries accept NULL as a question about the
  // size.
  EXPECT_EQ(sys.GetCaps(0xB0000, nullptr, nullptr, &size), QV_E_INVALID_POINTER);
  EXPECT_EQ(sys.GetCaps(QV_CAPS_ACQ_MODES, nullptr, &word, &size), 1);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(sys.GetCaps(0x60000, nullptr, &word, &size), 1);
  EXPECT_EQ(word, 3u);
  EXPECT_EQ(sys.GetCaps(0x80000, nullptr, &word, &size), 1);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(sys.GetCaps(0xA0000, nullptr, &word, &size), QV_E_INVALID_REQUEST);
  EXPECT_EQ(sys.GetCaps(QV_CAPS_ACQ_MODES, nullptr, &word, nullptr), QV_E_INVALID_PARAMETER);
  QVCOUPLING_ENTRY coupling[2];
  // One byte too few is refused, not answered with a shortened list.
  size = sizeof coupling - 1;
  EXPECT_EQ(sys.GetCaps(QV_CAPS_COUPLING, nullptr, coupling, &size), QV_E_BUFFER_TOO_SMALL);
  size = sizeof coupling;
  EXPECT_EQ(sys.GetCaps(QV_CAPS_COUPLING, nullptr, coupling, &size), 1);
  EXPECT_STREQ(coupling[0].Text, "AC");
  EXPECT_EQ(coupling[1].Coupling, 1u);
  ConfigCopy cfg = ReadConfig(sys);
  // Channel 2 does not exist on this one-channel system. This query reports an invalid parameter,
  // where the input range query reports a channel index error.
  EXPECT_EQ(sys.GetCaps(QV_CAPS_COUPLING | 2, &cfg.config, coupling, &size), QV_E_INVALID_PARAMETER);
  // A configuration passed to a query has its size word checked, even if only the size of the list
  // is asked for.
  cfg.config.Size = 16;
  EXPECT_EQ(sys.GetCaps(QV_CAPS_SAMPLE_RATE, &cfg.config, nullptr, &size), QV_E_STRUCT_SIZE);
}

}  // namespace
}  // namespace qv::demo
