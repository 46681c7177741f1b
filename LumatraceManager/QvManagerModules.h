// The module loader as the manager and its pages use it: modules by their system names ("QvSsm.dll")
// and their exports. Tests give the host and the pages fakes; the program the OS layer's loader.
#pragma once

#include <string>

#pragma GCC visibility push(default)

namespace qv::manager {

class IModuleLoader {
 public:
  virtual ~IModuleLoader() = default;
  // A module by its system name, or null.
  virtual void* LoadModule(const std::string& name) = 0;
  // An export of the module, or null.
  virtual void* Symbol(void* module, const char* name) = 0;
  virtual void FreeModule(void* module) = 0;
  // The system's text of the last error of this thread (a failed load or bind).
  virtual std::string LastErrorText() = 0;
};

// The OS layer's module loader: modules from the package library directory only.
class OsModuleLoader : public virtual IModuleLoader {
 public:
  void* LoadModule(const std::string& name) override;
  void* Symbol(void* module, const char* name) override;
  void FreeModule(void* module) override;
  std::string LastErrorText() override;
};

// A loaded module that is released with its owner.
class ModuleRef {
 public:
  ModuleRef(IModuleLoader& loader, const std::string& name) : loader_(loader), module_(loader.LoadModule(name)) {}
  ~ModuleRef() {
    if (module_) loader_.FreeModule(module_);
  }
  ModuleRef(const ModuleRef&) = delete;
  ModuleRef& operator=(const ModuleRef&) = delete;

  explicit operator bool() const { return module_ != nullptr; }
  // The export as a function of type Fn, or null.
  template <typename Fn>
  Fn Bind(const char* name) const {
    return module_ ? reinterpret_cast<Fn>(loader_.Symbol(module_, name)) : nullptr;
  }

 private:
  IModuleLoader& loader_;
  void* module_;
};

}  // namespace qv::manager

#pragma GCC visibility pop
