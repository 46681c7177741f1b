// QvQuendaWdm's firmware and flash in the kernel host: the automatic update of outdated and failing
// images, flash writes through the parameter ids and their failures, and the calibration block's
// save. Apart from the request suite: every byte of an add-on flash write goes through the add-on's
// port, which under ThreadSanitizer outlasts any time limit, and nothing here runs beside an
// interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FirmwareTestHelpers.h"
#include "QuendaHostTest.h"
#include "QvCapsSegment.h"
#include "QvFirmwareTool.h"
#include "QvSimQuenda.h"

namespace qv::kdrv::test {
namespace {

// A board whose base image, or add-on image, is older than the shipped file's.
class QuendaUpdateTest : public QuendaHostTest {
 protected:
  void Restart(const std::string& machine) {
    std::string error;
    ASSERT_TRUE(host.Stop());
    ASSERT_TRUE(host.Start(machine, "", &error)) << error;
  }
  std::string Status() {
    std::string status;
    EXPECT_TRUE(host.control.Ok("model 0 status", &status));
    return status;
  }
};

TEST_F(QuendaUpdateTest, AnOutdatedBaseImageIsRewrittenAndTheNextCountAnswers) {
  Restart("slot 0 Quenda fpga=0x20004\n");
  Client control("\\\\.\\QvQuendelDrv");
  ASSERT_TRUE(control.valid());
  QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
  EXPECT_EQ(count.Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(count.Count, 0);
  EXPECT_EQ(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 1);
  const auto texts = DriverTexts();
  EXPECT_EQ(Count(texts, "Image0 from v00.04.00.02 to v00.05.00.02,"), 1u) << texts.back();
  EXPECT_NE(Status().find("fpga=0x20005"), std::string::npos) << Status();
  count = control.Count(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 1);
}

TEST_F(QuendaUpdateTest, AnOutdatedAddonImageIsRewrittenInsideItsHeaderAndTheAddonRestartsWithIt) {
  Restart("slot 0 Quenda addon_fpga=0x30001\n");
  Client control("\\\\.\\QvQuendelDrv");
  ASSERT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 1);
  const auto texts = DriverTexts();
  EXPECT_EQ(Count(texts, "Image0 from v00.01.00.03 to v00.02.00.03,"), 1u) << texts.back();
  EXPECT_EQ(control.Count(0).Status, 1);
}

TEST_F(QuendaUpdateTest, AnUpdateCutShortByPowerLossLeavesTheBoardMarkedUntilOneCompletes) {
  const std::string machine = "slot 0 Quenda fpga=0x20004\n";
  Restart(machine);
  const std::vector<uint8_t> image = SlotImage(tools::firmware::HighSpeedFiles().at("QvQuenda.qvi"), 0, 0x10000);
  // Image 0's marker, and how many of the file's image bytes the flash holds from its start.
  const auto marker = [] {
    uint32_t word = 0;
    std::memcpy(&word, SlotFile(0, "flash.bin").data() + sim::quenda::kMarkers, sizeof word);
    return word;
  };
  const auto imageBytesInPlace = [&] {
    const std::vector<uint8_t> flash = SlotFile(0, "flash.bin");
    return static_cast<size_t>(std::mismatch(image.begin(), image.end(), flash.begin()).first - image.begin());
  };
  {
    Client control("\\\\.\\QvQuendelDrv");
    ASSERT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
    // The power fails halfway through the image: the marker's 64 KB block erased and programmed
    // again without it, the image's block erased, then 32 KB of the image.
    ASSERT_TRUE(Command("model 0 power-loss 229376"));
    EXPECT_LT(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 0);
  }
  Restart(machine);
  EXPECT_NE(marker(), sim::quenda::kFlashSignature);
  EXPECT_GT(imageBytesInPlace(), 0u);
  EXPECT_LT(imageBytesInPlace(), image.size());
  EXPECT_NE(Status().find("nios=stopped"), std::string::npos) << Status();
  Client control("\\\\.\\QvQuendelDrv");
  // Still marked: the count asks for the update again, and the next update completes it.
  EXPECT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 1);
  const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 1);
  EXPECT_EQ(marker(), sim::quenda::kFlashSignature);
  EXPECT_EQ(imageBytesInPlace(), image.size());
  EXPECT_NE(Status().find("fpga=0x20005"), std::string::npos) << Status();
}

