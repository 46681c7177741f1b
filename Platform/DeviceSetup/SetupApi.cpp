/*
 * Device sets are built from two sources: the kernel host's status reply says which boards are
 * present, and registry nodes say what is installed for them. NodeOf or NodeAt ties a board to its
 * node key, and Add stores the result in a set. Callers receive SP_DEVINFO_DATA copies, whose
 * Reserved index leads DeviceOf back to the entry. Property and driver calls open the node again,
 * so they read current registry values while the list of boards stays as it was gathered.
 * SetupDiCallClassInstaller runs co-installers first; just DIF_REMOVE goes on to the host and the
 * node.
 */
#include "QvSetupApi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sstream>

#include "QvError.h"
#include "QvKernelHostControl.h"
#include "QvModule.h"
#include "QvRegKey.h"

namespace qv::setup {

// Entries are appended and not removed before the set is destroyed, so an index handed out in
// Reserved keeps naming the same device.
struct DeviceInfoSet {
  struct Device {
    SP_DEVINFO_DATA data;
    std::string node;  // the node key below HKLM
    // Copied from the host's status, so SPDRP_HARDWAREID is answered without opening the node.
    std::vector<std::string> hardwareIds;
  };
  std::vector<Device> devices;
};

namespace {

using Device = DeviceInfoSet::Device;

// Finds the entry by Reserved and checks it against the slot, so data from another set is refused
// when the two disagree: Reserved 0 with DevInst 1 fails if entry 0 is slot 0. The pointer lasts
// until the set grows or is destroyed, since the vector may move its elements.
const Device* DeviceOf(HDEVINFO set, const SP_DEVINFO_DATA* data) {
  if (!set || !data || data->Reserved >= set->devices.size() || set->devices[data->Reserved].data.DevInst != data->DevInst) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->devices[data->Reserved];
}

// The board's node below one of its hardware ids, when it has one there.
std::optional<Device> NodeAt(const PresentBoard& board, const std::string& id) {
  const std::string key = DeviceNodeKey(id, board.slot);
  os::RegKey node;
  if (node.Open(HKEY_LOCAL_MACHINE, key) != os::ERROR_SUCCESS) return std::nullopt;
  // Reserved is 0 here until Add gives the real index. ClassGuid stays zero when the node's text
  // does not parse, and the device is still returned.
  Device device{{sizeof(SP_DEVINFO_DATA), {}, board.slot, 0}, key, board.hardwareIds};
  if (const auto guid = GuidFromString(node.ReadString("ClassGUID"))) device.data.ClassGuid = *guid;
  return device;
}

// The node of a present board: the first of its ids (most specific first) with a node key.
std::optional<Device> NodeOf(const PresentBoard& board) {
  // The order matters when a board has nodes below several ids: the most specific one decides its
  // class.
  for (const auto& id : board.hardwareIds) {
    if (auto device = NodeAt(board, id)) return device;
  }
  return std::nullopt;
}

// The index is set before the copy into the vector, so the stored entry and the caller's data
// agree.
BOOL Add(HDEVINFO set, Device device, SP_DEVINFO_DATA* data) {
  device.data.Reserved = set->devices.size();
  set->devices.push_back(device);
  if (data) *data = device.data;
  return os::TRUE;
}

// Cuts the text to fit and terminates it: 300 characters into a 256-byte field leave 255 and the
// terminator. size must be at least 1, because size - 1 would wrap at 0.
void CopyText(const std::string& text, char* out, size_t size) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// "QvGorseCI.dll,CI_EntryPoint" -> module and entry point.
std::pair<std::string, std::string> CoInstallerOf(const std::string& entry) {
  // Without a comma the whole entry is the module, untrimmed, and the entry point is
  // CoDeviceInstall. With one, blanks around both parts go: "a.dll, Entry" gives "a.dll" and
  // "Entry".
  const size_t comma = entry.find(',');
  if (comma == std::string::npos) return {entry, "CoDeviceInstall"};
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  return {trim(entry.substr(0, comma)), trim(entry.substr(comma + 1))};
}

}  // namespace

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && std::memcmp(a.Data4, b.Data4, 8) == 0;
}

std::string GuidToString(const GUID& g) {
  char text[40];
  // The text is 32 digits, 4 dashes and 2 braces, 38 characters, so it fits with its terminator.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::optional<GUID> GuidFromString(std::string_view text) {
  // Braces are taken off only as a pair; a single brace leaves a length other than 36 or a
  // character that the loop refuses.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes)) {
      if (text[i] != '-') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return std::nullopt;
    } else {
      digits += text[i];
    }
  }
  // digits now holds exactly 32 checked hexadecimal digits without dashes, so stoull cannot throw.
  // Data4[2], for example, comes from digits 20 and 21.
  const auto hex = [&](size_t at, size_t n) { return std::stoull(digits.substr(at, n), nullptr, 16); };
  GUID g{static_cast<uint32_t>(hex(0, 8)), static_cast<uint16_t>(hex(8, 4)), static_cast<uint16_t>(hex(12, 4)), {}};
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(hex(16 + 2 * i, 2));
  return g;
}

