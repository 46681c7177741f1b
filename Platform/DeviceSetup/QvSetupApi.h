// The device-installation functions of Windows' setup API, on the kernel host's boards.
//
// - A device is a board the kernel host has plugged in ("present": its status lists the slot with
//   its hardware ids). Its node is the registry key
//   HKLM\SYSTEM\CurrentControlSet\Enum\<hardware id>\Slot<n> (DeviceNodeKey), made when the board
//   is installed, below the key whose "Service" value the kernel host reads for the board. The
//   node holds "ClassGUID", "Class", "DeviceDesc", "Mfg", "Service", the driver's INF ("InfPath",
//   a full Windows path, and "InfSection"), "ProviderName" and the co-installers
//   ("CoInstallers32", "<module>,<entry point>" each).
// - A class's device set holds the present boards whose node has that class.
// - SetupDiCallClassInstaller calls the device's co-installers (loaded by their system names
//   through the module loader) with the function code; DIF_REMOVE then unplugs the board
//   (remove-device) and deletes its node. Co-installers run in the calling process, never in the
//   kernel host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QvInf.h"
#include "QvWinBase.h"

namespace qv::setup {

using os::BYTE;
using os::FILETIME;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
bool operator==(const GUID& a, const GUID& b);
// "{4D36E97D-E325-11CE-BFC1-08002BE10318}"
std::string GuidToString(const GUID& guid);
// The braces are optional; nullopt for anything else.
std::optional<GUID> GuidFromString(std::string_view text);

using DI_FUNCTION = DWORD;
inline constexpr DI_FUNCTION DIF_SELECTDEVICE = 0x01;
inline constexpr DI_FUNCTION DIF_INSTALLDEVICE = 0x02;
inline constexpr DI_FUNCTION DIF_REMOVE = 0x05;
inline constexpr DI_FUNCTION DIF_INSTALLDEVICEFILES = 0x15;
inline constexpr DI_FUNCTION DIF_SELECTBESTCOMPATDRV = 0x17;
inline constexpr DI_FUNCTION DIF_ALLOW_INSTALL = 0x18;
inline constexpr DI_FUNCTION DIF_REGISTERDEVICE = 0x19;
inline constexpr DI_FUNCTION DIF_INSTALLINTERFACES = 0x20;
inline constexpr DI_FUNCTION DIF_REGISTER_COINSTALLERS = 0x22;

inline constexpr DWORD DIGCF_PRESENT = 0x02;

// Device properties.
inline constexpr DWORD SPDRP_DEVICEDESC = 0x00;
inline constexpr DWORD SPDRP_HARDWAREID = 0x01;
inline constexpr DWORD SPDRP_SERVICE = 0x04;
inline constexpr DWORD SPDRP_CLASS = 0x07;
inline constexpr DWORD SPDRP_CLASSGUID = 0x08;
inline constexpr DWORD SPDRP_MFG = 0x0B;

inline constexpr uint32_t ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr uint32_t ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr uint32_t ERROR_INVALID_REG_PROPERTY = 0xE0000209;
inline constexpr DWORD NO_ERROR = 0;

struct DeviceInfoSet;
using HDEVINFO = DeviceInfoSet*;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;  // the board's slot
  uintptr_t Reserved;
};

struct SP_DRVINFO_DATA_A {
  DWORD cbSize;
  DWORD DriverType;
  uintptr_t Reserved;
  char Description[256];
  char MfgName[256];
  char ProviderName[256];
  FILETIME DriverDate;
  uint64_t DriverVersion;
};

struct SP_DRVINFO_DETAIL_DATA_A {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  uintptr_t Reserved;
  char SectionName[256];
  char InfFileName[260];
  char DrvDescription[256];
  char HardwareID[1];  // the hardware ids, each terminated, and a second terminator
};

struct COINSTALLER_CONTEXT_DATA {
  BOOL PostProcessing;
  DWORD InstallResult;
  void* PrivateData;
};

// A co-installer's entry point.
using CoInstallerProc = DWORD (*)(DI_FUNCTION, HDEVINFO, SP_DEVINFO_DATA*, COINSTALLER_CONTEXT_DATA*);

// The present devices of a class (flags must hold DIGCF_PRESENT; enumerator and window are
// ignored). An empty set when the kernel host does not run. nullptr for a null class.
HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, const char* enumerator, void* window, DWORD flags);
// An empty set; SetupDiOpenDeviceInfo adds devices to it.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, void* window);
// Adds the present device whose instance id is "<hardware id>\Slot<n>" (installed or being
// installed: its node key must exist). ERROR_NO_SUCH_DEVINST otherwise.
BOOL SetupDiOpenDeviceInfo(HDEVINFO set, const char* instanceId, void* window, DWORD flags, SP_DEVINFO_DATA* data);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// The device at index; FALSE with ERROR_NO_MORE_ITEMS past the last.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
// A property of the device's node as a string (REG_SZ; SPDRP_HARDWAREID a REG_MULTI_SZ of the
// board's hardware ids). ERROR_INVALID_DATA when the node does not have it; ERROR_INSUFFICIENT_BUFFER
// when it does not fit (*requiredSize tells the size).
BOOL SetupDiGetDeviceRegistryProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* regType, BYTE* buffer,
                                      DWORD size, DWORD* requiredSize);
// The driver installed for the device: description, maker, provider from its node.
// ERROR_NO_DRIVER_SELECTED when the node names no INF.
BOOL SetupDiGetSelectedDriver(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_A* driver);
// The driver's INF file and section. A buffer that holds the fixed part but not the hardware ids
// is filled and answered FALSE with ERROR_INSUFFICIENT_BUFFER, as Windows does.
BOOL SetupDiGetDriverInfoDetail(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_A* driver,
                                SP_DRVINFO_DETAIL_DATA_A* detail, DWORD size, DWORD* requiredSize);
// Calls the device's co-installers with function, then its default action (DIF_REMOVE: unplug
// the board and delete its node). A co-installer that answers an error stops the call: FALSE
// with that error.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* data);

// ---- The computer's boards, for the installer -----------------------------------------------

struct PresentBoard {
  unsigned slot = 0;
  std::string service;                    // "-" without a driver
  std::vector<std::string> hardwareIds;  // most specific first: "PCI\VEN_5156&DEV_7E57&SUBSYS_..."
  bool started = false;                   // its driver started it
};

// The boards the kernel host has plugged in, from its status; empty when it does not answer.
std::vector<PresentBoard> PresentBoards();
// "SYSTEM\CurrentControlSet\Enum\<hardware id>\Slot<n>"
std::string DeviceNodeKey(const std::string& hardwareId, unsigned slot);

}  // namespace qv::setup
