/*
 * Checks how Windows module names map to library files, which names are refused with which last
 * error, and how attach, detach and the module's shared section follow the number of loads.
 * InProcess asks the dynamic loader directly, so these checks do not rest on LoadModule's own
 * answer. Successful loads are paired with frees, because the last test expects an attach count of
 * 1 and so needs the module to be unloaded when it starts.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "QvError.h"
#include "QvModule.h"

namespace qv::os {
namespace {

bool InProcess(const char* systemName) {
  // RTLD_NOLOAD yields a handle only for a library that is already loaded, but still counts as one
  // more reference; the dlclose below gives it back so that asking does not keep the module in the
  // process.
  void* library = ::dlopen(ModuleFilePath(systemName)->c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library) ::dlclose(library);
  return library != nullptr;
}

TEST(Module, SystemNamesMapToFilesOfThePackageLibraryDirectory) {
  const auto dir = PackageLibraryDir();
  EXPECT_TRUE(std::filesystem::exists(dir / "libQvOs.so")) << dir;
  for (const char* name : {"QvDemo.dll", "QvDemo.DLL", "QvDemo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModuleFilePath(name), dir / "libQvDemo.so");
  }
}

TEST(Module, SystemNamesIgnoreCaseAndLoadOneModule) {
  const auto dir = PackageLibraryDir();
  for (const char* name : {"QvDEMO.dll", "qvdemo.DLL", "QVDEMO"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModuleFilePath(name), dir / "libQvDemo.so");
  }
  EXPECT_EQ(ModuleFilePath("QvNoSuchLibrary.dll"), dir / "libQvNoSuchLibrary.so");
  HMODULE upper = LoadModule("QVOSTESTMODULE.DLL");
  ASSERT_NE(upper, nullptr) << GetLastErrorText();
  HMODULE plain = LoadModule("QvOsTestModule.dll");
  EXPECT_EQ(upper, plain);
  FreeModule(plain);
  FreeModule(upper);
}

TEST(Module, NamesThatCouldLeaveTheLibraryDirectoryAreRefused) {
  // Both kinds of slash are tried, and ".dll" has no name left once its ending is dropped.
  for (const char* name : {"", ".dll", "../QvDemo.dll", "..\\QvDemo.dll", "/lib/QvDemo.dll", "sub\\QvDemo.dll", "..",
                           "Qv\nDemo.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadModule(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(LoadModule(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(Module, MissingModuleReportsTheLoadersReason) {
  EXPECT_EQ(LoadModule("QvNoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(GetLastErrorText().find("libQvNoSuchLibrary.so"), std::string::npos) << GetLastErrorText();
}

TEST(Module, RefusedAttachLeavesNothingLoaded) {
  EXPECT_EQ(LoadModule("QvOsRefusingTestModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_NE(GetLastErrorText().find("QvOsRefusingTestModule.dll"), std::string::npos) << GetLastErrorText();
  EXPECT_FALSE(InProcess("QvOsRefusingTestModule.dll"));
}

// At namespace scope because the detach hook is a plain function pointer: the lambda that sets
// this flag can convert to one only without captures.
bool detached = false;

TEST(Module, AttachRunsOnceDetachAtTheLastFreeAndTheSectionLivesAsLongAsTheModule) {
  const HMODULE first = LoadModule("QvOsTestModule.dll");
  ASSERT_NE(first, nullptr) << GetLastErrorText();
  const HMODULE second = LoadModule("QvOsTestModule.dll");
  EXPECT_EQ(second, first);
  const auto attachCount = reinterpret_cast<int (*)()>(GetModuleSymbol(first, "QvOsTestAttachCount"));
  ASSERT_NE(attachCount, nullptr);
  EXPECT_EQ(attachCount(), 1);
  EXPECT_EQ(GetModuleSymbol(first, "QvNoSuchSymbol"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  {
    // Attach has already created the section, so this open finds it with the 'M' in place. The
    // block closes it again before the frees; a view still open here would keep the section alive
    // and spoil the created() check after the last free.
    auto section = OpenModuleSection("QvOsTestModule", 64);
    ASSERT_TRUE(section);
    EXPECT_FALSE(section.created());
    EXPECT_EQ(static_cast<char*>(section.data())[0], 'M');
  }
  reinterpret_cast<void (*)(void (*)())>(GetModuleSymbol(first, "QvOsTestSetDetachHook"))([] { detached = true; });

  EXPECT_TRUE(FreeModule(second));
  EXPECT_FALSE(detached);
  EXPECT_TRUE(InProcess("QvOsTestModule.dll"));
  EXPECT_TRUE(FreeModule(first));
  EXPECT_TRUE(detached);
  EXPECT_FALSE(InProcess("QvOsTestModule.dll"));
  EXPECT_TRUE(OpenModuleSection("QvOsTestModule", 64).created());  // gone with its last user
  EXPECT_FALSE(FreeModule(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace qv::os
