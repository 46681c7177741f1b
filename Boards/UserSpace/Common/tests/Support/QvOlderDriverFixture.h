// The fixture of an older library's tests over its real driver: the family's package installed,
// the kernel host started on a machine of the family's simulated boards, the library loaded by
// name, its systems counted, listed and initialised; one acquisition at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "QvFamilyFixture.h"
#include "QvSync.h"
#include "QvTestSupport.h"
#include "Rk300Package.h"
#include "TestHost.h"

namespace qv::hwlib::test {

class OlderDriverFixture : public ::testing::Test {
 protected:
  // service: the family's kernel service ("QvImber"); the library is "<service>.dll".
  OlderDriverFixture(std::string service, std::string machine)
      : service_(std::move(service)), machine_(std::move(machine)), library(libraryName_.c_str()) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(kdrv::rk300::test::InstallOlderPackage(service_, 1, &error)) << error;
    ASSERT_TRUE(host.Start(machine_, "", &error)) << error;
  }
  void TearDown() override {
    library.Unload();
    if (host.running()) {
      EXPECT_TRUE(host.Stop()) << host.Output();
    }
  }

  // Loads the library; counts, lists and initialises its systems, which must number `count`.
  std::vector<uint32_t> InitSystems(uint16_t count) {
    std::vector<uint32_t> handles(count);
    EXPECT_TRUE(library.Load()) << os::GetLastErrorText();
    if (!library.module) return {};
    uint16_t counted = 0;
    EXPECT_EQ(e().QvDrvGetAcquisitionSystemCount(0, &counted), QV_STATUS_SUCCESS);
    EXPECT_EQ(counted, count);
    EXPECT_EQ(e().QvDrvGetAcquisitionSystemHandles(handles.data(), count * sizeof(uint32_t)), count);
    for (const uint32_t handle : handles) EXPECT_EQ(e().QvDrvAcquisitionSystemInit(handle, 1), QV_STATUS_SUCCESS);
    return handles;
  }

  QVSYSTEMINFO Info(uint32_t handle) {
    QVSYSTEMINFO info{sizeof info};
    EXPECT_EQ(e().QvDrvGetAcquisitionSystemInfo(handle, &info), QV_STATUS_SUCCESS);
    return info;
  }

  // Starts the committed acquisition and waits for its end and for the board to report ready.
  void Acquire(uint32_t handle) {
    HANDLE end = os::CreateEvent(true, false);
    ASSERT_EQ(e().QvDrvRegisterEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), QV_STATUS_SUCCESS);
    ASSERT_EQ(e().QvDrvDo(handle, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
    uint32_t status = 9;
    EXPECT_EQ(e().QvDrvGetAcquisitionStatus(handle, &status), QV_STATUS_SUCCESS);
    EXPECT_LE(status, 2u);
    ASSERT_EQ(os::WaitForSingleObject(end, os::INFINITE), os::WAIT_OBJECT_0);
    // The driver's polling thread reports the board ready soon after the event.
    qv::test::WaitUntil(
        [&] { return e().QvDrvGetAcquisitionStatus(handle, &status) == QV_STATUS_SUCCESS && status == 0; },
        std::chrono::milliseconds(1));
    EXPECT_EQ(status, 0u);
    os::CloseHandle(end);
  }

  DriverEntries& e() { return library.entries; }

 private:
  const std::string service_;
  const std::string machine_;
  const std::string libraryName_ = service_ + ".dll";

 protected:
  kernelhost::test::TestHost host;
  Library library;
};

}  // namespace qv::hwlib::test
