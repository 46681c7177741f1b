// Virtual system definitions read from a registry tree: handles, records, texts, and what makes a
// definition invalid.
#include <gtest/gtest.h>

#include "DemoModule.h"
#include "FakeRegistry.h"
#include "QvDemoDefinitions.h"
#include "QvDemoRegistrySource.h"

namespace qv::demo {
namespace {

using test::FakeRegistry;
using test::SystemFixture;

// Builds registry trees, turns them into a DefinitionMap with EnumerateVirtualSystems and checks
// the records found under handles counted up from 0x12340001. SystemFixture writes a valid
// definition into a FakeRegistry, and a test then adds, replaces or deletes values before
// enumerating, since a record reflects the tree as it was when read. ReadChannelList and
// BuildDateWord are also called directly. The last test runs the same enumeration over
// MachineRegistry, after importing the fixture file into the store.
const std::string kGroup8 = "SOFTWARE\\Vesk\\Drivers\\VirtualSystems\\8-bit\\";

TEST(Definitions, HandlesSerialsAndTextsFollowGroupAndRegistryOrder) {
  FakeRegistry reg;
  // 8-bit group: an invalid key first (no channel count), then a valid one.
  reg.SetString(kGroup8 + "Broken", "", "0");
  // Value names carry the numbers, and the expected texts drop fractions: 2500000 reads "2 MS/s",
  // and range 3000 is halved to 1500 and reads "1 V".
  SystemFixture{.bits = 8, .name = "Eight", .rates = {{"2500000", 1}, {"999", 1}, {"1000000000", 1}},
                .ranges = {{"3000", 1}, {"100", 2}}}
      .WriteTo(reg);
  SystemFixture twelve{.bits = 12, .name = "Twelve", .channels = {"sine", "square"}};
  twelve.WriteTo(reg);
  // 25 lies above the limit and is expected back as 20, while "Eight" has no Sensitivity value and
  // gets the default of 10.
  reg.SetDword(twelve.Path() + "\\Caps\\Trigger", "Sensitivity", 25);

  DefinitionMap defs;
  // "Broken" is not counted and uses up no handle, so "Eight" gets the first one; only the serial
  // numbers show the gap.
  ASSERT_EQ(EnumerateVirtualSystems(reg, defs), 2);
  ASSERT_EQ(defs.size(), 2u);
  const SystemDefinition& eight = defs.at(0x12340001);
  EXPECT_STREQ(eight.boardInfo.SerialNumber, "v8000002");  // the skipped key keeps position 1
  EXPECT_STREQ(eight.systemInfo.BoardName, "Eight");
  EXPECT_EQ(eight.systemInfo.SampleBits, 8u);
  EXPECT_EQ(eight.systemInfo.BoardType, 0x801u);
  EXPECT_EQ(eight.triggerSensitivity, 10u);
  ASSERT_EQ(eight.sampleRates.size(), 3u);
  EXPECT_STREQ(eight.sampleRates[0].rate.Text, "2 MS/s");
  EXPECT_STREQ(eight.sampleRates[1].rate.Text, "999 S/s");
  EXPECT_STREQ(eight.sampleRates[2].rate.Text, "1 GS/s");
  // The fixture wrote two ranges; the third, 10000 with flags 6, comes from the enumeration
  // itself.
  ASSERT_EQ(eight.inputRanges.size(), 3u);
  EXPECT_STREQ(eight.inputRanges[0].Text, "\xB1" "1 V");
  EXPECT_STREQ(eight.inputRanges[1].Text, "\xB1" "50 mV");
  EXPECT_EQ(eight.inputRanges[2].InputRange, 10000u);
  EXPECT_STREQ(eight.inputRanges[2].Text, "\xB1" "5.0 V");
  EXPECT_EQ(eight.inputRanges[2].Flags, 6u);

  const SystemDefinition& twelveDef = defs.at(0x12340002);
  EXPECT_STREQ(twelveDef.boardInfo.SerialNumber, "v1200001");
  EXPECT_EQ(twelveDef.triggerSensitivity, 20u);
  EXPECT_EQ(twelveDef.systemInfo.ChannelCount, 2u);
  EXPECT_EQ(twelveDef.systemInfo.SampleResolution, -32768);
  EXPECT_EQ(twelveDef.systemInfo.SampleOffset, -16);
  EXPECT_EQ(twelveDef.boardInfo.BaseBoardVersion, 0x101u);
  EXPECT_EQ(twelveDef.firmware.ImageVersions[0], 0x00400000u);
  EXPECT_EQ(twelveDef.channels[1].signalType, kSquare);
  EXPECT_EQ(twelveDef.channels[1].keyPath, twelve.Path() + "\\Chan02");
}

TEST(Definitions, InvalidDefinitionsAreSkipped) {
  struct Case {
    const char* what;
    // Receives a registry that already holds the complete fixture, so the one change it makes is
    // what invalidates the definition.
    void (*spoil)(FakeRegistry&, const SystemFixture&);
  };
  const Case cases[] = {
      {"no channel count", [](FakeRegistry& r, const SystemFixture& f) { r.DeleteKey(f.Path() + "\\Chan01"); r.SetString(f.Path(), "", "0"); }},
      {"no first channel key", [](FakeRegistry& r, const SystemFixture& f) { r.DeleteKey(f.Path() + "\\Chan01"); }},
      {"no Caps", [](FakeRegistry& r, const SystemFixture& f) { r.DeleteKey(f.Path() + "\\Caps"); }},
      {"empty SampleRate", [](FakeRegistry& r, const SystemFixture& f) { r.DeleteKey(f.Path() + "\\Caps\\SampleRate"); r.Key(f.Path() + "\\Caps\\SampleRate"); }},
      {"rates all text or 0",
       [](FakeRegistry& r, const SystemFixture& f) {
         // The key is removed first because the fixture's own valid rates would otherwise remain;
         // SetString creates it again.
         r.DeleteKey(f.Path() + "\\Caps\\SampleRate");
         // The name is a usable rate but the value is text; the next line has the right type but a
         // rate of 0. Neither may count.
         r.SetString(f.Path() + "\\Caps\\SampleRate", "1000000", "1");
         r.SetDword(f.Path() + "\\Caps\\SampleRate", "0", 1);
       }},
      {"no InputRange", [](FakeRegistry& r, const SystemFixture& f) { r.DeleteKey(f.Path() + "\\Caps\\InputRange"); }},
  };
  for (const Case& c : cases) {
    FakeRegistry reg;
    SystemFixture fixture;
    fixture.WriteTo(reg);
    c.spoil(reg, fixture);
    DefinitionMap defs;
    EXPECT_EQ(EnumerateVirtualSystems(reg, defs), 0) << c.what;
  }
}

TEST(Definitions, ChannelListKeywordsAndShortening) {
  FakeRegistry reg;
  SystemFixture fixture{.channels = {"triangle", "Square", "sinewave", "twotone"}};
  fixture.WriteTo(reg);
  reg.DeleteKey(fixture.ChannelPath(4));
  // Text after the number does not spoil the count. It still promises four channels, so the
  // missing Chan04 key is what ends the list at three.
  reg.SetString(fixture.Path(), "", "4 channels");
  auto channels = ReadChannelList(reg, fixture.Path());
  ASSERT_EQ(channels.size(), 3u);  // Chan04 is missing: three channels
  EXPECT_EQ(channels[0].signalType, kTriangle);
  EXPECT_EQ(channels[1].signalType, kSine);  // keywords are case-sensitive
  EXPECT_EQ(channels[2].signalType, kSine);
}

TEST(Definitions, BoardNameIsCutOrFallsBackToTheKeyName) {
  FakeRegistry reg;
  SystemFixture a{.name = "A"}, b{.name = "B"};
  a.WriteTo(reg);
  b.WriteTo(reg);
  reg.SetString(a.Path(), "BoardName", std::string(40, 'x'));
  // An expandable string is not accepted as a board name, so the key name "B" is used instead.
  reg.SetString(b.Path(), "BoardName", "Expandable", kRegExpandSz);
  DefinitionMap defs;
  ASSERT_EQ(EnumerateVirtualSystems(reg, defs), 2);
  EXPECT_EQ(std::string(defs.at(0x12340001).systemInfo.BoardName), std::string(30, 'x'));
  EXPECT_STREQ(defs.at(0x12340002).systemInfo.BoardName, "B");
}

TEST(Definitions, AnEnumeratedHandleKeepsItsFirstRecord) {
  FakeRegistry reg;
  SystemFixture{.bits = 12, .name = "Later"}.WriteTo(reg);
  DefinitionMap defs;
  ASSERT_EQ(EnumerateVirtualSystems(reg, defs), 1);
  // The 8-bit group is read before the 12-bit one whatever the insertion order, so "Added" now
  // takes the first handle and pushes "Later" to the second.
  SystemFixture{.bits = 8, .name = "Added"}.WriteTo(reg);
  // The result counts the systems found, not the records added: the first handle was already in
  // the map, so "Added" gets no record.
  ASSERT_EQ(EnumerateVirtualSystems(reg, defs), 2);
  EXPECT_STREQ(defs.at(0x12340001).systemInfo.BoardName, "Later");  // first record stays
  EXPECT_STREQ(defs.at(0x12340002).systemInfo.BoardName, "Later");  // moved to the next handle
}

TEST(Definitions, BuildDateWordAndSensitivityBounds) {
  // The low part 0x4A87 is 9 << 11 plus 10 << 6 plus 7: month, day, and 7 for 2007.
  EXPECT_EQ(BuildDateWord("Sep 10 2007"), 0x01004A87u);
  EXPECT_EQ(BuildDateWord("Xyz  1 2010") & (0xFu << 11), 1u << 11);  // unknown month: January
  // Zero is kept and not replaced by the default, and the largest DWORD is cut to 20 and not taken
  // for a negative number. The first pair fixes the element type for the braced ones after it.
  for (auto [stored, expected] : {std::pair{0u, 0u}, {25u, 20u}, {0xFFFFFFFFu, 20u}}) {
    FakeRegistry reg;
    SystemFixture fixture;
    fixture.WriteTo(reg);
    reg.SetDword(fixture.Path() + "\\Caps\\Trigger", "Sensitivity", stored);
    DefinitionMap defs;
    EnumerateVirtualSystems(reg, defs);
    EXPECT_EQ(defs.at(0x12340001).triggerSensitivity, expected) << stored;
  }
}

// The registry fixture imported into the store and read back through it.
TEST(Definitions, FromTheRegistryStore) {
  test::ImportFixture();
  DefinitionMap defs;
  // The temporary registry source is gone after this statement, so the definitions must not depend
  // on it.
  ASSERT_EQ(EnumerateVirtualSystems(MachineRegistry{}, defs), 2);  // the 8-bit "Broken" key is skipped
  const SystemDefinition& eight = defs.at(0x12340001);
  EXPECT_STREQ(eight.boardInfo.SerialNumber, "v8000002");
  EXPECT_STREQ(eight.sampleRates[0].rate.Text, "2 MS/s");
  EXPECT_STREQ(eight.sampleRates[1].rate.Text, "999 S/s");
  EXPECT_STREQ(eight.inputRanges[0].Text, "\xB1" "1 V");
  EXPECT_EQ(eight.channels[0].signalType, kTriangle);
  const SystemDefinition& twelve = defs.at(0x12340002);
  EXPECT_STREQ(twelve.boardInfo.SerialNumber, "v1200001");
  EXPECT_EQ(twelve.triggerSensitivity, 20u);  // 25 in the registry
  EXPECT_EQ(twelve.channels.size(), 2u);
  EXPECT_EQ(twelve.channels[1].keyPath, std::string(kVirtualSystemsKey) + "\\12-bit\\QvDemo12-1\\Chan02");
}

}  // namespace
}  // namespace qv::demo
