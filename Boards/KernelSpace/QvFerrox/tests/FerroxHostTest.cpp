// QvFerroxWdm in the kernel host on simulated eight-channel boards, installed by the package's
// registry entries: devices and the control link as boards come and go, start outcomes, the
// enumeration of independent boards, and raw requests of a test client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvArbor.h"
#include "QvCapsSegment.h"
#include "QvEventLog.h"
#include "QvRegistry.h"

namespace qv::kdrv::test {
namespace {

// The board link names one device and keeps naming it; the control link below names whichever
// board holds it at the moment, so requests that concern the driver as a whole go through that
// one.
constexpr const char* kBoard0 = "\\\\.\\QvFerroxDevice0";
constexpr const char* kFerroxControl = "\\\\.\\QvFerroDrv";

// Base of the fixtures here. It only chooses the package; derived fixtures override Machine() with
// one line per board, while the tests on this class itself bring boards in with add-device
// commands.
class FerroxHostTest : public DriverHostTest {
 protected:
  bool InstallPackage() override { return InstallFerroxPackage(); }
};

// Builds the link table a step should leave. A board link maps to its own name, and the control
// link maps to the board that holds it. Without a holder the control link is left out, so a
// comparison with the whole table then also demands that no such link exists. Names are lower
// case, as CurrentLinks() gives them.
Links Boards(std::initializer_list<const char*> names, const char* holder = nullptr) {
  Links links;
  for (const char* name : names) links[name] = name;
  if (holder) links["qvferrodrv"] = holder;
  return links;
}

// Device numbers are not slot numbers: slot 6 becomes device 0 and slot 7 device 1. When slot 6
// goes, number 0 is free and the control link moves to device 1. Slot 6 coming back takes number 0
// again but not the control link, so the last removal leaves that link where it is.
TEST_F(FerroxHostTest, TheControlLinkStaysOnTheFirstBoardAndMovesWhenItGoes) {
  const struct {
    const char* command;
    Links links;
  } steps[] = {
      {"add-device 6 Ferrox", Boards({"qvferroxdevice0"}, "qvferroxdevice0")},
      {"add-device 7 Ferrox device=0x402 channels=4", Boards({"qvferroxdevice0", "qvferroxdevice1"}, "qvferroxdevice0")},
      {"remove-device 6", Boards({"qvferroxdevice1"}, "qvferroxdevice1")},
      {"add-device 6 Ferrox", Boards({"qvferroxdevice0", "qvferroxdevice1"}, "qvferroxdevice1")},
      {"remove-device 6", Boards({"qvferroxdevice1"}, "qvferroxdevice1")},
  };
  for (const auto& step : steps) {
    // The steps build on one another, so a command that fails ends the test; a wrong table is only
    // reported, and the following steps still run.
    ASSERT_TRUE(Command(step.command));
    EXPECT_EQ(CurrentLinks(), step.links) << step.command;
  }
}

TEST_F(FerroxHostTest, StartOutcomes) {
  const struct {
    const char* attributes;
    bool started;
    std::vector<std::string> texts;
  } cases[] = {
      // No bus mastering: the board is not started.
      {"command=3", false, {"Error Resource reserved"}},
      // An erased EEPROM: the board starts and keeps its name, out of every system.
      {"eeprom=blank", true, {"DeviceInitialize Error", "Briar Device Started"}},
      {"", true, {"Briar Device Started"}},
  };
  // A board that does not start gives its unit back: units count the started boards. The slots are
  // the test's own (a slot's flash and EEPROM are made at its first start in the process's root).
  unsigned slot = 3, unit = 0;
  for (const auto& c : cases) {
    // The event texts pile up over the cases. The count taken here marks where this case begins,
    // and comparing the whole tail checks the texts, their order and that nothing else was logged.
    const size_t before = SourceTexts("QvFerrox").size();
    ASSERT_TRUE(Command("add-device " + std::to_string(slot++) + " Ferrox " + c.attributes));
    // The name a start would take now. Slot 3 fails, so qvferroxdevice0 must be absent and unit
    // stays 0; slot 4 with the blank EEPROM then becomes device 0, and slot 5 becomes device 1.
    const std::string name = "qvferroxdevice" + std::to_string(unit);
    EXPECT_EQ(CurrentLinks().count(name), c.started ? 1u : 0u) << c.attributes;
    const auto texts = SourceTexts("QvFerrox");
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<ptrdiff_t>(before), texts.end()), c.texts)
        << c.attributes;
    if (c.started) ++unit;
  }
}

// Two boards counted as independent systems by this process.
class FerroxSystemsTest : public FerroxHostTest {
 protected:
  // Two boards that differ in channels and rate, so that an answer taken from the wrong board
  // shows up in the type, channel and engine numbers checked below.
  std::string Machine() const override {
    return "slot 0 Ferrox bits=12 channels=2 maxrate=20\nslot 1 Ferrox maxrate=100\n";
  }
};

