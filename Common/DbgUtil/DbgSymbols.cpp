// The symbol session of a module (elfutils' libdw), its search path, the per-process marker of the
// module that owns the session, and stack walks from saved registers.
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "DbgInternal.h"

namespace __dbg_util {
namespace {

// ---- thread callbacks: the unwinder walks the registers saved for one thread ----

pid_t NextThread(Dwfl*, void* arg, void** threadArg) {
  if (*threadArg) return 0;
  *threadArg = arg;
  return static_cast<DbgSymbolSession*>(arg)->WalkTid;
}

bool GetThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
  *threadArg = arg;
  return tid == static_cast<DbgSymbolSession*>(arg)->WalkTid;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void*) {
  return SafeRead(address, result, sizeof *result);
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArg) {
  const auto* session = static_cast<const DbgSymbolSession*>(threadArg);
  Dwarf_Word regs[kRegisterCount];
  for (int i = 0; i < kRegisterCount; ++i) regs[i] = session->WalkRegs[i];
  return dwfl_thread_state_registers(thread, 0, kRegisterCount, regs);
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {NextThread, GetThread, MemoryRead, SetInitialRegisters,
                                                nullptr, nullptr};

// Whether the ELF file open at fd carries the build id of mod (any file when mod has none).
bool SameBuild(Dwfl_Module* mod, int fd) {
  const unsigned char* wanted = nullptr;
  GElf_Addr vaddr = 0;
  const int wantedLength = dwfl_module_build_id(mod, &wanted, &vaddr);
  if (wantedLength <= 0) return true;
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (!elf) return false;
  const void* found = nullptr;
  const ssize_t foundLength = dwelf_elf_gnu_build_id(elf, &found);
  const bool same = foundLength == wantedLength && std::memcmp(found, wanted, size_t(wantedLength)) == 0;
  elf_end(elf);
  return same;
}

// Separate debugging information from local files only. libdw's standard search ends by asking
// a debuginfod server when DEBUGINFOD_URLS is set, and a report must not wait on the network;
// the user's environment stays as it is. The same places: by build id below each absolute
// directory of the search path, then the debug link's name in the module's directory, in a
// relative directory of the path below it, and below each absolute one followed by the module's
// directory, or in it.
int FindLocalDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base, const char* fileName,
                       const char* debuglink, GElf_Word crc, char** debuginfoFileName) {
  int fd = dwfl_build_id_find_debuginfo(mod, userdata, modname, base, fileName, debuglink, crc, debuginfoFileName);
  if (fd >= 0 || !debuglink || !*debuglink || !fileName || !*fileName) return fd;
  const std::string directory = GetDirectoryPart(fileName);
  const char* searchPath = Module().DebuginfoPath ? Module().DebuginfoPath : ":.debug:/usr/lib/debug";
  std::vector<std::string> candidates;
  for (const char* entry = searchPath; entry;) {
    const char* colon = std::strchr(entry, ':');
    std::string dir(entry, colon ? size_t(colon - entry) : std::strlen(entry));
    entry = colon ? colon + 1 : nullptr;
    if (!dir.empty() && (dir[0] == '+' || dir[0] == '-')) dir.erase(0, 1);
    if (dir.empty()) {
      candidates.push_back(directory + "/" + debuglink);
    } else if (dir[0] != '/') {
      candidates.push_back(directory + "/" + dir + "/" + debuglink);
    } else {
      candidates.push_back(dir + directory + "/" + debuglink);
      candidates.push_back(dir + "/" + debuglink);
    }
  }
  for (const std::string& candidate : candidates) {
    if (candidate == fileName) continue;
    fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (SameBuild(mod, fd)) {
      *debuginfoFileName = ::strdup(candidate.c_str());
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

Dwfl_Callbacks g_callbacks = {dwfl_linux_proc_find_elf, FindLocalDebuginfo, nullptr, nullptr};

Dwfl* BeginSession() {
  g_callbacks.debuginfo_path = &Module().DebuginfoPath;
  return dwfl_begin(&g_callbacks);
}

// Reports every module mapped into the process now (modules gone since are dropped).
bool ReportProcess(Dwfl* dwfl) {
  dwfl_report_begin(dwfl);
  const int rc = dwfl_linux_proc_report(dwfl, ::getpid());
  return dwfl_report_end(dwfl, nullptr, nullptr) == 0 && rc == 0;
}

struct ModuleSearch {
  uintptr_t Address;
  bool Found = false;
  uintptr_t Base = 0;
  std::string Path;
};

int FindModuleOf(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (search->Address >= start && search->Address < start + ph.p_memsz) {
      search->Found = true;
      search->Base = info->dlpi_addr;
      search->Path = info->dlpi_name ? info->dlpi_name : "";
      return 1;
    }
  }
  return 0;
}

int CollectModuleDirectory(dl_phdr_info* info, size_t, void* data) {
  std::string path = info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) {
    char exe[kPathSize];
    if (ExecutablePath(exe, sizeof exe)) path = exe;
  }
  const std::string dir = GetDirectoryPart(path);
  if (!dir.empty()) static_cast<std::set<std::string>*>(data)->insert(dir);
  return 0;
}

// Loads the symbols of the module that carries this copy of the library into its session.
void LoadOwnModuleSymbols() {
  ModuleSearch own{reinterpret_cast<uintptr_t>(&Module())};
  dl_iterate_phdr(FindModuleOf, &own);
  if (!own.Found) return;
  if (own.Path.empty()) {
    char exe[kPathSize];
    if (!ExecutablePath(exe, sizeof exe)) return;
    own.Path = exe;
  }
  Dwfl* dwfl = BeginSession();
  if (!dwfl) return;
  dwfl_report_begin_add(dwfl);
  Dwfl_Module* mod = dwfl_report_elf(dwfl, GetFileNamePart(own.Path).c_str(), own.Path.c_str(), -1, own.Base, false);
  dwfl_report_end(dwfl, nullptr, nullptr);
  if (!mod) {
    dwfl_end(dwfl);
    return;
  }
  Module().Session.Handle = dwfl;
}

// The ';'-separated search path in libdw's form: its standard places first, then ours.
char* LibdwSearchPath(const std::string& path) {
  std::string result = "+:.debug:/usr/lib/debug";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) result += ":" + path.substr(start, end - start);
    start = end + 1;
  }
  return ::strdup(result.c_str());
}

