// QvQuendaWdm in the kernel host on simulated high-speed boards, installed by the package's
// registry entries with the shipped firmware files: devices, the control link and the event log as
// boards come and go.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KarstClient.h"
#include "QuendaHostTest.h"
#include "QvDevice.h"
#include "QvDeviceProtocol.h"
#include "QvEventLog.h"
#include "FirmwareTestHelpers.h"
#include "QvCapsSegment.h"
#include "QvFirmwareTool.h"
#include "QvRoot.h"
#include "QvSimQuenda.h"

namespace qv::kdrv::test {
namespace {

// The texts (%2) of the driver's System-log entries, oldest first.
std::vector<std::string> DriverTexts() {
  std::vector<std::string> texts;
  os::EventLogReader log("System");
  for (os::EventRecord record; log.Next(record);) {
    if (record.source == "QvQuenda") texts.insert(texts.begin(), record.strings.size() > 1 ? record.strings[1] : "");
  }
  return texts;
}

size_t Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// The boards' own links and the control link with the board that holds it.
Links Boards(std::initializer_list<const char*> names, const char* holder = nullptr) {
  Links links;
  for (const char* name : names) links[name] = name;
  if (holder) links["qvquendeldrv"] = holder;
  return links;
}

TEST_F(QuendaHostTest, TheControlLinkGoesToTheEarliestBoardAndMovesWhenItGoes) {
  const struct {
    const char* command;
    Links links;
  } steps[] = {
      {"add-device 0 Quenda", Boards({"qvquendadevice0"}, "qvquendadevice0")},
      {"add-device 1 Quenda model=1", Boards({"qvquendadevice0", "qvquendadevice1"}, "qvquendadevice0")},
      {"remove-device 0", Boards({"qvquendadevice1"}, "qvquendadevice1")},
      {"remove-device 1", Boards({})},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(Command(step.command));
    EXPECT_EQ(CurrentLinks(), step.links) << step.command;
  }
  EXPECT_EQ(Count(DriverTexts(), "QvQuenda Device Started"), 2u);
}

TEST_F(QuendaHostTest, ABoardWithAnErasedEepromIsNamedListedAndLogged) {
  ASSERT_TRUE(Command("add-device 0 Quenda eeprom=erased"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvquendadevice0"}, "qvquendadevice0"));
  for (const char* name : {"\\\\.\\QvQUENDADevice0", "\\\\.\\QvQuendelDrv"}) {
    const HANDLE device = os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, 0, 0);
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << name;
    os::CloseHandle(device);
  }
  const auto texts = DriverTexts();
  EXPECT_EQ(Count(texts, "DeviceInitialize Error"), 1u);
  EXPECT_EQ(Count(texts, "QvQuenda Device Started"), 1u);
}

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

// One board's system in the kernel host, initialised by this process.
class QuendaRequestTest : public QuendaHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda\nslot 1 Quenda model=1\n"; }
  // Counts the boards as independent systems and makes this process the owner of system's.
  static void Initialise(Client& system) {
    ASSERT_TRUE(system.valid());
    ASSERT_EQ(system.Count(1).Count, 2);
    ASSERT_EQ(system.Init(), 1);
  }
};

TEST_F(QuendaRequestTest, ParameterIdsAnswerAsTheHighSpeedTableSays) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  uint8_t record[64] = {};
  const struct {
    bool set;
    uint32_t id;
    int32_t status;
  } rows[] = {{false, 15, QV_E_PARAMETER_ID}, {false, 16, QV_E_PARAMETER_ID}, {false, 44, QV_E_INVALID_FUNCTION},
              {false, 99, QV_E_PARAMETER_ID}, {false, 50, 1},                 {true, 99, QV_E_PARAMETER_ID},
              {true, 44, 1},                  {true, 46, QV_E_INVALID_FUNCTION}, {true, 13, QV_E_PARAMETER_ID},
              {true, 14, QV_E_PARAMETER_ID},  {true, 15, QV_E_PARAMETER_ID},  {true, 16, QV_E_PARAMETER_ID},
              {true, 32, QV_E_PARAMETER_ID},  {true, 35, QV_E_PARAMETER_ID}};
  for (const auto& row : rows) {
    EXPECT_EQ(row.set ? system.Set(row.id, record) : system.Get(row.id, record), row.status)
        << (row.set ? "set " : "get ") << row.id;
  }
  // The time-stamp clock without the time-stamp option: the sample rate.
  uint32_t clock[2] = {};
  EXPECT_EQ(system.Get(10, clock), 1);
  EXPECT_EQ(clock[0], 1'000'000'000u);
  EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);
}

TEST_F(QuendaRequestTest, TheCapabilityRecordNeedsItsWholeLength) {
  Client system("\\\\.\\QvQUENDADevice1");
  Initialise(system);
  if (HasFatalFailure()) return;
  // Two pages, the second unwritable: a record that ends 16 bytes into it is refused.
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  auto* shortRecord = pages + page - (sizeof(QVDRV_CAPS_SEGMENT_QUENDA) - 16);
  EXPECT_EQ(system.Get(QV_PARAM_CAPS_RECORD, shortRecord), QV_E_INVALID_POINTER);
  munmap(pages, 2 * page);
  QVDRV_CAPS_SEGMENT_QUENDA caps{};
  EXPECT_EQ(system.Get(QV_PARAM_CAPS_RECORD, &caps), 1);
  EXPECT_EQ(caps.SampleRates[0].SampleRate, 1'000'000'000);
  EXPECT_STREQ(caps.SampleRates[18].Text, "1 kS/s");
  EXPECT_EQ(caps.ExternalClocks[1].ModeMask, 2u);
  QVSYSTEMINFO info{};
  uint32_t bytes = 0;
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info, &bytes));
  EXPECT_EQ(info.ChannelCount, 1u);
  EXPECT_EQ(info.TriggerEngineCount, 3u);
  EXPECT_STREQ(info.BoardName, "QVVanta");
  // The trigger array holds every engine the information counts (an application reads them all
  // when it takes the system), and no more.
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[4];
  } triggers{3, {}};
  EXPECT_EQ(system.Get(QV_PARAM_TRIGGERS, &triggers), 1);
  triggers.count = 4;
  EXPECT_EQ(system.Get(QV_PARAM_TRIGGERS, &triggers), QV_E_TRIGGER_COUNT);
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

