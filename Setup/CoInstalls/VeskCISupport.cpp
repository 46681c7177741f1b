/*
 * Finds the folder a driver package was installed from, runs the package's setup program and
 * writes events to the Application log. The exported functions at the end pass their work to the
 * helpers above them through GuardOr, with a fallback value for each. The folder that
 * GetMediaRootDirectory yields has the form CompleteSetup searches, and the result of
 * CompleteSetup tells success, failure and "nothing run" apart. The event source needs no set-up
 * call, because a static object registers it while the library is loading.
 */
#include "VeskCISupport.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "QvEventLog.h"
#include "QvEventMessageTable.h"
#include "QvFileApi.h"
#include "QvGuard.h"
#include "QvProcessStart.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvSync.h"

namespace qv::cisupport {

namespace {

using os::BOOL;
using os::DWORD;

// The %1 in each text is filled by the single insertion string that ReportLogEvent passes. An id
// without an entry here can still be logged, but its event has no text to format.
inline constexpr os::MessageDef kMessages[] = {
    {kSetupInstalled, "Setup was installed. %1\r\n"},
    {kDeviceAlreadyInstalled, "Device was already installed. %1\r\n"},
    {kSetupNotFound, "Setup was not found. %1\r\n"},
    {kKeyNotCreated, "Unable to create key or key was not present. %1\r\n"},
    {kSetupEndedWithError, "Setup ended with an error. %1\r\n"},
};
QV_MESSAGE_TABLE(kMessages);

constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VeskCoInstaller";

// The file of this library, which holds the message table.
std::string OwnFile() {
  Dl_info info{};
  // Looking up the address of a function defined here yields the library's file rather than the
  // host program's. An empty result means the loader could not name the file.
  if (::dladdr(reinterpret_cast<const void*>(&OwnFile), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  return ::realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

// The event source, registered when the library comes into a process: once, and only with this
// library's own file as the message file.
struct SourceRegistration {
  SourceRegistration() {
    const std::string file = OwnFile();
    os::RegKey key;
    if (file.empty() || key.Open(HKEY_LOCAL_MACHINE, kSourceKey) == os::ERROR_SUCCESS) {
      // Nothing is written when both values already match. If the library is loaded from another
      // path, the comparison fails and the source is registered again with the new file.
      if (key.ReadString("EventMessageFile") == file && key.ReadDword("TypesSupported", 0) == 7) return;
    }
    os::InstallEventSource("Application", kEventSource, file, 7);
  }
} gSourceRegistration;

void Progress(bool shown) {
  if (shown) std::fprintf(stderr, "Completing driver setup. This may take a few minutes.\n");
}

// Who may have put a program where it is: root or the owner of the computer's root.
bool TrustedOwner(uid_t owner) {
  struct stat root;
  // Root is accepted without looking at the file system. If the root folder cannot be read, root
  // is the only owner left that passes.
  return owner == 0 || (::stat(os::RootDir().c_str(), &root) == 0 && owner == root.st_uid);
}

// The setup program and every folder above it up to the root belong to a trusted owner and may be
// written by nobody else: a program that anyone could have placed there is not run with the
// installer's rights.
bool MayRun(const std::string& path) {
  const auto host = os::HostPath(path);
  if (!host) return false;
  const std::filesystem::path root = os::RootDir();
  // Starts at the program itself and climbs one folder at a time, so one writable folder high up
  // is enough to refuse a well-protected file.
  for (std::filesystem::path at = *host;; at = at.parent_path()) {
    struct stat st;
    // The mask 022 covers the write bits of group and others. lstat judges a symbolic link itself
    // and not its target; Linux gives links mode 0777, so a link on the path is refused.
    if (::lstat(at.c_str(), &st) != 0 || !TrustedOwner(st.st_uid) || (st.st_mode & 022) != 0) {
      std::fprintf(stderr, "Setup program not run: %s may be written by others\n", at.c_str());
      return false;
    }
    // The test comes after the checks, so the root folder is checked too. The second condition
    // ends the climb at "/", whose parent is itself, for a path that does not pass through the
    // root.
    if (at == root || at == at.parent_path()) return true;
  }
}

// Runs a setup program to its end: 1 (done), 0 (another exit code), -1 (not started).
int RunSetup(const std::string& path, const std::vector<std::string>& arguments) {
  DWORD type = 0;
  // A file that is no program and one that may not run give the same result as a missing one,
  // which lets Complete go on to its next candidate.
  if (!os::GetBinaryType(path.c_str(), &type) || !MayRun(path)) return kSetupNotRun;
  os::PROCESS_INFORMATION process;
  if (!os::CreateProcess(path.c_str(), arguments, &process)) return kSetupNotRun;
  // The installer waits for the end whatever asks it to stop meanwhile: the result counts.
  os::WaitForSingleObject(process.hProcess, os::INFINITE);
  // Starts as a failure, so if GetExitCodeProcess leaves it unset the run is not taken for a
  // success.
  DWORD code = 1;
  os::GetExitCodeProcess(process.hProcess, &code);
  os::CloseHandle(process.hProcess);
  if (code == 0) return kSetupDone;
  std::fprintf(stderr, "%s ended with exit code %u\n", path.c_str(), code);
  return kSetupFailed;
}

std::string WithSeparator(std::string folder) {
  if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += '\\';
  return folder;
}

// The search goes on only while the result is kSetupNotRun. A program that ran and failed
// therefore ends it just as a successful one does.
int Complete(const char* mediaRoot, const char* const* argumentList) {
  std::vector<std::string> arguments;
  for (const char* const* a = argumentList; a && *a; ++a) arguments.emplace_back(*a);
  Progress(true);
  int result = kSetupNotRun;
  // Only a path that begins with a drive, such as "E:", is searched level by level. A null or
  // other path goes straight to the CD-ROM drives.
  if (mediaRoot && std::strlen(mediaRoot) >= 2 && mediaRoot[1] == ':') {
    const std::string root(mediaRoot);
    std::string candidate = root.substr(0, 2);
    // For "E:\Drivers\Board\" the first pass takes "\Drivers" (positions 2 to 9) and tries
    // E:\Drivers\Setup.exe; the second adds "\Board" and tries E:\Drivers\Board\Setup.exe.
    for (size_t at = 2; result == kSetupNotRun && at < root.size();) {
      const size_t end = root.find_first_of("\\/", at + 1);
      const std::string level = root.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? root.size() : end;
      // A trailing or doubled separator gives a level without a name, which would only repeat the
      // previous candidate.
      if (level.find_first_not_of("\\/") == std::string::npos) continue;
      candidate += level;
      result = RunSetup(WithSeparator(candidate) + "Setup.exe", arguments);
    }
  }
  if (result == kSetupNotRun) {
    char drives[100];
    const DWORD length = os::GetLogicalDriveStrings(sizeof drives, drives);
    // The buffer holds drive strings one after another, each ended by a null, so "D:\" at 0 puts
    // the next one at 4. A length that does not fit the buffer means the list was not delivered,
    // and no drive is tried.
    for (size_t at = 0; result == kSetupNotRun && length < sizeof drives && at < length;) {
      const std::string drive(drives + at);
      at += drive.size() + 1;
      if (os::GetDriveType(drive.c_str()) == os::DRIVE_CDROM) result = RunSetup(drive + "LumatraceDrv\\Setup.exe", arguments);
    }
  }
  return result;
}

bool SameFolder(std::string a, std::string b) {
  a = WithSeparator(a);
  b = WithSeparator(b);
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The size must be at least 1, as one byte is kept for the terminator. Longer text is cut to size
// - 1 characters.
void CopyInto(char* block, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(block, text.data(), n);
  block[n] = '\0';
}

// May return FALSE with some blocks already allocated; GetMediaRootDirectory frees them, so the
// early returns here do not.
BOOL MediaRoot(setup::HDEVINFO set, setup::SP_DEVINFO_DATA* device, char** mediaRoot, char** description, char** tagFile) {
  setup::SP_DRVINFO_DATA_A driver{};
  driver.cbSize = sizeof driver;
  if (!setup::SetupDiGetSelectedDriver(set, device, &driver)) return os::FALSE;
  std::vector<char> detailBytes(sizeof(setup::SP_DRVINFO_DETAIL_DATA_A));
  auto* detail = reinterpret_cast<setup::SP_DRVINFO_DETAIL_DATA_A*>(detailBytes.data());
  detail->cbSize = sizeof *detail;
  // The buffer has room for the fixed part of the structure only. A complaint about its size is
  // accepted because InfFileName lies in that part, and nothing else is read.
  if (!setup::SetupDiGetDriverInfoDetail(set, device, &driver, detail, static_cast<DWORD>(detailBytes.size()), nullptr) &&
      os::GetLastError() != os::ERROR_INSUFFICIENT_BUFFER) {
    return os::FALSE;
  }
  const std::string inf = detail->InfFileName;
  const size_t cut = inf.find_last_of("\\/");
  // The folder keeps its last separator, so cut + 1 is its length: 17 for
  // "E:\Drivers\Board\board.inf". A name without a folder is refused.
  if (cut == std::string::npos || cut + 1 > 259) return os::FALSE;
  const std::string folder = inf.substr(0, cut + 1);
  *mediaRoot = static_cast<char*>(std::calloc(1, kMediaRootSize));
  if (!*mediaRoot) return os::FALSE;
  CopyInto(*mediaRoot, kMediaRootSize, folder);
  char windows[os::MAX_PATH];
  if (os::GetWindowsDirectory(windows, sizeof windows) >= sizeof windows) return os::FALSE;
  if (!SameFolder(folder, WithSeparator(windows) + "Inf\\")) return os::TRUE;  // the INF is still on the media

  setup::HINF hinf = setup::SetupOpenInfFile(inf.c_str(), nullptr, setup::INF_STYLE_WIN4, nullptr);
  if (!hinf) return os::FALSE;
  bool ok = false;
  setup::INFCONTEXT line;
  char source[os::MAX_PATH];
  // An INF in the Windows folder no longer shows where it came from, so the path must be recorded
  // in its own VeskCoInstaller section. Without that entry the call fails.
  if (setup::SetupFindFirstLine(hinf, "VeskCoInstaller", "OriginalInfSourcePath", &line) &&
      setup::SetupGetStringField(&line, 1, source, sizeof source, nullptr) && source[0] != '\0') {
    // Replaces the Inf folder that was put in the block above.
    CopyInto(*mediaRoot, kMediaRootSize, WithSeparator(source));
    *description = static_cast<char*>(std::calloc(1, kDescriptionSize));
    *tagFile = static_cast<char*>(std::calloc(1, kTagFileSize));
    // Both texts are required: if either allocation or lookup fails, the caller gets none of the
    // three blocks.
    ok = *description && *tagFile &&
         setup::SetupGetSourceInfo(hinf, 1, setup::SRCINFO_DESCRIPTION, *description, 257, nullptr) &&
         setup::SetupGetSourceInfo(hinf, 1, setup::SRCINFO_TAGFILE, *tagFile, 261, nullptr);
  }
  setup::SetupCloseInfFile(hinf);
  return ok ? os::TRUE : os::FALSE;
}

}  // namespace

}  // namespace qv::cisupport

using namespace qv;

QV_EXPORT os::BOOL GetMediaRootDirectory(setup::HDEVINFO set, setup::SP_DEVINFO_DATA* device, char** mediaRoot,
                                         char** description, char** tagFile) {
  // Checked before the outputs are cleared. Whatever the caller's pointers held is overwritten,
  // not freed.
  if (!mediaRoot || !description || !tagFile) return os::FALSE;
  *mediaRoot = *description = *tagFile = nullptr;
  const os::BOOL found =
      GuardOr(os::FALSE, [&] { return cisupport::MediaRoot(set, device, mediaRoot, description, tagFile); });
  // Covers the guard's fallback as well as an ordinary FALSE. Outputs not reached are still null,
  // which free accepts.
  if (!found) {
    for (char** block : {mediaRoot, description, tagFile}) {
      std::free(*block);
      *block = nullptr;
    }
  }
  return found;
}

QV_EXPORT int CompleteSetup(const char* mediaRoot, const char* const* arguments) {
  return GuardOr(cisupport::kSetupNotRun, [&] { return cisupport::Complete(mediaRoot, arguments); });
}

QV_EXPORT void ReportLogEvent(const char* text, os::DWORD eventId) {
  GuardOr(0, [&] {
    const HANDLE source = os::RegisterEventSource(nullptr, cisupport::kEventSource);
    // Without a source the event is dropped and the caller is not told.
    if (source == 0) return 0;
    const std::string insertion = std::string(text ? text : "").substr(0, 255);
    const char* strings[] = {insertion.c_str()};
    // The type follows from the listed ids and not from the bits of the number, so an unlisted id
    // such as 0x00020099 is logged as success.
    const os::WORD type = (eventId == cisupport::kSetupInstalled || eventId == cisupport::kDeviceAlreadyInstalled)
                              ? os::EVENTLOG_INFORMATION_TYPE
                          : (eventId == cisupport::kSetupNotFound || eventId == cisupport::kKeyNotCreated ||
                             eventId == cisupport::kSetupEndedWithError)
                              ? os::EVENTLOG_ERROR_TYPE
                              : os::EVENTLOG_SUCCESS;
    os::ReportEvent(source, type, 0, eventId, nullptr, 1, 0, strings, nullptr);
    os::DeregisterEventSource(source);
    return 0;
  });
}
