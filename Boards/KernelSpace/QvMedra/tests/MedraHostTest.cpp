// QvMedraWdm in the kernel host on simulated Medra boards, installed by the package's registry
// entries with the shipped firmware files: names and the control link as boards come and go,
// board types and names by PCI id, a chain's name and handle, and the interrupt connected only
// when the system table is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvArbor.h"
#include "QvSync.h"

namespace qv::kdrv::test {
namespace {

constexpr const char* kControl = "\\\\.\\QvMedraDrv";
constexpr const char* kFirstSystem = "\\\\.\\QvNoldeDevice0";

class MedraHostTest : public DriverHostTest {
 protected:
  bool InstallPackage() override { return InstallKarstPackage(); }
  static size_t Started() {
    const auto texts = SourceTexts("QvMedra");
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), "QvMedra Device Started"));
  }
  // The lines of a board's access log since it was last cleared.
  std::vector<std::string> AccessLog(unsigned slot) {
    std::string text;
    EXPECT_TRUE(host.control.Ok("access-log " + std::to_string(slot), &text));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

Links Boards(std::initializer_list<const char*> names, const char* holder) {
  Links links;
  for (const char* name : names) links[name] = name;
  links["qvmedradrv"] = holder;
  return links;
}

// Every board is "QvNoldeDevice<n>" whatever its PCI id; "QvMedraDrv" is made once, on the first
// board, and moves to the next when that one goes. A board's start entry is written once a count
// has read the event-log level (here: the first board's restart).
TEST_F(MedraHostTest, EveryBoardIsANoldeDeviceAndTheLinkMovesToTheNext) {
  ASSERT_TRUE(Command("add-device 0 Medra"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvnoldedevice0"}, "qvnoldedevice0"));
  ASSERT_TRUE(Command("add-device 1 Medra device=0x200"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvnoldedevice0", "qvnoldedevice1"}, "qvnoldedevice0"));
  // Stopped before the first count: its interrupt was never connected, so nothing is disconnected.
  ASSERT_TRUE(Command("stop-device 1"));
  EXPECT_EQ(Started(), 0u);
  {
    Client control(kControl);
    ASSERT_TRUE(control.valid());
    ASSERT_EQ(control.Count(0).Status, 1);
  }
  ASSERT_TRUE(Command("stop-device 0"));
  EXPECT_EQ(Started(), 1u);
  EXPECT_EQ(CurrentLinks(), Boards({"qvnoldedevice0", "qvnoldedevice1"}, "qvnoldedevice0"));
  ASSERT_TRUE(Command("remove-device 0"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvnoldedevice1"}, "qvnoldedevice1"));
}

class MedraSystemsTest : public MedraHostTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Medra\nslot 1 Medra device=0x200\nslot 2 Medra\nslot 3 Medra\ncable 2 3\n";
  }
};

// Board type 13 and "QVMEDRA" for 0x201, 0x4000 and "PLX Based board" for another id, " M/S - 2"
// for the chain; handles 0x10000 + the master's unit.
TEST_F(MedraSystemsTest, TypesNamesAndHandlesByIdAndChain) {
  Client control(kControl);
  ASSERT_TRUE(control.valid());
  const std::map<std::string, LISTED_SYSTEM> expected = {{"QvNoldeDevice0", {0x10000, 13, "QVMEDRA"}},
                                                         {"QvNoldeDevice1", {0x10001, 0x4000, "PLX Based board"}},
                                                         {"QvNoldeDevice2", {0x10002, 13, "QVMEDRA M/S - 2"}}};
  EXPECT_EQ(ListSystems(control), expected);
}

// A line the board asserts before the first count reaches no service routine (its interrupt is
// only recorded at start); after the count the acquisition's interrupts bring its events.
TEST_F(MedraHostTest, NoInterruptIsServedBeforeTheFirstCount) {
  ASSERT_TRUE(Command("add-device 0 Medra"));
  ASSERT_TRUE(Command("access-log 0 clear"));
  ASSERT_TRUE(Command("model 0 irq assert"));
  const auto lines = AccessLog(0);
  const auto has = [&](const char* text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(" IRQ ")) << "the line went up";
  EXPECT_FALSE(has(" R bar0+0x68/4")) << "no service routine read the bridge's interrupt status";
  ASSERT_TRUE(Command("model 0 irq follow"));

  Client control(kControl);
  ASSERT_EQ(control.Count(0).Status, 1);
  Client system(kFirstSystem);
  ASSERT_EQ(system.Init(), 1);
  HANDLE events[2] = {os::CreateEvent(false, false), os::CreateEvent(false, false)};
  uint32_t types[2] = {QVDRV_EVENT_TRIGGER, QVDRV_EVENT_END_OF_ACQUISITION};
  for (int i = 0; i < 2; ++i) {
    QVDRV_EVENT_REGISTRATION registration{types[i], 1, {}, &events[i]};
    ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  }
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  for (HANDLE event : events) EXPECT_EQ(os::WaitForSingleObject(event, 10000), os::WAIT_OBJECT_0);
  for (HANDLE event : events) os::CloseHandle(event);
}

// The 14-bit edition's FFT is 0x4000 words long: a transfer reports all of them (the 12-bit
// image's 4096 is the limit only there).
TEST_F(MedraHostTest, TheFourteenBitFftTransfersItsLongerResult) {
  ASSERT_TRUE(Command("add-device 0 Medra image1=0x131:0x20"));
  Client control(kControl);
  ASSERT_EQ(control.Count(0).Status, 1);
  Client system(kFirstSystem);
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  acquisition.Mode = 2 | QV_MODE_FLASH_IMAGE_1;
  acquisition.Depth = 4096;
  acquisition.SegmentSize = 8192;
  acquisition.TriggerTimeout = 10'000;
  SystemConfig config(acquisition, 2);
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  FftControlRecord fft{0, 1, 0, 1, 0};
  ASSERT_EQ(system.Set(14, &fft), 1);
  HANDLE end = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(os::WaitForSingleObject(end, 10'000), os::WAIT_OBJECT_0) << "the FFT's end";
  os::CloseHandle(end);
  std::vector<uint32_t> words(0x4000 + 16, 0xDEADBEEF);
  int64_t count = 0;
  ASSERT_EQ(system.ReadFftWords(1, words, &count), 1);
  EXPECT_EQ(count, 0x4000);
  EXPECT_NE(words[0x4000 - 1], 0xDEADBEEFu);
  EXPECT_EQ(words[0x4000], 0xDEADBEEFu);
}

}  // namespace
}  // namespace qv::kdrv::test
