/*
 * Turns facts about the computer into display text and hands the same set of texts to a dialog and
 * to a plain-text report. ReadSystemInfo queries the facts interface, runs the numbers through the
 * formatters and fills one SystemInfoTexts. The report builder and the dialog's OnOpen each call
 * it afresh, so nothing is cached between them. The browser version is the one value read from the
 * registry instead of the interface. GetWindowsOsName stands apart: it works only on the version
 * record passed in, joining a base name, an edition and a service-pack text.
 */
#include "QvSystemInfo.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "QvRegKey.h"

namespace qv::manager::info {

namespace {

using dialogs::Units;

constexpr uint16_t kArchitectureIa64 = 6;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint8_t kWorkstation = 1;
// Suite values are single bits of one mask, so several can be set together: 0x82 holds both
// Datacenter and Enterprise. The order of the tests in NtEdition then decides the name, and
// Datacenter comes first.
constexpr uint16_t kSuiteDatacenter = 0x80;
constexpr uint16_t kSuiteEnterprise = 0x2;
constexpr uint16_t kSuiteBlade = 0x400;
constexpr uint16_t kSuitePersonal = 0x200;

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Each name that an edition can follow ends in a space, because GetWindowsOsName appends the
// edition directly. Versions matched by no test, 4.0 among them, get the plain NT name.
std::string NtBaseName(const WindowsVersionFacts& f) {
  const bool workstation = f.productType == kWorkstation;
  if (f.major == 6 && f.minor == 0) return workstation ? "Windows Vista " : "Windows Server \"Longhorn\" ";
  if (f.major == 5 && f.minor == 2) {
    // Version 5.2 is shared by Server 2003 and the x64 edition of XP, so the number alone cannot
    // name it. The R2 flag is tested first and wins over product type and architecture.
    if (f.serverR2) return "Microsoft Windows Server 2003 \"R2\" ";
    if (workstation && f.architecture == kArchitectureAmd64) {
      return std::string("Microsoft Windows XP Professional x64 Edition ") + (f.wow64 ? "(under WOW64)" : "");
    }
    return "Microsoft Windows Server 2003 ";
  }
  if (f.major == 5 && f.minor == 1) return "Microsoft Windows XP ";
  if (f.major == 5 && f.minor == 0) return "Microsoft Windows 2000 ";
  return "Microsoft Windows NT ";
}

std::string NtEdition(const WindowsVersionFacts& f) {
  const auto suite = [&](uint16_t bit) { return (f.suiteMask & bit) != 0; };
  if (f.productType == kWorkstation) {
    // The 5.2 base name already contains "Professional x64 Edition", so an edition here would
    // repeat it.
    if (f.architecture == kArchitectureAmd64) return "";
    if (f.major == 4) return "Workstation 4.0 ";
    return suite(kSuitePersonal) ? "Home Edition " : "Professional ";
  }
  if (f.major == 5 && f.minor == 2) {
    std::string edition;
    if (f.architecture == kArchitectureIa64) {
      edition = suite(kSuiteDatacenter)   ? "Datacenter Edition for Itanium-based Systems"
                : suite(kSuiteEnterprise) ? "Enterprise Edition for Itanium-based Systems"
                                          : "";
    } else if (f.architecture == kArchitectureAmd64) {
      edition = suite(kSuiteDatacenter)   ? "Datacenter x64 Edition "
                : suite(kSuiteEnterprise) ? "Enterprise x64 Edition "
                                          : "Standard x64 Edition ";
    } else {
      // These names return at once, so the WOW64 note below is added only to the Itanium and x64
      // names.
      return suite(kSuiteDatacenter)   ? "Datacenter Edition "
             : suite(kSuiteEnterprise) ? "Enterprise Edition "
             : suite(kSuiteBlade)      ? "Web Edition "
                                       : "Standard Edition ";
    }
    return edition + (f.wow64 ? "(under WOW64)" : "");
  }
  if (f.major == 5 && f.minor == 0) {
    return suite(kSuiteDatacenter) ? "Datacenter Server " : suite(kSuiteEnterprise) ? "Advanced Server " : "Server ";
  }
  return suite(kSuiteEnterprise) ? "Server 4.0, Enterprise Edition " : "Server 4.0 ";
}

// The processor's name and speed, each asked once; its error shown once per function.
struct ProcessorTexts {
  std::string name, speed;
};
ProcessorTexts ReadProcessor(ISystemFacts& facts) {
  const ISystemFacts::ProcessorFacts processor = facts.Processor();
  // A non-empty error outweighs the other fields: a name or speed delivered along with it is
  // dropped. One box stands for the name and one for the speed, so the user sees the same text
  // twice.
  if (!processor.error.empty()) {
    facts.ShowMessage(processor.error, "Error");
    facts.ShowMessage(processor.error, "Error");
    return {"N/A", "N/A"};
  }
  std::string name = processor.name.value_or("N/A");
  // Trims both ends, so "  Test CPU  " becomes "Test CPU". A name of nothing but blanks has no
  // first character to find and becomes empty, while a missing name passes through as "N/A".
  const size_t first = name.find_first_not_of(" \t\r\n");
  const size_t last = name.find_last_not_of(" \t\r\n");
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  return {name, FormatProcessorSpeed(processor.mhz)};
}

// "dddd',' MMM d yyyy": "Tuesday, Dec 15 2026".
std::string ReportDate(const std::tm& today) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fields index the two arrays, so values outside them give an empty date. The weekday is
  // taken as supplied and is not checked against the date.
  if (today.tm_wday < 0 || today.tm_wday > 6 || today.tm_mon < 0 || today.tm_mon > 11) return "";
  // tm_year counts from 1900 and tm_mon from 0: year 126 and month 11 print as 2026 and Dec.
  return Format("%s, %s %d %d", kDays[today.tm_wday], kMonths[today.tm_mon], today.tm_mday, today.tm_year + 1900);
}

}  // namespace

