/*
 * Forwards each loader call to the OS layer, casting between its module handles and the void
 * pointers that the host and the pages hold.
 */
#include "QvManagerModules.h"

#include "QvError.h"
#include "QvModule.h"

namespace qv::manager {

void* OsModuleLoader::LoadModule(const std::string& name) { return os::LoadModule(name.c_str()); }

void* OsModuleLoader::Symbol(void* module, const char* name) {
  return os::GetModuleSymbol(static_cast<os::HMODULE>(module), name);
}

void OsModuleLoader::FreeModule(void* module) { os::FreeModule(static_cast<os::HMODULE>(module)); }

std::string OsModuleLoader::LastErrorText() { return os::GetLastErrorText(); }

}  // namespace qv::manager