bool AttachUnwinder(DbgSymbolSession& session) {
  if (session.Attached) return true;
  elf_version(EV_CURRENT);
  session.ExecutableFd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (session.ExecutableFd < 0) return false;
  session.ExecutableElf = elf_begin(session.ExecutableFd, ELF_C_READ_MMAP, nullptr);
  session.Attached = session.ExecutableElf &&
                     dwfl_attach_state(session.Handle, session.ExecutableElf, ::getpid(), &kThreadCallbacks, &session);
  return session.Attached;
}

void EndSession(DbgSymbolSession& session) {
  if (session.Handle) dwfl_end(session.Handle);
  if (session.ExecutableElf) elf_end(session.ExecutableElf);
  if (session.ExecutableFd >= 0) ::close(session.ExecutableFd);
  session = DbgSymbolSession{};
}

struct WalkOutput {
  DbgFrame* Frames;
  int Max;
  int Count = 0;
};

int OnFrame(Dwfl_Frame* state, void* arg) {
  auto* out = static_cast<WalkOutput*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
  DbgFrame& frame = out->Frames[out->Count];
  frame = DbgFrame{};
  frame.Pc = pc;
  frame.Activation = activation;
  for (int r = 0; r < kRegisterCount; ++r) {
    Dwarf_Word value = 0;
    if (dwfl_frame_reg(state, unsigned(r), &value) == 0) {
      frame.Reg[r] = value;
      frame.Known |= 1u << r;
    }
  }
  if (out->Count > 0) {
    const DbgFrame& previous = out->Frames[out->Count - 1];
    if (previous.Pc == frame.Pc && previous.Reg[kRegRsp] == frame.Reg[kRegRsp]) return DWARF_CB_ABORT;
  }
  return ++out->Count < out->Max ? DWARF_CB_OK : DWARF_CB_ABORT;
}

