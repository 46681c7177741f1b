/*
 * Checks the library's path and exception-code helpers against fixed tables, and its start-up and
 * shutdown against the state of the running process. For the latter, the SIGSEGV action, the
 * terminate handler and the session marker are read back around dlopen and dlclose of a plugin
 * that has its own copy of the library. The tests share that process-wide state: the out-of-order
 * unload ends with SIGSEGV at its default action, so within one process a test that expects the
 * program's own handler has to run before it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "DbgInternal.h"
#include "QvDbgUtil.h"

using namespace __dbg_util;

namespace {

// A null new action makes sigaction a pure query. The handler is returned as a number so that it
// can be compared with addresses the plugin reports, even after that code is unmapped.
uintptr_t CurrentCrashHandler() {
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  return reinterpret_cast<uintptr_t>(current.sa_sigaction);
}

// The marker is a socket name that is held while bound, so the probe tries to bind it too:
// EADDRINUSE means somebody has it, while other errors count as absent. If the bind succeeds,
// close gives the name back at once.
bool MarkerExists() {
  const std::string name = SessionMarkerName(getpid());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace,
  // where no file is created.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Abstract names are compared over their exact length, so the length counts the leading zero and
  // the name but no terminator. A 10-character name gives offsetof + 11; passing the whole
  // structure would probe a different name.
  const bool inUse = bind(fd, reinterpret_cast<sockaddr*>(&address),
                          socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 &&
                     errno == EADDRINUSE;
  close(fd);
  return inUse;
}

// The cast checks nothing, so T must match the plugin's function exactly. The result is valid only
// until the module is closed.
template <class T>
T Symbol(void* module, const char* name) {
  void* symbol = dlsym(module, name);
  EXPECT_NE(symbol, nullptr) << name;
  return reinterpret_cast<T>(symbol);
}

TEST(DbgModule, ReportFileNameReplacesTheExecutableName) {
  // Size limits the result including its terminator: with 8, "/a/" and "Cras" take 7 bytes and the
  // zero the last, and the call still returns true. Either kind of slash ends the directory, a
  // path without one is replaced whole, and a slash leading the new name is not doubled.
  const struct {
    const char* Path;
    int Size;
    const char* Name;
    const char* Expected;
  } cases[] = {
      {"C:\\a\\b.exe", 64, "CrashReport.txt", "C:\\a\\CrashReport.txt"},
      {"/opt/lumatrace/bin/QvTest", 64, "CrashReport.txt", "/opt/lumatrace/bin/CrashReport.txt"},
      {"program", 64, "CrashReport.txt", "CrashReport.txt"},
      {"/a/b", 64, "/name", "/a/name"},
      {"/a/b", 8, "CrashReport.txt", "/a/Cras"},
  };
  for (const auto& c : cases) {
    char path[64];
    std::snprintf(path, sizeof path, "%s", c.Path);
    EXPECT_TRUE(ReplaceFileNameInPath(path, c.Size, c.Name));
    EXPECT_STREQ(path, c.Expected) << c.Path;
  }
  // The directory keeps its final slash, so a file name can be appended directly, as the report
  // path check below does.
  EXPECT_EQ(GetDirectoryPart("/a/b/c"), "/a/b/");
  EXPECT_EQ(GetFileNamePart("/a/b/c"), "c");
  char exe[kPathSize];
  ASSERT_TRUE(ExecutablePath(exe, sizeof exe));
  EXPECT_EQ(std::string(Module().ReportPath), GetDirectoryPart(exe) + "CrashReport.txt");
}

TEST(DbgModule, SearchPathLeavesOutSymbolServersAndEmptyVariables) {
  setenv("_NT_SYMBOL_PATH", "srv*symsrv*/cache*https://symbols", 1);
  setenv("_NT_ALTERNATE_SYMBOL_PATH", "", 1);
  setenv("SYSTEMROOT", "/opt/symbols", 1);
  std::string path;
  int marker = 1;  // a marker already held: the path is built without creating one
  ASSERT_TRUE(BuildSymbolSearchPath(path, marker));
  char exe[kPathSize];
  ASSERT_TRUE(ExecutablePath(exe, sizeof exe));
  // rfind from position 0 is a prefix test. The program's directory must be followed directly by
  // SYSTEMROOT's value, so neither of the two symbol path variables left an entry between them.
  EXPECT_EQ(path.rfind(GetDirectoryPart(exe) + ";/opt/symbols;", 0), 0u) << path;
  EXPECT_EQ(path.find("symsrv"), std::string::npos) << path;
  // An empty variable added as an entry would show as two semicolons in a row.
  EXPECT_EQ(path.find(";;"), std::string::npos) << path;
  Dl_info libdw{};
  // libdw serves as a sample of a loaded library: its directory is looked up through one of its
  // functions and must be in the path.
  ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "dwfl_begin"), &libdw), 0);
  EXPECT_NE(path.find(";" + GetDirectoryPart(libdw.dli_fname)), std::string::npos) << "module directories: " << path;
}