// An empty pair and nullopt mean different things: the pair is returned for a platform or 9x
// version without a name here, nullopt only for an NT record that lacks both the extended fields
// and the product type value.
std::optional<std::pair<std::string, std::string>> GetWindowsOsName(const WindowsVersionFacts& f) {
  switch (f.platformId) {
    case 0: return std::pair<std::string, std::string>{"Microsoft Win32s", ""};
    case 1: {
      // On 9x the service-pack text carries its release letter in second place, so " B" gives OSR2
      // for 4.0 and SE for 4.10. The size test covers texts too short to have one.
      const char marker = f.servicePack.size() > 1 ? f.servicePack[1] : '\0';
      if (f.major != 4) return std::pair<std::string, std::string>{"", ""};
      if (f.minor == 0) return std::pair<std::string, std::string>{std::string("Microsoft Windows 95 ") + (marker == 'C' || marker == 'B' ? "OSR2 " : ""), ""};
      if (f.minor == 10) return std::pair<std::string, std::string>{std::string("Microsoft Windows 98 ") + (marker == 'A' || marker == 'B' ? "SE " : ""), ""};
      if (f.minor == 90) return std::pair<std::string, std::string>{"Microsoft Windows Millennium Edition", ""};
      return std::pair<std::string, std::string>{"", ""};
    }
    case 2: break;
    default: return std::pair<std::string, std::string>{"", ""};
  }
  std::string name = NtBaseName(f);
  if (f.extended) {
    name += NtEdition(f);
  } else {
    // Without the extended fields only the stored product type tells the editions apart. A value
    // matching none of the three adds no word, but the version number still follows: 4.0 with
    // WINNT gives "Microsoft Windows NT Workstation 4.0 ".
    if (!f.productTypeValue) return std::nullopt;
    if (EqualsNoCase(*f.productTypeValue, "WINNT")) name += "Workstation ";
    if (EqualsNoCase(*f.productTypeValue, "LANMANNT")) name += "Server ";
    if (EqualsNoCase(*f.productTypeValue, "SERVERNT")) name += "Advanced Server ";
    name += Format("%d.%d ", f.major, f.minor);
  }
  // Only the low 16 bits count as the build: 0x50A28 becomes 0x0A28, which is 2600.
  const uint32_t build = f.build & 0xFFFF;
  std::string servicePack;
  // Service Pack 6a reports the same text as 6 on NT 4, so the hotfix flag has to tell them apart.
  if (f.major == 4 && EqualsNoCase(f.servicePack, "Service Pack 6") && f.hotfixQ246009) {
    servicePack = Format("Service Pack 6a (Build %d)", build);
  } else {
    servicePack = Format("%s (Build %d)", f.servicePack.c_str(), build);
  }
  return std::pair{name, servicePack};
}

