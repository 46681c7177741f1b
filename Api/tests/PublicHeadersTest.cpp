// The public headers from a driver library's side, and the C view of them (PublicHeadersC.c).
#define QV_DRIVER_LIBRARY
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "QvApi.h"
#include "QvDriverInterface.h"

// C linkage lets this name match the function compiled as C. The linker does not compare parameter
// types, so this declaration must be kept in step with the C definition by hand.
extern "C" const char* QvTestBoardOptionName(uint32_t mask);

namespace {

// A library defines the library form of the option-text calls.
static_assert(std::is_same_v<decltype(&_QvDrvGetHwOptionText), QvDrvOptionTextFn*>);
// The operand of decltype is not evaluated, so the check is made by the compiler and needs no
// definition of the function.
static_assert(std::is_same_v<decltype(&QvDrvTransferData), QvDrvTransferDataFn*>);

// The dispatcher binds a library's entry points in this order.
TEST(PublicHeaders, DriverEntryPointsInBindingOrder) {
  std::vector<std::string> names;
// Expanded once for each entry. The index must equal the number of names collected so far, so the
// first entry has to be 0, the second 1, and a gap or a repeated index fails at that entry.
#define QV_ENTRY_NAME(index, name, type)            \
  EXPECT_EQ(index, static_cast<int>(names.size())); \
  names.push_back(#name);
  QV_DRIVER_ENTRY_POINTS(QV_ENTRY_NAME)
#undef QV_ENTRY_NAME
  const std::vector<std::string> expected = {
      "QvDrvGetAcquisitionSystemCount",
      "QvDrvGetAcquisitionSystemHandles",
      "QvDrvGetAcquisitionSystemInfo",
      "QvDrvGetAcquisitionSystemCaps",
      "QvDrvAcquisitionSystemCleanup",
      "QvDrvGetAcquisitionStatus",
      "QvDrvGetBoardsInfo",
      "QvDrvGetParams",
      "QvDrvSetParams",
      "QvDrvValidateParams",
      "QvDrvDo",
      "QvDrvTransferData",
      "QvDrvGetAsyncTransferDataResult",
      "QvDrvRegisterEventHandle",
      "QvDrvAcquisitionSystemInit",
      "QvDrvRegisterStreamingBuffers",
      "QvDrvReleaseStreamingBuffers",
      "QvDrvOpenSystemForRm",
      "QvDrvCloseSystemForRm",
      "QvDrvAutoFirmwareUpdate",
      "QvDrvArborCall",
      "_QvDrvGetBoardType",
      "_QvDrvGetHwOptionText",
      "_QvDrvGetFwOptionText",
      "_QvDrvGetBoardCaps",
  };
  // Compares content and order, so an entry inserted in the middle fails here even if the indices
  // were renumbered to match.
  EXPECT_EQ(names, expected);
  // The count is a separate constant and has to grow with the list: 25 names, with indices 0 to
  // 24.
  EXPECT_EQ(QV_DRIVER_ENTRY_POINT_COUNT, static_cast<int>(expected.size()));
}

TEST(PublicHeaders, BoardOptionNamesFromC) {
  const struct {
    uint32_t mask;
    const char* name;  // nullptr: the bit has no name
  } cases[] = {
      {0x1, "Mulrec"},           {0x80, "Independant Trigger"}, {0x80000, "Dim Select 1"},
      {0x40000000, "CPCI Card"}, {0x100000, nullptr},           {0x20000000, nullptr},
      {0x80000000, nullptr},
  };
  for (const auto& c : cases) {
    // The C function compares the whole mask with each bit, so a case must pass exactly one bit; a
    // combination would match no name.
    const char* name = QvTestBoardOptionName(c.mask);
    if (c.name) {
      // Compares the text, not the pointers, and a null result counts as a failure instead of
      // being read.
      EXPECT_STREQ(name, c.name) << c.mask;
    } else {
      EXPECT_EQ(name, nullptr) << c.mask;
    }
  }
}

}  // namespace
