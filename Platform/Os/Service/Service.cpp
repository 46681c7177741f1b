/*
 * Lets a program install, find, start, stop and remove services by keeping a registry entry, a
 * systemd unit file and the recorded run state in step. Handles are pointers registered in one
 * mutex-guarded set; a service handle carries just a name, so the calls that act on a service look
 * up its registry entry afresh through EntryOf. CreateService writes the registry first and the
 * unit second, and DeleteService takes away the unit first. Starting goes through systemctl, while
 * stopping signals the process that the status record names. Failures come back as null or FALSE
 * with the last error set.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "QvRegKey.h"
#include "QvRoot.h"
#include "ServiceRecord.h"

namespace qv::os {
namespace {

namespace fs = std::filesystem;
using svc::kServicesKey;

// Serves both as the fallback for the unit directory and as the directory a running systemd is
// taken to read; SystemdManagesUnits compares against it.
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

// What a handle stands for: the manager itself, with an empty name, or one service. No registry
// key is kept open here, so a handle may outlive its service.
struct ScObject {
  bool manager;
  std::string name;
};

// Guards the set and the lifetime of the objects in it. An object may be dereferenced only while
// this is held and after it was found in the set.
std::mutex g_objectsMu;
std::set<ScObject*> g_objects;

// The set owns the object from here until CloseServiceHandle deletes it.
SC_HANDLE AddObject(ScObject object) {
  auto* p = new ScObject(std::move(object));
  std::lock_guard lock(g_objectsMu);
  g_objects.insert(p);
  return reinterpret_cast<SC_HANDLE>(p);
}

// The object of a handle (a copy: the handle may be closed meanwhile), if it is one.
bool FindObject(SC_HANDLE h, bool manager, ScObject& out) {
  std::lock_guard lock(g_objectsMu);
  // The search compares pointer values only, so a null, closed or foreign handle is simply not
  // found and never dereferenced. The manager flag then refuses a service handle where a manager
  // is wanted, and the other way round.
  auto it = g_objects.find(reinterpret_cast<ScObject*>(h));
  if (it == g_objects.end() || (*it)->manager != manager) return false;
  out = **it;
  return true;
}

using detail::Fail;

SC_HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

std::string ServiceKey(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }
fs::path UnitFile(const std::string& name) { return ServiceUnitDir() / (name + ".service"); }

// The program of an image path: the quoted part, or the whole text when it is not quoted.
std::string ProgramOf(const std::string& imagePath, std::string* arguments = nullptr) {
  // For "/opt/a b/svc" -x the program is /opt/a b/svc and the arguments are -x with the blank
  // before it. Without quotes nothing is split off: /opt/svc -x is taken as one program path. A
  // missing closing quote is treated the same way.
  if (!imagePath.empty() && imagePath[0] == '"') {
    size_t close = imagePath.find('"', 1);
    if (close != std::string::npos) {
      if (arguments) *arguments = imagePath.substr(close + 1);
      return imagePath.substr(1, close - 1);
    }
  }
  if (arguments) arguments->clear();
  return imagePath;
}

// A word of a unit file: quoted, with systemd's specifier and variable characters escaped.
std::string UnitWord(const std::string& s) {
  // The escape goes in front of the character itself, so a"b%c$ becomes "a\"b%%c$$", outer quotes
  // included.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// For settings whose whole line is the text, where quotes need no escape: only the specifier
// character is doubled, so 50% becomes 50%%.
std::string UnitText(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// systemd runs and reads the unit directory: the service manager is there to ask.
bool SystemdManagesUnits() {
  std::error_code ec;
  // The first path exists only where systemd is the running init. The second test compares the
  // directories themselves, not their spelling, so a link to the default one counts; an error
  // gives false. With the unit directory set elsewhere, systemctl is therefore not called.
  return fs::exists("/run/systemd/system", ec) && fs::equivalent(ServiceUnitDir(), kDefaultUnitDir, ec);
}

// Runs systemctl with fixed arguments (no shell); true when it succeeded.
bool Systemctl(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into argv's strings, so argv must not change after this. Everything is
  // built before the fork, which leaves the child nothing to do but exec.
  std::vector<char*> p;
  for (auto& a : argv) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("systemctl", p.data());
    ::_exit(127);
  }
  int status = 0;
  // Blocks until systemctl has ended. A failed fork, an end by signal and the child's 127 for a
  // systemctl that could not be run all count as failure.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteFileAtomically(const fs::path& file, const std::string& text) {
  // The temporary file lies beside the target, so the rename stays within one file system and a
  // reader sees either the old text or the whole new one. The process id keeps two installing
  // processes off each other's file.
  auto temp = file;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    // The flush brings out write errors, such as a full disk, before the file takes the real name.
    if (!(out << text).flush()) {
      std::error_code ec;
      fs::remove(temp, ec);
      return false;
    }
  }
  // Sets mode 0644 explicitly, as the installer's umask could otherwise decide who can read the
  // unit.
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::rename(temp, file);
  return true;
}

// The account a service runs as: root for null or LocalSystem, else an existing user.
bool AccountUser(const char* startName, std::string& user) {
  std::string name = startName ? startName : "";
  if (name.empty() || name == "LocalSystem" || name == ".\\LocalSystem") {
    // An empty user stands for root: CreateService then writes no User= line and records
    // LocalSystem.
    user.clear();
    return true;
  }
  if (name.rfind(".\\", 0) == 0) name = name.substr(2);
  if (!::getpwnam(name.c_str())) return false;
  user = name;
  return true;
}

}  // namespace

fs::path ServiceUnitDir() {
  // Read on each call; a variable that is set but empty counts as not set.
  const char* dir = std::getenv("QV_SERVICE_UNIT_DIR");
  return dir && *dir ? fs::path(dir) : fs::path(kDefaultUnitDir);
}

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD) {
  // Empty strings pass as null does. The access mask is ignored here and in the other open calls,
  // so a handle carries no rights of its own.
  if ((machine && *machine) || (database && *database)) return FailHandle(ERROR_NOT_SUPPORTED);
  return AddObject({true, {}});
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD, DWORD serviceType,
                        DWORD startType, DWORD errorControl, const char* binaryPath, const char* loadOrderGroup,
                        DWORD*, const char* dependencies, const char* serviceStartName, const char*) {
  try {
    ScObject scm;
    if (!FindObject(manager, true, scm)) return FailHandle(ERROR_INVALID_HANDLE);
    std::string name = serviceName ? serviceName : "";
    if (!svc::ValidServiceName(name)) return FailHandle(ERROR_INVALID_NAME);
    std::string image = binaryPath ? binaryPath : "";
    std::string display = displayName && *displayName ? displayName : name;
    bool program = serviceType == SERVICE_WIN32_OWN_PROCESS;
    // A line break in the image path or display name would begin a new line in the unit file, and
    // with it a setting of its own.
    if (image.empty() || image.find_first_of("\r\n") != std::string::npos ||
        display.find_first_of("\r\n") != std::string::npos || startType > SERVICE_DISABLED ||
        (!program && serviceType != SERVICE_KERNEL_DRIVER && serviceType != SERVICE_FILE_SYSTEM_DRIVER)) {
      return FailHandle(ERROR_INVALID_PARAMETER);
    }
    std::string user;
    if (!AccountUser(serviceStartName, user)) return FailHandle(ERROR_INVALID_SERVICE_ACCOUNT);
    std::vector<std::string> depends;
    // Steps over each name and its NUL: for "A\0B\0\0" it takes A, then B, and stops at the empty
    // name.
    for (const char* d = dependencies; d && *d; d += std::strlen(d) + 1) depends.emplace_back(d);

    RegKey existing;
    // This check has to come before anything is written, because undo deletes the whole key and
    // would otherwise take an existing service's entry with it.
    if (existing.Open(HKEY_LOCAL_MACHINE, ServiceKey(name)) == ERROR_SUCCESS) return FailHandle(ERROR_SERVICE_EXISTS);
    RegKey key;
    LSTATUS s = key.Create(HKEY_LOCAL_MACHINE, ServiceKey(name));
    auto undo = [&](DWORD error) {
      key.Close();
      RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str());
      return FailHandle(error);
    };
    if (s != ERROR_SUCCESS) return FailHandle(static_cast<DWORD>(s));
    // The list is evaluated in full before the loop starts, so all six writes are attempted, in
    // this order, and the first error among them is the one reported.
    for (LSTATUS w : {key.WriteDword("Type", serviceType), key.WriteDword("Start", startType),
                      key.WriteDword("ErrorControl", errorControl),
                      key.WriteString("ImagePath", image, REG_EXPAND_SZ), key.WriteString("DisplayName", display),
                      key.WriteString("ObjectName", user.empty() ? "LocalSystem" : user)}) {
      if (w != ERROR_SUCCESS) return undo(static_cast<DWORD>(w));
    }
    if (!depends.empty() && (s = key.WriteMultiString("DependOnService", depends)) != ERROR_SUCCESS) {
      return undo(static_cast<DWORD>(s));
    }
    if (loadOrderGroup && *loadOrderGroup && (s = key.WriteString("Group", loadOrderGroup)) != ERROR_SUCCESS) {
      return undo(static_cast<DWORD>(s));
    }

    if (program) {
      std::string arguments;
      std::string exe = ProgramOf(image, &arguments);
      std::string unit = "# The service \"" + UnitText(display) + "\"; written when it was installed, removed with it.\n"
                         "[Unit]\nDescription=" + UnitText(display) + "\n";
      // After= only sets the order when both services are being started; it does not start the
      // other one.
      for (const auto& d : depends) unit += "After=" + UnitText(d) + ".service\n";
      // With Type=notify systemd regards the service as started once it reports READY=1, and
      // NotifyAccess=main accepts that report from its main process only.
      unit += "\n[Service]\nType=notify\nNotifyAccess=main\n";
      // A unit does not inherit the installer's environment, so the root is written down;
      // otherwise the service could look for its registry below the default root.
      unit += "Environment=" + UnitWord("QV_ROOT=" + RootDir().string()) + "\n";
      if (!user.empty()) unit += "User=" + user + "\n";
      std::string args;
      // The arguments keep their own blanks and quotes, since UnitWord would fuse them into one
      // word. Only % and $ are doubled, so -d %h becomes -d %%h.
      for (char c : arguments) args += c == '%' ? std::string("%%") : c == '$' ? std::string("$$") : std::string(1, c);
      unit += "ExecStart=" + UnitWord(exe) + args + "\n";
      // The enable step below needs this section to know which target should pull the service in
      // at boot.
      if (startType == SERVICE_AUTO_START) unit += "\n[Install]\nWantedBy=multi-user.target\n";
      std::error_code ec;
      fs::create_directories(ServiceUnitDir(), ec);
      if (!WriteFileAtomically(UnitFile(name), unit)) return undo(ERROR_ACCESS_DENIED);
      if (SystemdManagesUnits()) {
        Systemctl({"daemon-reload"});
        if (startType == SERVICE_AUTO_START) Systemctl({"enable", name + ".service"});
      }
    }
    return AddObject({false, name});
  } catch (const fs::filesystem_error& e) {
    return FailHandle(ErrorFromErrno(e.code().value()));
  } catch (...) {
    return FailHandle(ERROR_INVALID_FUNCTION);
  }
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD) {
  ScObject scm;
  if (!FindObject(manager, true, scm)) return FailHandle(ERROR_INVALID_HANDLE);
  std::string name = serviceName ? serviceName : "";
  if (!svc::ValidServiceName(name)) return FailHandle(ERROR_INVALID_NAME);
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, ServiceKey(name)) != ERROR_SUCCESS) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  return AddObject({false, name});
}

namespace {

// The registry entry of a service handle's service; false with the last error set.
bool EntryOf(SC_HANDLE service, ScObject& object, RegKey& key) {
  // The entry is opened anew for each call, so a service deleted through another handle is noticed
  // here. On success the key stays open for the caller to read from.
  if (!FindObject(service, false, object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (key.Open(HKEY_LOCAL_MACHINE, ServiceKey(object.name)) != ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  return true;
}

}  // namespace

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  ScObject object;
  RegKey key;
  if (!EntryOf(service, object, key)) return FALSE;
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  *status = svc::ReadStatus(object.name, key.ReadDword("Type", SERVICE_WIN32_OWN_PROCESS), nullptr);
  return TRUE;
}

BOOL StartService(SC_HANDLE service, DWORD, const char**) {
  ScObject object;
  RegKey key;
  if (!EntryOf(service, object, key)) return FALSE;
  if (key.ReadDword("Start", SERVICE_DEMAND_START) == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  // Any state but stopped is refused, a pending start or stop included.
  if (svc::ReadStatus(object.name, SERVICE_WIN32_OWN_PROCESS, nullptr).dwCurrentState != SERVICE_STOPPED) {
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  // A missing Type reads as 0 here and is refused, as are driver services, which have no unit to
  // start.
  if (key.ReadDword("Type", 0) != SERVICE_WIN32_OWN_PROCESS || !SystemdManagesUnits()) return Fail(ERROR_NOT_SUPPORTED);
  // For a notify unit systemctl waits until the service has reported ready or failed, so TRUE
  // means it came up. Whatever went wrong, the caller sees the timeout error.
  return Systemctl({"start", object.name + ".service"}) ? TRUE : Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  ScObject object;
  RegKey key;
  if (!EntryOf(service, object, key)) return FALSE;
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  pid_t pid = 0;
  *status = svc::ReadStatus(object.name, key.ReadDword("Type", SERVICE_WIN32_OWN_PROCESS), &pid);
  if (control == SERVICE_CONTROL_INTERROGATE) {
    // The status is already filled in at this point, even when a stopped service makes the call
    // fail.
    return status->dwCurrentState == SERVICE_STOPPED ? Fail(ERROR_SERVICE_NOT_ACTIVE) : TRUE;
  }
  if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if (status->dwCurrentState == SERVICE_STOPPED || !pid) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (!(status->dwControlsAccepted & SERVICE_ACCEPT_STOP)) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // The record names a process; it is signalled only when it runs the service's own program, so
  // a forged record cannot turn a stop into a kill of another process.
  std::error_code ec;
  std::string image;
  key.QueryString("ImagePath", image);
  fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // The kernel's link gives the file the process really runs, and the comparison is by file
  // identity, so an ImagePath that goes through a link still matches. A process that has already
  // ended leaves an error and is refused as well.
  if (ec || !fs::equivalent(running, ProgramOf(image), ec) || ec) return Fail(ERROR_ACCESS_DENIED);
  if (::kill(pid, SIGTERM) != 0) return Fail(ErrorFromErrno(errno));
  // Like the service manager, return once the service's handler has taken the stop (its state
  // has left the one it had), or after the manager's 30 s: callers poll for "stop pending" next.
  const DWORD before = status->dwCurrentState;
  // 3000 rounds of 10 ms make the 30 s. Running out of time still returns TRUE, with the last
  // state read. A service already in stop pending is not waited for.
  for (int wait = 0; wait < 3000 && before != SERVICE_STOP_PENDING; ++wait) {
    *status = svc::ReadStatus(object.name, key.ReadDword("Type", SERVICE_WIN32_OWN_PROCESS), nullptr);
    if (status->dwCurrentState != before) break;
    ::usleep(10'000);
  }
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  ScObject object;
  RegKey key;
  if (!EntryOf(service, object, key)) return FALSE;
  key.Close();
  bool managed = SystemdManagesUnits();
  // Done while the unit file is still there, so that systemd can find the unit whose boot link it
  // should drop. The running process, if there is one, is not stopped by any of this.
  if (managed) Systemctl({"disable", object.name + ".service"});
  std::error_code ec;
  // Removing a file that does not exist is no error, which lets driver services pass. On a real
  // failure the registry entry is still in place, so the deletion can be tried again.
  fs::remove(UnitFile(object.name), ec);
  if (ec) return Fail(ErrorFromErrno(ec.value()));
  LSTATUS s = RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKey(object.name).c_str());
  if (s != ERROR_SUCCESS) return Fail(static_cast<DWORD>(s));
  if (managed) Systemctl({"daemon-reload"});
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard lock(g_objectsMu);
  // A second close of the same handle finds nothing and fails cleanly. Calls in progress on other
  // threads work on their own copy of the object and are not disturbed.
  auto it = g_objects.find(reinterpret_cast<ScObject*>(handle));
  if (it == g_objects.end()) return Fail(ERROR_INVALID_HANDLE);
  delete *it;
  g_objects.erase(it);
  return TRUE;
}

}  // namespace qv::os