// Add-ons that do not come up: one whose image header lacks its signature, one whose image is
// damaged. The count asks for the update, which rewrites each add-on's image and leaves the base
// images as they are.
TEST_F(QuendaUpdateTest, AnAddonThatFailsToComeUpIsMarkedAndRepairedByTheUpdate) {
  Restart("slot 0 Quenda addon_header=invalid\nslot 1 Quenda addon_fpga=damaged\n");
  Client control("\\\\.\\QvQuendelDrv");
  ASSERT_TRUE(control.valid());
  QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
  EXPECT_EQ(count.Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 1);
  count = control.Count(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 2);
  for (unsigned slot : {0u, 1u}) {
    const std::vector<uint8_t> flash = SlotFile(slot, "addon-flash.bin");
    ASSERT_GE(flash.size(), sim::quenda::kAddonHeader0 + 8u);
    uint32_t header[2] = {};
    std::memcpy(header, flash.data() + sim::quenda::kAddonHeader0, sizeof header);
    EXPECT_EQ(header[0], 0x30002u) << slot;
    EXPECT_EQ(header[1], sim::quenda::kFlashSignature) << slot;
  }
  // Two add-on images written, each from a version its add-on could not report; nothing rewritten
  // to the version it had.
  size_t updates = 0;
  for (const std::string& text : DriverTexts()) {
    if (text.rfind("Image", 0) != 0) continue;
    ++updates;
    const size_t from = text.find(" from v"), to = text.find(" to v");
    ASSERT_NE(to, std::string::npos) << text;
    EXPECT_NE(text.substr(from + 7, to - from - 7), text.substr(to + 5, to - from - 7)) << text;
    EXPECT_NE(text.find("to v00.02.00.03"), std::string::npos) << text;
  }
  EXPECT_EQ(updates, 2u);
}

// An image file that changed after the boards' start: an image whose body or CRC-32 has a byte
// turned over is never written, neither into the base flash nor into the add-on's; the board
// keeps running the image it has, stays marked, and the log names the file and the image.
class QuendaBadImageTest : public QuendaUpdateTest {
 protected:
  void UpdateFromFlippedImages(unsigned entry, const std::string& machine) {
    Restart(machine);
    Client control("\\\\.\\QvQuendelDrv");
    ASSERT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
    const auto good = tools::firmware::HighSpeedFiles().at("QvQuenda.qvi");
    QVI_IMAGE_ENTRY image;
    std::memcpy(&image, good.data() + sizeof(QVI_FILE_HEADER) + entry * sizeof image, sizeof image);
    char text[64];
    std::snprintf(text, sizeof text, "QvQuenda.qvi image at 0x%x: CRC-32 wrong", image.offset);
    const std::string status = Status();
    const auto flash = SlotFile(0, "flash.bin"), addonFlash = SlotFile(0, "addon-flash.bin");
    for (const uint32_t flipped : {image.offset + 0x100, image.offset + image.size - 1}) {
      SCOPED_TRACE(flipped);
      auto bad = good;
      bad[flipped] ^= 0x10;
      std::ofstream(os::DriversDir() / "QvQuenda.qvi", std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
      const size_t before = DriverTexts().size();
      EXPECT_EQ(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), QV_E_FIRMWARE_VERSION);
      const auto texts = DriverTexts();
      EXPECT_EQ(std::count(texts.begin() + static_cast<ptrdiff_t>(before), texts.end(), text), 1);
      EXPECT_TRUE(SlotFile(0, "flash.bin") == flash);
      EXPECT_TRUE(SlotFile(0, "addon-flash.bin") == addonFlash);
      EXPECT_EQ(Status(), status) << "the old images run";
      EXPECT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
    }
  }
};

TEST_F(QuendaBadImageTest, ABaseImageThatFailsItsChecksumLeavesTheFlashUntouched) {
  UpdateFromFlippedImages(0, "slot 0 Quenda fpga=0x20004\n");
}

