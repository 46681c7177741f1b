// The serial EEPROM on every part the board carries: 1024, 4096 and 16384 bits, with and without
// protect register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rk300Fixture.h"

namespace qv::kdrv::rk300::test {
namespace {

struct Part {
  uint32_t bits;
  bool protect;
};

class Rk300EepromTest : public Rk300Test, public ::testing::WithParamInterface<Part> {
 protected:
  CRk300TestHw& StartWithPart() {
    Start(0, "eeprom=" + std::to_string(GetParam().bits) + " eeprom_protect=" + (GetParam().protect ? "1" : "0"));
    return Hw();
  }
  uint32_t Probe(CRk300TestHw& hw) {
    uint16_t bits = 0, mask = 0, protect = 0;
    const uint32_t size = hw.ProbeEeprom(&bits, &mask, &protect);
    EXPECT_EQ(mask, GetParam().bits / 16 - 1);
    EXPECT_EQ(protect, GetParam().protect ? 1 : 0);
    return size;
  }
  // A valid image of the part: "VESK", its size, a board type, a pattern and the checksum.
  std::vector<uint16_t> Image() const {
    std::vector<uint16_t> words(GetParam().bits / 16);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x1000 + 7 * i);
    words[0] = 0x4556;  // "VE"
    words[1] = 0x4B53;  // "SK"
    words[kEepromSizeWord] = static_cast<uint16_t>(GetParam().bits);
    words[kEepromBoardTypeWord] = 7;
    words[kEepromChecksumWord] = EepromChecksum(words.data(), static_cast<uint32_t>(words.size()));
    return words;
  }
};

TEST_P(Rk300EepromTest, BlankPartProbesItsSizeAndIsInvalid) {
  CRk300TestHw& hw = StartWithPart();
  EXPECT_EQ(Probe(hw), GetParam().bits);
  // The probe leaves the last word as it was.
  EXPECT_EQ(hw.ReadEepromWord(GetParam().bits / 16 - 1), 0xFFFF);
  uint16_t words[kEepromMaxWords];
  uint32_t bits = 0;
  EXPECT_EQ(hw.ReadEepromImage(&bits, words), 0);
  EXPECT_EQ(bits, GetParam().bits);
}

TEST_P(Rk300EepromTest, ImageRoundTripsWithItsChecksumAndIsProtectedAfterTheWrite) {
  CRk300TestHw& hw = StartWithPart();
  Probe(hw);
  const auto image = Image();
  ASSERT_EQ(hw.WriteEepromImage(GetParam().bits, image.data()), 1);
  uint16_t words[kEepromMaxWords];
  uint32_t bits = 0;
  ASSERT_EQ(hw.ReadEepromImage(&bits, words), 1);
  EXPECT_EQ(bits, GetParam().bits);
  EXPECT_EQ(std::vector<uint16_t>(words, words + image.size()), image);
  // A probe of a written part leaves its last word alone, and finds the size in word 2.
  EXPECT_EQ(Probe(hw), GetParam().bits);
  EXPECT_EQ(hw.ReadEepromWord(static_cast<uint32_t>(image.size() - 1)), image.back());
  if (GetParam().protect) {
    hw.EnableEepromWrite();
    hw.WriteEepromWord(5, 0x1234);
    EXPECT_EQ(hw.ReadEepromWord(5), image[5]);
  }
  // A checksum off by one is invalid.
  auto broken = image;
  ++broken[kEepromChecksumWord];
  ASSERT_EQ(hw.WriteEepromImage(GetParam().bits, broken.data()), 1);
  bits = 0;
  EXPECT_EQ(hw.ReadEepromImage(&bits, words), 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, Rk300EepromTest,
                         ::testing::Values(Part{1024, true}, Part{4096, true}, Part{16384, true}, Part{1024, false},
                                           Part{4096, false}, Part{16384, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.bits) + (info.param.protect ? "Protect" : "Plain");
                         });

}  // namespace
}  // namespace qv::kdrv::rk300::test
