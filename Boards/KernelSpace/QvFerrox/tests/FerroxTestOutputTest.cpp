// The eight-channel board's parallel-port test output in the kernel host, read through the
// recorder that stands on the port's data lines: the first read's initial word and pulses, the
// refusals that write nothing, and the port taken from DornIoPort.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"

namespace qv::kdrv::test {
namespace {

constexpr uint32_t kParamTestWord = 51;

class FerroxTestOutputTest : public DriverHostTest {
 protected:
  bool InstallPackage() override { return InstallFerroxPackage(); }
  std::string Machine() const override { return "slot 0 Ferrox\nport 0x378 ParallelPort\nport 0x278 ParallelPort\n"; }
  void SetUp() override {
    DriverHostTest::SetUp();
    system.emplace("\\\\.\\QvFerroxDevice0");
    ASSERT_TRUE(system->valid());
    ASSERT_EQ(system->Count(1).Count, 1);
    ASSERT_EQ(system->Init(), 1);
  }
  // The recorder's lines of a port ("byte 0x32 t=...", "word 0xF00 bits=19 t=..."), cleared
  // after reading: the bytes written and the words latched.
  struct Record {
    std::vector<uint32_t> bytes, words;
  };
  Record Recorded(uint32_t port) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("port-device " + std::to_string(port) + " clear", &reply));
    Record record;
    std::istringstream lines(reply);
    for (std::string kind, value, rest; lines >> kind;) {
      std::getline(lines, rest);
      std::istringstream fields(rest);
      fields >> value;
      if (kind == "byte") record.bytes.push_back(std::stoul(value, nullptr, 16));
      if (kind == "word") record.words.push_back(std::stoul(value, nullptr, 16));
    }
    return record;
  }
  int32_t Send(uint32_t word) { return system->Set(kParamTestWord, &word); }
  uint32_t Read() {
    uint32_t word = 0;
    EXPECT_EQ(system->Get(kParamTestWord, &word), 1);
    return word;
  }
  std::optional<Client> system;
};

// The bytes of a word: for each of bits 18 to 0 the data bit with the shift clock, then without
// it; the last one latched, then latched with bit 0. Bit 5 high throughout for the initial word.
std::vector<uint32_t> ShiftedBytes(uint32_t word, bool initial) {
  std::vector<uint32_t> bytes;
  const uint32_t marker = initial ? 0x20 : 0;
  uint32_t last = 0;
  for (int bit = 18; bit >= 0; --bit) {
    last = ((word >> bit) & 1) << 1 | marker;
    bytes.push_back(last | 0x10);
    bytes.push_back(last);
  }
  bytes.push_back(last | 0x08);
  bytes.push_back(last | 0x09);
  return bytes;
}

TEST_F(FerroxTestOutputTest, TheFirstReadSendsTheInitialWordAndItsPulses) {
  // Before the first read nothing reaches the port, whatever the word.
  for (uint32_t word : {0x12345u, 0u, 0x8400u}) EXPECT_EQ(Send(word), -500001) << word;
  EXPECT_TRUE(Recorded(0x378).bytes.empty());

  EXPECT_EQ(Read(), 0xF00u);
  auto expected = ShiftedBytes(0xF00, true);
  for (int pulse = 0; pulse < 4; ++pulse) expected.insert(expected.end(), {0x09, 0x29});
  expected.push_back(0x09);
  const Record first = Recorded(0x378);
  EXPECT_EQ(first.bytes.size(), 49u);
  EXPECT_EQ(first.bytes, expected);
  EXPECT_EQ(first.words, std::vector<uint32_t>{0xF00});
  EXPECT_TRUE(Recorded(0x278).bytes.empty());

  // Initialised: a read sends nothing more, a word goes out without the marker and is read back.
  EXPECT_EQ(Read(), 0xF00u);
  EXPECT_TRUE(Recorded(0x378).bytes.empty());
  EXPECT_EQ(Send(0x52345), 1);
  const Record next = Recorded(0x378);
  EXPECT_EQ(next.bytes, ShiftedBytes(0x52345, false));
  EXPECT_EQ(next.words, std::vector<uint32_t>{0x52345});
  EXPECT_EQ(Read(), 0x52345u);
}

TEST_F(FerroxTestOutputTest, ForbiddenWordsAreRefusedWithNothingWritten) {
  ASSERT_EQ(Read(), 0xF00u);
  Recorded(0x378);
  for (uint32_t word : {0u, 0x8400u, 0x9000u, 0xC400u, 0x7FFFFu}) {
    EXPECT_EQ(Send(word), -500000) << std::hex << word;
  }
  EXPECT_TRUE(Recorded(0x378).bytes.empty());
  EXPECT_EQ(Read(), 0xF00u);
  // One bit of each pair is allowed.
  EXPECT_EQ(Send(0x8000), 1);
  EXPECT_EQ(Send(0x1400), 1);
  EXPECT_EQ(Recorded(0x378).words, (std::vector<uint32_t>{0x8000, 0x1400}));
}

class FerroxTestOutputPortTest : public FerroxTestOutputTest {
 protected:
  bool InstallPackage() override { return InstallFerroxPackage() && SetServiceParameter("QvFerrox", "DornIoPort", 0x278); }
};

TEST_F(FerroxTestOutputPortTest, DornIoPortMovesTheOutput) {
  EXPECT_EQ(Read(), 0xF00u);
  EXPECT_EQ(Recorded(0x278).words, std::vector<uint32_t>{0xF00});
  EXPECT_TRUE(Recorded(0x378).bytes.empty());
}

}  // namespace
}  // namespace qv::kdrv::test