TEST_F(QuendaBadImageTest, AnAddonImageThatFailsItsChecksumLeavesItsFlashUntouched) {
  UpdateFromFlippedImages(1, "slot 0 Quenda addon_fpga=0x30001\n");
}

TEST_F(QuendaRequestTest, FlashWritesOutsideTheirPartAndDacsOfMissingBoardsAreRefused) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  uint8_t bytes[0x200] = {};
  const struct {
    uint32_t id;
    uint32_t offset;
    uint32_t length;
  } ranges[] = {{30, 0x3FFFFF, 2}, {30, 0xFFFFFF00, 0x200}, {21, 0x7FFFFF, 2}, {21, 0xFFFFFF00, 0x200}};
  for (const auto& r : ranges) {
    struct {
      uint32_t size, length, offset, reserved;
      void* buffer;
    } request{24, r.length, r.offset, 0, bytes};
    EXPECT_EQ(system.Set(r.id, &request), QV_E_INVALID_POINTER) << r.id << " " << r.offset;
  }
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log", &log));
  EXPECT_EQ(log.find("erase"), std::string::npos) << log;
  struct {
    uint32_t size;
    uint8_t board, flag, dac, reserved;
    uint16_t value, reserved2;
  } dac{12, 2, 0, 1, 0, 100, 0};
  EXPECT_EQ(system.Set(27, &dac), QV_E_CARD_INDEX);
  // A write inside the part ends with the add-on's reset.
  ASSERT_TRUE(host.control.Ok("model 0 log clear"));
  struct {
    uint32_t size, length, offset, reserved;
    void* buffer;
  } write{24, 8, 0x7E0000, 0, bytes};
  ASSERT_EQ(system.Set(21, &write), 1);
  ASSERT_TRUE(host.control.Ok("model 0 log addon", &log));
  EXPECT_NE(log.find("addon reset"), std::string::npos) << log;
}

// Id 21 rewrites the add-on's identity record with the option word of the two-input 500 MHz
// model: every count after it, of independent boards as of joined ones, gives the board that
// model, its rate table and its name.
TEST_F(QuendaRequestTest, AnIdentityRecordRewrittenByIdTwentyOneGivesItsModelToEveryCount) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  const uint32_t identity[5] = {0x30240000, 0x200, 0x2, 0, 0};
  struct {
    uint32_t size, length, offset, reserved;
    const void* buffer;
  } write{24, sizeof identity, sim::quenda::kAddonIdentity, 0, identity};
  ASSERT_EQ(system.Set(21, &write), 1);
  for (const uint16_t mode : {1, 0}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(system.Count(mode).Status, 1);
    ASSERT_EQ(system.Init(), 1);
    QVSYSTEMINFO info{};
    ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_EQ(info.BoardType, 257u);
    EXPECT_STREQ(info.BoardName, "QVWenna");
    QVDRV_CAPS_SEGMENT_QUENDA caps{};
    ASSERT_EQ(system.Get(QV_PARAM_CAPS_RECORD, &caps), 1);
    // The 500 MHz table: 1 GS/s interleaved at its top, 1 kS/s its 19th and last row.
    EXPECT_EQ(caps.SampleRates[0].SampleRate, 1'000'000'000);
    EXPECT_EQ(caps.SampleRates[0].ModeMask, 1u);
    EXPECT_EQ(caps.SampleRates[1].SampleRate, 500'000'000);
    EXPECT_EQ(caps.SampleRates[18].SampleRate, 1'000);
    EXPECT_EQ(caps.SampleRates[19].SampleRate, 0);
  }
}

// A flash write that does not take (a bit that will not program) answers a failure, never 0: the
// add-on flash by id 21 and by id 36's calibration block (its flag word, written 0, at 384), the
// base flash by id 30 (a block no image uses).
TEST_F(QuendaRequestTest, FlashWritesThatDoNotTakeAnswerAFailure) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  uint8_t bytes[8] = {};
  struct {
    uint32_t size, length, offset, reserved;
    void* buffer;
  } addon{24, sizeof bytes, 0x7E0000, 0, bytes}, base{24, sizeof bytes, 0x3F0000, 0, bytes};
  ASSERT_TRUE(host.control.Ok("model 0 addon-flash stuck 0x7E0004 0x01"));
  EXPECT_EQ(system.Set(21, &addon), QV_E_FLASH_BAD);
  ASSERT_TRUE(host.control.Ok("model 0 addon-flash stuck 0x70180 0x01"));
  uint32_t flags = 0;
  EXPECT_EQ(system.Set(36, &flags), QV_E_FLASH_BAD);
  ASSERT_TRUE(host.control.Ok("model 0 addon-flash stuck none"));
  EXPECT_EQ(system.Set(36, &flags), 1);
  ASSERT_TRUE(host.control.Ok("model 0 flash stuck 0x3F0004 0x01"));
  EXPECT_EQ(system.Set(30, &base), QV_E_FLASH_BAD);
  ASSERT_TRUE(host.control.Ok("model 0 flash stuck none"));
  EXPECT_EQ(system.Set(30, &base), 1);
}

