// The virtual-system dialog over the registry store of this test's root and a fake API library
// for the re-enumeration.
#include <gtest/gtest.h>

#include <map>

#include "QvDemoDialog.h"
#include "QvManagerPages.h"
#include "QvRegKey.h"
#include "QvStatus.h"

namespace qv::manager::rm {
namespace {

const std::string kRoot = kVirtualSystemsKey;

// The API library's QvReInitialize and QvGetErrorString, recording the modes.
class FakeApi : public IDemoEnvironment {
 public:
  // The library functions below are plain function pointers without a context argument, so they
  // reach the fake through this static pointer. It limits a test to one FakeApi at a time.
  FakeApi() { current = this; }
  ~FakeApi() override { current = nullptr; }
  // The returned pointer only has to be non-null, since Symbol ignores its module argument.
  // Clearing present makes the load fail, which is how a case plays a computer without the API
  // library.
  void* LoadModule(const std::string& name) override { return present && name == "QvSsm.dll" ? this : nullptr; }
  void* Symbol(void*, const char* name) override {
    if (std::string(name) == "QvReInitialize") return reinterpret_cast<void*>(&ReInitialize);
    if (std::string(name) == "QvGetErrorString") return reinterpret_cast<void*>(&ErrorString);
    return nullptr;
  }
  void FreeModule(void*) override {}
  std::string LastErrorText() override { return {}; }
  void ShowMessage(const std::string& text, const std::string& caption) override { messages.push_back(caption + ": " + text); }

  bool present = true;
  // A mode without an entry returns 1, which the dialog takes as success, so a case fills in just
  // the modes that should answer differently.
  std::map<uint16_t, int32_t> results;  // mode -> status
  std::vector<uint16_t> modes;
  std::vector<std::string> messages;

 private:
  static int32_t ReInitialize(uint16_t mode) {
    current->modes.push_back(mode);
    return current->results.count(mode) ? current->results[mode] : 1;
  }
  static int32_t ErrorString(int32_t code, char* buffer, int32_t size) {
    // The text carries the code, so a message such as "status -12" tells which of the two calls
    // was reported.
    std::snprintf(buffer, static_cast<size_t>(size), "status %d", code);
    return 1;
  }
  static inline FakeApi* current = nullptr;
};

// The main window: counts the resets it is told of.
class MainWindowSpy : public MessageWindow {
 public:
  // Registers itself as the receiver of the dialog's messages for its own lifetime. The destructor
  // clears the registration so that no later message reaches a destroyed object.
  MainWindowSpy() { SetMainWindow(this); }
  ~MainWindowSpy() override { SetMainWindow(nullptr); }
  intptr_t OnMessage(uint32_t message, uintptr_t, intptr_t) override {
    if (message == UwmSystemReset()) ++resets;
    return 0;
  }
  int resets = 0;
};

bool KeyExists(const std::string& path) {
  os::RegKey key;
  return key.Open(HKEY_LOCAL_MACHINE, path) == os::ERROR_SUCCESS;
}

std::vector<std::string> Subkeys(const std::string& path) {
  os::RegKey key;
  key.Open(HKEY_LOCAL_MACHINE, path);
  return key.SubkeyNames();
}

// name -> DWORD of every REG_DWORD value of the key.
std::map<std::string, os::DWORD> Dwords(const std::string& path) {
  // String values are left out because QueryDword fails on them. That is why the waveform name,
  // the default value of a channel key, is missing from the maps compared below and is checked
  // through String instead.
  std::map<std::string, os::DWORD> values;
  os::RegKey key;
  key.Open(HKEY_LOCAL_MACHINE, path);
  for (const std::string& name : key.ValueNames()) {
    os::DWORD value = 0;
    if (key.QueryDword(name, value) == os::ERROR_SUCCESS) values[name] = value;
  }
  return values;
}

std::string String(const std::string& path, const std::string& name) {
  os::RegKey key;
  key.Open(HKEY_LOCAL_MACHINE, path);
  // The fallback is a text that no test stores, so an absent value cannot pass for an expected
  // one.
  return key.ReadString(name, "<none>");
}

// An existing system key, persistent when asked.
void MakeSystem(uint32_t bits, int number, bool persist) {
  // Creating the deepest key creates its parents too, so one call yields the width key, the system
  // key and a channel. The system key is then opened again with write access for its own values.
  os::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kRoot + "\\" + std::to_string(bits) + "-Bit\\QvDemo" + std::to_string(bits) + "-" +
                                               std::to_string(number) + "\\Chan01"),
            os::ERROR_SUCCESS);
  os::RegKey system;
  system.Open(HKEY_LOCAL_MACHINE, kRoot + "\\" + std::to_string(bits) + "-Bit\\QvDemo" + std::to_string(bits) + "-" + std::to_string(number),
              os::KEY_ALL_ACCESS);
  // The dialog names the systems it writes after its own boards, such as QVVS8. Finding "kept"
  // afterwards therefore proves that the key was left alone.
  system.WriteString("BoardName", "kept");
  if (persist) system.WriteDword("Persist", 1);
}