TEST_F(FerroxSystemsTest, IndependentBoardsAreOneSystemEach) {
  Client control(kFerroxControl);
  ASSERT_TRUE(control.valid());
  // The argument picks the grouping: 1 counts each board as a system of its own, 0 joins the
  // boards.
  const QVDRV_SYSTEM_COUNT_OUT count = control.Count(1);
  EXPECT_EQ(count.Status, 1);
  // A fatal check, because the rows read below are sized for exactly two systems.
  ASSERT_EQ(count.Count, 2);
  QVDRV_SYSTEM_LIST_ROW rows[2] = {};
  ASSERT_TRUE(control.Request(IOCTL_QV_GET_SYSTEM_LIST, nullptr, 0, rows, sizeof rows));
  // The test does not rely on the order in which the driver lists its systems, so the rows are
  // sorted by handle first. Independent systems have handles counting up from 0x40000 with the
  // device number.
  std::sort(std::begin(rows), std::end(rows), [](const auto& a, const auto& b) { return a.Handle < b.Handle; });
  EXPECT_EQ(rows[0].Handle, 0x40000u);
  EXPECT_STREQ(rows[0].DeviceName, "\\Device\\QvFerroxDevice0");
  EXPECT_EQ(rows[1].Handle, 0x40001u);
  // The engine count follows the channels in both rows, two for each and one more: 2 * 8 + 1 = 17
  // and 2 * 2 + 1 = 5.
  const struct {
    const char* device;
    uint32_t boardType, channels, engines;
    const char* name;
  } infos[] = {{"\\\\.\\QvFerroxDevice1", 167, 8, 17, "QVLYRA87"}, {"\\\\.\\QvFerroxDevice0", 65, 2, 5, "QVLYND21"}};
  for (const auto& expected : infos) {
    Client board(expected.device);
    QVSYSTEMINFO info{};
    ASSERT_TRUE(board.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_EQ(info.Size, 88u);
    EXPECT_EQ(info.BoardType, expected.boardType);
    EXPECT_EQ(info.ChannelCount, expected.channels);
    EXPECT_EQ(info.TriggerEngineCount, expected.engines);
    EXPECT_STREQ(info.BoardName, expected.name);
  }
}

// The capability record of a standard 125 MS/s board with the model's default lists and of a
// second-variant board without 50 Ohm ranges, written out by hand.
class CapabilityRecordTest : public FerroxHostTest {
 protected:
  // Slot 0 takes the model's defaults and must match StandardGolden(). The attributes of slot 1
  // come back in SecondVariantGolden(): the two 1 MOhm ranges, both couplings, and the 20:0 pair
  // as the first filter row. Change an attribute here and the golden record has to follow.
  std::string Machine() const override {
    return "slot 0 Ferrox\n"
           "slot 1 Ferrox device=0x402 bits=12 channels=2 maxrate=20 ranges50=none ranges1m=10000,2000 coupling=3 "
           "capwords=20:0:-1:-1\n";
  }
};

// Builds one row of a capability table. The text starts out zeroed and the copy stops one byte
// short, so it stays terminated and its unused tail is zero, which matters because the records are
// compared byte for byte.
template <class Row>
Row CapsRow(uint32_t value, const char* text, uint32_t flags) {
  Row row{value, {}, flags};
  std::strncpy(row.Text, text, sizeof row.Text - 1);
  return row;
}

// Fills what both boards share in form: the rate table, the external clock row and the two trigger
// ranges. The external clock row takes its first field from rates[0], so the list must begin with
// the board's highest rate, as both callers' lists do.
void FillRates(QVDRV_CAPS_SEGMENT_FERROX& r, const std::vector<std::pair<int64_t, const char*>>& rates) {
  for (size_t i = 0; i < rates.size(); ++i) {
    r.SampleRates[i].SampleRate = rates[i].first;
    std::strncpy(r.SampleRates[i].Text, rates[i].second, 31);
    r.SampleRates[i].ModeMask = 15;
  }
  r.ExternalClocks[0] = {rates[0].first, 2'000'000, 15, 0};
  // The literal is split after the escape because a hex escape takes in every hex digit that
  // follows it: written in one piece, the 1 of "1 V" would become part of the character code. 0xB1
  // is the plus-minus sign in Latin-1.
  r.ExtTriggerRanges[0] = CapsRow<QVRANGE_ENTRY>(2000, "\xB1" "1 V", 7);
  r.ExtTriggerRanges[1] = CapsRow<QVRANGE_ENTRY>(10000, "\xB1" "5 V", 6);
}

QVDRV_CAPS_SEGMENT_FERROX StandardGolden() {
  // Rows that are not filled in below stay zero, and the comparison expects zeros there from the
  // driver too.
  QVDRV_CAPS_SEGMENT_FERROX r{};
  FillRates(r, {{125'000'000, "125 MS/s"}, {100'000'000, "100 MS/s"}, {50'000'000, "50 MS/s"}, {25'000'000, "25 MS/s"},
                {12'500'000, "12.5 MS/s"}, {10'000'000, "10 MS/s"}, {5'000'000, "5 MS/s"}, {2'000'000, "2 MS/s"},
                {1'000'000, "1 MS/s"}, {500'000, "500 kS/s"}, {200'000, "200 kS/s"}, {100'000, "100 kS/s"},
                {50'000, "50 kS/s"}, {20'000, "20 kS/s"}, {10'000, "10 kS/s"}, {5'000, "5 kS/s"}, {2'000, "2 kS/s"},
                {1'000, "1 kS/s"}});
  // 50 Ohm 2000, 1000, 500, 200, 100; 1 MOhm 20000, 10000, 4000, 2000, 1000, 400, 200.
  const QVRANGE_ENTRY ranges[] = {
      CapsRow<QVRANGE_ENTRY>(2000, "\xB1" "1 V", 3),      CapsRow<QVRANGE_ENTRY>(1000, "\xB1" "500 mV", 3),
      CapsRow<QVRANGE_ENTRY>(500, "\xB1" "250 mV", 2),    CapsRow<QVRANGE_ENTRY>(200, "\xB1" "100 mV", 3),
      CapsRow<QVRANGE_ENTRY>(100, "\xB1" "50 mV", 2),     CapsRow<QVRANGE_ENTRY>(20000, "\xB1" "10 V", 1),
      CapsRow<QVRANGE_ENTRY>(10000, "\xB1" "5 V", 1),     CapsRow<QVRANGE_ENTRY>(4000, "\xB1" "2 V", 1),
      CapsRow<QVRANGE_ENTRY>(400, "\xB1" "200 mV", 1)};
  // Each range appears once, the 50 Ohm list first and then the 1 MOhm ranges not yet present. The
  // flags tell which input has it: 2 for 50 Ohm, 1 for 1 MOhm, 3 for both. So 2000 is in both
  // lists and gets 3, 500 is only in the first and gets 2, 4000 only in the second and gets 1. The
  // text shows half the value, 2000 mV being plus or minus 1 V.
  std::copy(std::begin(ranges), std::end(ranges), r.Ranges);
  r.Impedances[0] = CapsRow<QVIMPEDANCE_ENTRY>(50, "50 Ohm", 0);
  r.Impedances[1] = CapsRow<QVIMPEDANCE_ENTRY>(1'000'000, "1 MOhm", 0);
  r.Couplings[0] = CapsRow<QVCOUPLING_ENTRY>(1, "DC", 0);
  // A board without filters has both rows at -1, not at zero, and FilterTableSupported stays 0.
  r.Filters[0] = {{-1, -1}};
  r.Filters[1] = {{-1, -1}};
  return r;
}

// With no 50 Ohm ranges the record has a single impedance row, and both ranges carry only the 1
// MOhm flag. The rates start at the board's 20 MS/s limit and include 2.5 MS/s, which the standard
// table lacks.
QVDRV_CAPS_SEGMENT_FERROX SecondVariantGolden() {
  QVDRV_CAPS_SEGMENT_FERROX r{};
  FillRates(r, {{20'000'000, "20 MS/s"}, {10'000'000, "10 MS/s"}, {5'000'000, "5 MS/s"}, {2'500'000, "2.5 MS/s"},
                {2'000'000, "2 MS/s"}, {1'000'000, "1 MS/s"}, {500'000, "500 kS/s"}, {200'000, "200 kS/s"},
                {100'000, "100 kS/s"}, {50'000, "50 kS/s"}, {20'000, "20 kS/s"}, {10'000, "10 kS/s"}, {5'000, "5 kS/s"},
                {2'000, "2 kS/s"}, {1'000, "1 kS/s"}});
  r.Ranges[0] = CapsRow<QVRANGE_ENTRY>(10000, "\xB1" "5 V", 1);
  r.Ranges[1] = CapsRow<QVRANGE_ENTRY>(2000, "\xB1" "1 V", 1);
  r.Impedances[0] = CapsRow<QVIMPEDANCE_ENTRY>(1'000'000, "1 MOhm", 0);
  // With two couplings AC comes before DC, although its value 2 is the higher one.
  r.Couplings[0] = CapsRow<QVCOUPLING_ENTRY>(2, "AC", 0);
  r.Couplings[1] = CapsRow<QVCOUPLING_ENTRY>(1, "DC", 0);
  r.Filters[0] = {{20, 0}};
  r.Filters[1] = {{-1, -1}};
  r.FilterTableSupported = 1;
  return r;
}

TEST_F(CapabilityRecordTest, EachBoardFillsItsRecordAndAShortOneIsRefused) {
  ASSERT_EQ(Client(kFerroxControl).Count(1).Count, 2);
  const struct {
    const char* device;
    QVDRV_CAPS_SEGMENT_FERROX golden;
  } cases[] = {{kBoard0, StandardGolden()}, {"\\\\.\\QvFerroxDevice1", SecondVariantGolden()}};
  // Pins the layout shared with the driver. A field added or moved so that the size changes stops
  // the build here instead of shifting bytes in the comparison below.
  static_assert(sizeof(QVDRV_CAPS_SEGMENT_FERROX) == 2536);
  for (const auto& c : cases) {
    Client board(c.device);
    QVDRV_CAPS_SEGMENT_FERROX record;
    // The fill makes a byte the driver leaves unwritten differ from the golden record, even where
    // zero is expected.
    std::memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(board.Get(QV_PARAM_CAPS_RECORD, &record), 1) << c.device;
    // Comparing bytes rather than fields also covers unused rows and text tails. Only the first
    // difference is reported, with its offset; the unary plus prints the bytes as numbers instead
    // of characters.
    for (size_t i = 0; i < sizeof record; ++i) {
      const auto* got = reinterpret_cast<const uint8_t*>(&record);
      const auto* want = reinterpret_cast<const uint8_t*>(&c.golden);
      if (got[i] != want[i]) {
        ADD_FAILURE() << c.device << ": byte " << i << " is " << +got[i] << ", not " << +want[i];
        break;
      }
    }
  }
  // A record whose last 16 bytes lie in a page that is not there is refused.
  Client board(kBoard0);
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  // The record starts 2536 - 16 = 2520 bytes before the unreadable page, so all but its last 16
  // bytes could be written. The driver has to answer with an error code for the partly reachable
  // buffer instead of faulting.
  EXPECT_EQ(board.Get(QV_PARAM_CAPS_RECORD, pages + page - (sizeof(QVDRV_CAPS_SEGMENT_FERROX) - 16)), QV_E_INVALID_POINTER);
  munmap(pages, 2 * page);
}

// A board with both on-board-processing images (FIR, averaging), an add-on image with options and
// the add-on's identity; the version policy skipped, so that images may differ from the files'.
class FerroxIdentityTest : public FerroxHostTest {
 protected:
  // The parameter is set only once the package is installed, and a failure of either step fails
  // the installation.
  bool InstallPackage() override { return InstallFerroxPackage() && SetServiceParameter("QvFerrox", "SkipCheckFirmware", 1); }
  std::string Machine() const override {
    return "slot 0 Ferrox serial=0x40241234 option_word=3 image1=0x214:1 image2=0x225:2 addon_fpga=0x01130000:5 "
           "addon_serial=0x5aa5f00d addon_hw=0x12345 options=6\n";
  }
};

// Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
// If the request fails, the failure is recorded and the caller gets a zeroed record.
QVSYSTEMINFO SystemInfo(Client& board) {
  QVSYSTEMINFO info{};
  EXPECT_TRUE(board.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
  return info;
}

TEST_F(FerroxIdentityTest, TheBoardParameterRecordAndTheAddonsIdentity) {
#ifdef QV_THREAD_SANITIZER
  GTEST_SKIP() << "the add-on flash writes go byte by byte through the add-on's port, which under the sanitizer "
                  "outlasts any time limit; the normal tree runs this test";
#endif
  Client board(kBoard0);
  ASSERT_EQ(board.Count(0).Count, 1) << "joined: the images' versions are read by loading them";
  ASSERT_EQ(board.Init(), 1);
  // Words by the record's layout: option words, the images' packed versions (field 1 << 9 |
  // field 2 | field 3 << 22 of 0x213, 0x214, 0x225 and of the add-on's 0x113), the device id.
  uint32_t golden[40] = {};
  golden[0] = 160;
  golden[1] = 6;                                    // board option flags
  golden[2] = 5;                                    // the add-on image in use
  golden[4] = 1, golden[5] = 2;                     // base images 1 and 2
  golden[11] = 5;                                   // add-on image 0
  // Worked through for 0x213: its fields are 2, 1 and 3, so 2 << 9 is 0x400, the 1 is added to it,
  // and 3 << 22 is 0xC00000, together 0xC00401. In the same way 0x225 gives 0x400 + 2 + (5 << 22)
  // = 0x1400402.
  golden[19] = 0xC00401, golden[20] = 0x1000401, golden[21] = 0x1400402;
  golden[27] = 0xC00201;
  golden[36] = 1, golden[37] = 2;                   // the on-board-processing images
  golden[38] = 0x401;
  uint32_t record[40];
  std::memset(record, 0xEE, sizeof record);
  ASSERT_EQ(board.Get(QV_PARAM_BOARD_PARAMS, record), 1);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(record[i], golden[i]) << "word " << i;

  // The add-on in the board information, the system information and the capture geometry.
  struct {
    uint32_t count = 1;
    QVBOARDINFO row{};
  } boards;
  // The same buffer is input and output: the count, the row's size and the one-based board index
  // go in, and the filled row comes back over them.
  boards.row.Size = sizeof boards.row;
  boards.row.BoardIndex = 1;
  ASSERT_TRUE(board.Request(IOCTL_QV_GET_BOARDS_INFO, &boards, sizeof boards, &boards, sizeof boards));
  // The base board's serial number and the add-on's, both in hex and joined by a slash.
  EXPECT_STREQ(boards.row.SerialNumber, "40241234/5aa5f00d");
  EXPECT_EQ(boards.row.AddonVersion, 0x12345u) << "the identity block's whole dword";
  EXPECT_EQ(boards.row.AddonImageOptions, 5u);
  EXPECT_EQ(boards.row.OptionBits, 6u);
  constexpr uint32_t kTableBuilt = 1u << 28;
  // The low bits hold the add-on image's option word 5, and bit 28 is set beside it. Checking the
  // sum catches a write that refreshes the options but drops the other bit.
  EXPECT_EQ(SystemInfo(board).AddonOptions, kTableBuilt | 5);
  QVDRV_CAPTURE_GEOMETRY geometry{};
  geometry.Size = sizeof geometry;
  ASSERT_TRUE(board.Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, &geometry, sizeof geometry, &geometry, sizeof geometry));
  EXPECT_EQ(geometry.ImageTableWord, 5u) << "the add-on option word of the active image (+44)";

  // An add-on flash write reads the identity again and keeps the word's other bits.
  uint8_t bytes[16] = {1, 2, 3};
  QVDRV_FLASH_REQUEST write{sizeof write, sizeof bytes, 0x400000, 0, bytes};
  ASSERT_EQ(board.Set(21, &write), 1);
  EXPECT_EQ(SystemInfo(board).AddonOptions, kTableBuilt | 5);
  // A byte that does not program fails the write.
  ASSERT_TRUE(Command("model 0 addon-flash stuck 0x400001 0x01"));
  EXPECT_EQ(board.Set(21, &write), QV_E_FLASH_BAD);
}

class FerroxOneBoardTest : public FerroxHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Ferrox\n"; }
};

TEST_F(FerroxOneBoardTest, AnInitialisationWithModeZeroMakesNoOwner) {
  Client board(kBoard0);
  ASSERT_EQ(board.Count(1).Count, 1);
  // Mode 0 succeeds and yet claims nothing: the owner-only request that follows is refused even to
  // this caller, and another process can then initialise with mode 1 and have the same request
  // accepted.
  EXPECT_EQ(board.Init(0), 1);
  uint8_t record[64] = {};
  EXPECT_EQ(board.Set(200, record), QV_E_HANDLE_LOCKED) << "an owner's request, and there is no owner";
  EXPECT_EQ(InSecondProcess([] {
              Client other(kBoard0);
              // The temporary vector lives until the end of the full expression, so its data is
              // valid for the whole Set call. The lambda's result is what InSecondProcess hands
              // back, 0 meaning that both requests succeeded.
              return other.Init(1) == 1 && other.Set(200, std::vector<uint8_t>(64).data()) == 1 ? 0 : 1;
            }),
            0);
}

TEST_F(FerroxOneBoardTest, AFirstInitialisationAfterAPowerDownResetsTheSystem) {
  Client board(kBoard0);
  ASSERT_EQ(board.Count(1).Count, 1);
  ASSERT_TRUE(Command("power 0 D3"));
  ASSERT_TRUE(Command("power 0 D0"));
  // Cleared after the return to D0, so that a load found in the log can only come from the
  // initialisation and not from the power change itself.
  ASSERT_TRUE(Command("model 0 log fpga clear"));
  ASSERT_EQ(board.Init(), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log fpga", &log));
  EXPECT_NE(log.find("load 0x0"), std::string::npos) << "image 0 loaded again: " << log;
  // Only the first initialisation after it.
  const uint32_t handle = 0x40000;
  // Cleans up the system by its handle, the first independent board's 0x40000, so that the next
  // Init starts over. No power change lies between, so this time image 0 must not be loaded again.
  ASSERT_TRUE(board.Request(IOCTL_QV_SYSTEM_CLEANUP, &handle, sizeof handle, nullptr, 0));
  ASSERT_TRUE(Command("model 0 log fpga clear"));
  ASSERT_EQ(board.Init(), 1);
  ASSERT_TRUE(host.control.Ok("model 0 log fpga", &log));
  EXPECT_EQ(log.find("load 0x0"), std::string::npos) << log;
}

class ForcedUpdateTest : public FerroxHostTest {
 protected:
  bool InstallPackage() override {
    if (!InstallFerroxPackage()) return false;
    os::HKEY key = nullptr;
    if (os::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvFerrox\\Parameters", 0,
                           nullptr, 0, os::KEY_ALL_ACCESS, nullptr, &key, nullptr) != os::ERROR_SUCCESS) {
      return false;
    }
    const uint32_t one = 1;
    // The outcome is kept instead of returned at once, so that the key is closed whether or not
    // the value could be written.
    const bool set = os::RegSetValueEx(key, "ForceUpdateFirmwareB", 0, os::REG_DWORD, reinterpret_cast<const os::BYTE*>(&one),
                                       sizeof one) == os::ERROR_SUCCESS;
    os::RegCloseKey(key);
    return set;
  }
  std::string Machine() const override { return "slot 0 Ferrox\n"; }
};

TEST_F(ForcedUpdateTest, AJoinedCountWaitsForTheUpdateWhileIndependentBoardsCount) {
  Client control(kFerroxControl);
  // The same board gives two answers by grouping. Joined, the pending update is reported as a
  // status with a count of 0; counted as an independent board, it is still there.
  const QVDRV_SYSTEM_COUNT_OUT joined = control.Count(0);
  EXPECT_EQ(joined.Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(joined.Count, 0);
  EXPECT_EQ(control.Count(1).Count, 1);
}

// One board's system initialised by this process, with an acquisition committed.
class FerroxRequestTest : public FerroxHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Ferrox\n"; }
  // The order matters: the base brings up the host before a device can be opened, the count forms
  // the systems, Init makes this process the owner, and only then is the acquisition committed. A
  // fatal failure here keeps gtest from running the test body.
  void SetUp() override {
    FerroxHostTest::SetUp();
    system.emplace(kBoard0);
    ASSERT_TRUE(system->valid());
    ASSERT_EQ(system->Count(1).Count, 1);
    ASSERT_EQ(system->Init(), 1);
    QVACQUISITIONCONFIG a = Acquisition(125'000'000, 8);
    ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  }
  // One segment of 8192 samples at the rate in the channel mode, no trigger time-out.
  static QVACQUISITIONCONFIG Acquisition(int64_t rate, uint32_t mode) {
    QVACQUISITIONCONFIG a{};
    a.Size = sizeof a;
    a.SampleRate = rate;
    a.Mode = mode;
    a.SegmentCount = 1;
    a.Depth = a.SegmentSize = 8192;
    a.TriggerTimeout = -1;
    return a;
  }
  // Optional so that the client is opened only after the base set-up, and so that a test can close
  // it early to give the system up.
  std::optional<Client> system;
};

TEST_F(FerroxRequestTest, TheCaptureGeometryIsTheAdjustedWindow) {
  // The record is read as raw bytes at fixed offsets, which checks the layout as well as the
  // values. Its first four bytes carry the size; the reads go through memcpy because a byte array
  // promises no alignment.
  uint8_t record[136] = {};
  const uint32_t size = sizeof record;
  std::memcpy(record, &size, 4);
  ASSERT_TRUE(system->Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, record, sizeof record, record, sizeof record));
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, record + at, 4);
    return v;
  };
  auto i64 = [&](size_t at) {
    int64_t v;
    std::memcpy(&v, record + at, 8);
    return v;
  };
  EXPECT_EQ(u32(4), 169u);
  EXPECT_EQ(u32(8), 8u);
  EXPECT_EQ(u32(32), 8u);
  EXPECT_EQ(u32(36), 2u);
  EXPECT_EQ(u32(52) & 0xFFFF, 16u);
  EXPECT_EQ(static_cast<int32_t>(u32(64)), -2);
  EXPECT_EQ(i64(72), 8192);
  EXPECT_EQ(i64(80), 8192);
  // The adjusted window is larger than what was asked for: the counts at 104 and 112 are 31 and 33
  // above the 8192 samples of the segment.
  EXPECT_EQ(i64(104), 8223);
  EXPECT_EQ(i64(112), 8225);
  EXPECT_EQ(i64(128), 65816);
  uint8_t shorter[135] = {};
  // One byte less room for the answer than the 136 of the record is enough for a refusal.
  EXPECT_FALSE(system->Request(IOCTL_QV_GET_CAPTURE_GEOMETRY, record, sizeof record, shorter, sizeof shorter));
}

// An add-on flash write resets the add-on, which forgets what the driver wrote there: the write
// ends with the committed acquisition and channels running again (clock, channel mode, front
// ends, as the model reports them), and ids 4 and 6 read back what the board runs.
TEST_F(FerroxRequestTest, AnAddonFlashWriteLeavesTheBoardRunningTheCommittedSetUp) {
#ifdef QV_THREAD_SANITIZER
  GTEST_SKIP() << "the add-on flash writes go byte by byte through the add-on's port, which under the sanitizer "
                  "outlasts any time limit; the normal tree runs this test";
#endif
  // Differs from the set-up's 125 MS/s and eight channels, so that a driver returning to an
  // earlier configuration after the flash write would be noticed.
  QVACQUISITIONCONFIG a = Acquisition(50'000'000, 2);
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &a), 1);
  struct {
    uint32_t count = 1;
    QVCHANNELCONFIG row{sizeof(QVCHANNELCONFIG), 1, 1, 1000, 50, 0, 0, 0};
  } channels;
  ASSERT_EQ(system->Set(QV_PARAM_CHANNELS, &channels), 1);
  // What the board runs, as the model tells it: the clock and every position's front end.
  auto running = [this] {
    std::string all, reply;
    EXPECT_TRUE(host.control.Ok("model 0 clock", &reply)) << reply;
    all += reply;
    for (int p = 1; p <= 8; ++p) {
      EXPECT_TRUE(host.control.Ok("model 0 front-end " + std::to_string(p), &reply)) << reply;
      all += "\n" + std::to_string(p) + ": " + reply;
    }
    return all;
  };
  const std::string before = running();
  // Without these two checks the comparison after the write could pass on a board that had never
  // taken the new settings.
  ASSERT_NE(before.find("rate=50000000 channels=2"), std::string::npos) << before;
  ASSERT_NE(before.find(" 1000 mV"), std::string::npos) << before;

  uint8_t bytes[16] = {1, 2, 3};
  QVDRV_FLASH_REQUEST write{sizeof write, sizeof bytes, 0x400000, 0, bytes};
  ASSERT_TRUE(Command("model 0 log addon clear"));
  ASSERT_EQ(system->Set(21, &write), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log addon", &log));
  // Proves that the write really reset the add-on; otherwise an unchanged board would show nothing
  // about restoring it.
  ASSERT_NE(log.find("reset"), std::string::npos) << "the write reset the add-on: " << log;
  EXPECT_EQ(running(), before);

  QVACQUISITIONCONFIG back{};
  back.Size = sizeof back;
  ASSERT_EQ(system->Get(QV_PARAM_ACQUISITION, &back), 1);
  EXPECT_EQ(back.SampleRate, 50'000'000);
  EXPECT_EQ(back.Mode & 0xF, 2u);
  decltype(channels) read;
  // The struct's default row already holds 1000, so it is cleared: the value checked below then
  // has to come from the driver.
  read.row.InputRange = 0;
  ASSERT_EQ(system->Get(QV_PARAM_CHANNELS, &read), 1);
  EXPECT_EQ(read.row.InputRange, 1000u);
}

// Two bytes of an add-on flash block that will not program a bit, one inside the range an id-21
// write brings and one among the bytes of its block the write keeps: the write answers -301, puts
// back every other byte of the block, and logs the address of each lost byte.
TEST_F(FerroxRequestTest, AnAddonFlashWriteWithBytesThatDoNotTakeKeepsTheRestOfItsBlock) {
#ifdef QV_THREAD_SANITIZER
  GTEST_SKIP() << "the add-on flash writes go byte by byte through the add-on's port, which under the sanitizer "
                  "outlasts any time limit; the normal tree runs this test";
#endif
  constexpr uint32_t kBlock = 0x400000, kKept = kBlock + 0x10, kWritten = kBlock + 0x90;
  std::vector<uint8_t> before(512);
  // The mask clears bit 0 in every byte of the pattern, so a byte whose bit 0 sticks at 1 is sure
  // to differ. At offset 0x10 the pattern is 0x90 and reads back as 0x91.
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>((i * 37 + 0x40) & 0xFE);
  // The pattern is written before any byte is made to stick, so the block starts out exactly as
  // the test remembers it.
  QVDRV_FLASH_REQUEST first{sizeof first, static_cast<uint32_t>(before.size()), kBlock, 0, before.data()};
  ASSERT_EQ(system->Set(21, &first), 1);
  ASSERT_TRUE(Command("model 0 addon-flash stuck " + std::to_string(kKept) + " 0x01"));
  ASSERT_TRUE(Command("model 0 addon-flash stuck " + std::to_string(kWritten) + " 0x01"));
  const size_t logged = SourceTexts("QvFerrox").size();
  uint8_t zeros[16] = {};
  QVDRV_FLASH_REQUEST second{sizeof second, sizeof zeros, kBlock + 0x80, 0, zeros};
  EXPECT_EQ(system->Set(21, &second), QV_E_FLASH_BAD);
  std::vector<uint8_t> after(before.size());
  QVDRV_FLASH_REQUEST read{sizeof read, static_cast<uint32_t>(after.size()), kBlock, 0, after.data()};
  ASSERT_EQ(system->Get(20, &read), 1);
  std::vector<uint8_t> expected = before;
  std::fill_n(expected.begin() + 0x80, sizeof zeros, 0);
  expected[kKept - kBlock] |= 0x01;
  expected[kWritten - kBlock] |= 0x01;
  EXPECT_EQ(after, expected);
  const auto texts = SourceTexts("QvFerrox");
  const std::vector<std::string> since(texts.begin() + static_cast<ptrdiff_t>(logged), texts.end());
  for (const char* lost : {"Flash byte at 0x400010 did not verify.", "Flash byte at 0x400090 did not verify."}) {
    // Exactly one entry for each address, so a repeated report fails as well as a missing one.
    EXPECT_EQ(std::count(since.begin(), since.end(), lost), 1) << lost;
  }
  ASSERT_TRUE(Command("model 0 addon-flash stuck none"));
}

TEST_F(FerroxRequestTest, DispatchRefusesCodesAndLengthsItDoesNotServe) {
  // The buffers are large and of equal size, so that a refusal is due to the code and not to a
  // length.
  for (uint32_t code : {0x222050u, 0x222060u, 0x222064u, 0x222084u, 0x222088u, 0x22208Cu, 0x2220F0u}) {
    uint8_t in[64] = {}, out[64] = {};
    EXPECT_FALSE(system->Request(code, in, sizeof in, out, sizeof out)) << std::hex << code;
  }
  // Starts at a value no answer would give, so the check for 0 shows that the count was written on
  // the failed request.
  uint32_t bytes = 99;
  uint8_t in[24] = {}, out[8] = {};
  EXPECT_FALSE(system->Request(IOCTL_QV_SET_PARAMS, in, 16, out, 4, &bytes));
  EXPECT_EQ(bytes, 0u);
  // Elsewhere this request is served with 4 bytes of output; here 8 are offered and refused, so
  // more room than needed is an error too.
  EXPECT_FALSE(system->Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, out, 8, &bytes));
  EXPECT_FALSE(system->Request(IOCTL_QV_GET_SYSTEM_COUNT, in, 2, out, 4, &bytes));
}

TEST_F(FerroxRequestTest, ParameterRecordsAreCheckedBeforeAnythingHappens) {
  uint8_t record[64] = {};
  EXPECT_EQ(system->Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);
  // The owner may set id 200, but the id has no Get side, so reading it answers that the parameter
  // is unknown.
  EXPECT_EQ(system->Set(200, record), 1);
  EXPECT_EQ(system->Get(200, record), QV_E_PARAMETER_ID);
  // The base image has no filter.
  EXPECT_EQ(system->Set(8, record), QV_E_INVALID_REQUEST);
  // Set 57 reads 8 bytes: 4 readable ones end in a page that is not there.
  auto* page = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(page, MAP_FAILED);
  ASSERT_EQ(mprotect(page + 4096, 4096, PROT_NONE), 0);
  EXPECT_EQ(system->Set(57, page + 4092), QV_E_INVALID_POINTER);
  // A channel array of 2^30 + 1 rows is refused by its count before any row is read.
  const uint32_t huge = (1u << 30) + 1;
  // The count fills the last readable bytes, and the first row would already lie in the unreadable
  // page. The errors about index and count, instead of one about the pointer, show that no row was
  // touched.
  std::memcpy(page + 4092, &huge, 4);
  EXPECT_EQ(system->Set(QV_PARAM_CHANNELS, page + 4092), QV_E_CHANNEL_INDEX);
  EXPECT_EQ(system->Get(QV_PARAM_TRIGGERS, page + 4092), QV_E_TRIGGER_COUNT);
  munmap(page, 8192);
  // A flash record ending past the 4 MB base flash.
  uint8_t buffer[16] = {};
  QVDRV_FLASH_REQUEST flash{};
  flash.Size = sizeof flash;
  flash.Length = 16;
  // The 16 bytes run from 0x3FFFF8 to 0x400008, so half of them lie beyond the end.
  flash.Offset = 0x400000 - 8;
  flash.Buffer = buffer;
  EXPECT_EQ(system->Get(29, &flash), QV_E_INVALID_POINTER);
  // Board indexes outside the one-board system->
  for (uint8_t board : {0, 2}) {
    // A size word of 8 in little-endian order, followed by the board index in byte 4.
    uint8_t value[12] = {8, 0, 0, 0, board};
    for (uint32_t id : {27u, 38u, 39u, 43u}) EXPECT_EQ(system->Set(id, value), QV_E_CARD_INDEX) << id << " " << +board;
    EXPECT_EQ(system->Get(38, value), QV_E_CARD_INDEX) << +board;
  }
}

TEST_F(FerroxRequestTest, CalibrationRecordsReachTheBoard) {
  // Id 47: channel 1 to the sine source at 1 MHz; 500 kHz has no code; channel 9 is none.
  uint32_t mode[4] = {16, 1, 2, 1'000'000};
  EXPECT_EQ(system->Set(47, mode), 1);
  mode[3] = 500'000;
  EXPECT_EQ(system->Set(47, mode), QV_E_CALIBRATION_MODE);
  // The frequency is still the refused 500 kHz here, so the answer also shows that the channel is
  // checked before the frequency.
  mode[1] = 9;
  EXPECT_EQ(system->Set(47, mode), QV_E_CHANNEL_INDEX);
  // Id 36: no setting was calibrated after the warm-up, so there is nothing to save.
  uint32_t word = 0x80000000;
  EXPECT_EQ(system->Set(36, &word), QV_E_CAL_INCOMPLETE);
}

// A reset answers the status of the defaults it commits (a failed one too, and nothing without
// room for it); id 47 without a source answers 1; a base-flash write forgets the front ends, so
// that the next channel commit writes them (and calibrates them) again.
TEST_F(FerroxRequestTest, ResetCalibrationSourceAndBaseFlashAnswers) {
  auto reset = [&] {
    // Preset to a value that is not a status used here, so that a reset which writes no answer is
    // not taken for a success.
    int32_t status = 0x7FFFFFFF;
    EXPECT_TRUE(system->Request(IOCTL_QV_RESET_SYSTEM, nullptr, 0, &status, sizeof status));
    return status;
  };
  EXPECT_EQ(reset(), 1);
  ASSERT_TRUE(Command("model 0 nios fail 0x210009"));
  EXPECT_EQ(reset(), QV_E_FW_COMMAND) << "the defaults' capture window was refused";
  ASSERT_TRUE(Command("model 0 nios fail none"));
  uint32_t bytes = 99;
  EXPECT_TRUE(system->Request(IOCTL_QV_RESET_SYSTEM, nullptr, 0, nullptr, 0, &bytes));
  EXPECT_EQ(bytes, 0u);

  uint32_t noSource[4] = {16, 1, 0, 0};
  EXPECT_EQ(system->Set(47, noSource), 1);

  struct {
    uint32_t count = 1;
    QVCHANNELCONFIG row{sizeof(QVCHANNELCONFIG), 1, 1, 1000, 50, 0, 0, 0};
  } channels;
  // Commits the same channel row each time and tells whether that wrote the front end, judged by a
  // value in the access log. Clearing the log first limits the answer to this one commit.
  auto frontEndWritten = [&] {
    EXPECT_TRUE(Command("access-log 0 clear"));
    EXPECT_EQ(system->Set(QV_PARAM_CHANNELS, &channels), 1);
    std::string log;
    EXPECT_TRUE(host.control.Ok("access-log 0", &log));
    return log.find("0x2510000") != std::string::npos;
  };
  // The three calls depend on their order: the first commit changes the range and writes it, the
  // second finds it unchanged and skips the write, and the flash write after that makes the driver
  // forget what it had written.
  EXPECT_TRUE(frontEndWritten()) << "a new range";
  EXPECT_FALSE(frontEndWritten()) << "the same range again";
  uint8_t data[16] = {1, 2, 3};
  QVDRV_FLASH_REQUEST write{sizeof write, sizeof data, 0x3F0000, 0, data};
  ASSERT_EQ(system->Set(30, &write), 1);
  EXPECT_TRUE(frontEndWritten()) << "after the base flash was written";
}

TEST_F(FerroxRequestTest, TheClockOutSelectionIsReadBackAndAnUnknownOneRefused) {
  uint16_t selection = 2, back = 9;
  ASSERT_TRUE(Command("access-log 0 clear"));
  EXPECT_EQ(system->Set(50, &selection), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("access-log 0", &log));
  EXPECT_NE(log.find("0x812104"), std::string::npos) << "the clock-control word went to the add-on";
  EXPECT_EQ(system->Get(50, &back), 1);
  EXPECT_EQ(back, 2);
  selection = 3;
  EXPECT_EQ(system->Set(50, &selection), QV_E_INVALID_PARAMETER);
  EXPECT_EQ(system->Get(50, &back), 1);
  // A refused selection leaves the earlier one in force, so reading back gives 2 and not 3.
  EXPECT_EQ(back, 2) << "unchanged";
}

TEST_F(FerroxRequestTest, TheParameterBlockGoesToTheProcessorAndBack) {
  // A selector, the four words written (id 42), the four read back (id 41).
  uint32_t block[9] = {3, 11, 22, 33, 44, 0, 0, 0, 0};
  ASSERT_EQ(system->Set(42, block), 1);
  // Only the selector is filled in. The result words start at zero, so the four values must have
  // been fetched through the processor.
  uint32_t back[9] = {3};
  ASSERT_EQ(system->Get(41, back), 1);
  EXPECT_EQ(std::vector<uint32_t>(back + 5, back + 9), (std::vector<uint32_t>{11, 22, 33, 44}));
}

TEST_F(FerroxRequestTest, AnotherProcessCannotTakeOrStartTheSystem) {
  // The second process is refused twice: Init answers that the handle is locked, and starting
  // fails without ownership. The state read afterwards shows that the attempt left the owner's
  // system idle.
  EXPECT_EQ(InSecondProcess([] {
              Client other(kBoard0);
              const int32_t init = other.Init();
              const bool started = other.Action(IOCTL_QV_START_ACQUISITION);
              return init == QV_E_HANDLE_LOCKED && !started ? 0 : 1;
            }),
            0);
  uint32_t state = 9;
  EXPECT_TRUE(system->Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, sizeof state));
  EXPECT_EQ(state, 0u);
}

