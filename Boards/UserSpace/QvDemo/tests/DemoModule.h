// The emulation library (or the dispatcher) loaded by name, and the registry fixture.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "QvDriverInterface.h"
#include "QvModule.h"
#include "QvRegText.h"

namespace qv::demo::test {

inline void ImportFixture() {
  std::ifstream file(QVDEMO_REGISTRY_FIXTURE);
  std::stringstream text;
  text << file.rdbuf();
  qv::os::RegImportError error;
  ASSERT_EQ(qv::os::RegImportText(text.str(), &error), qv::os::ERROR_SUCCESS) << error.line << ": " << error.message;
}

class DemoModule {
 public:
  explicit DemoModule(const char* name = "QvDemo.dll") : module_(qv::os::LoadModule(name)) {}
  ~DemoModule() { Unload(); }
  DemoModule(const DemoModule&) = delete;
  DemoModule& operator=(const DemoModule&) = delete;

  bool loaded() const { return module_ != nullptr; }
  void Unload() {
    if (module_) qv::os::FreeModule(module_);
    module_ = nullptr;
  }
  void* Symbol(const char* name) const { return qv::os::GetModuleSymbol(module_, name); }
  template <class Fn>
  Fn* Get(const char* name) const {
    return reinterpret_cast<Fn*>(Symbol(name));
  }

 private:
  qv::os::HMODULE module_;
};

// An entry point of the module by its name: DEMO(m, QvDrvDo)(handle, action, config).
#define DEMO(module, name) ((module).Get<name##Fn>(#name))

}  // namespace qv::demo::test