int RunWalk(DbgSymbolSession& session, pid_t tid, const DbgRegisters& regs, DbgFrame* frames, int max) {
  session.WalkTid = tid;
  for (int i = 0; i < kRegisterCount; ++i) session.WalkRegs[i] = regs.Value[i];
  WalkOutput out{frames, max};
  dwfl_getthread_frames(session.Handle, tid, OnFrame, &out);
  return out.Count;
}

}  // namespace

DbgRegisters RegistersFromContext(const ucontext_t& context) {
  const greg_t* g = context.uc_mcontext.gregs;
  static constexpr int kOrder[kRegisterCount] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                                 REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                 REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  DbgRegisters regs{};
  for (int i = 0; i < kRegisterCount; ++i) regs.Value[i] = uint64_t(g[kOrder[i]]);
  return regs;
}

std::string SessionMarkerName(pid_t process) {
  char name[64];
  std::snprintf(name, sizeof name, "z__dbg_util__mutex_%05u", unsigned(process));
  return name;
}

// The per-process marker is an abstract local socket named after the process: it exists while the
// owning module holds it and vanishes with the process, as a named mutex does.
int CreateSessionMarker(bool& existed) {
  existed = false;
  const std::string name = SessionMarkerName(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0) return fd;
  existed = errno == EADDRINUSE;
  ::close(fd);
  return -1;
}

void AppendEnvironmentPath(std::string& path, const char* variable) {
  const char* value = std::getenv(variable);
  // A symbol server would mean the network: such entries are left out.
  if (value && *value && !std::strstr(value, "symsrv*")) path += std::string(";") + value;
}

bool BuildSymbolSearchPath(std::string& path, int& sessionMutex) {
  char exe[kPathSize];
  path = ExecutablePath(exe, sizeof exe) ? GetDirectoryPart(exe) : std::string(".");
  if (sessionMutex < 0) {
    bool existed = false;
    sessionMutex = CreateSessionMarker(existed);
    if (existed) {
      LoadOwnModuleSymbols();
      return false;
    }
  }
  AppendEnvironmentPath(path, "_NT_SYMBOL_PATH");
  AppendEnvironmentPath(path, "_NT_ALTERNATE_SYMBOL_PATH");
  AppendEnvironmentPath(path, "SYSTEMROOT");
  std::set<std::string> directories;
  dl_iterate_phdr(CollectModuleDirectory, &directories);
  for (const std::string& dir : directories) path += ";" + dir;
  return true;
}

void InitializeSymbols(int& sessionMutex) {
  DBG_MODULE_STATE& m = Module();
  std::string path = ".";
  if (BuildSymbolSearchPath(path, sessionMutex)) {
    std::free(m.DebuginfoPath);
    m.DebuginfoPath = LibdwSearchPath(path);
    Dwfl* dwfl = BeginSession();
    if (!dwfl) return;
    if (!ReportProcess(dwfl)) {
      dwfl_end(dwfl);
      return;
    }
    m.Session.Handle = dwfl;
  }
  m.ReportSkipFrames = 1;
  m.CallerSkipFrames = 2;
}

void EndSymbols(int& sessionMutex) {
  DBG_MODULE_STATE& m = Module();
  {
    std::lock_guard<std::mutex> lock(m.SessionLock);
    EndSession(m.Session);
  }
  std::free(m.DebuginfoPath);
  m.DebuginfoPath = nullptr;
  if (sessionMutex >= 0) ::close(sessionMutex);
  sessionMutex = -1;
}

