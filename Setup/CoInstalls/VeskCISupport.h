// VeskCISupport: what the device co-installers share. It finds the installation media of the
// driver being installed, runs the package's setup program from it, and reports events under the
// source "VeskCoInstaller" of the Application log.
#pragma once

#include "QvSetupApi.h"

namespace qv::cisupport {

inline constexpr const char* kEventSource = "VeskCoInstaller";

// Event ids of the message table (facility 2); %1 is the co-installer's name.
inline constexpr os::DWORD kSetupInstalled = 0x00020001;
inline constexpr os::DWORD kDeviceAlreadyInstalled = 0x00020004;
inline constexpr os::DWORD kSetupNotFound = 0xC0020002;
inline constexpr os::DWORD kKeyNotCreated = 0xC0020003;
inline constexpr os::DWORD kSetupEndedWithError = 0xC0020005;  // a setup program ran and failed

// Sizes of the three blocks GetMediaRootDirectory hands out.
inline constexpr size_t kMediaRootSize = 520;
inline constexpr size_t kDescriptionSize = 512;
inline constexpr size_t kTagFileSize = 520;

// CompleteSetup results.
inline constexpr int kSetupDone = 1;      // a setup program ran and ended with 0
inline constexpr int kSetupFailed = 0;    // a setup program ran and ended with another code
inline constexpr int kSetupNotRun = -1;   // none was found or started

}  // namespace qv::cisupport

extern "C" {

// The media root of the device's driver (a folder with a trailing '\'), and, when the INF was
// copied into C:\Windows\inf, source 1's description and tag file. The outputs are blocks of
// malloc (kMediaRootSize, kDescriptionSize, kTagFileSize bytes) that the caller frees; on FALSE
// all three are null.
qv::os::BOOL GetMediaRootDirectory(qv::setup::HDEVINFO set, qv::setup::SP_DEVINFO_DATA* device, char** mediaRoot,
                                   char** description, char** tagFile);

// Runs the first "Setup.exe" found from the top of the media root down (E:\Drivers\Setup.exe
// before E:\Drivers\Board\Setup.exe), else a CD-ROM's "LumatraceDrv\Setup.exe", with the
// arguments (a null-terminated list, each passed as one argument), and waits for it.
int CompleteSetup(const char* mediaRoot, const char* const* arguments);

// Reports text (at most 255 characters) as the event's one insertion string: information for
// the two success ids, error for the three error ids, success for any other id.
void ReportLogEvent(const char* text, qv::os::DWORD eventId);

}