// The owner's trigger and end events registered on its system.
struct AcquisitionEvents {
  AcquisitionEvents(Client& system, bool withEnd) {
    Register(system, QVDRV_EVENT_TRIGGER, &trigger);
    if (withEnd) Register(system, QVDRV_EVENT_END_OF_ACQUISITION, &end);
  }
  ~AcquisitionEvents() {
    os::CloseHandle(trigger);
    os::CloseHandle(end);
  }
  static void Register(Client& system, uint32_t type, HANDLE* event) {
    QVDRV_EVENT_REGISTRATION registration{type, 1, {}, event};
    EXPECT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  }
  // Created unsignalled and resetting themselves: a successful wait uses the signal up. The tests
  // rely on this when a second wait has to time out to prove that an event came once.
  HANDLE trigger = os::CreateEvent(false, false);
  HANDLE end = os::CreateEvent(false, false);
};

// Polls the state. In these tests 0 is idle, 1 started and waiting for the trigger, and 2
// triggered with the capture still busy. The preset 9 keeps a failed request from looking like
// idle.
uint32_t AcquisitionState(Client& system) {
  uint32_t state = 9;
  EXPECT_TRUE(system.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4));
  return state;
}

TEST_F(FerroxRequestTest, TheTriggerAndTheEndAreSignalledOnceEach) {
  AcquisitionEvents events(*system, true);
  const struct {
    const char* knob;
    const char* why;
  } cases[] = {
      {"capture end-early off", "plain"},
      {"capture end-early 300000", "the end cause long before the board reads idle"},
      {"trigger-cause lost", "a trigger without its cause: the end wakes the trigger's waiter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(host.control.Ok(std::string("model 0 ") + c.knob));
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    // Nothing has triggered yet, so an event within these 50 ms would be a false one, perhaps left
    // over from the case before.
    EXPECT_EQ(os::WaitForSingleObject(events.trigger, 50), os::WAIT_TIMEOUT);
    EXPECT_EQ(AcquisitionState(*system), 1u);
    ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
    ASSERT_EQ(os::WaitForSingleObject(events.trigger, 5000), os::WAIT_OBJECT_0);
    ASSERT_EQ(os::WaitForSingleObject(events.end, 5000), os::WAIT_OBJECT_0);
    EXPECT_EQ(AcquisitionState(*system), 0u);
    EXPECT_EQ(os::WaitForSingleObject(events.trigger, 50), os::WAIT_TIMEOUT) << "once";
    // Needs no waiting time of its own, since the trigger check just above has already given a
    // second signal 50 ms to arrive.
    EXPECT_EQ(os::WaitForSingleObject(events.end, 0), os::WAIT_TIMEOUT) << "once";
  }
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log board", &log));
  EXPECT_EQ(log.find("capture gate closed"), std::string::npos) << log;
}

TEST_F(FerroxRequestTest, WithoutAnEndEventPollingFollowsTheCaptureToItsEnd) {
  AcquisitionEvents events(*system, false);
  // Holds the board busy after the trigger. Otherwise a short capture could finish before the
  // poll, and state 2 could not be observed reliably.
  ASSERT_TRUE(host.control.Ok("model 0 capture busy stuck"));
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(AcquisitionState(*system), 1u);
  ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
  ASSERT_EQ(os::WaitForSingleObject(events.trigger, 5000), os::WAIT_OBJECT_0);
  EXPECT_EQ(AcquisitionState(*system), 2u);
  ASSERT_TRUE(host.control.Ok("model 0 capture busy normal"));
  uint32_t state = 9;
  // With no end event registered, the test has to find the end by asking. The limit of 1000 polls
  // turns a capture that does not end into a failed check instead of a hang.
  for (int poll = 0; poll < 1000 && state != 0; ++poll) state = AcquisitionState(*system);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(os::WaitForSingleObject(events.trigger, 0), os::WAIT_TIMEOUT) << "once";
}

TEST_F(FerroxRequestTest, AnAbortEndsEveryStateAndAHandleThatIsNoEventIsRefused) {
  AcquisitionEvents events(*system, true);
  // The client's own device handle is valid but is not an event, so the refusal concerns the kind
  // of object and not a bad handle.
  HANDLE file = system->handle();
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_TRIGGER, 1, {}, &file};
  EXPECT_EQ(system->Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), QV_E_EVENT_TYPE);
  for (const bool triggered : {false, true}) {
    // A capture that stays busy cannot end by itself, so the idle state and the end event after
    // the abort are the abort's doing.
    ASSERT_TRUE(host.control.Ok("model 0 capture busy stuck"));
    ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
    if (triggered) {
      ASSERT_TRUE(system->Action(IOCTL_QV_FORCE_TRIGGER));
      ASSERT_EQ(os::WaitForSingleObject(events.trigger, 5000), os::WAIT_OBJECT_0);
    }
    ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
    EXPECT_EQ(AcquisitionState(*system), 0u) << triggered;
    EXPECT_EQ(os::WaitForSingleObject(events.end, 0), os::WAIT_OBJECT_0) << triggered;
    // An abort before the trigger signals the trigger event as well, so that a thread waiting for
    // it wakes. After a trigger that signal was already used up by the wait above, and the abort
    // must not raise it a second time.
    EXPECT_EQ(os::WaitForSingleObject(events.trigger, 0), triggered ? os::WAIT_TIMEOUT : os::WAIT_OBJECT_0);
    ASSERT_TRUE(host.control.Ok("model 0 capture busy normal"));
  }
}

// Joined systems need the add-on initialised, which its bring-up does; the owner's death frees a
// system in either grouping through the generation's close.
TEST_F(FerroxRequestTest, AnOwnerKilledMidAcquisitionLeavesItsSystemFree) {
  // The fixture's client owns the system and has to be closed first, or the processes started
  // below would find it locked. The second round shows that a system freed this way can be taken
  // and lost again.
  system.reset();
  for (int round = 0; round < 2; ++round) ExpectKilledOwnerLeavesSystemFree<Client>(kBoard0, InSecondProcess);
}

}  // namespace
}  // namespace qv::kdrv::test
