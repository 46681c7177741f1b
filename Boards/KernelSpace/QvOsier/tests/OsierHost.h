// QvOsierWdm in the kernel host for the family's tests: the older families' host fixture with the
// family's token, the model's calibration EEPROM images, and the records the tests send.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "QvSimOsier.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::osier::test {

using rk300::test::Client;
using rk300::test::Values;
namespace model = sim::osier;

inline constexpr uint32_t kProgrammed = 0x80000000;

class OsierHostTest : public rk300::test::FamilyHostTest {
 protected:
  OsierHostTest() : FamilyHostTest("QvOsier") {}
  // The slot attribute loading the model's distinct fixture tables into a part of that size.
  static std::string DistinctEeprom(unsigned bits = 4096) {
    std::vector<uint16_t> words = model::TableWords(model::DistinctTables());
    words.resize(bits / 16, 0xFFFF);
    return " eeprom_image=" + WordsFile(words, "distinct" + std::to_string(bits) + ".bin");
  }
  static int32_t SetAcquisition(Client& system, int64_t rate, uint32_t mode = 1, int64_t depth = 4096, uint32_t segments = 1,
                                int64_t segmentSize = 0, uint32_t extClock = 0) {
    QVACQUISITIONCONFIG a = Acquisition(rate, mode, depth, segmentSize ? segmentSize : depth, segments);
    a.ExtClock = extClock;
    return system.Set(QV_PARAM_ACQUISITION, &a);
  }
  static int32_t SetInput(Client& system, uint32_t range, uint32_t impedance = 50, uint32_t coupling = 1) {
    struct {
      uint32_t count;
      QVCHANNELCONFIG rows[1];
    } channels{1, {{32, 1, coupling, range, impedance, 0, 0, 0}}};
    return system.Set(QV_PARAM_CHANNELS, &channels);
  }
  static int32_t SetTrigger(Client& system, int32_t source, uint32_t slope = 1, int32_t level = 0, uint32_t extRange = 2000) {
    struct {
      uint32_t count;
      QVTRIGGERCONFIG rows[1];
    } triggers{1, {{48, 1, slope, level, source, 1, extRange, 1'000'000, {}}}};
    return system.Set(QV_PARAM_TRIGGERS, &triggers);
  }
  // Parameter 20: the 120-byte table block.
  static std::vector<uint8_t> ReadTables(Client& system) {
    std::vector<uint8_t> record(4 + 120 + 16, 0);
    EXPECT_EQ(system.Get(20, record.data()), 1);
    return {record.begin() + 4, record.begin() + 124};
  }
  // Reads count samples from start into a guarded buffer; checks them against the model's bytes
  // from the result's start on and the guard bytes. The result.
  static OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, int64_t start, uint32_t count, uint32_t mode,
                                              uint32_t segment = 1, size_t misalign = 0) {
    constexpr size_t kGuard = 16;
    std::vector<uint8_t> buffer(count + 2 * kGuard + 4, 0xA5);
    uint8_t* at = buffer.data() + kGuard + misalign;
    OUT_PARAMS_TRANSFERDATA result{};
    EXPECT_EQ(system.Transfer(channel, start, at, count, &result, mode, segment), 1);
    const int64_t valid = std::min<int64_t>(result.ActualLength, count);
    EXPECT_GT(valid, 0);
    for (int64_t i = 0; i < valid; ++i) {
      const uint8_t expected = model::PatternByte(0, result.ActualStart + i, segment);
      if (at[i] != expected) {
        ADD_FAILURE() << "segment " << segment << " sample " << i << " at " << result.ActualStart + i << ": " << int(at[i])
                      << " != " << int(expected);
        break;
      }
    }
    for (size_t i = 0; i < kGuard + misalign; ++i) EXPECT_EQ(buffer[i], 0xA5);
    for (size_t i = 0; i < kGuard; ++i) EXPECT_EQ(at[count + i], 0xA5);
    return result;
  }
};

}  // namespace qv::kdrv::rk300::osier::test
