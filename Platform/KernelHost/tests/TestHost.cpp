#include "TestHost.h"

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

namespace qv::kernelhost::test {

namespace fs = std::filesystem;

namespace {

bool Registry() {
  os::RegKey service, parameters, board, older;
  if (service.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTestWdm") != os::ERROR_SUCCESS ||
      parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTestWdm\\Parameters") != os::ERROR_SUCCESS ||
      board.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_7E57") != os::ERROR_SUCCESS ||
      older.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_7E58") != os::ERROR_SUCCESS) {
    return false;
  }
  service.WriteDword("Type", 1);
  service.WriteDword("Start", 3);
  service.WriteString("ImagePath", "System32\\Drivers\\QvTestWdm.sys");
  parameters.WriteDword("TestValue", 42);
  parameters.WriteString("Label", "a label longer than sixteen bytes");
  board.WriteString("Service", "QvTestWdm");
  older.WriteString("Service", "QvTestWdm");
  return true;
}

}  // namespace

bool TestHost::Start(const std::string& machine, const std::string& extraArguments, std::string* error) {
  if (!Registry()) {
    *error = "cannot write the registry";
    return false;
  }
  std::ofstream(os::MachineDir() / "machine.conf") << machine;
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "QvKernelHost";
  logPath_ = (os::RootDir() / "host.log").string();
  std::vector<std::string> words{program.string(), "--model-module", "QvSimTestDevice", "--checked"};
  std::istringstream extra(extraArguments);
  for (std::string w; extra >> w;) words.push_back(w);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = "cannot start " + program.string();
    pid_ = -1;
    return false;
  }
  // Instrumented trees on a loaded machine bring the host and its boards up far slower than a
  // plain one.
  if (!control.Connect(std::chrono::seconds(60)) || !control.Ok("ping")) {
    *error = "the host does not answer:\n" + Output();
    return false;
  }
  return true;
}

bool TestHost::Stop() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TestHost::Output() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qv::kernelhost::test