// Ids 39 and 43 keep an engine's codes in the high-speed calibration block, which id 36 saves: the
// level codes at 388 + 2k, the gains six codes on, the external trigger's (2000 mV) twelve and
// twenty-four on, k = (engine 1 ? 0 : 3) + the engine's condition.
TEST_F(QuendaRequestTest, TriggerCodesGoToTheHighSpeedCalibrationBlockThatIdThirtySixSaves) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  struct CodeRecord {
    uint32_t size;
    uint8_t board, engine;
    int16_t code;
  };
  // The external trigger (engine 0) rising on its 2000 mV range; engine 1 free (condition 0).
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  acquisition.SampleRate = 1'000'000'000;
  acquisition.Mode = 0x2;
  acquisition.SegmentCount = 1;
  acquisition.Depth = acquisition.SegmentSize = 8192;
  SystemConfig config(acquisition, 2);
  config.triggers.rows[0].Source = -1;
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  const struct {
    uint32_t id;
    uint8_t engine;
    int16_t code;
    unsigned index;
  } codes[] = {{39, 1, 0x1234, 0}, {43, 1, 0x0567, 6}, {39, 0, -77, 16}, {43, 0, 300, 28}};
  for (const auto& c : codes) {
    CodeRecord record{8, 1, c.engine, c.code};
    ASSERT_EQ(system.Set(c.id, &record), 1) << c.id;
    record.code = 0;
    ASSERT_EQ(system.Get(c.id, &record), 1) << c.id;
    EXPECT_EQ(record.code, c.code) << c.id << " engine " << int(c.engine);
  }
  CodeRecord missing{8, 1, 9, 0};
  EXPECT_EQ(system.Set(39, &missing), QV_E_TRIGGER_INDEX);
  // A board the system does not have: refused, as on the generation's other boards.
  CodeRecord absent{8, 2, 1, 0};
  for (const uint32_t id : {39u, 43u}) {
    EXPECT_EQ(system.Set(id, &absent), QV_E_CARD_INDEX) << id;
    EXPECT_EQ(system.Get(id, &absent), QV_E_CARD_INDEX) << id;
  }
  uint32_t flags = 0;
  ASSERT_EQ(system.Set(36, &flags), 1);
  system.Close();
  ASSERT_TRUE(host.Stop());  // the flash file as the board leaves it
  const std::vector<uint8_t> flash = SlotFile(0, "addon-flash.bin");
  ASSERT_GE(flash.size(), 0x70000u + 508);
  for (const auto& c : codes) {
    int16_t saved = 0;
    std::memcpy(&saved, flash.data() + 0x70000 + 388 + 2 * c.index, sizeof saved);
    EXPECT_EQ(saved, c.code) << "code " << c.index;
  }
}