TEST(DbgModule, FirstModuleOwnsTheSessionAndEachModuleInstallsAndRemovesItsHandlers) {
  // The handler in the test program's own copy of the library; the plugin's copy has a different
  // address.
  const uintptr_t ours = reinterpret_cast<uintptr_t>(&CrashSignalHandler);
  ASSERT_EQ(CurrentCrashHandler(), ours);
  ASSERT_EQ(std::get_terminate(), &TerminateHandler);
  EXPECT_TRUE(MarkerExists());
  EXPECT_EQ(Module().ReportSkipFrames, 1);
  EXPECT_EQ(Module().CallerSkipFrames, 2);

  // Loading runs the plugin's static initialisation, so its handlers are expected to be in place
  // as soon as dlopen returns.
  void* plugin = dlopen(QV_DBG_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  // Two source files with library objects and the library's own: one start-up.
  EXPECT_EQ(Symbol<int (*)()>(plugin, "DbgPluginObjectCount")(), 3);
  EXPECT_EQ(Symbol<int (*)()>(plugin, "DbgPluginTraceFlags")(), int(DBG_TRACE_DEFAULT_FLAGS));
  EXPECT_FALSE(Symbol<bool (*)()>(plugin, "DbgPluginHoldsSessionMarker")()) << "the test program owns the session";
  EXPECT_EQ(Symbol<int (*)()>(plugin, "DbgPluginReportSkipFrames")(), 1);
  EXPECT_EQ(Symbol<int (*)()>(plugin, "DbgPluginCallerSkipFrames")(), 2);
  const uintptr_t pluginHandler = Symbol<uintptr_t (*)()>(plugin, "DbgPluginCrashHandler")();
  EXPECT_NE(pluginHandler, ours);
  EXPECT_EQ(CurrentCrashHandler(), pluginHandler);
  // The plugin has to remember the handler it replaced, as this is what it puts back when it is
  // unloaded.
  EXPECT_EQ(Symbol<uintptr_t (*)()>(plugin, "DbgPluginPreviousCrashHandler")(), ours);
  EXPECT_EQ(Symbol<uintptr_t (*)()>(plugin, "DbgPluginPreviousTerminate")(), reinterpret_cast<uintptr_t>(&TerminateHandler));

  // The only reference is dropped here, so the plugin's shutdown runs now and its function
  // pointers must not be called any more.
  ASSERT_EQ(dlclose(plugin), 0);
  EXPECT_EQ(CurrentCrashHandler(), ours) << "the unloaded module put back the handler it replaced";
  EXPECT_EQ(std::get_terminate(), &TerminateHandler);
  EXPECT_TRUE(MarkerExists());
}

TEST(DbgModule, ModulesUnloadedOutOfOrderNeverLeaveAHandlerInUnmappedCode) {
  // A second copy of the plugin is a second module with its own copy of the library.
  const std::string copy = std::string(std::getenv("QV_ROOT")) + "/DbgPluginCopy.so";
  ASSERT_EQ(std::system(("cp '" + std::string(QV_DBG_PLUGIN) + "' '" + copy + "'").c_str()), 0);
  void* first = dlopen(QV_DBG_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(first, nullptr) << dlerror();
  void* second = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(second, nullptr) << dlerror();
  // Asked for while the first module is still mapped; later it is only compared, never called.
  const uintptr_t firstHandler = Symbol<uintptr_t (*)()>(first, "DbgPluginCrashHandler")();
  ASSERT_EQ(Symbol<uintptr_t (*)()>(second, "DbgPluginPreviousCrashHandler")(), firstHandler);

  ASSERT_EQ(dlclose(first), 0);  // not the current handler: the second module chains to it
  EXPECT_EQ(CurrentCrashHandler(), Symbol<uintptr_t (*)()>(second, "DbgPluginCrashHandler")());
  ASSERT_EQ(dlclose(second), 0);  // would put back the first module's handler, which is gone
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  // The default action is the only sound choice left, since a signal sent to the saved address
  // would jump into unmapped memory.
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  EXPECT_NE(reinterpret_cast<uintptr_t>(current.sa_sigaction), firstHandler);
}

TEST(DbgReport, ExceptionCodesAndNames) {
  // The first two rows differ only in the fault address: 0x7FFEFFF8 lies 8 bytes below the stack
  // pointer 0x7FFF0000 and counts as an overflow, address 0 does not. The other rows show that the
  // signal alone is not enough and its code selects the exception.
  const struct {
    int Signal, Code;
    uint64_t Fault, Stack;
    uint32_t Expected;
    const char* Name;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 0x7FFF0000, 0xC0000005, "ACCESS_VIOLATION"},
      {SIGSEGV, SEGV_MAPERR, 0x7FFEFFF8, 0x7FFF0000, 0xC00000FD, "STACK_OVERFLOW"},
      {SIGBUS, BUS_ADRALN, 1, 0, 0x80000002, "DATATYPE_MISALIGNMENT"},
      {SIGBUS, BUS_ADRERR, 1, 0, 0xC0000006, "IN_PAGE_ERROR"},
      {SIGILL, ILL_ILLOPC, 0, 0, 0xC000001D, "ILLEGAL_INSTRUCTION"},
      {SIGILL, ILL_PRVOPC, 0, 0, 0xC0000096, "PRIV_INSTRUCTION"},
      {SIGFPE, FPE_INTDIV, 0, 0, 0xC0000094, "INT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_FLTINV, 0, 0, 0xC0000090, "FLT_INVALID_OPERATION"},
      {SIGFPE, FPE_FLTSUB, 0, 0, 0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
      {SIGTRAP, TRAP_BRKPT, 0, 0, 0x80000003, "BREAKPOINT"},
      {SIGTRAP, TRAP_TRACE, 0, 0, 0x80000004, "SINGLE_STEP"},
  };
  for (const auto& c : cases) {
    const uint32_t code = ExceptionCodeForSignal(c.Signal, c.Code, c.Fault, c.Stack);
    EXPECT_EQ(code, c.Expected) << c.Signal << "/" << c.Code;
    EXPECT_STREQ(GetExceptionName(code), c.Name);
  }
  EXPECT_STREQ(GetExceptionName(DBG_CXX_EXCEPTION_CODE), "UNKNOWN TYPE");
  // regex_match has to cover the whole text, so an extra line fails it, and so does a processor
  // count of 0.
  EXPECT_TRUE(std::regex_match(FormatComputerConfiguration(),
                               std::regex(" -> Computer configuration:\r\n        OS type: Linux\r\n"
                                          "        OS version: major \\d+, minor \\d+, build \\d+\r\n"
                                          "        Number of processors: [1-9]\\d*\r\n")));
}

}  // namespace