std::string FormatProcessorSpeed(std::optional<uint32_t> mhz) {
  if (!mhz) return "N/A";
  if (*mhz == 0) return Format("%i KHz", 0);
  if (*mhz < 1000) return Format("%i MHz", static_cast<int>(*mhz));
  // Dividing by 1000.0 keeps the fraction: 2400 gives "2.400 GHz", and 1000, the first value to
  // get here, gives "1.000 GHz".
  return Format("%.3f GHz", *mhz / 1000.0);
}

// Shifts round down in binary units: one byte under 2 GiB shows as "1 GB", and anything under 1
// MiB as "0 MB".
std::string FormatInstalledMemory(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 30)) return Format("%llu MB", static_cast<unsigned long long>(bytes >> 20));
  return Format("%llu GB", static_cast<unsigned long long>(bytes >> 30));
}

std::string FormatAvailableMemory(uint64_t bytes) {
  // uint64_t may be a different type from unsigned long long, and a variadic call does not convert
  // it, so each value is cast to match %llu.
  const auto whole = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  if (bytes < 1024) return Format("%llu Bytes", whole(bytes));
  if (bytes < (uint64_t{1} << 20)) return Format("%llu KB", whole(bytes >> 10));
  if (bytes < (uint64_t{1} << 30)) return Format("%llu MB", whole(bytes >> 20));
  return Format("%llu GB", whole(bytes >> 30));
}

std::string GetBrowserVersion() {
  os::RegKey key;
  std::string version;
  // The value is queried only once the key is open. A version of 80 characters or more counts as
  // not found, and the notice takes the version's place, so callers print either one alike.
  if (key.Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer") != os::ERROR_SUCCESS ||
      key.QueryString("Version", version) != os::ERROR_SUCCESS || version.size() >= 80) {
    return "Cannot find version number of Internet Explorer";
  }
  return version;
}

SystemInfoTexts ReadSystemInfo(ISystemFacts& facts) {
  SystemInfoTexts texts;
  texts.os = facts.OsName();
  texts.windowsDir = facts.WindowsDirectory();
  texts.systemDir = facts.SystemDirectory();
  texts.browser = GetBrowserVersion();
  texts.processorCount = facts.ProcessorCount();
  // Read once for both texts, since a second call would show the error boxes again.
  const ProcessorTexts processor = ReadProcessor(facts);
  texts.processorName = processor.name;
  texts.processorSpeed = processor.speed;
  const MemoryStatus memory = facts.Memory();
  texts.installed = FormatInstalledMemory(memory.total);
  texts.available = FormatAvailableMemory(memory.available);
  // The load is the percentage in use, so 75 gives "25". The signed cast keeps a load above 100
  // from wrapping to a huge unsigned number: 101 gives "-1".
  texts.percentFree = std::to_string(100 - static_cast<int64_t>(memory.load));
  return texts;
}

std::string GetSystemInfoReport(ISystemFacts& facts) {
  const SystemInfoTexts t = ReadSystemInfo(facts);
  std::string text = "System Infomation\n-----------------\n\n" + ReportDate(facts.Today()) + "\n\n";
  // An unknown system drops the Service Pack line altogether, whereas the dialog keeps its field
  // and blanks it.
  if (t.os) {
    text += "Operating System: " + t.os->first + "\n" + "Service Pack: " + t.os->second + "\n";
  } else {
    text += "Operating System: Unknown\n";
  }
  text += "Windows Dir: " + t.windowsDir + "\nSystem Dir: " + t.systemDir + "\nIE Version: " + t.browser + "\n";
  text += "\nCPU\n\n# of processors: " + std::to_string(t.processorCount) + "\nProcessor Type: " + t.processorName +
          "\nProcessor Speed: " + t.processorSpeed + "\n";
  text += "\nMemory\n\nInstalled ram: " + t.installed + "\nAvailable ram: " + t.available + "\nPercent Free: " + t.percentFree +
          "%\n\n\n";
  return text;
}

