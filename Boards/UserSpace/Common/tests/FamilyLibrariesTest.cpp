// The new-generation family libraries side by side under the dispatcher: each loads with its entry
// points and board-type range, option texts and board capabilities reach the library of the board
// type or code, and without its driver every entry point answers 0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QvDisp.h"
#include "QvFamilyFixture.h"
#include "QvRegKey.h"

namespace qv::hwlib::test {
namespace {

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

constexpr uint32_t kAllEntryPoints = (1u << QV_DRIVER_ENTRY_POINT_COUNT) - 1;
constexpr uint32_t kStreamingPair = (1u << 15) | (1u << 16);

// One library in the registry, its driver scripted, the dispatcher loaded.
class FamilyLibrariesTest : public FamilyFixture, public ::testing::WithParamInterface<Expected> {
 protected:
  FamilyLibrariesTest() : FamilyFixture(*GetParam().names) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    os::RegKey drivers;
    ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
    ASSERT_EQ(drivers.WriteDword(names.library, 1), os::ERROR_SUCCESS);
    dispatcher = os::LoadModule("QvDisp.dll");
    ASSERT_NE(dispatcher, nullptr) << os::GetLastErrorText();
  }
  void TearDown() override {
    if (dispatcher) os::FreeModule(dispatcher);
    FamilyFixture::TearDown();
  }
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
  EXPECT_EQ(info.EntryPoints, GetParam().streamingPair ? kAllEntryPoints : kAllEntryPoints & ~kStreamingPair);
  EXPECT_EQ(info.LowestBoardType, names.boardType);
  EXPECT_EQ(info.HighestBoardType, GetParam().highestBoardType);

  ASSERT_TRUE(library.Load());
  uint32_t lowest = 0, highest = 0;
  EXPECT_EQ(library.entries._QvDrvGetBoardType(&lowest, &highest), QV_STATUS_SUCCESS);
  EXPECT_EQ(lowest, names.boardType);
  EXPECT_EQ(library.entries._QvDrvGetBoardType(nullptr, &highest), QV_E_INVALID_POINTER);
}

TEST_P(FamilyLibrariesTest, OptionTextsAndBoardCapsReachTheLibraryOfTheBoard) {
  using OptionTextFn = QV_STATUS(uint32_t, QVOPTION_TEXT_REQUEST*);
  const auto hardwareText = Symbol<OptionTextFn>("_QvDrvGetHwOptionText");
  QVOPTION_TEXT_REQUEST request{sizeof request, 0, 3};
  EXPECT_EQ(hardwareText(names.boardType, &request), QV_STATUS_SUCCESS);
  EXPECT_STREQ(request.Text, GetParam().addOnBit3);
  EXPECT_EQ(hardwareText(GetParam().highestBoardType + 1, &request), QV_E_INVALID_FUNCTION)
      << "no library of that type";

  using BoardCapsFn = QV_STATUS(uint32_t, uint32_t, QVBOARD_CAPS*, uint32_t*);
  QVBOARD_CAPS caps{1};
  uint32_t size = sizeof caps;
  EXPECT_EQ(Symbol<BoardCapsFn>("_QvDrvGetBoardCaps")(GetParam().boardCode, QV_PARAM_BOARD_CAPS, &caps, &size),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(caps.LargestImage, GetParam().addOnLargestImage);
}

INSTANTIATE_TEST_SUITE_P(Family, FamilyLibrariesTest, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return std::string(info.param.names->controlLink); });

TEST(FamilyLibrariesWithoutDriverTest, EveryEntryPointAnswersZero) {
  for (const Expected& expected : kLibraries) {
    Library library(expected.names->library);
    ASSERT_TRUE(library.Load()) << os::GetLastErrorText();
    DriverEntries& e = library.entries;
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

}  // namespace
}  // namespace qv::hwlib::test
