// Oldsweep: removes what older driver packages of the maker left on a computer (devices of the
// legacy setup classes, INF files, the 9x VxD registration, files and registry keys listed in
// FileLegacy.ini, shortcuts on every fixed drive), logging every action to
// C:\Windows\VeskOldsweep.log. It has no window: its progress texts and message boxes go to
// standard error as "<caption>: <text>".
#pragma once

#include <string>

#include "QvSetupApi.h"

namespace qv::oldsweep {

// The tool's settings: the maker's two setup classes (the package's INFs use the legacy board
// class), the outside kit's class, Windows' System class, and the old SDK's product code.
inline constexpr setup::GUID kVeskDeviceClass{0x6F1A3C52, 0x84D7, 0x4E0B, {0x9C, 0x21, 0x5A, 0x7E, 0x3D, 0x9B, 0x0C, 0x41}};
inline constexpr setup::GUID kLegacyBoardClass{0xB8E4D1F0, 0x2C6A, 0x4F93, {0xA5, 0xD8, 0x17, 0xC3, 0xE0, 0x9F, 0x6B, 0x24}};
inline constexpr setup::GUID kJungoClass{0xC671678C, 0x82C1, 0x43F3, {0xD7, 0x00, 0x00, 0x49, 0x43, 0x3E, 0x9A, 0x4B}};
inline constexpr setup::GUID kSystemClass{0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr const char* kOldSdkProductCode = "{E2C7A915-3B48-4D6E-8F01-9A4B6C2D7E53}";
inline constexpr const char* kMutexName = "VESKOldsweep";
inline constexpr const char* kCaption = "Oldsweep";

// The system kinds of GetVersionEx.
enum class SystemKind { Unknown = 0, Windows9x = 1, Nt4 = 2, Nt5OrLater = 3 };

struct SystemInfo {
  SystemKind kind = SystemKind::Unknown;
  bool nt = false;        // platform NT, whatever its version
  bool win98OrMe = false; // platform 1 above version 4.0
};
SystemInfo GetSystemInfo();

// The log: appended to on every run, opened and closed for each line. A heading is "\n%s\n", an
// item "\t%s\n"; a text longer than 255 characters is cut there.
class CleanupLog {
 public:
  // Opens the log in the Windows directory: heading "Log File Started", local date and time.
  void Open();
  // Heading "Log File Ended", local date and time.
  void Close();
  void Heading(const std::string& text) const;
  void Item(const std::string& text) const;
  // The log file's Windows path ("C:\WINDOWS\VeskOldsweep.log"); empty before Open.
  const std::string& path() const { return path_; }

 private:
  void Write(const char* format, const std::string& text) const;
  void DateAndTime() const;

  std::string path_;
};

// What a step reports: 1 (or 0) when it went well, -1 when something failed.
bool IsUserAdministrator();
int RemoveClassDevices(const CleanupLog& log, const setup::GUID& classGuid);
int UnregisterLegacyVxd(const CleanupLog& log, const std::string& name, const std::string& parent);
void CleanInfFiles(const CleanupLog& log, const std::string& infClass);

// From FileLegacy.ini in the current directory (LegacyFiles.cpp).
int CleanLegacyFiles(const CleanupLog& log, bool sdk);
int CleanTesselDrivers(const CleanupLog& log);
int CleanSintraDrivers(const CleanupLog& log);
// Deletes HKLM\<parent><name> and its subkeys: 0, or a Windows error (ERROR_FILE_NOT_FOUND for a
// missing key).
uint32_t DeleteRegistryTree(const std::string& parent, const std::string& name);
// Deletes the subkeys of HKLM\<path>: the number left, or -1 (last error set) when the key cannot
// be opened.
int DeleteSubkeysRecursive(const std::string& path);

// "caption: text" on standard error: the message boxes and the progress window of the tool.
void Notify(const std::string& caption, const std::string& text);

// The program: the command line is the text after the program name. 1, or -1 when another
// instance runs, -2 when an NT user is not an administrator.
int RunOldsweep(const std::string& commandLine);

// The switches of a command line.
struct Switches {
  bool full = true;
  bool sdk = false;
  bool tessel = false;
  bool delDevice = false;
  bool jx = false;
  bool jxDelDevice = false;
  bool operator==(const Switches&) const = default;
};
Switches ParseSwitches(const std::string& commandLine);

}  // namespace qv::oldsweep
