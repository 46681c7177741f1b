// The emulation library through its exports, loaded by name as the dispatcher loads it, over the
// registry fixture; and the section two processes share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DemoModule.h"
#include "QvRegKey.h"
#include "QvRegistry.h"

namespace qv::demo::test {
namespace {

constexpr uint32_t kEight = 0x12340001;
constexpr uint32_t kTwelve = 0x12340002;

TEST(Exports, OnlyTheEmulationsEntryPoints) {
  DemoModule m;
  ASSERT_TRUE(m.loaded());
  const char* present[] = {
#define QV_DEMO_NAME(index, name, type) #name,
      QV_DRIVER_ENTRY_POINTS(QV_DEMO_NAME)
#undef QV_DEMO_NAME
  };
  for (int i = 0; i < QV_DRIVER_ENTRY_POINT_COUNT; ++i) {
    EXPECT_EQ(m.Symbol(present[i]) != nullptr, i < 20) << present[i];
  }
  // The entry points with nothing to do answer 1 whatever they are given.
  EXPECT_EQ(DEMO(m, QvDrvOpenSystemForRm)(0xDEAD), 1);
  EXPECT_EQ(DEMO(m, QvDrvCloseSystemForRm)(0xDEAD), 1);
  EXPECT_EQ(DEMO(m, QvDrvAutoFirmwareUpdate)(), 1);
  EXPECT_EQ(DEMO(m, QvDrvRegisterStreamingBuffers)(0, 9, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(DEMO(m, QvDrvReleaseStreamingBuffers)(0, 9), 1);
}

TEST(Exports, SystemsOfTheRegistryFixture) {
  ImportFixture();
  DemoModule m;
  // Information works before any count query: the flag is set at attach, the map filled on demand.
  QVSYSTEMINFO info{sizeof info};
  ASSERT_EQ(DEMO(m, QvDrvGetAcquisitionSystemInfo)(kEight, &info), 1);
  EXPECT_STREQ(info.BoardName, "Demo eight");
  EXPECT_EQ(info.SampleBits, 8u);

  uint16_t count = 0;
  ASSERT_EQ(DEMO(m, QvDrvGetAcquisitionSystemCount)(7, &count), 2);
  EXPECT_EQ(count, 2);
  uint32_t handles[2] = {};
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemHandles)(handles, 4), 1);
  EXPECT_EQ(handles[0], kEight);
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemHandles)(handles, 8), 2);
  EXPECT_EQ(handles[1], kTwelve);

  QVSYSTEMINFO part{40};
  ASSERT_EQ(DEMO(m, QvDrvGetAcquisitionSystemInfo)(kTwelve, &part), 1);
  EXPECT_EQ(part.Size, 88u);  // the copy includes the stored size word
  EXPECT_EQ(part.ChannelCount, 0u);  // beyond the 40 bytes asked for
  part.Size = 89;
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemInfo)(kTwelve, &part), QV_E_STRUCT_SIZE);
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemInfo)(0x12340003, &info), QV_E_INVALID_HANDLE);

  struct {
    uint32_t count;
    QVBOARDINFO rows[2];
  } boards{1, {{76, 1}}};
  auto* array = reinterpret_cast<QVBOARDINFO_ARRAY*>(&boards);
  ASSERT_EQ(DEMO(m, QvDrvGetBoardsInfo)(kEight, array), 1);
  EXPECT_STREQ(boards.rows[0].SerialNumber, "v8000002");  // the invalid key kept position 1
  boards.rows[0] = {76, 2};
  boards.rows[0].BoardType = 5;
  EXPECT_EQ(DEMO(m, QvDrvGetBoardsInfo)(kEight, array), QV_E_CARD_INDEX);
  EXPECT_EQ(boards.rows[0].BoardType, 0u);
  boards.count = 2;
  EXPECT_EQ(DEMO(m, QvDrvGetBoardsInfo)(kEight, array), QV_E_CARD_INDEX);

  QVVERSION_INFO version{40};
  EXPECT_EQ(DEMO(m, QvDrvGetParams)(kTwelve, QV_PARAM_VERSION_INFO, &version), QV_E_STRUCT_SIZE);
  version.Size = 36;
  EXPECT_EQ(DEMO(m, QvDrvGetParams)(kTwelve, QV_PARAM_VERSION_INFO, &version), 1);  // before init
  EXPECT_EQ(version.Versions[1], 0x00400000u);
  QVACQUISITIONCONFIG acq{104};
  EXPECT_EQ(DEMO(m, QvDrvGetParams)(kTwelve, QV_PARAM_ACQUISITION, &acq), QV_E_INVALID_HANDLE);

  // Rate and range texts, sensitivity: through the capability query of the initialised systems.
  ASSERT_EQ(DEMO(m, QvDrvAcquisitionSystemInit)(kEight, 1), 1);
  QVSAMPLERATE_ENTRY rates[2];
  uint32_t size = sizeof rates;
  ASSERT_EQ(DEMO(m, QvDrvGetAcquisitionSystemCaps)(kEight, QV_CAPS_SAMPLE_RATE, nullptr, rates, &size), 1);
  EXPECT_STREQ(rates[0].Text, "2 MS/s");
  EXPECT_STREQ(rates[1].Text, "999 S/s");
  QVRANGE_ENTRY ranges[3];
  size = sizeof ranges;
  ASSERT_EQ(DEMO(m, QvDrvGetAcquisitionSystemCaps)(kEight, QV_CAPS_INPUT_RANGE, nullptr, ranges, &size), 1);
  EXPECT_STREQ(ranges[1].Text, "\xB1" "1 V");
}