// An empty result means either that the host did not answer or that it listed no boards; callers
// cannot tell these apart.
std::vector<PresentBoard> PresentBoards() {
  std::vector<PresentBoard> boards;
  kernelhost::HostControl host;
  std::string reply;
  if (!host.Connect() || !host.Ok("status", &reply)) return boards;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    PresentBoard board;
    // Takes lines of the form "slot 0 TestDevice started=yes ids=A,B" and passes over lines that
    // start otherwise or lack a number or service. The words after the service may come in any
    // order, and unknown ones are ignored.
    if (!(words >> word) || word != "slot" || !(words >> board.slot >> board.service)) continue;
    while (words >> word) {
      if (word == "started=yes") board.started = true;
      if (word.rfind("ids=", 0) != 0) continue;
      // The line was split at blanks first, so an id can hold neither a blank nor a comma.
      std::istringstream ids(word.substr(4));
      for (std::string id; std::getline(ids, id, ',');) board.hardwareIds.push_back(id);
    }
    boards.push_back(board);
  }
  return boards;
}

std::string DeviceNodeKey(const std::string& hardwareId, unsigned slot) {
  return "SYSTEM\\CurrentControlSet\\Enum\\" + hardwareId + "\\Slot" + std::to_string(slot);
}

HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char*, void*, DWORD flags) {
  if (!classGuid || !(flags & DIGCF_PRESENT)) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto set = std::make_unique<DeviceInfoSet>();
  for (const auto& board : PresentBoards()) {
    // A board without a node has no class yet and is left out, whatever class is asked for.
    const auto device = NodeOf(board);
    if (device && device->data.ClassGuid == *classGuid) Add(set.get(), *device, nullptr);
  }
  // The caller owns the set from here, even an empty one, and ends it with
  // SetupDiDestroyDeviceInfoList.
  return set.release();
}

// The class is not kept, so devices of different classes can be added to one set.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, void*) { return new DeviceInfoSet; }

BOOL SetupDiOpenDeviceInfo(HDEVINFO set, const char* instanceId, void*, DWORD, SP_DEVINFO_DATA* data) {
  if (!set || !instanceId) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  for (const auto& board : PresentBoards()) {
    for (const auto& id : board.hardwareIds) {
      const std::string wanted = id + "\\Slot" + std::to_string(board.slot);
      // Each id of the board is tried, not just the most specific, and case does not count. The
      // node must lie below the very id that matched; otherwise the search goes on and ends in
      // ERROR_NO_SUCH_DEVINST.
      if (strcasecmp(wanted.c_str(), instanceId) != 0) continue;
      if (auto device = NodeAt(board, id)) return Add(set, *device, data);
    }
  }
  os::SetLastError(ERROR_NO_SUCH_DEVINST);
  return os::FALSE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // Deleting nullptr does nothing, so a null set is answered TRUE too.
  delete set;
  return os::TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data) {
  if (!set || !data) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  // Callers count index up from 0 until this error ends their loop.
  if (index >= set->devices.size()) {
    os::SetLastError(os::ERROR_NO_MORE_ITEMS);
    return os::FALSE;
  }
  *data = set->devices[index].data;
  return os::TRUE;
}

BOOL SetupDiGetDeviceRegistryProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* regType, BYTE* buffer,
                                      DWORD size, DWORD* requiredSize) {
  const Device* device = DeviceOf(set, data);
  if (!device) return os::FALSE;
  std::string value;
  DWORD type = os::REG_SZ;
  if (property == SPDRP_HARDWAREID) {
    // Each id brings its own terminator; the one added below for both types closes the list. Ids
    // "A" and "BC" make 6 bytes in all.
    for (const auto& id : device->hardwareIds) value += id + '\0';
    type = os::REG_MULTI_SZ;
  } else {
    const char* name = property == SPDRP_DEVICEDESC ? "DeviceDesc"
                       : property == SPDRP_MFG      ? "Mfg"
                       : property == SPDRP_CLASS    ? "Class"
                       : property == SPDRP_CLASSGUID ? "ClassGUID"
                       : property == SPDRP_SERVICE  ? "Service"
                                                    : nullptr;
    if (!name) {
      os::SetLastError(ERROR_INVALID_REG_PROPERTY);
      return os::FALSE;
    }
    os::RegKey node;
    if (node.Open(HKEY_LOCAL_MACHINE, device->node) != os::ERROR_SUCCESS || node.QueryString(name, value) != os::ERROR_SUCCESS) {
      os::SetLastError(os::ERROR_INVALID_DATA);
      return os::FALSE;
    }
  }
  value += '\0';
  if (regType) *regType = type;
  // Told before the buffer is checked, so a call with a null buffer serves to ask for the size,
  // though it answers FALSE.
  if (requiredSize) *requiredSize = static_cast<DWORD>(value.size());
  if (!buffer || size < value.size()) {
    os::SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return os::FALSE;
  }
  std::memcpy(buffer, value.data(), value.size());
  return os::TRUE;
}