// The defaults a board's add-on gets at its start, and the clock output of the ClockOut value.
class QuendaDefaultsTest : public QuendaHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda\n"; }
  bool InstallPackage() override {
    return QuendaHostTest::InstallPackage() && SetServiceParameter("QvQuenda", "ClockOut", 1);
  }
};

TEST_F(QuendaDefaultsTest, TheAddonsDefaultsAndTheClockOutputReachTheBoard) {
  // At the start: the add-on control word, spare DACs 1 and 6, the amplifier's fine offset.
  EXPECT_EQ(LastCommand(0, 0x814101), 0u);
  EXPECT_EQ(LastCommand(0, 0x810820), 0u);      // DAC 1
  EXPECT_EQ(LastCommand(0, 0x810822), 0u);      // DAC 6
  EXPECT_EQ(LastCommand(0, 0x810FE0), 0x00FFu);  // register 0xF00: fine step 0 with its fixed bits
  Client system("\\\\.\\QvQUENDADevice0");
  ASSERT_TRUE(system.valid());
  ASSERT_EQ(system.Count(0).Count, 1);
  ASSERT_EQ(system.Init(), 1);
  ASSERT_TRUE(host.control.Ok("model 0 log clear"));
  ASSERT_TRUE(system.Action(IOCTL_QV_RESET_SYSTEM));
  EXPECT_EQ(LastCommand(0, 0x810601) & 0x803, 0x800u);
  uint16_t selection = 0;
  ASSERT_EQ(system.Get(50, &selection), 1);
  EXPECT_EQ(selection, 1);
}