class DemoDialogTest : public ::testing::Test {
 protected:
  FakeApi api;
  MainWindowSpy mainWindow;
};

TEST_F(DemoDialogTest, AnEightBitLineOnAnEmptyTreeWritesAWholeSystem) {
  DemoDialog dialog(api, {});
  dialog.Open();
  // The list still equals the one the dialog was opened with, so there is nothing to accept yet.
  EXPECT_FALSE(dialog.At(dialogs::kIdOk).enabled);
  EXPECT_EQ(dialog.At(IDC_ADD_8_BIT).toolTip, "2 channels");
  EXPECT_EQ(dialog.At(IDC_ADD_14_BIT).toolTip, "8 channels");
  dialog.Click(IDC_ADD_8_BIT);
  EXPECT_EQ(dialog.At(IDC_VIRTUAL_LIST).rows, (std::vector<std::vector<std::string>>{{"QVVS8"}}));
  dialog.Click(dialogs::kIdOk);
  EXPECT_TRUE(dialog.Ended());

  const std::string system = kRoot + "\\8-Bit\\QvDemo8-1";
  EXPECT_EQ(Subkeys(kRoot + "\\8-Bit"), (std::vector<std::string>{"QvDemo8-1"}));
  // The default value of the system key is the channel count, stored as text and not as a DWORD.
  EXPECT_EQ(String(system, ""), "2");
  EXPECT_EQ(String(system, "BoardName"), "QVVS8");
  EXPECT_EQ(Dwords(system + "\\Caps\\InputRange"),
            (std::map<std::string, os::DWORD>{{"200", 1}, {"400", 3}, {"1000", 3}, {"2000", 3}, {"4000", 3}, {"8000", 2}, {"10000", 1}, {"20000", 1}}));
  os::RegKey rates;
  rates.Open(HKEY_LOCAL_MACHINE, system + "\\Caps\\SampleRate");
  const std::vector<std::string> names = rates.ValueNames();
  // The rates must be enumerated from the fastest to the slowest. An order by text would not do:
  // it puts 100000 ahead of 2000000000.
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names.front(), "2000000000");
  EXPECT_EQ(names[5], "125000000");
  EXPECT_EQ(names.back(), "100000");
  EXPECT_EQ(rates.ReadDword("2000000000", 0), 1u);
  EXPECT_EQ(Dwords(system + "\\Caps\\Trigger"), (std::map<std::string, os::DWORD>{{"Sensitivity", 10}}));
  EXPECT_EQ(Subkeys(system), (std::vector<std::string>{"Caps", "Chan01", "Chan02"}));
  EXPECT_EQ(String(system + "\\Chan01", ""), "sine");
  EXPECT_EQ(Dwords(system + "\\Chan01"), (std::map<std::string, os::DWORD>{{"Frequency", 2674511}, {"Amplitude", 1800}, {"Noise", 10},
                                                                           {"Offset", 0}, {"Phase", 0}, {"ModFrequency", 0}, {"ModAmplitude", 0}}));
  EXPECT_EQ(String(system + "\\Chan02", ""), "triangle");
  EXPECT_EQ(Dwords(system + "\\Chan02")["Duty"], 50u);
  // The waveform name is a 12-byte field.
  os::RegKey channel;
  channel.Open(HKEY_LOCAL_MACHINE, system + "\\Chan02");
  std::vector<os::BYTE> raw;
  os::DWORD type = 0, size = 0;
  // With no data buffer the call reports just the stored size. "triangle" needs 9 bytes with its
  // terminator, so a size of 12 shows that the whole field was written and not merely the string.
  EXPECT_EQ(os::RegQueryValueEx(channel.Get(), "", nullptr, &type, nullptr, &size), os::ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);

  // One OK runs two enumerations, first mode 1 and then mode 0xFFFF, yet the main window is told
  // of a single reset.
  EXPECT_EQ(api.modes, (std::vector<uint16_t>{1, 0xFFFF}));
  EXPECT_EQ(mainWindow.resets, 1);
}