BOOL SetupDiGetSelectedDriver(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_A* driver) {
  const Device* device = DeviceOf(set, data);
  // The caller must set cbSize beforehand; a structure of another size is refused before anything
  // is written to it.
  if (!device || !driver || driver->cbSize != sizeof(SP_DRVINFO_DATA_A)) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  os::RegKey node;
  if (node.Open(HKEY_LOCAL_MACHINE, device->node) != os::ERROR_SUCCESS || node.ReadString("InfPath").empty()) {
    os::SetLastError(ERROR_NO_DRIVER_SELECTED);
    return os::FALSE;
  }
  *driver = {sizeof *driver, 0, 0, {}, {}, {}, {}, 0};
  CopyText(node.ReadString("DeviceDesc"), driver->Description, sizeof driver->Description);
  CopyText(node.ReadString("Mfg"), driver->MfgName, sizeof driver->MfgName);
  CopyText(node.ReadString("ProviderName"), driver->ProviderName, sizeof driver->ProviderName);
  return os::TRUE;
}

BOOL SetupDiGetDriverInfoDetail(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_A* driver,
                                SP_DRVINFO_DETAIL_DATA_A* detail, DWORD size, DWORD* requiredSize) {
  const Device* device = DeviceOf(set, data);
  if (!device || !driver) return os::FALSE;
  os::RegKey node;
  if (node.Open(HKEY_LOCAL_MACHINE, device->node) != os::ERROR_SUCCESS || node.ReadString("InfPath").empty()) {
    os::SetLastError(ERROR_NO_DRIVER_SELECTED);
    return os::FALSE;
  }
  std::string ids;
  for (const auto& id : device->hardwareIds) ids += id + '\0';
  ids += '\0';
  // Counted from the offset of HardwareID, because sizeof already includes one character of the
  // array and any padding after it.
  const size_t needed = offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID) + ids.size();
  if (requiredSize) *requiredSize = static_cast<DWORD>(needed);
  // A null detail is a size query and gets ERROR_INSUFFICIENT_BUFFER; a given one that is too
  // small or has the wrong cbSize gets ERROR_INVALID_PARAMETER.
  if (!detail || size < sizeof(SP_DRVINFO_DETAIL_DATA_A) || detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_A)) {
    os::SetLastError(detail ? os::ERROR_INVALID_PARAMETER : os::ERROR_INSUFFICIENT_BUFFER);
    return os::FALSE;
  }
  detail->CompatIDsOffset = 0;
  detail->CompatIDsLength = 0;
  CopyText(node.ReadString("InfSection"), detail->SectionName, sizeof detail->SectionName);
  CopyText(node.ReadString("InfPath"), detail->InfFileName, sizeof detail->InfFileName);
  CopyText(node.ReadString("DeviceDesc"), detail->DrvDescription, sizeof detail->DrvDescription);
  // The ids may use the padding at the structure's end as well. The fixed fields are filled by
  // now, so they can be read even when the ids do not fit.
  const size_t room = size - offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID);
  std::memcpy(detail->HardwareID, ids.data(), std::min(room, ids.size()));
  if (room < ids.size()) {
    os::SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return os::FALSE;
  }
  return os::TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* data) {
  const Device* device = DeviceOf(set, data);
  if (!device) return os::FALSE;
  std::vector<std::string> coInstallers;
  {
    // The block ends the key object's life before co-installers run and before the node is
    // deleted. A node that does not open gives no co-installers, and the call goes on.
    os::RegKey node;
    if (node.Open(HKEY_LOCAL_MACHINE, device->node) == os::ERROR_SUCCESS) node.QueryMultiString("CoInstallers32", coInstallers);
  }
  for (const auto& entry : coInstallers) {
    const auto [module, symbol] = CoInstallerOf(entry);
    os::HMODULE loaded = os::LoadModule(module.c_str());
    if (!loaded) continue;  // Windows skips a co-installer that does not load
    const auto proc = reinterpret_cast<CoInstallerProc>(os::GetModuleSymbol(loaded, symbol.c_str()));
    COINSTALLER_CONTEXT_DATA context{os::FALSE, NO_ERROR, nullptr};
    // A module without the named entry point counts as agreeing. Each co-installer is called once,
    // before the default action, and what it writes to context is not read.
    const DWORD result = proc ? proc(function, set, data, &context) : NO_ERROR;
    os::FreeModule(loaded);
    // Co-installers that already ran are not called back. If the second of three answers an error,
    // the third is not called and the board stays plugged in.
    if (result != NO_ERROR) {
      os::SetLastError(result);
      return os::FALSE;
    }
  }
  if (function != DIF_REMOVE) return os::TRUE;
  kernelhost::HostControl host;
  std::string reply;
  // DevInst is the slot number, so slot 3 sends "remove-device 3". The node is deleted only after
  // the host agrees, which keeps the installation data of a board that stays.
  if (!host.Connect() || !host.Ok("remove-device " + std::to_string(device->data.DevInst), &reply)) {
    os::detail::SetError(os::ERROR_GEN_FAILURE, "the board did not leave: " + reply);
    return os::FALSE;
  }
  // The set keeps its entry, so callers should gather a new set to see the board gone.
  os::RegDeleteTree(HKEY_LOCAL_MACHINE, device->node.c_str());
  return os::TRUE;
}

}  // namespace qv::setup
