// The new-generation family libraries side by side under the dispatcher: each loads with its entry
// points and board-type range, option texts and board capabilities reach the library of the board
// type or code, and without its driver every entry point answers 0; the parameter ids each serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QvCapsSegment.h"
#include "QvDisp.h"
#include "QvFamilyFixture.h"
#include "QvRegKey.h"

namespace qv::hwlib::test {
namespace {

// Runs one set of checks over a table of five families, and a sweep of parameter ids over a second
// table. A row of the first table names the library that the fixture writes to the registry; the
// dispatcher is loaded after that, and the tests resolve its exports by name. A further test loads
// the libraries directly with no scripted driver behind them. The sweep calls a library directly
// too, and reads the scripted driver's log to tell a request that was sent from one the library
// refused itself.
struct Expected {
  const FamilyNames* names;
  uint32_t highestBoardType;
  bool streamingPair;
  const char* addOnBit3;  // the hardware add-on option text of bit 3
  uint32_t boardCode;     // a board-type code of the firmware-image table for the family
  uint32_t addOnLargestImage;
};
constexpr Expected kLibraries[] = {
    {&kMedraNames, 13, true, "??", 0x201, 0x6C400},
    {&kPrynnNames, 14, false, "??", 0x202, 0x6C400},
    {&kKarstNames, 15, true, "QvLorne", 0x203, 0x6C400},
    {&kFerroxNames, 201, true, "??", 0x401, 0x90400},
    {&kQuendaNames, 258, true, "1.5Ghz Osc", 0x501, 0x205800},
};

// One bit for each entry point: a count of 4 would give binary 1111. The count has to stay below
// 32 for the shift to hold.
constexpr uint32_t kAllEntryPoints = (1u << QV_DRIVER_ENTRY_POINT_COUNT) - 1;
// Entry points 15 and 16, together 0x18000. The load test clears these bits from the expected mask
// for a family whose streamingPair is false.
constexpr uint32_t kStreamingPair = (1u << 15) | (1u << 16);

// One library in the registry, its driver scripted, the dispatcher loaded.
class FamilyLibrariesTest : public FamilyFixture, public ::testing::WithParamInterface<Expected> {
 protected:
  FamilyLibrariesTest() : FamilyFixture(*GetParam().names) {}

  // The registry value has to exist before the dispatcher is loaded, because the load goes through
  // that list. With a single library written, it is entry 0 for QvDispGetLibraryInfo.
  void SetUp() override {
    FamilyFixture::SetUp();
    os::RegKey drivers;
    ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
    ASSERT_EQ(drivers.WriteDword(names.library, 1), os::ERROR_SUCCESS);
    dispatcher = os::LoadModule("QvDisp.dll");
    ASSERT_NE(dispatcher, nullptr) << os::GetLastErrorText();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when a fatal assertion ended SetUp early, so the module may
    // still be null here. It is released before the base fixture takes down the driver beneath it.
    if (dispatcher) os::FreeModule(dispatcher);
    FamilyFixture::TearDown();
  }
  // Fn is a function type, not a pointer type, so a test can pass a plain signature alias and get
  // a callable pointer back.
  template <class Fn>
  Fn* Symbol(const char* name) {
    return reinterpret_cast<Fn*>(os::GetModuleSymbol(dispatcher, name));
  }