TEST_F(DemoDialogTest, AFourteenBitSystemHasEightChannels) {
  DemoDialog dialog(api, {});
  dialog.Open();
  dialog.Click(IDC_ADD_14_BIT);
  dialog.Click(dialogs::kIdOk);
  const std::string system = kRoot + "\\14-Bit\\QvDemo14-1";
  EXPECT_EQ(String(system, ""), "8");
  EXPECT_EQ(String(system, "BoardName"), "QV8VS14");
  // Nine subkeys are Caps and the channels Chan01 to Chan08.
  EXPECT_EQ(Subkeys(system).size(), 9u);
  EXPECT_EQ(String(system + "\\Chan03", ""), "square");
  const auto square = Dwords(system + "\\Chan03");
  EXPECT_EQ(square.at("RiseTime"), 32u);
  EXPECT_EQ(square.at("FallTime"), 2u);
  EXPECT_EQ(square.at("HighRing"), 48u);
  EXPECT_EQ(String(system + "\\Chan04", ""), "twotone");
  EXPECT_EQ(Dwords(system + "\\Chan04").at("Frequency2"), 177156u);
  EXPECT_EQ(Dwords(system + "\\Chan08").at("Amplitude"), 950u);
}

TEST_F(DemoDialogTest, PersistentSystemsStayAndCountForTheirWidth) {
  MakeSystem(8, 1, true);
  MakeSystem(8, 2, false);
  MakeSystem(16, 1, true);
  // Two 8-bit lines (the persistent one and a new one); the persistent 16-bit line removed.
  DemoDialog dialog(api, {{0x40001, 8, "kept"}, {0x40002, 8, "kept"}, {0x40003, 16, "kept"}});
  dialog.Open();
  // A line of an existing system shows its handle in decimal: 0x40001 is 262145.
  EXPECT_EQ(dialog.Lines()[0].text, "kept (262145)");
  // The 16-bit line goes first, then the second 8-bit line. Removing from the end upwards keeps
  // the remaining index valid.
  dialog.Select(IDC_VIRTUAL_LIST, 2);
  dialog.Click(IDC_REMOVE);
  dialog.Select(IDC_VIRTUAL_LIST, 1);
  dialog.Click(IDC_REMOVE);
  dialog.Click(IDC_ADD_8_BIT);
  dialog.Click(dialogs::kIdOk);
  // Two 8-bit lines are left and the persistent QvDemo8-1 accounts for one of them, so one system
  // is written. The non-persistent QvDemo8-2 is deleted first, which frees its number for the new
  // one; its board name changes from "kept" to QVVS8.
  EXPECT_EQ(Subkeys(kRoot + "\\8-Bit"), (std::vector<std::string>{"QvDemo8-1", "QvDemo8-2"}));
  EXPECT_EQ(String(kRoot + "\\8-Bit\\QvDemo8-1", "BoardName"), "kept");
  EXPECT_EQ(String(kRoot + "\\8-Bit\\QvDemo8-2", "BoardName"), "QVVS8");
  // Removing the line does not delete a persistent system: its key outlives the OK.
  EXPECT_EQ(Subkeys(kRoot + "\\16-Bit"), (std::vector<std::string>{"QvDemo16-1"}));
}

