// A driver module in the kernel host on simulated boards: the package installed in the test's
// root, the host started on the test's machine and stopped without rule violations, the symbolic
// links it publishes and its control commands.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "QvDeviceProtocol.h"
#include "QvDriverIoctl.h"
#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvSync.h"
#include "TestHost.h"

namespace qv::kdrv::test {

// Link name to the device it leads to (lower-case names).
using Links = std::map<std::string, std::string>;

class DriverHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallPackage());
    std::string error;
    ASSERT_TRUE(host.Start(Machine(), "", &error)) << error;
  }
  void TearDown() override {
    std::string status;
    if (host.running() && host.control.Ok("status", &status)) {
      EXPECT_NE(status.find("violations=0 "), std::string::npos) << status << "\n" << host.Output();
    }
    EXPECT_TRUE(host.Stop()) << host.Output();
  }
  // The registry entries and firmware files the driver runs with (false when they do not install).
  virtual bool InstallPackage() = 0;
  // The machine the host starts with.
  virtual std::string Machine() const { return ""; }

  // Every symbolic link the host publishes.
  static Links CurrentLinks() {
    namespace fs = std::filesystem;
    Links links;
    const fs::path dir = os::wire::LinkSocketPath("x").parent_path();
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_symlink()) links[entry.path().filename()] = fs::read_symlink(entry.path()).filename();
    }
    return links;
  }
  // The texts (%2) of a source's System-log entries, oldest first.
  static std::vector<std::string> SourceTexts(const std::string& source) {
    std::vector<std::string> texts;
    os::EventLogReader log("System");
    for (os::EventRecord record; log.Next(record);) {
      if (record.source == source) texts.insert(texts.begin(), record.strings.size() > 1 ? record.strings[1] : "");
    }
    return texts;
  }
  // The host stopped and started again on the same root: its boards power up from their flash.
  bool RestartHost() {
    std::string error;
    if (!host.Stop()) return false;
    if (host.Start(Machine(), "", &error)) return true;
    std::cerr << error;
    return false;
  }
  // A DWORD of a driver service's Parameters key (made when missing).
  static bool SetServiceParameter(const std::string& service, const char* name, uint32_t value) {
    os::RegKey parameters;
    return parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters") ==
               os::ERROR_SUCCESS &&
           parameters.WriteDword(name, value) == os::ERROR_SUCCESS;
  }
  bool Command(const std::string& command) {
    std::string reply;
    const bool ok = host.control.Ok(command, &reply);
    if (!ok) std::cerr << command << ": " << reply << "\n";
    return ok;
  }

  kernelhost::test::TestHost host;
};

// An owner killed mid-acquisition leaves its system free for the next: the second process
// (inSecondProcess answers -1 for one killed) initialises the system, registers its end event,
// starts and dies; then another client initialises, starts and aborts.
template <class Client, class RunInSecondProcess>
void ExpectKilledOwnerLeavesSystemFree(const char* device, RunInSecondProcess inSecondProcess) {
  EXPECT_EQ(inSecondProcess([device] {
              Client owner(device);
              if (owner.Init() != 1) return 1;
              HANDLE end = os::CreateEvent(true, false);
              QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
              if (owner.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration) != 1) return 2;
              if (!owner.Action(IOCTL_QV_START_ACQUISITION)) return 3;
              kill(getpid(), SIGKILL);
              return 4;
            }),
            -1);
  Client next(device);
  EXPECT_EQ(next.Init(), 1);
  EXPECT_TRUE(next.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_TRUE(next.Action(IOCTL_QV_ABORT));
}

// What one transfer request sent raw answered.
struct Outcome {
  int32_t status = 0x7FFFFFFF;
  OUT_PARAMS_TRANSFERDATA result{};
  bool sent = false;
};

// One synchronous single-chunk transfer request of length bytes into bytes, its output buffer (the
// rest a guard; no buffer when null or empty), offered as bufferLength bytes when given; of the
// on-board processing results with processing.
template <class Client>
Outcome SendTransfer(Client& system, uint16_t channel, uint32_t mode, uint32_t segment, int64_t start, int64_t length,
                     std::vector<uint8_t>* bytes, uint32_t bufferLength = 0, bool processing = false) {
  Outcome o;
  QVDRV_TRANSFER_REQUEST request{};
  request.ProcessingResult = processing;
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = channel;
  request.Mode = mode;
  request.Segment = segment;
  request.StartAddress = start;
  request.Length = length;
  request.Buffer = bytes && !bytes->empty() ? bytes->data() : nullptr;
  request.Result = &o.result;
  request.Status = &o.status;
  uint32_t out = 0;
  if (request.Buffer) {
    out = bufferLength ? bufferLength : static_cast<uint32_t>(std::min<int64_t>(length, bytes->size()));
  }
  o.sent = system.Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, request.Buffer, out);
  return o;
}

}  // namespace qv::kdrv::test
