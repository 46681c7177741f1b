// The System Information dialog (template 18002) and the system part of the information report:
// the operating system, the root and library folders, the processors and the memory. Also the
// naming of a Windows version, kept as a function of its version record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "QvDialogModel.h"

namespace qv::manager::info {

// A printf text of up to 511 characters.
std::string Format(const char* format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Control ids of the System Information dialog.
enum SystemInfoControl : int {
  IDC_OS_NAME = 18016,
  IDC_WINDOWS_DIR = 18017,
  IDC_SYSTEM_DIR = 18018,
  IDC_BROWSER_VERSION = 18019,
  IDC_PROCESSOR_COUNT = 18020,
  IDC_PROCESSOR_TYPE = 18021,
  IDC_PROCESSOR_SPEED = 18022,
  IDC_MEMORY_INSTALLED = 18023,
  IDC_MEMORY_AVAILABLE = 18024,
  IDC_MEMORY_FREE = 18025,
  IDC_SERVICE_PACK = 18026,
};

struct MemoryStatus {
  uint64_t total = 0, available = 0;
  uint32_t load = 0;  // percent in use
};

// The computer as the dialog and the report see it (the browser's version comes from the
// registry store).
class ISystemFacts {
 public:
  virtual ~ISystemFacts() = default;
  // The operating system's name and its service-pack text; nullopt when it cannot be told.
  virtual std::optional<std::pair<std::string, std::string>> OsName() = 0;
  virtual std::string WindowsDirectory() = 0;  // the computer's root
  virtual std::string SystemDirectory() = 0;   // the package library directory
  virtual uint32_t ProcessorCount() = 0;
  // The processor's name and speed in MHz; error: the system's text when they cannot be read.
  struct ProcessorFacts {
    std::optional<std::string> name;
    std::optional<uint32_t> mhz;
    std::string error;
  };
  virtual ProcessorFacts Processor() = 0;
  virtual MemoryStatus Memory() = 0;
  // Today, local time.
  virtual std::tm Today() = 0;
  // A message box with an OK button.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
};

// What a Windows version query gives, and the rest of the computer that names it.
struct WindowsVersionFacts {
  uint32_t platformId = 2;  // 0 Win32s, 1 Windows 9x, 2 NT
  uint32_t major = 0, minor = 0, build = 0;
  std::string servicePack;
  bool extended = true;  // product type and suite mask present
  uint8_t productType = 1;  // 1 workstation, 2 domain controller, 3 server
  uint16_t suiteMask = 0;
  uint16_t architecture = 0;  // 0 x86, 6 IA64, 9 AMD64
  bool serverR2 = false;      // GetSystemMetrics(SM_SERVERR2)
  bool wow64 = false;
  std::optional<std::string> productTypeValue;  // ProductOptions "ProductType", without the extended fields
  bool hotfixQ246009 = false;
};
// The name and the service-pack text of a Windows version; nullopt when it cannot be told.
std::optional<std::pair<std::string, std::string>> GetWindowsOsName(const WindowsVersionFacts& facts);

// "%i KHz" of 0, "%i MHz" below 1000, "%.3f GHz" from 1000; "N/A" when unknown.
std::string FormatProcessorSpeed(std::optional<uint32_t> mhz);
// Installed memory: "%ld MB" below 1 GiB, else "%ld GB".
std::string FormatInstalledMemory(uint64_t bytes);
// Available memory: Bytes, KB, MB or GB.
std::string FormatAvailableMemory(uint64_t bytes);
// The browser's version from the registry store, or the notice that it has none.
std::string GetBrowserVersion();

// The dialog's texts, each read once.
struct SystemInfoTexts {
  std::optional<std::pair<std::string, std::string>> os;
  std::string windowsDir, systemDir, browser, processorName, processorSpeed;
  uint32_t processorCount = 0;
  std::string installed, available, percentFree;
};
// Reads them; a processor that cannot be read shows its error in a box, once per function.
SystemInfoTexts ReadSystemInfo(ISystemFacts& facts);

// The system part of the report ("System Infomation" and dashes, the date, ... two empty lines).
std::string GetSystemInfoReport(ISystemFacts& facts);

class SystemInfoDialog : public dialogs::DialogModel {
 public:
  explicit SystemInfoDialog(ISystemFacts& facts);

 protected:
  void OnOpen() override;
  void OnOk() override { End(true); }
  void OnCancel() override { End(false); }

 private:
  ISystemFacts& facts_;
};

}  // namespace qv::manager::info
