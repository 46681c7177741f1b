// The library as it ships: loaded by name (as the manager's pages load it), it reaches the linked
// dispatcher, and it leaves the process again when it is freed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "QvApi.h"
#include "QvError.h"
#include "QvModule.h"

namespace {

using namespace qv::os;

bool Loaded(const char* systemName) {
  void* library = ::dlopen(ModuleFilePath(systemName)->c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library) ::dlclose(library);
  return library != nullptr;
}

template <class Function>
Function* Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function*>(GetModuleSymbol(module, name));
}

TEST(QvSsmLibrary, LoadsReachesTheDispatcherAndLeaves) {
  HMODULE module = LoadModule("QvSsm.dll");
  ASSERT_NE(module, nullptr) << GetLastErrorText();

  // The firmware-image table is the dispatcher's; it needs no initialisation.
  auto* fwlQviInfo = Export<decltype(QvGetFwlQviInfo)>(module, "QvGetFwlQviInfo");
  ASSERT_NE(fwlQviInfo, nullptr);
  uint32_t size = 0;
  EXPECT_EQ(fwlQviInfo(nullptr, &size), 1);
  EXPECT_EQ(size, 1120u);

  auto* errorString = Export<decltype(QvGetErrorString)>(module, "QvGetErrorString");
  ASSERT_NE(errorString, nullptr);
  char text[64];
  EXPECT_EQ(errorString(QV_E_ASYNC_TOKEN, text, sizeof text), 1);
  EXPECT_STREQ(text, "Invalid token for Asynchronous transfer");

  auto* getSystem = Export<decltype(QvGetSystem)>(module, "QvGetSystem");
  ASSERT_NE(getSystem, nullptr);
  QV_SYSTEM_HANDLE handle = 0;
  EXPECT_EQ(getSystem(&handle, 0, 0, 0, 0), QV_E_NOT_INITIALIZED);

  EXPECT_TRUE(FreeModule(module));
  EXPECT_FALSE(Loaded("QvSsm.dll"));
  EXPECT_FALSE(Loaded("QvDisp.dll"));
}

}  // namespace