TEST_F(DemoDialogTest, SystemsMadeEarlierAreMadeAgainUnderTheLowestFreeNames) {
  MakeSystem(12, 3, false);
  MakeSystem(12, 7, false);
  DemoDialog dialog(api, {{0x40001, 12, "a"}, {0x40002, 12, "b"}});
  dialog.Open();
  // One line added and line "a" removed leave two 12-bit lines. Neither old key is persistent, so
  // numbers 3 and 7 disappear and the two systems are numbered from 1 again.
  dialog.Click(IDC_ADD_12_BIT);
  dialog.Select(IDC_VIRTUAL_LIST, 0);
  dialog.Click(IDC_REMOVE);
  dialog.Click(dialogs::kIdOk);
  EXPECT_EQ(Subkeys(kRoot + "\\12-Bit"), (std::vector<std::string>{"QvDemo12-1", "QvDemo12-2"}));
  EXPECT_EQ(String(kRoot + "\\12-Bit\\QvDemo12-2", "BoardName"), "QVVS12");
}

TEST_F(DemoDialogTest, CancelOrAnUnchangedOkWritesNothing) {
  // Made once for both passes, because neither the cancelled nor the accepted dialog may touch the
  // store.
  MakeSystem(8, 1, false);
  for (bool ok : {false, true}) {
    DemoDialog dialog(api, {{0x40001, 8, "kept"}});
    dialog.Open();
    dialog.Click(IDC_ADD_8_BIT);
    dialog.Select(IDC_VIRTUAL_LIST, 1);
    // A line that has no system yet shows the board name alone, without a handle in brackets.
    EXPECT_EQ(dialog.Lines()[1].text, "QVVS8");
    dialog.Click(IDC_REMOVE);  // the new line goes again: the list is as opened
    if (ok) {
      dialog.Click(dialogs::kIdOk);
    } else {
      dialog.Close();
    }
    EXPECT_TRUE(dialog.Ended());
    // OK on an unchanged list still ends the dialog as accepted; what it skips is the writing, the
    // enumeration and the reset message, as the checks after the loop show.
    EXPECT_EQ(dialog.Accepted(), ok);
  }
  EXPECT_EQ(String(kRoot + "\\8-Bit\\QvDemo8-1", "BoardName"), "kept");
  EXPECT_TRUE(api.modes.empty());
  EXPECT_EQ(mainWindow.resets, 0);
}

TEST_F(DemoDialogTest, TheJoinedEnumerationAlwaysFollowsAndFailuresAreReported) {
  struct Case {
    int32_t split, join;
    std::vector<std::string> messages;
    int resets;
  };
  const Case cases[] = {
      {QV_E_NO_SYSTEM, 0, {}, 0},                  // nothing left: silent
      {-12, 1, {"Error: status -12"}, 0},          // the split's failure
      {1, -3, {"Error: status -3"}, 0},            // the join's failure
  };
  for (const Case& c : cases) {
    // Mode 1 is the split enumeration and 0xFFFF the joined one.
    api.results = {{1, c.split}, {0xFFFF, c.join}};
    api.modes.clear();
    api.messages.clear();
    mainWindow.resets = 0;
    // Each case opens with an empty list, so the added line is a change every time and OK goes on
    // to enumerate.
    DemoDialog dialog(api, {});
    dialog.Open();
    dialog.Click(IDC_ADD_16_BIT);
    dialog.Click(dialogs::kIdOk);
    // The joined call must follow even when the split one failed, as in the first two cases.
    EXPECT_EQ(api.modes, (std::vector<uint16_t>{1, 0xFFFF})) << c.split;
    EXPECT_EQ(api.messages, c.messages) << c.split;
    // The main window is told of a reset only after both calls succeed. Finding no system is
    // silent but sends no reset either.
    EXPECT_EQ(mainWindow.resets, c.resets);
    EXPECT_TRUE(dialog.Ended());
  }
  api.present = false;
  DemoDialog dialog(api, {});
  dialog.Open();
  dialog.Click(IDC_ADD_16_BIT);
  dialog.Click(dialogs::kIdOk);
  // The messages of the last case were not cleared, so only the newest entry belongs to the
  // missing library.
  EXPECT_EQ(api.messages.back(), "Error: Unexpected error in Lumatrace Manager.\nPlease restart your system to correct the error.");
  EXPECT_TRUE(KeyExists(kRoot + "\\16-Bit\\QvDemo16-1"));  // written before
}

}  // namespace
}  // namespace qv::manager::rm
