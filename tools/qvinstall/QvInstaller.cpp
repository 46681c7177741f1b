/*
 * Installs a board's driver from an INF and removes an installed board, working through the kernel
 * host's control connection, the registry and the setup functions. RunQvInstall checks the command
 * line and calls InstallBoard or RemoveBoard. InstallBoard finds the board in its slot, lets
 * FindDriver pick a model and ReadInstallation collect what is to be written, and only then copies
 * the INF, writes the entries and calls the class installer. WriteEntries has to come before
 * CallClassInstaller, which opens the device by the id of the node just written. Functions that
 * take an error string leave the reason in it when they fail.
 */
#include "QvInstaller.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "QvDeviceProtocol.h"
#include "QvFileApi.h"
#include "QvInf.h"
#include "QvKernelHostControl.h"
#include "QvRegKey.h"
#include "QvSetupApi.h"

namespace qv::tools {

namespace {

namespace fs = std::filesystem;
using setup::HINF;
using setup::INFCONTEXT;

// The installation function codes in the order Windows sends them for a new device.
constexpr setup::DI_FUNCTION kInstallFunctions[] = {setup::DIF_SELECTBESTCOMPATDRV, setup::DIF_ALLOW_INSTALL,
                                                    setup::DIF_INSTALLDEVICEFILES, setup::DIF_REGISTER_COINSTALLERS,
                                                    setup::DIF_INSTALLINTERFACES, setup::DIF_INSTALLDEVICE};

// Lets InfHandle close its INF at the end of a scope. A unique_ptr does not call its deleter for a
// null pointer, so a failed open needs no special case.
struct InfClose {
  void operator()(setup::InfFile* inf) const { setup::SetupCloseInfFile(inf); }
};
using InfHandle = std::unique_ptr<setup::InfFile, InfClose>;

// The driver an INF offers for a board.
struct DriverMatch {
  std::string inf;         // Windows path on the media
  std::string hardwareId;  // the board's id that the INF names
  // The key of the model's line; WriteEntries stores it as DeviceDesc.
  std::string description;
  std::string maker;
  // ReadInstallation appends ".Services" and ".CoInstallers" to this name to find the sections it
  // reads.
  std::string installSection;
};

// Reads a section as rows: index 0 is the line's key and the fields follow from index 1, so
// "AddService = Svc,2,Sect" becomes {AddService, Svc, 2, Sect}. Callers rely on index 0 being
// there in each row. A missing section gives no rows.
std::vector<std::vector<std::string>> Lines(HINF inf, const std::string& section) {
  std::vector<std::vector<std::string>> lines;
  INFCONTEXT context;
  // The null key asks for the first line whatever its key. After that the context is both input
  // and output, moving from the current line to the next.
  for (bool more = setup::SetupFindFirstLine(inf, section.c_str(), nullptr, &context); more;
       more = setup::SetupFindNextLine(&context, &context)) {
    std::vector<std::string> line{setup::InfLineKey(context)};
    const auto fields = setup::InfLineFields(context);
    line.insert(line.end(), fields.begin(), fields.end());
    lines.push_back(line);
  }
  return lines;
}

// The first field of the key's line. A missing key and a line without fields both give an empty
// string, so a caller that needs the value tests for empty, as ReadInstallation does with
// ServiceBinary.
std::string Value(HINF inf, const std::string& section, const char* key) {
  INFCONTEXT context;
  if (!setup::SetupFindFirstLine(inf, section.c_str(), key, &context)) return {};
  const auto fields = setup::InfLineFields(context);
  return fields.empty() ? std::string() : fields[0];
}

// The first model of the INF's makers that names the hardware id.
std::optional<DriverMatch> MatchModel(HINF inf, const std::string& infPath, const std::string& hardwareId) {
  for (const auto& maker : Lines(inf, "Manufacturer")) {
    // A maker's row is its name and then the section that lists its models; without that section
    // there is nothing to search.
    if (maker.size() < 2) continue;
    for (const auto& model : Lines(inf, maker[1])) {
      // A model's row is the description, the install section and then its hardware ids, so the
      // ids start at index 2 and a shorter row matches nothing.
      for (size_t i = 2; i < model.size(); ++i) {
        // The comparison ignores case, and the result keeps the board's spelling of the id, from
        // which the registry paths are built later.
        if (strcasecmp(model[i].c_str(), hardwareId.c_str()) == 0) return DriverMatch{infPath, hardwareId, model[0], maker[0], model[1]};
      }
    }
  }
  return std::nullopt;
}

// The ids form the outer loop, so an id earlier in the board's list wins whichever INF names it.
// With ids A and B, B in the first INF and A in the second, the second INF is chosen. An INF that
// cannot be opened is passed over.
std::optional<DriverMatch> FindDriver(const std::string& mediaFolder, const std::vector<std::string>& hardwareIds) {
  std::vector<std::string> infs;
  os::WIN32_FIND_DATAA data;
  if (os::HFIND find = os::FindFirstFile((mediaFolder + "\\*.inf").c_str(), &data)) {
    // The first call has already filled in a file, so its name is taken before the next one is
    // asked for.
    do {
      infs.push_back(mediaFolder + "\\" + data.cFileName);
    } while (os::FindNextFile(find, &data));
    os::FindClose(find);
  }
  for (const auto& id : hardwareIds) {
    for (const auto& path : infs) {
      InfHandle inf(setup::SetupOpenInfFile(path.c_str(), nullptr, setup::INF_STYLE_WIN4, nullptr));
      if (!inf) continue;
      // The match holds its own strings and so outlives the INF, which is closed on return.
      if (auto match = MatchModel(inf.get(), path, id)) return match;
    }
  }
  return std::nullopt;
}

// Copies the INF into C:\Windows\inf as the first free oem<N>.inf, telling where it came from.
std::optional<std::string> CopyInf(const std::string& infPath, const std::string& mediaFolder) {
  const auto source = os::HostPath(infPath);
  if (!source) return std::nullopt;
  std::ifstream in(*source, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  for (unsigned n = 0; n < 10000; ++n) {
    const std::string name = "C:\\WINDOWS\\inf\\oem" + std::to_string(n) + ".inf";
    // A name counts as free when its attributes cannot be read. With oem0.inf and oem1.inf present
    // the copy becomes oem2.inf; when all 10000 names are taken the function gives up.
    if (os::GetFileAttributes(name.c_str()) != os::INVALID_FILE_ATTRIBUTES) continue;
    const auto target = os::HostPath(name);
    std::ofstream out(*target, std::ios::binary);
    out << text.str() << "\r\n[VeskCoInstaller]\r\nOriginalInfSourcePath = \"" << mediaFolder
        << (mediaFolder.back() == '\\' ? "" : "\\") << "\"\r\n";
    // Closing flushes the stream, so an error that shows only in the last write is still seen by
    // the test that follows, and the partial copy is removed.
    out.close();
    if (!out) {
      fs::remove(*target);
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

// "%12%\QvGorseWdm.sys" (the drivers directory) -> "System32\Drivers\QvGorseWdm.sys".
std::string ImagePathOf(const std::string& binary) {
  // Only the file name is kept, whatever directory the INF gives. A text without a backslash is
  // taken as the file name itself.
  const size_t slash = binary.find_last_of('\\');
  return "System32\\Drivers\\" + (slash == std::string::npos ? binary : binary.substr(slash + 1));
}

// A number of a service-install section, as the INF format writes numbers.
std::optional<os::DWORD> Number(HINF inf, const std::string& section, const char* key, std::string* error) {
  INFCONTEXT context;
  int value = 0;
  if (!setup::SetupFindFirstLine(inf, section.c_str(), key, &context)) {
    *error = "[" + section + "] has no " + key;
    return std::nullopt;
  }
  // Field 1 is the first value after the key. On failure its raw text goes into the message, so
  // that the faulty entry can be found in the INF.
  if (!setup::SetupGetIntField(&context, 1, &value)) {
    const auto fields = setup::InfLineFields(context);
    *error = "[" + section + "] " + key + " is not a number: '" + (fields.empty() ? std::string() : fields[0]) + "'";
    return std::nullopt;
  }
  return static_cast<os::DWORD>(value);
}

// A driver service the INF installs.
struct ServiceEntry {
  std::string name;
  os::DWORD type = 0, start = 0, errorControl = 0;
  std::string imagePath;
};

// What the installation writes, read and checked in full before anything is written.
struct Installation {
  // In the order of the INF, which matters: WriteEntries ties the device to the last one.
  std::vector<ServiceEntry> services;
  std::vector<std::string> coInstallers;
};

// Collects the services and co-installers of the matched install section without writing anything.
// The first bad number or missing ServiceBinary gives up the whole result, so the caller cannot
// start from half a driver. An INF without AddService lines gives an empty list of services, which
// is not an error.
std::optional<Installation> ReadInstallation(HINF inf, const DriverMatch& match, std::string* error) {
  Installation installation;
  for (const auto& line : Lines(inf, match.installSection + ".Services")) {
    // A usable row has the key, the service's name, the flags and the service-install section,
    // which is why four entries are needed.
    if (strcasecmp(line[0].c_str(), "AddService") != 0 || line.size() < 4) continue;
    ServiceEntry service{line[1]};
    const std::string section = line[3];
    const auto type = Number(inf, section, "ServiceType", error);
    // Each number is read only if the one before it was. The message of the first failure is
    // therefore kept, and testing errorControl alone covers the three.
    const auto start = type ? Number(inf, section, "StartType", error) : std::nullopt;
    const auto errorControl = start ? Number(inf, section, "ErrorControl", error) : std::nullopt;
    if (!errorControl) return std::nullopt;
    service.type = *type;
    service.start = *start;
    service.errorControl = *errorControl;
    const std::string binary = Value(inf, section, "ServiceBinary");
    if (binary.empty()) {
      *error = "[" + section + "] has no ServiceBinary";
      return std::nullopt;
    }
    service.imagePath = ImagePathOf(binary);
    installation.services.push_back(service);
  }
  for (const auto& line : Lines(inf, match.installSection + ".CoInstallers")) {
    if (strcasecmp(line[0].c_str(), "AddReg") != 0) continue;
    for (size_t i = 1; i < line.size(); ++i) {
      for (const auto& reg : Lines(inf, line[i])) {
        // After the line's key come root, subkey, value name, flags and data. The name is thus at
        // index 3 and the co-installer strings start at index 5; a row without data is left out.
        if (reg.size() > 5 && strcasecmp(reg[3].c_str(), "CoInstallers32") == 0) {
          installation.coInstallers.insert(installation.coInstallers.end(), reg.begin() + 5, reg.end());
        }
      }
    }
  }
  return installation;
}

// Writes a key for each service, then the hardware id's key and the node of this slot. The class
// and provider are read from the INF during the call, so it must still be open.
bool WriteEntries(HINF inf, const DriverMatch& match, const Installation& installation, const std::string& copiedInf,
                  unsigned slot, std::string* error) {
  // Outlives the loop to hold the last service's name: for services A and B the device's node gets
  // B. It stays empty when the INF installs none.
  std::string service;
  for (const ServiceEntry& entry : installation.services) {
    service = entry.name;
    os::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service) != os::ERROR_SUCCESS ||
        key.WriteDword("Type", entry.type) != os::ERROR_SUCCESS || key.WriteDword("Start", entry.start) != os::ERROR_SUCCESS ||
        key.WriteDword("ErrorControl", entry.errorControl) != os::ERROR_SUCCESS ||
        key.WriteString("ImagePath", entry.imagePath) != os::ERROR_SUCCESS) {
      *error = "cannot write the service " + service;
      return false;
    }
  }
  os::RegKey id, node;
  if (id.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\" + match.hardwareId) != os::ERROR_SUCCESS ||
      node.Create(HKEY_LOCAL_MACHINE, setup::DeviceNodeKey(match.hardwareId, slot)) != os::ERROR_SUCCESS) {
    *error = "cannot write the device's node";
    return false;
  }
  // Without a service the id's key gets no Service value, while the node gets an empty one.
  if (!service.empty()) id.WriteString("Service", service);
  node.WriteString("ClassGUID", Value(inf, "Version", "ClassGuid"));
  node.WriteString("Class", Value(inf, "Version", "Class"));
  node.WriteString("DeviceDesc", match.description);
  node.WriteString("Mfg", match.maker);
  node.WriteString("Service", service);
  node.WriteString("InfPath", copiedInf);
  node.WriteString("InfSection", match.installSection);
  node.WriteString("ProviderName", Value(inf, "Version", "Provider"));
  node.WriteMultiString("CoInstallers32", installation.coInstallers);
  return true;
}

// Why the kernel host gives no answer. Its control socket takes only the host's own user and
// root, so another user's connection is closed unanswered.
std::string NoAnswerReason() {
  const fs::path socket = os::wire::ControlSocketPath();
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0) {
    // EACCES means that a folder on the way to the socket may not be searched, which says nothing
    // about the host; other errors are reported as a host that is not running.
    return errno == EACCES ? "permission was refused for " + socket.string() : "it is not running (no " + socket.string() + ")";
  }
  // The socket's owner is taken to be the host's user. Root passes this test whoever the owner is.
  if (::geteuid() != 0 && info.st_uid != ::geteuid()) {
    return "permission was refused: it serves only its own user (uid " + std::to_string(info.st_uid) + ") and root";
  }
  return "it does not answer";
}

// The kernel host answers: its boards (none when it does not answer, with the reason).
std::optional<std::vector<setup::PresentBoard>> Boards(std::string* error) {
  kernelhost::HostControl host;
  // The ping comes first, so that a host that does not answer is an error and not taken for a
  // computer without boards.
  if (host.Connect() && host.Ok("ping")) return setup::PresentBoards();
  *error = "the kernel host cannot be reached: " + NoAnswerReason();
  return std::nullopt;
}

// Returns a copy, which stays valid when the caller replaces its list.
std::optional<setup::PresentBoard> BoardIn(const std::vector<setup::PresentBoard>& boards, unsigned slot) {
  for (const auto& board : boards) {
    if (board.slot == slot) return board;
  }
  return std::nullopt;
}

// Sends one command over a connection of its own. A reply from the host is passed on as the
// reason; an empty one means that nothing was answered, and NoAnswerReason looks for the cause.
bool Host(const std::string& command, std::string* error) {
  kernelhost::HostControl host;
  std::string reply;
  if (host.Connect() && host.Ok(command, &reply)) return true;
  *error = "the kernel host refused '" + command + "': " + (reply.empty() ? NoAnswerReason() : reply);
  return false;
}

// Calls the class installer of the board's node with each function; the first refusal fails.
bool CallClassInstaller(const std::string& instanceId, const std::vector<setup::DI_FUNCTION>& functions, std::string* error) {
  setup::HDEVINFO set = setup::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  // The first member is the structure's own size, which the setup functions expect to be filled
  // in.
  setup::SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
  // The node must exist already. If it cannot be opened, the loop makes no call and the failure is
  // reported after it.
  bool ok = setup::SetupDiOpenDeviceInfo(set, instanceId.c_str(), nullptr, 0, &device);
  for (const auto function : functions) {
    if (!ok) break;
    ok = setup::SetupDiCallClassInstaller(function, set, &device);
  }
  // The last error is read before the set is destroyed, since a further call may replace it.
  if (!ok) *error = "the class installer failed for " + instanceId + ": " + os::GetLastErrorText();
  setup::SetupDiDestroyDeviceInfoList(set);
  return ok;
}

}  // namespace

bool InstallBoard(const std::string& mediaFolder, unsigned slot, const std::string& modelAndAttributes, std::string* error) {
  // Used twice: to plug the board into an empty slot, and at the end to plug it in again with its
  // driver installed.
  const std::string plug = "add-device " + std::to_string(slot) + " " + modelAndAttributes;
  auto boards = Boards(error);
  if (!boards) return false;
  // After plugging, the list is read again, because the first one cannot hold the new board. An
  // occupied slot is left as it is here.
  if (!BoardIn(*boards, slot) && (!Host(plug, error) || !(boards = Boards(error)))) return false;
  const auto board = BoardIn(*boards, slot);
  if (!board) {
    *error = "no board in slot " + std::to_string(slot);
    return false;
  }
  std::string folder = mediaFolder;
  while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  const auto match = FindDriver(folder, board->hardwareIds);
  if (!match) {
    *error = "no INF in " + folder + " names the board's hardware ids";
    return false;
  }
  // Declared outside the block because it must outlive the INF on the media, which is closed at
  // the block's end.
  std::optional<Installation> installation;
  {
    InfHandle inf(setup::SetupOpenInfFile(match->inf.c_str(), nullptr, setup::INF_STYLE_WIN4, nullptr));
    if (!inf) {
      *error = "cannot read " + match->inf;
      return false;
    }
    installation = ReadInstallation(inf.get(), *match, error);
    if (!installation) {
      *error = match->inf + ": " + *error + "; nothing was installed";
      return false;
    }
  }
  const auto copied = CopyInf(match->inf, folder);
  if (!copied) {
    *error = "cannot copy " + match->inf + " to C:\\WINDOWS\\inf";
    return false;
  }
  // The copy is opened from here on, the same file that the node's InfPath names.
  InfHandle inf(setup::SetupOpenInfFile(copied->c_str(), nullptr, setup::INF_STYLE_WIN4, nullptr));
  if (!inf || !WriteEntries(inf.get(), *match, *installation, *copied, slot, error)) {
    if (!inf) *error = "cannot read " + *copied;
    // The INF is closed before its file is deleted.
    inf.reset();
    os::DeleteFile(copied->c_str());
    return false;
  }
  // For slot 3 this is the hardware id followed by \Slot3, the form RemoveBoard uses too.
  const std::string instance = match->hardwareId + "\\Slot" + std::to_string(slot);
  if (!CallClassInstaller(instance, {std::begin(kInstallFunctions), std::end(kInstallFunctions)}, error)) return false;
  // The board starts again, now with its driver; an installation whose driver does not start it
  // has failed.
  if (!Host("remove-device " + std::to_string(slot), error) || !Host(plug, error) || !(boards = Boards(error))) return false;
  const auto started = BoardIn(*boards, slot);
  // A board can be present without having started, so the host's acceptance of the plug command is
  // not enough; the fresh list decides.
  if (!started || !started->started) {
    const std::string service = installation->services.empty() ? std::string("no service") : installation->services.back().name;
    *error = "the board's driver (" + service + ") did not start it; the kernel host's output says why";
    return false;
  }
  return true;
}

bool RemoveBoard(unsigned slot, std::string* error) {
  const auto boards = Boards(error);
  if (!boards) return false;
  const auto board = BoardIn(*boards, slot);
  if (!board) {
    *error = "no board in slot " + std::to_string(slot);
    return false;
  }
  // Which of its ids the board was installed under is not known here, so they are tried in order.
  // The first one with a node for this slot is removed, and the result of that call is final.
  for (const auto& id : board->hardwareIds) {
    os::RegKey node;
    if (node.Open(HKEY_LOCAL_MACHINE, setup::DeviceNodeKey(id, slot)) != os::ERROR_SUCCESS) continue;
    return CallClassInstaller(id + "\\Slot" + std::to_string(slot), {setup::DIF_REMOVE}, error);
  }
  *error = "the board in slot " + std::to_string(slot) + " is not installed";
  return false;
}

int RunQvInstall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto usage = [&] {
    err << "usage: qvinstall install <media folder> <slot> <model> [name=value ...]\n"
           "       qvinstall remove <slot>\n";
    return 2;
  };
  unsigned slot = 0;
  const auto slotOf = [&](const std::string& text) {
    // One or two digits allow slots 0 to 99 and keep stoul from overflowing. The comma expression
    // stores the number and yields true, so that slot 0 is accepted too.
    return !text.empty() && text.size() <= 2 && std::all_of(text.begin(), text.end(), ::isdigit) && (slot = std::stoul(text), true);
  };
  // The number of arguments is tested before any is indexed, so a short command line ends in the
  // usage text.
  const bool install = args.size() >= 4 && args[0] == "install" && slotOf(args[2]);
  const bool remove = !install && args.size() == 2 && args[0] == "remove" && slotOf(args[1]);
  if (!install && !remove) return usage();
  std::string error;
  bool done = false;
  try {
    if (install) {
      std::string model;
      // The model and its attributes are joined with single blanks, as they go into the add-device
      // command: "M" and "a=1" become "M a=1".
      for (size_t i = 3; i < args.size(); ++i) model += (i > 3 ? " " : "") + args[i];
      done = InstallBoard(args[1], slot, model, &error);
    } else {
      done = RemoveBoard(slot, &error);
    }
  } catch (const fs::filesystem_error& e) {
    // The computer's root (QV_ROOT) or a folder of it that cannot be made or entered.
    const bool refused = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
    error = (refused ? "permission was refused for " : "cannot use ") + e.path1().string() +
            (refused ? " (the package's users belong to the group of the root's run/)" : ": " + e.code().message());
  }
  if (!done) {
    err << "qvinstall: " << error << "\n";
    return 1;
  }
  out << (install ? "installed the board in slot " : "removed the board in slot ") << slot << "\n";
  return 0;
}

}  // namespace qv::tools