SessionUse::SessionUse(bool crashPath) {
  DBG_MODULE_STATE& m = Module();
  if (crashPath) {
    // A stopped thread may hold the lock: wait a bounded time, then work without it.
    for (int tries = 0; tries < 50 && !(locked_ = m.SessionLock.try_lock()); ++tries) {
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  } else {
    m.SessionLock.lock();
    locked_ = true;
  }
  if (locked_ && m.Session.Handle) {
    session_ = &m.Session;
  } else if (crashPath) {
    temporary_.Handle = BeginSession();
    if (temporary_.Handle) session_ = &temporary_;
  }
  // A report sees every module mapped now, those loaded after start-up included.
  if (session_ && crashPath) ReportProcess(session_->Handle);
}

SessionUse::~SessionUse() {
  EndSession(temporary_);
  if (locked_) Module().SessionLock.unlock();
}

int WalkStack(DbgSymbolSession* session, pid_t tid, const DbgRegisters& regs, DbgFrame* frames, int max) {
  if (max <= 0) return 0;
  if (!session || !session->Handle || !AttachUnwinder(*session)) return WalkFramePointers(regs, frames, max);
  int count = RunWalk(*session, tid, regs, frames, max);
  // A frame in a module the session does not know yet (loaded since): learn the modules again.
  if (count > 0 && count < max && !dwfl_addrmodule(session->Handle, frames[count - 1].LookupPc())) {
    ReportProcess(session->Handle);
    count = RunWalk(*session, tid, regs, frames, max);
  }
  return count > 0 ? count : WalkFramePointers(regs, frames, max);
}

int WalkFramePointers(const DbgRegisters& regs, DbgFrame* frames, int max) {
  if (max <= 0) return 0;
  frames[0] = DbgFrame{};
  frames[0].Pc = regs.Value[kRegRip];
  frames[0].Activation = true;
  for (int r = 0; r < kRegisterCount; ++r) frames[0].Reg[r] = regs.Value[r];
  frames[0].Known = (1u << kRegisterCount) - 1;
  int count = 1;
  uint64_t fp = regs.Value[kRegRbp];
  while (count < max) {
    uint64_t words[2];  // saved frame pointer, return address
    if (!SafeRead(fp, words, sizeof words) || words[1] == 0) break;
    DbgFrame& frame = frames[count++];
    frame = DbgFrame{};
    frame.Pc = words[1];
    frame.Reg[kRegRbp] = words[0];
    frame.Reg[kRegRsp] = fp + 16;
    frame.Reg[kRegRip] = words[1];
    frame.Known = (1u << kRegRbp) | (1u << kRegRsp) | (1u << kRegRip);
    if (words[0] % 8 != 0 || words[0] <= fp) break;
    fp = words[0];
  }
  return count;
}

bool GetModuleNameForAddress(DbgSymbolSession* session, uint64_t pc, std::string& out) {
  Dwfl_Module* mod = session && session->Handle ? dwfl_addrmodule(session->Handle, pc) : nullptr;
  const char* name = mod ? dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) : nullptr;
  if (!name || !*name) {
    out = "?";
    return false;
  }
  out = GetFileNamePart(name);
  return true;
}

Dwarf_Die* FindUnit(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr* bias) {
  if (!module) return nullptr;
  Dwarf_Die* unit = dwfl_module_addrdie(module, pc, bias);
  if (unit && dwarf_haspc(unit, pc - *bias) == 1) return unit;
  // Without .debug_aranges (some compilers write none) the index may miss: look through the units.
  for (unit = nullptr; (unit = dwfl_module_nextcu(module, unit, bias));) {
    if (dwarf_haspc(unit, pc - *bias) == 1) return unit;
  }
  return nullptr;
}

bool GetSourceLocation(DbgSymbolSession* session, uint64_t pc, std::string& out) {
  Dwfl_Module* mod = session && session->Handle ? dwfl_addrmodule(session->Handle, pc) : nullptr;
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = FindUnit(mod, pc, &bias);
  Dwarf_Line* line = unit ? dwarf_getsrc_die(unit, pc - bias) : nullptr;
  int lineNumber = 0;
  const char* file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
  if (file && dwarf_lineno(line, &lineNumber) == 0) {
    char number[16];
    std::snprintf(number, sizeof number, "(%d)", lineNumber);
    out = std::string(file) + number;
    return true;
  }
  GetModuleNameForAddress(session, pc, out);
  out += "(?)";
  return false;
}

}  // namespace __dbg_util