// A two-board chain in the kernel host, initialised as one system by this process.
class QuendaChainTest : public QuendaHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda\nslot 1 Quenda\ncable 0 1\n"; }
  static void Initialise(Client& system) {
    ASSERT_TRUE(system.valid());
    ASSERT_EQ(system.Count(0).Count, 1);
    ASSERT_EQ(system.Init(), 1);
  }
  // Waits (a bounded while) until the host has ended every session on a board: the cleanup and
  // close of each handle closed before have run.
  bool SessionsEnded(unsigned slot) {
    const std::string board = "slot " + std::to_string(slot) + " ";
    for (int poll = 0; poll < 10000; ++poll) {
      std::string status;
      if (!host.control.Ok("status", &status)) return false;
      const size_t at = status.find(board);
      if (at != std::string::npos && status.compare(status.find("handles=", at), 10, "handles=0 ") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Every bit the interrupt mask register of a board was written with since its access log was
  // cleared (the interrupt path clears them again as causes come).
  uint32_t MaskBitsEnabled(unsigned slot) {
    std::string log;
    EXPECT_TRUE(host.control.Ok("access-log " + std::to_string(slot), &log));
    uint32_t mask = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(" W bar2+0x2c/4 ");
      if (at != std::string::npos) mask |= static_cast<uint32_t>(std::stoul(line.substr(at + 15), nullptr, 16));
    }
    return mask;
  }
};

TEST_F(QuendaChainTest, TheCalibrationSourceSwitchesRouteEveryBoardOfTheChain) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  uint32_t record[4] = {16};
  // Id 53: the square wave on the second call, back on the third, on every board.
  ASSERT_EQ(system.Set(53, record), 1);
  for (const uint32_t source : {79u, 103u}) {
    ASSERT_EQ(system.Set(53, record), 1);
    for (unsigned slot : {0u, 1u}) EXPECT_EQ(LastCommand(slot, 0x810401), source) << slot;
  }
  // Id 55: the edge at channel 1's input and a sensitive external trigger, then back.
  ASSERT_EQ(system.Set(55, record), 1);
  ASSERT_EQ(system.Set(55, record), 1);
  EXPECT_EQ(LastCommand(0, 0x810401), 63u);
  EXPECT_EQ(LastCommand(0, 0x816101), 0x8003u);
  ASSERT_EQ(system.Set(55, record), 1);
  EXPECT_EQ(LastCommand(0, 0x810401), 103u);
  EXPECT_EQ(LastCommand(0, 0x816101), 0x800Au);
  // Id 47: channel 1 is input 2 of its board (bit 10), on the calibration path; channel 3 the
  // second board's; channel 5 none.
  struct {
    uint32_t size;
    uint16_t channel, reserved;
    uint32_t kind, reserved2;
  } mode{16, 3, 0, 4, 0};
  ASSERT_EQ(system.Set(47, &mode), 1);
  EXPECT_EQ(LastCommand(1, 0x2510000) & 0x603, 0x402u);
  mode.channel = 5;
  EXPECT_EQ(system.Set(47, &mode), QV_E_CHANNEL_INDEX);
  // Id 50: the clock output on both boards, and read back.
  uint16_t selection = 2;
  ASSERT_EQ(system.Set(50, &selection), 1);
  for (unsigned slot : {0u, 1u}) EXPECT_EQ(LastCommand(slot, 0x810601) & 0x803, 2u) << slot;
  selection = 0;
  ASSERT_EQ(system.Get(50, &selection), 1);
  EXPECT_EQ(selection, 2);
  // Id 56: 32 + the dual-channel overhead (a guard of 8 and the depth adjustment of 112).
  uint32_t overhead = 0;
  ASSERT_EQ(system.Get(56, &overhead), 1);
  EXPECT_EQ(overhead, 32u + 8 + 112);
}

