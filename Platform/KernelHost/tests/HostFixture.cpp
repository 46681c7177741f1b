#include "HostFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvSync.h"

namespace qv::kernelhost::test {

namespace fs = std::filesystem;

namespace {

void Registry() {
  os::RegKey service;
  ASSERT_EQ(service.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTestWdm"), os::ERROR_SUCCESS);
  service.WriteDword("Type", 1);
  service.WriteDword("Start", 3);
  service.WriteString("ImagePath", "System32\\Drivers\\QvTestWdm.sys");
  os::RegKey parameters;
  ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTestWdm\\Parameters"),
            os::ERROR_SUCCESS);
  parameters.WriteDword("TestValue", 42);
  parameters.WriteString("Label", "a label longer than sixteen bytes");
  os::RegKey board;
  ASSERT_EQ(board.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_7E57"), os::ERROR_SUCCESS);
  board.WriteString("Service", "QvTestWdm");
}

}  // namespace

void HostTest::SetUp() {
  Registry();
  StartHost("slot 0 TestDevice memory=64M\nslot 1 TestDevice memory=1M\n");
}

void HostTest::StartHost(const std::string& machine, const std::string& extraArguments) {
  std::ofstream(os::MachineDir() / "machine.conf") << machine;
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "QvKernelHost";
  logPath = (os::RootDir() / "host.log").string();
  std::vector<std::string> words{program.string(), "--model-module", "QvSimTestDevice", "--checked"};
  std::istringstream extra(extraArguments);
  for (std::string w; extra >> w;) words.push_back(w);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_EQ(posix_spawn(&host, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_TRUE(control.Connect(std::chrono::seconds(20))) << HostOutput();
  ASSERT_TRUE(control.Ok("ping"));
}

void HostTest::StopHost() {
  if (host <= 0) return;
  ::kill(host, SIGTERM);
  int status = 0;
  ::waitpid(host, &status, 0);
  host = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << HostOutput();
}

void HostTest::TearDown() {
  std::string status;
  if (host > 0 && control.Ok("status", &status)) {
    EXPECT_NE(status.find("violations=0 "), std::string::npos) << status << "\n" << HostOutput();
  }
  StopHost();
}

std::string HostTest::HostOutput() const {
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

HANDLE HostTest::Open(const char* name, bool overlapped) {
  const HANDLE h = os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING,
                                  overlapped ? os::FILE_FLAG_OVERLAPPED : 0, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << ": error " << os::GetLastError() << "\n" << HostOutput();
  return h;
}

}  // namespace qv::kernelhost::test
