// QvGorseWdm in the kernel host for the family's tests: the older families' host fixture with the
// family's token, EEPROM files of the model's fixtures, and the records the tests send.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "QvSimGorse.h"
#include "QvSync.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::gorse::test {

using rk300::test::Client;
using rk300::test::Values;
namespace model = sim::gorse;

// The transfer mode bit that asks for programmed reads.
inline constexpr uint32_t kProgrammed = 0x80000000;

class GorseHostTest : public rk300::test::FamilyHostTest {
 protected:
  GorseHostTest() : FamilyHostTest("QvGorse") {}
  // The slot attribute loading an EEPROM of these contents (a file in the root).
  static std::string Eeprom(const model::EepromContents& contents, const std::string& name = "e.bin") {
    return " eeprom_image=" + WordsFile(model::EepromImage(contents), name);
  }
  static std::string Eeprom(unsigned revision, uint32_t options = 0, model::BlockKind kind = model::BlockKind::Distinct) {
    model::EepromContents c;
    c.revision = static_cast<uint16_t>(revision);
    c.options = options;
    c.block = model::FixtureBlock(kind);
    return Eeprom(c, "rev" + std::to_string(revision) + "-" + std::to_string(options) + "-" + std::to_string(int(kind)) + ".bin");
  }
  // Reads count samples of a channel from start into a buffer at offset bytes after 16 guard bytes;
  // checks them against the model's pattern of the input from the result's start, and the guards.
  OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, unsigned input, int64_t start, uint32_t count,
                                       uint32_t mode = kProgrammed, uint32_t segment = 1, unsigned offset = 0) {
    std::vector<uint8_t> buffer(count + 32 + offset, 0xA5);
    uint8_t* data = buffer.data() + 16 + offset;
    OUT_PARAMS_TRANSFERDATA result{};
    EXPECT_EQ(system.Transfer(channel, start, data, count, &result, mode, segment), 1);
    CheckSamples(data, std::min<int64_t>(result.ActualLength, count), input, result.ActualStart, segment);
    for (unsigned i = 0; i < 16 + offset; ++i) EXPECT_EQ(buffer[i], 0xA5) << "guard before, byte " << i;
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(data[count + i], 0xA5) << "guard after, byte " << i;
    return result;
  }
  static void CheckSamples(const uint8_t* data, int64_t valid, unsigned input, int64_t first, uint32_t segment) {
    EXPECT_GT(valid, 0);
    for (int64_t i = 0; i < valid; ++i) {
      const uint8_t expected = model::PatternSample(0, input, first + i, segment);
      if (data[i] != expected) {
        ADD_FAILURE() << "input " << input << " segment " << segment << " sample " << i << " at " << first + i << ": " << int(data[i])
                      << " != " << int(expected);
        return;
      }
    }
  }
  const model::CalibrationBlock block = model::FixtureBlock(model::BlockKind::Distinct);
  // Registers an event of a type; its handle.
  static HANDLE RegisterEvent(Client& system, uint32_t type) {
    HANDLE event = os::CreateEvent(true, false);
    QVDRV_EVENT_REGISTRATION request{type, 1, {}, &event};
    int32_t status = 0;
    EXPECT_TRUE(system.Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, &status, sizeof status));
    EXPECT_EQ(status, 1);
    return event;
  }
  static bool Signalled(HANDLE event, uint32_t milliseconds = 0) { return os::WaitForSingleObject(event, milliseconds) == os::WAIT_OBJECT_0; }
  // The system's board type and name.
  static std::pair<uint32_t, std::string> Identity(Client& system) {
    QVSYSTEMINFO info{};
    EXPECT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    return {info.BoardType, info.BoardName};
  }
  static int32_t SetChannel(Client& system, uint32_t channel, uint32_t range, uint32_t impedance = 50, int32_t offset = 0) {
    struct {
      uint32_t count;
      QVCHANNELCONFIG rows[1];
    } channels{1, {{32, channel, 1, range, impedance, 0, offset, 0}}};
    return system.Set(QV_PARAM_CHANNELS, &channels);
  }
  static int32_t SetTrigger(Client& system, int32_t source, int32_t level, uint32_t extRange = 2000) {
    struct {
      uint32_t count;
      QVTRIGGERCONFIG rows[1];
    } triggers{1, {{48, 1, 1, level, source, 1, extRange, 1'000'000, {}}}};
    return system.Set(QV_PARAM_TRIGGERS, &triggers);
  }
  static int32_t SetAcquisition(Client& system, int64_t rate, uint32_t mode, int64_t depth = 8192, uint32_t extClock = 0,
                                uint32_t segments = 1, int64_t segmentSize = 0) {
    QVACQUISITIONCONFIG a = Acquisition(rate, mode, depth, segmentSize ? segmentSize : depth, segments);
    a.ExtClock = extClock;
    return system.Set(QV_PARAM_ACQUISITION, &a);
  }
  // Parameter 27: DAC dac of board number board := value.
  static int32_t SendDac(Client& system, uint8_t board, uint16_t dac, uint32_t value) {
    uint8_t record[12] = {};
    record[4] = board;
    std::memcpy(record + 6, &dac, 2);
    std::memcpy(record + 8, &value, 4);
    return system.Set(27, record);
  }
  // Parameter 33: length bytes for the calibration block of board number board.
  static int32_t SendBlock(Client& system, uint8_t board, const std::vector<uint8_t>& bytes) {
    uint8_t record[24] = {};
    record[4] = board;
    const uint64_t address = reinterpret_cast<uintptr_t>(bytes.data());
    const auto length = static_cast<uint32_t>(bytes.size());
    std::memcpy(record + 8, &address, 8);
    std::memcpy(record + 16, &length, 4);
    return system.Set(33, record);
  }
};

}  // namespace qv::kdrv::rk300::gorse::test