TEST_F(QuendaChainTest, AStartWithOnlyAnEndEventEnablesTheEndInterruptButNotTheTrigger) {
  // A first owner registers both events and closes: its successor finds neither registered.
  {
    Client first("\\\\.\\QvQUENDADevice0");
    Initialise(first);
    if (HasFatalFailure()) return;
    HANDLE trigger = os::CreateEvent(false, false);
    QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_TRIGGER, 1, {}, &trigger};
    ASSERT_EQ(first.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
    ASSERT_TRUE(host.control.Ok("access-log 0 clear"));
    ASSERT_TRUE(first.Action(IOCTL_QV_START_ACQUISITION));
    EXPECT_EQ(MaskBitsEnabled(0) & 0x8000, 0x8000u);
    ASSERT_TRUE(first.Action(IOCTL_QV_ABORT));
    os::CloseHandle(trigger);
  }
  // The first handle's close, which runs in the host after it went, would end this owner's system.
  ASSERT_TRUE(SessionsEnded(0));
  Client system("\\\\.\\QvQUENDADevice0");
  ASSERT_EQ(system.Init(), 1);
  HANDLE end = os::CreateEvent(false, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  ASSERT_TRUE(host.control.Ok("access-log 0 clear"));
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  const uint32_t mask = MaskBitsEnabled(0);
  EXPECT_EQ(mask & 0x200, 0x200u) << std::hex << mask;
  EXPECT_EQ(mask & 0x8000, 0u) << std::hex << mask;
  ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  os::CloseHandle(end);
}

TEST_F(QuendaChainTest, APoweredDownSystemIsResetBoardByBoardAfterASecondOfSettling) {
  ASSERT_TRUE(Command("power 0 D3"));
  ASSERT_TRUE(Command("power 0 D0"));
  for (unsigned slot : {0u, 1u}) ASSERT_TRUE(Command("model " + std::to_string(slot) + " log clear"));
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  // Per board: the control pulse after the reload, then the add-on's status asked again no
  // earlier than a second later.
  int64_t lastPulse = 0, firstAddonQuery = 0;
  for (unsigned slot : {0u, 1u}) {
    int64_t pulse = 0, query = 0;
    for (const auto& [time, text] : Events(slot, "")) {
      if (text == "board control pulse") pulse = time;
      if (pulse && !query && text.rfind("nios 0x805F01", 0) == 0) query = time;
    }
    ASSERT_NE(pulse, 0) << slot;
    ASSERT_NE(query, 0) << slot;
    lastPulse = std::max(lastPulse, pulse);
    firstAddonQuery = firstAddonQuery ? std::min(firstAddonQuery, query) : query;
  }
  // 10000 periods of the interval timer's channel 2 (divisor 119): 0.997 s.
  EXPECT_GE(firstAddonQuery - lastPulse, 9'970'000);
}

// A chain whose boards carry the segment-header image as image 1.
class QuendaStreamTest : public QuendaChainTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Quenda image1=0x20305:0x4\nslot 1 Quenda image1=0x20305:0x4\ncable 0 1\n";
  }
};

TEST_F(QuendaStreamTest, EveryDmaDoneStoresItsBoardsHeaderAndEntriesReachTheClient) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  HANDLE events[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
  HANDLE end = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  QVDRV_STREAM_START_REQUEST start{events[0], events[2], events[1], 2, 1, 0};
  ASSERT_EQ(system.Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  acquisition.SampleRate = 500'000'000;
  acquisition.Mode = 2 | QV_MODE_FLASH_IMAGE_1;
  acquisition.SegmentCount = 2;
  acquisition.Depth = acquisition.SegmentSize = 4096;
  acquisition.TriggerTimeout = 10'000;
  SystemConfig config(acquisition, 4);
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_EQ(os::WaitForSingleObject(end, 10'000), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(events[0], 5000), os::WAIT_OBJECT_0) << "entries";
  std::vector<uint8_t> entry(120);
  int32_t status = 0x7FFFFFFF;
  QVDRV_STREAM_READ_INPUT input{&status};
  ASSERT_TRUE(system.Request(IOCTL_QV_STREAM_READ, &input, sizeof input, entry.data(), static_cast<uint32_t>(entry.size())));
  ASSERT_EQ(status, 1);
  uint32_t words[2];
  std::memcpy(words, entry.data(), sizeof words);
  EXPECT_EQ(words[1], 4u) << "both boards' channels";
  for (HANDLE event : events) os::CloseHandle(event);
  os::CloseHandle(end);
}

}  // namespace
}  // namespace qv::kdrv::test
