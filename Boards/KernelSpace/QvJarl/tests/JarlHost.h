// QvJarlWdm in the kernel host for the family's tests: the older families' host fixture with the
// family's token, the model's EEPROM images, and the records the tests send.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "QvSimJarl.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::jarl::test {

using rk300::test::Client;
using rk300::test::LoggedWrite;
using rk300::test::Values;
namespace model = sim::jarl;

inline constexpr uint32_t kProgrammed = 0x80000000;
// Capture modes of the three widths (the 32-bit one with the bit its address correction needs).
inline constexpr uint32_t kMode8 = 1, kMode16 = 2, kMode32 = 4;

class JarlHostTest : public rk300::test::FamilyHostTest {
 protected:
  JarlHostTest() : FamilyHostTest("QvJarl") {}
  // The slot attribute loading an EEPROM of these contents.
  static std::string Eeprom(const model::EepromContents& contents, const std::string& name) {
    return " eeprom_image=" + WordsFile(model::EepromImage(contents), name);
  }
  // An image of a board type and options, its tables A = 100 + index and B = 200 + index.
  static std::string Eeprom(uint16_t boardType, uint32_t options, bool marker = false) {
    model::EepromContents c;
    c.boardType = boardType;
    c.options = options;
    for (unsigned i = 0; i < 7; ++i) {
      c.tableA[i] = static_cast<uint8_t>(100 + i);
      c.tableB[i] = static_cast<uint8_t>(200 + i);
    }
    c.noTableMarker = marker;
    return Eeprom(c, "t" + std::to_string(boardType) + "-" + std::to_string(options) + (marker ? "m" : "") + ".bin");
  }
  static int32_t SetAcquisition(Client& system, int64_t rate, uint32_t mode, int64_t depth = 4096, uint32_t extClock = 0,
                                uint32_t segments = 1, int64_t segmentSize = 0) {
    QVACQUISITIONCONFIG a = Acquisition(rate, mode, depth, segmentSize ? segmentSize : depth, segments);
    a.ExtClock = extClock;
    return system.Set(QV_PARAM_ACQUISITION, &a);
  }
  // One channel record: the threshold of a channel in mV.
  static int32_t SetThreshold(Client& system, uint32_t channel, int32_t millivolts) {
    struct {
      uint32_t count;
      QVCHANNELCONFIG rows[1];
    } channels{1, {{32, channel, 1, static_cast<uint32_t>(millivolts), 50, 0, 0, 0}}};
    return system.Set(QV_PARAM_CHANNELS, &channels);
  }
  static int32_t SetSource(Client& system, int32_t source, uint32_t slope = 1) {
    struct {
      uint32_t count;
      QVTRIGGERCONFIG rows[1];
    } triggers{1, {{48, 1, slope, 0, source, 1, 2000, 50, {}}}};
    return system.Set(QV_PARAM_TRIGGERS, &triggers);
  }
  // The word the model captured at a position from a segment's trigger, masked to the width.
  static uint32_t Word(int64_t position, uint32_t segment, unsigned bytes) {
    const uint32_t w = model::PatternWord(0, position, segment);
    return bytes == 4 ? w : w & ((1u << (8 * bytes)) - 1);
  }
  // Reads count samples of a channel from start into a guarded buffer; checks them against the
  // model's words from the result's start on and the guard bytes around them. The result.
  OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, unsigned bytes, int64_t start, uint32_t count, uint32_t mode,
                                       uint32_t segment = 1) {
    constexpr size_t kGuard = 16;
    std::vector<uint8_t> buffer(size_t{count} * bytes + 2 * kGuard, 0xA5);
    OUT_PARAMS_TRANSFERDATA result{};
    EXPECT_EQ(system.Transfer(channel, start, buffer.data() + kGuard, int64_t{count} * bytes, &result, mode, segment), 1);
    const int64_t valid = std::min<int64_t>(result.ActualLength, count);
    EXPECT_GT(valid, 0);
    for (int64_t i = 0; i < valid; ++i) {
      uint32_t got = 0;
      std::memcpy(&got, buffer.data() + kGuard + i * bytes, bytes);
      const uint32_t expected = Word(result.ActualStart + i, segment, bytes);
      if (got != expected) {
        ADD_FAILURE() << "segment " << segment << " sample " << i << " at " << result.ActualStart + i << ": " << got << " != " << expected;
        break;
      }
    }
    for (size_t i = 0; i < kGuard; ++i) {
      EXPECT_EQ(buffer[i], 0xA5);
      EXPECT_EQ(buffer[kGuard + size_t{count} * bytes + i], 0xA5);
    }
    return result;
  }
};

}  // namespace qv::kdrv::rk300::jarl::test