  os::HMODULE dispatcher = nullptr;
};

TEST_P(FamilyLibrariesTest, LoadsWithItsEntryPointsAndBoardTypes) {
  QVDISP_LIBRARY_INFO info{};
  info.Size = sizeof info;
  ASSERT_EQ(Symbol<QvDispGetLibraryInfoFn>("QvDispGetLibraryInfo")(0, &info), QV_STATUS_SUCCESS);
  EXPECT_STREQ(info.FileName, names.library);
  EXPECT_EQ(info.Outcome, static_cast<uint32_t>(QVDISP_LOAD_LOADED)) << info.Reason;
  // Prynn is the one row without the pair, so bits 15 and 16 must be absent there; the other rows
  // expect the full mask.
  EXPECT_EQ(info.EntryPoints, GetParam().streamingPair ? kAllEntryPoints : kAllEntryPoints & ~kStreamingPair);
  EXPECT_EQ(info.LowestBoardType, names.boardType);
  EXPECT_EQ(info.HighestBoardType, GetParam().highestBoardType);

  // Loads the library through the fixture as well, so the calls below reach its own entry points
  // without the dispatcher in between.
  ASSERT_TRUE(library.Load());
  uint32_t lowest = 0, highest = 0;
  EXPECT_EQ(library.entries._QvDrvGetBoardType(&lowest, &highest), QV_STATUS_SUCCESS);
  EXPECT_EQ(lowest, names.boardType);
  EXPECT_EQ(library.entries._QvDrvGetBoardType(nullptr, &highest), QV_E_INVALID_POINTER);
}

TEST_P(FamilyLibrariesTest, OptionTextsAndBoardCapsReachTheLibraryOfTheBoard) {
  using OptionTextFn = QV_STATUS(uint32_t, QVOPTION_TEXT_REQUEST*);
  const auto hardwareText = Symbol<OptionTextFn>("_QvDrvGetHwOptionText");
  // The last value, 3, selects the option bit whose text the addOnBit3 column holds.
  QVOPTION_TEXT_REQUEST request{sizeof request, 0, 3};
  // The dispatcher's version takes a board type in front of the request and picks the library by
  // it. The library's own entry point, called in the last test of the group, takes just the
  // request.
  EXPECT_EQ(hardwareText(names.boardType, &request), QV_STATUS_SUCCESS);
  EXPECT_STREQ(request.Text, GetParam().addOnBit3);
  // For Medra this asks for type 14, which belongs to Prynn. It still has to fail, because Prynn's
  // library is not in the registry list of this run.
  EXPECT_EQ(hardwareText(GetParam().highestBoardType + 1, &request), QV_E_INVALID_FUNCTION)
      << "no library of that type";

  using BoardCapsFn = QV_STATUS(uint32_t, uint32_t, QVBOARD_CAPS*, uint32_t*);
  QVBOARD_CAPS caps{1};
  uint32_t size = sizeof caps;
  // Here the key is a board-type code such as 0x501, not a board type such as 258, so the
  // dispatcher has to find the library by a second kind of number.
  EXPECT_EQ(Symbol<BoardCapsFn>("_QvDrvGetBoardCaps")(GetParam().boardCode, QV_PARAM_BOARD_CAPS, &caps, &size),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(caps.LargestImage, GetParam().addOnLargestImage);
}

// The control link becomes the test's name suffix, so it must differ from row to row and consist
// of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Family, FamilyLibrariesTest, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return std::string(info.param.names->controlLink); });

TEST(FamilyLibrariesWithoutDriverTest, EveryEntryPointAnswersZero) {
  for (const Expected& expected : kLibraries) {
    // Built here and not by a fixture, so no scripted driver is started. The object goes out of
    // scope at the end of each round, before the next family's library is loaded.
    Library library(expected.names->library);
    ASSERT_TRUE(library.Load()) << os::GetLastErrorText();
    DriverEntries& e = library.entries;
    // An arbitrary mark: finding 7 again after the call proves that the library left the caller's
    // count alone and did not write a zero.
    uint16_t count = 7;
    EXPECT_EQ(e.QvDrvGetAcquisitionSystemCount(0, &count), 0) << expected.names->library;
    EXPECT_EQ(count, 7) << expected.names->library;
    uint32_t words[64] = {};
    EXPECT_EQ(e.QvDrvGetAcquisitionSystemHandles(words, sizeof words), 0) << expected.names->library;
    EXPECT_EQ(e.QvDrvAcquisitionSystemInit(0x10000, 1), 0) << expected.names->library;
    EXPECT_EQ(e.QvDrvGetParams(0x10000, QV_PARAM_ACQUISITION, words), 0) << expected.names->library;
    EXPECT_EQ(e.QvDrvGetAcquisitionSystemCaps(0x10000, QV_CAPS_SAMPLE_RATE, nullptr, nullptr, words), 0)
        << expected.names->library;
    EXPECT_EQ(e.QvDrvTransferData(0x10000, IN_PARAMS_TRANSFERDATA{}, nullptr), 0) << expected.names->library;
    QVOPTION_TEXT_REQUEST text{sizeof text, 0, 0};
    EXPECT_EQ(e._QvDrvGetHwOptionText(&text), 0) << expected.names->library;
  }
}

// The ids a library serves, each through its check (which a NULL record fails, unless the id's
// record check reads nothing) to the driver; those it sends unchecked; any other id is -47 without
// a request.
struct ParameterIds {
  const FamilyNames* names;
  std::vector<uint32_t> gets;
  std::vector<uint32_t> sets;
  // A subset of sets. The sweep consults it just for ids that sets lists, so an id entered here
  // alone would have no effect.
  std::vector<uint32_t> uncheckedSets;
  uint32_t capsRecordBytes = 0;  // the driver's capability record, for a family that keeps one
};
// These lists must stay above kParameterIds: they are built at run time, in the order they stand
// in the file, and the table copies from them.
const std::vector<uint32_t> kFirstFamilyGets{3, 4, 5, 6, 8, 9, 10, 20, 22, 29, 38, 39, 40, 41, 43, 44, 48, 52};
const std::vector<uint32_t> kSegmentFamilyGets{3,  4,  5,  6,  8,  9,  10, 20, 22, 29, 38,
                                               39, 40, 41, 43, 44, 48, 50, 51, 52};
const std::vector<uint32_t> kSegmentFamilySets{3,  4,  5,  6,  8,  21, 23, 27, 30, 31, 32, 34,
                                               35, 36, 38, 39, 42, 43, 44, 45, 46, 47, 50, 51};
// Takes the list by value, so the shared base list stays as it was: adding 15 and 16 to the 18 ids
// of kFirstFamilyGets gives a new list of 20. Order is irrelevant, as the sweep searches linearly.
std::vector<uint32_t> With(std::vector<uint32_t> ids, std::initializer_list<uint32_t> more) {
  ids.insert(ids.end(), more);
  return ids;
}
const ParameterIds kParameterIds[] = {
    {&kKarstNames, kFirstFamilyGets,
     {3, 4, 5, 6, 8, 13, 14, 21, 23, 27, 30, 31, 32, 34, 35, 36, 38, 39, 42, 43, 44, 45, 46, 47},
     {35, 36}},
    {&kMedraNames, With(kFirstFamilyGets, {15, 16}),
     {3, 4, 5, 6, 8, 15, 16, 21, 23, 27, 30, 31, 32, 34, 35, 36, 38, 39, 42, 43, 44, 45, 46, 47},
     {35, 36}},
    {&kPrynnNames,
     {3, 4, 5, 6, 9, 10, 20, 22, 29, 34, 38, 39, 40, 41, 43, 48, 52},
     {3, 4, 5, 6, 21, 23, 27, 30, 31, 32, 36, 38, 39, 42, 43, 44, 45, 46, 47},
     {36}},
    {&kFerroxNames, kSegmentFamilyGets, With(kSegmentFamilySets, {57}), {35, 36}, sizeof(QVDRV_CAPS_SEGMENT_FERROX)},
    {&kQuendaNames, With(kSegmentFamilyGets, {56}), With(kSegmentFamilySets, {53, 54, 55}), {35, 36, 53, 54, 55},
     sizeof(QVDRV_CAPS_SEGMENT_QUENDA)},
};

class ParameterIdsTest : public FamilyFixture, public ::testing::WithParamInterface<ParameterIds> {
 protected:
  ParameterIdsTest() : FamilyFixture(*GetParam().names) {}
};

TEST_P(ParameterIdsTest, EachLibraryServesItsOwnIds) {
  const ParameterIds& ids = GetParam();
  const std::vector<uint8_t> capsRecord(ids.capsRecordBytes);
  if (!capsRecord.empty()) {
    // The scripted driver answers a parameter it holds no record for with -47, so the zero-filled
    // record has to be in place before Initialised() brings the system up.
    ASSERT_TRUE(host.SetRecord(QV_PARAM_CAPS_RECORD, capsRecord.data(), ids.capsRecordBytes));
  }
  DriverEntries& e = Initialised();
  const auto listed = [](const std::vector<uint32_t>& list, uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  // Covers 0 to 63, beyond the highest listed id, 57, so ids next to the served ones are tried as
  // well.
  for (uint32_t id = 0; id < 64; ++id) {
    for (const bool set : {false, true}) {
      SCOPED_TRACE(testing::Message() << (set ? "set " : "get ") << id);
      const QV_STATUS result = set ? e.QvDrvSetParams(first, id, nullptr) : e.QvDrvGetParams(first, id, nullptr);
      // Relies on the log being emptied by each look, so that a request counts for one call. It
      // must also be empty after Initialised(), since id 0 comes first and expects no request.
      const bool sent = !host.TakeLog().empty();
      if (!listed(set ? ids.sets : ids.gets, id)) {
        EXPECT_EQ(result, QV_E_PARAMETER_ID);
        EXPECT_FALSE(sent);
      } else if (set && listed(ids.uncheckedSets, id)) {
        EXPECT_TRUE(sent);
      } else {
        // Passes when the request went out, or when the library's own check refused the null
        // record. An unsent -47 fails, because that would mean the library does not know the id.
        EXPECT_TRUE(sent || (result < 0 && result != QV_E_PARAMETER_ID)) << result;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Family, ParameterIdsTest, ::testing::ValuesIn(kParameterIds),
                         [](const auto& info) { return std::string(info.param.names->controlLink); });

}  // namespace
}  // namespace qv::hwlib::test