// Ids 39 and 43 on every engine of both models, each code's place written out by hand: level code k
// and gain code k + 6 for a channel source, k = (engine 1 ? 0 : 3) + (condition 0, 1, other: 0, 1,
// 2), so engines 2 to 4 share theirs by condition; the external trigger (engine 0, k = 3 + its
// condition) on its 10 V range at k + 18 and k + 30. A board has 2 x inputs + 1 engines: the
// one-input model has no engine 3. The model's trigger words show which engine holds which trigger,
// and the saved block (code i at 388 + 2i) where each code went.
TEST_F(QuendaRequestTest, TriggerCodesOfEveryEngineSitInTheirConditionsAndRangesSlots) {
  struct CodeRecord {
    uint32_t size;
    uint8_t board, engine;
    int16_t code;
  };
  struct Triggers {
    uint32_t count;
    QVTRIGGERCONFIG rows[5];
  };
  // Index, condition, level, source; the external trigger DC and 50 Ohm on its 10 V range.
  auto trigger = [](uint32_t index, uint32_t condition, int32_t level, int32_t source) {
    return QVTRIGGERCONFIG{48, index, condition, level, source, 1, 10000, 50, {}};
  };
  auto commit = [](Client& system, uint32_t mode, uint32_t channels, Triggers& triggers) {
    QVACQUISITIONCONFIG acquisition{};
    ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    acquisition.SampleRate = 1'000'000'000;
    acquisition.Mode = mode;
    acquisition.SegmentCount = 1;
    acquisition.Depth = acquisition.SegmentSize = 8192;
    SystemConfig config(acquisition, channels);
    config.record.Triggers = reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(&triggers);
    ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  };
  struct Row {
    const char* what;
    unsigned slot;  // the model's slot of the board
    uint8_t engine;
    unsigned levelCode, gainCode;  // their places among the block's 36 codes
  };
  const Row rows[] = {
      {"two inputs, engine 1 falling on channel 1", 0, 1, 0, 6},
      {"two inputs, engine 2 rising on channel 2", 0, 2, 4, 10},
      {"two inputs, engine 3 condition 2 on channel 1", 0, 3, 5, 11},
      {"two inputs, engine 4 falling on channel 2", 0, 4, 3, 9},
      {"two inputs, external condition 2 at 10 V", 0, 0, 23, 35},
      {"one input, engine 1 rising", 1, 1, 1, 7},
      {"one input, engine 2 condition 2", 1, 2, 5, 11},
      {"one input, external falling at 10 V", 1, 0, 21, 33},
  };
  Client twoInputs("\\\\.\\QvQUENDADevice0"), oneInput("\\\\.\\QvQUENDADevice1");
  Initialise(twoInputs);
  if (HasFatalFailure()) return;
  ASSERT_EQ(oneInput.Init(), 1);
  Triggers twoInputTriggers{5, {trigger(1, 0, 10, 1), trigger(2, 1, 20, 2), trigger(3, 2, 30, 1), trigger(4, 0, -40, 2),
                                trigger(5, 2, 0, -1)}};
  commit(twoInputs, 0x2, 2, twoInputTriggers);
  if (HasFatalFailure()) return;
  Triggers oneInputTriggers{3, {trigger(1, 1, 50, 1), trigger(2, 2, -50, 1), trigger(3, 0, 0, -1)}};
  commit(oneInput, 0x1, 1, oneInputTriggers);
  if (HasFatalFailure()) return;
  // Sources word: engine 1 bit 0 (+ 0x10 on input 2, + 4 rising), engine 2 bit 1 (+ 0x22 on input
  // 1, + 8 rising), engine 3 bit 6 (+ 0x400 on input 2), engine 4 bit 7 (+ 0x800 on input 1); board
  // channel 1 of the two-input model is its input 2. Each engine's level 256 x (level + 100) / 200.
  EXPECT_EQ(LastCommand(0, 0x815601), 0x11u | 0x2A | 0x440 | 0x880);
  EXPECT_EQ(LastCommand(1, 0x815601), 0x5u | 0x22);
  const struct {
    unsigned slot;
    uint32_t command, level;
  } levels[] = {{0, 0x816001, 140}, {0, 0x816201, 153}, {0, 0x816401, 166},
                {0, 0x816601, 76},  {1, 0x816001, 192}, {1, 0x816201, 64}};
  for (const auto& l : levels) EXPECT_EQ(LastCommand(l.slot, l.command), 0x8000 | l.level) << std::hex << l.command;
  for (const unsigned slot : {0u, 1u}) {
    EXPECT_EQ(LastCommand(slot, 0x810501) & 0x10, 0x10u) << "the external trigger's 10 V range on slot " << slot;
    EXPECT_EQ(LastCommand(slot, 0x812401), 8u) << "the external trigger on, not rising, on slot " << slot;
  }

  Client* const systems[] = {&twoInputs, &oneInput};
  // Distinct codes, the gains negative: a code that lands in another row's slot shows.
  auto levelCode = [&](const Row& r) { return static_cast<int16_t>(1000 + 10 * (&r - rows)); };
  auto gainCode = [&](const Row& r) { return static_cast<int16_t>(-2000 - 10 * (&r - rows)); };
  for (const Row& r : rows) {
    CodeRecord level{8, 1, r.engine, levelCode(r)}, gain{8, 1, r.engine, gainCode(r)};
    EXPECT_EQ(systems[r.slot]->Set(39, &level), 1) << r.what;
    EXPECT_EQ(systems[r.slot]->Set(43, &gain), 1) << r.what;
  }
  for (const Row& r : rows) {
    CodeRecord level{8, 1, r.engine, 0}, gain{8, 1, r.engine, 0};
    ASSERT_EQ(systems[r.slot]->Get(39, &level), 1) << r.what;
    ASSERT_EQ(systems[r.slot]->Get(43, &gain), 1) << r.what;
    EXPECT_EQ(level.code, levelCode(r)) << r.what;
    EXPECT_EQ(gain.code, gainCode(r)) << r.what;
  }
  CodeRecord beyond{8, 1, 3, 5};
  for (const uint32_t id : {39u, 43u}) {
    EXPECT_EQ(oneInput.Set(id, &beyond), QV_E_TRIGGER_INDEX) << id;
    EXPECT_EQ(oneInput.Get(id, &beyond), QV_E_TRIGGER_INDEX) << id;
  }
  // The codes follow the engine's condition: with engines 2 to 4's conditions turned round, each
  // reads what the engine that had its condition wrote.
  twoInputTriggers.rows[1].Condition = 2;
  twoInputTriggers.rows[2].Condition = 0;
  twoInputTriggers.rows[3].Condition = 1;
  commit(twoInputs, 0x2, 2, twoInputTriggers);
  if (HasFatalFailure()) return;
  EXPECT_EQ(LastCommand(0, 0x815601), 0x11u | 0x22 | 0x440 | 0x880 | 0x200);
  const struct {
    uint8_t engine;
    const Row& wrote;
  } turned[] = {{2, rows[2]}, {3, rows[3]}, {4, rows[1]}};
  for (const auto& t : turned) {
    CodeRecord level{8, 1, t.engine, 0};
    ASSERT_EQ(twoInputs.Get(39, &level), 1);
    EXPECT_EQ(level.code, levelCode(t.wrote)) << "engine " << int(t.engine) << " reads the code of: " << t.wrote.what;
  }

  uint32_t flags = 0;
  ASSERT_EQ(twoInputs.Set(36, &flags), 1);
  ASSERT_EQ(oneInput.Set(36, &flags), 1);
  twoInputs.Close();
  oneInput.Close();
  ASSERT_TRUE(host.Stop());  // the flash files as the boards leave them
  const std::vector<uint8_t> flashes[] = {SlotFile(0, "addon-flash.bin"), SlotFile(1, "addon-flash.bin")};
  for (const Row& r : rows) {
    const std::vector<uint8_t>& flash = flashes[r.slot];
    ASSERT_GE(flash.size(), 0x70000u + 508);
    int16_t level = 0, gain = 0;
    std::memcpy(&level, flash.data() + 0x70000 + 388 + 2 * r.levelCode, sizeof level);
    std::memcpy(&gain, flash.data() + 0x70000 + 388 + 2 * r.gainCode, sizeof gain);
    EXPECT_EQ(level, levelCode(r)) << r.what << ": level code " << r.levelCode;
    EXPECT_EQ(gain, gainCode(r)) << r.what << ": gain code " << r.gainCode;
  }
}

}  // namespace
}  // namespace qv::kdrv::test
