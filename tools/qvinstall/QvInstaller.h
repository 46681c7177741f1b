// qvinstall: the user-mode Plug and Play manager of the computer. The kernel host plays the kernel
// and starts a board's driver once its registry entries are there; installing them, and calling
// the driver package's co-installers (user-mode code that must not run inside the kernel host),
// is this program's part.
//
//   qvinstall install <media folder> <slot> <model> [name=value ...]
//   qvinstall remove <slot>
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qv::tools {

// install: plugs the board in (a slot line of the machine description) when it is not present,
// picks the INF of the media folder (a Windows path: "E:\Drivers\Board") whose models name one of
// the board's hardware ids, copies it to C:\Windows\inf\oem<N>.inf with the media folder as its
// [VeskCoInstaller] OriginalInfSourcePath, writes the driver's service and the device's node,
// calls the co-installers with the installation's function codes, and plugs the board in again
// so that its driver starts. False with the reason: an INF whose service numbers are not INF
// numbers (nothing is copied or written then), a driver that does not start the board, a kernel
// host that cannot be reached (a user it refuses is told that permission was refused).
bool InstallBoard(const std::string& mediaFolder, unsigned slot, const std::string& modelAndAttributes, std::string* error);
// remove: the class installer's DIF_REMOVE for the installed board of the slot.
bool RemoveBoard(unsigned slot, std::string* error);

// The program: 0 on success, 1 on failure (the reason on err; a root that cannot be made or
// entered among them), 2 for a wrong command line.
int RunQvInstall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::tools
