#include "QvModule.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "QvError.h"

namespace qv::os {

struct LoadedModule {
  void* library = nullptr;
  int loads = 0;
  std::string name;
};

namespace {

// The loader lock: loads and frees, with their attach and detach steps, one at a time.
std::recursive_mutex& LoaderLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Modules loaded by name, by dlopen handle.
std::map<void*, LoadedModule*>& Loaded() {
  static auto* loaded = new std::map<void*, LoadedModule*>;
  return *loaded;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The module's file when one of that name exists, else the first file of the directory (in name
// order) whose name differs from it only in case: module names, like Windows file names, ignore
// case ("QvSSM.dll" is libQvSsm.so).
std::filesystem::path ExistingFileNoCase(const std::filesystem::path& dir, const std::string& fileName) {
  std::error_code error;
  if (std::filesystem::exists(dir / fileName, error)) return dir / fileName;
  std::string match;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (EqualNoCase(name, fileName) && (match.empty() || name < match)) match = name;
  }
  return dir / (match.empty() ? fileName : match);
}

std::string DlError() {
  const char* reason = ::dlerror();
  return reason ? reason : "unknown loader error";
}

}  // namespace

std::filesystem::path PackageLibraryDir() {
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&PackageLibraryDir), &info);
  return std::filesystem::path(info.dli_fname).parent_path();
}

std::optional<std::filesystem::path> ModuleFilePath(std::string_view systemName) {
  const auto refuse = [&](const char* why) {
    detail::SetError(ERROR_INVALID_NAME, "module name \"" + std::string(systemName) + "\" refused: " + why);
    return std::nullopt;
  };
  if (systemName.empty()) return refuse("empty name");
  if (systemName.find_first_of("/\\") != std::string_view::npos) return refuse("path separator");
  if (systemName.find("..") != std::string_view::npos) return refuse("\"..\"");
  for (const char c : systemName) {
    if (std::iscntrl(static_cast<unsigned char>(c))) return refuse("control character");
  }
  std::string_view base = systemName;
  if (EndsWithNoCase(base, ".dll")) base.remove_suffix(4);
  if (base.empty()) return refuse("empty name");
  return ExistingFileNoCase(PackageLibraryDir(), "lib" + std::string(base) + ".so");
}

HMODULE LoadModule(const char* systemName) {
  const auto path = ModuleFilePath(systemName ? systemName : "");
  if (!path) return nullptr;
  std::lock_guard guard(LoaderLock());
  void* library = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    detail::SetError(ERROR_MOD_NOT_FOUND, DlError());
    return nullptr;
  }
  auto& loaded = Loaded();
  if (const auto it = loaded.find(library); it != loaded.end()) {
    ::dlclose(library);  // the module's first load keeps it in the process
    ++it->second->loads;
    return it->second;
  }
  auto* module = new LoadedModule{library, 1, systemName};
  loaded.emplace(library, module);
  SetLastError(0);
  if (auto attach = reinterpret_cast<int (*)()>(::dlsym(library, kModuleAttachSymbol)); attach && attach() == 0) {
    // The step's own reason, when it gave one, goes with the refusal.
    const std::string reason = GetLastError() != 0 ? ": " + GetLastErrorText() : "";
    loaded.erase(library);
    ::dlclose(library);
    delete module;
    detail::SetError(ERROR_DLL_INIT_FAILED, "the attach step of " + std::string(systemName) + " refused the load" + reason);
    return nullptr;
  }
  return module;
}

void* GetModuleSymbol(HMODULE module, const char* symbol) {
  if (!module || !symbol) {
    detail::SetError(ERROR_INVALID_PARAMETER, "no module or no symbol name");
    return nullptr;
  }
  void* address = ::dlsym(module->library, symbol);
  if (!address) detail::SetError(ERROR_PROC_NOT_FOUND, std::string(symbol) + " not exported by " + module->name);
  return address;
}

namespace {

thread_local int t_unloadDepth = 0;

// Ends one load; the last one runs the detach step and, when `unmap`, unloads the module.
bool EndLoad(HMODULE module, bool unmap) {
  std::lock_guard guard(LoaderLock());
  auto& loaded = Loaded();
  // Found by address alone: a freed module must not be read.
  const auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& entry) { return entry.second == module; });
  if (it == loaded.end()) {
    detail::SetError(ERROR_INVALID_HANDLE, "not a loaded module");
    return false;
  }
  if (--module->loads > 0) return true;
  if (auto detach = reinterpret_cast<void (*)()>(::dlsym(module->library, kModuleDetachSymbol))) detach();
  loaded.erase(it);
  if (unmap) {
    ++t_unloadDepth;
    ::dlclose(module->library);
    --t_unloadDepth;
  }
  delete module;
  return true;
}

}  // namespace

bool FreeModule(HMODULE module) { return EndLoad(module, true); }

bool ReleaseModule(HMODULE module) { return EndLoad(module, false); }

bool UnloadingModule() { return t_unloadDepth > 0; }

SharedRegion OpenModuleSection(std::string_view sectionName, size_t size) {
  return SharedRegion::Open("Module\\" + std::string(sectionName), size);
}

}  // namespace qv::os