TEST(Exports, ReinitialisationKeepsTheSystemAndItsConfiguration) {
  ImportFixture();
  DemoModule m;
  uint16_t count = 0;
  ASSERT_EQ(DEMO(m, QvDrvGetAcquisitionSystemCount)(0, &count), 2);
  ASSERT_EQ(DEMO(m, QvDrvAcquisitionSystemInit)(kTwelve, 1), 1);
  QVACQUISITIONCONFIG acq{104};
  ASSERT_EQ(DEMO(m, QvDrvGetParams)(kTwelve, QV_PARAM_ACQUISITION, &acq), 1);
  EXPECT_EQ(acq.Mode, 2u);
  acq.Depth = 4000;
  ASSERT_EQ(DEMO(m, QvDrvSetParams)(kTwelve, QV_PARAM_ACQUISITION, &acq), 1);
  ASSERT_EQ(DEMO(m, QvDrvAcquisitionSystemCleanup)(kTwelve), 1);
  EXPECT_EQ(DEMO(m, QvDrvAcquisitionSystemCleanup)(kEight), QV_E_INVALID_HANDLE);
  ASSERT_EQ(DEMO(m, QvDrvAcquisitionSystemInit)(kTwelve, 1), 1);
  acq = {104};
  ASSERT_EQ(DEMO(m, QvDrvGetParams)(kTwelve, QV_PARAM_ACQUISITION, &acq), 1);
  EXPECT_EQ(acq.Depth, 4000);
  uint32_t status = 7;
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionStatus)(kTwelve, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(DEMO(m, QvDrvDo)(kTwelve, QV_ACTION_TIMESTAMP_RESET, nullptr), 1);
}

// The dispatcher loads the library named in the registry's list and reaches its systems.
TEST(Exports, ThroughTheDispatcher) {
  ImportFixture();
  qv::os::RegKey drivers;
  ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), qv::os::ERROR_SUCCESS);
  ASSERT_EQ(drivers.WriteDword("QvDemo.dll", 1), qv::os::ERROR_SUCCESS);
  DemoModule disp("QvDisp.dll");
  ASSERT_TRUE(disp.loaded()) << qv::os::GetLastErrorText();
  uint16_t count = 0;
  ASSERT_GE(DEMO(disp, QvDrvGetAcquisitionSystemCount)(0, &count), 0);
  ASSERT_EQ(count, 2);
  uint32_t handles[4] = {};
  ASSERT_EQ(DEMO(disp, QvDrvGetAcquisitionSystemHandles)(handles, sizeof handles), 2);
  EXPECT_EQ(handles[1], kTwelve);
  const uint32_t system = 12 | 0x60000;  // as the resource manager numbers the second system
  ASSERT_EQ(DEMO(disp, QvDrvUpdateLookupTable)(kTwelve, system), 1);
  ASSERT_EQ(DEMO(disp, QvDrvAcquisitionSystemInit)(system, 1), 1);
  QVACQUISITIONCONFIG acq{104};
  ASSERT_EQ(DEMO(disp, QvDrvGetParams)(system, QV_PARAM_ACQUISITION, &acq), 1);
  EXPECT_EQ(acq.Mode, 2u);
  EXPECT_EQ(acq.SampleRate, 500000000);
  ASSERT_EQ(DEMO(disp, QvDrvAcquisitionSystemCleanup)(system), 1);
}

// A count query that finds nothing makes another process's exports answer 0 until a count query
// finds systems again.
TEST(Exports, TwoProcessesShareTheSystemsAvailableFlag) {
  const std::string peer = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "QvDemoPeer").string();
  auto runPeer = [&] { return WEXITSTATUS(std::system(peer.c_str())); };
  DemoModule m;
  QVSYSTEMINFO info{sizeof info};
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemInfo)(kEight, &info), QV_E_INVALID_HANDLE);  // available, none defined
  EXPECT_EQ(runPeer(), 0);
  ImportFixture();
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemInfo)(kEight, &info), 0);  // the peer found none
  uint32_t handles[2];
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemHandles)(handles, sizeof handles), 0);
  EXPECT_EQ(runPeer(), 2);
  EXPECT_EQ(DEMO(m, QvDrvGetAcquisitionSystemInfo)(kEight, &info), 1);
  EXPECT_STREQ(info.BoardName, "Demo eight");
}

}  // namespace
}  // namespace qv::demo::test