// Labels with id 0 are fixed captions; those with an IDC_ id start empty and are filled in OnOpen.
// The dialog's size is taken from the right and bottom edges of a rectangle at the origin. Only a
// reference to the facts is kept, so they must outlive the dialog.
SystemInfoDialog::SystemInfoDialog(ISystemFacts& facts)
    : DialogModel("System Information", Units(0, 0, 322, 183).right, Units(0, 0, 322, 183).bottom,
                  {
                      dialogs::Button(dialogs::kIdOk, "OK", Units(136, 152, 50, 14)),
                      dialogs::Label(0, "Operating System:", Units(7, 10, 68, 8)),
                      dialogs::Label(IDC_OS_NAME, "", Units(80, 10, 232, 15)),
                      dialogs::Label(0, "Service Pack:", Units(7, 28, 50, 8)),
                      dialogs::Label(IDC_SERVICE_PACK, "", Units(80, 28, 165, 8)),
                      dialogs::Label(0, "Windows Directory:", Units(7, 39, 70, 8)),
                      dialogs::Label(IDC_WINDOWS_DIR, "", Units(80, 39, 231, 8)),
                      dialogs::Label(0, "System Directory:", Units(7, 50, 66, 8)),
                      dialogs::Label(IDC_SYSTEM_DIR, "", Units(80, 50, 231, 8)),
                      dialogs::Label(0, "Internet Explorer Version:", Units(7, 61, 90, 8)),
                      dialogs::Label(IDC_BROWSER_VERSION, "", Units(98, 61, 213, 8)),
                      dialogs::Group("CPU", Units(23, 81, 166, 62)),
                      dialogs::Label(0, "CPUs:", Units(28, 96, 24, 8)),
                      dialogs::Label(IDC_PROCESSOR_COUNT, "", Units(56, 96, 25, 8)),
                      dialogs::Label(0, "Type:", Units(28, 110, 24, 8)),
                      dialogs::Label(IDC_PROCESSOR_TYPE, "", Units(56, 111, 133, 8)),
                      dialogs::Label(0, "Speed:", Units(28, 123, 27, 8)),
                      dialogs::Label(IDC_PROCESSOR_SPEED, "", Units(56, 123, 50, 8)),
                      dialogs::Group("Memory", Units(198, 81, 99, 62)),
                      dialogs::Label(0, "Installed:", Units(205, 96, 33, 8)),
                      dialogs::Label(IDC_MEMORY_INSTALLED, "", Units(245, 96, 42, 8)),
                      dialogs::Label(0, "Available:", Units(205, 110, 36, 8)),
                      dialogs::Label(IDC_MEMORY_AVAILABLE, "", Units(245, 110, 39, 8)),
                      dialogs::Label(0, "% Free:", Units(205, 123, 28, 8)),
                      dialogs::Label(IDC_MEMORY_FREE, "", Units(245, 123, 34, 8)),
                  }),
      facts_(facts) {}

void SystemInfoDialog::OnOpen() {
  // Reading happens at opening, not construction, so a processor error puts up its boxes at this
  // point.
  const SystemInfoTexts t = ReadSystemInfo(facts_);
  SetText(IDC_OS_NAME, t.os ? t.os->first : "Could not detect OS version");
  SetText(IDC_SERVICE_PACK, t.os ? t.os->second : "");
  SetText(IDC_WINDOWS_DIR, t.windowsDir);
  SetText(IDC_SYSTEM_DIR, t.systemDir);
  SetText(IDC_BROWSER_VERSION, t.browser);
  SetNumber(IDC_PROCESSOR_COUNT, t.processorCount);
  SetText(IDC_PROCESSOR_TYPE, t.processorName);
  SetText(IDC_PROCESSOR_SPEED, t.processorSpeed);
  SetText(IDC_MEMORY_INSTALLED, t.installed);
  SetText(IDC_MEMORY_AVAILABLE, t.available);
  SetText(IDC_MEMORY_FREE, t.percentFree);
}

}  // namespace qv::manager::info
