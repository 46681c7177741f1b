// Loading the system's modules (hardware libraries, the emulation library, manager pages) by their
// system names, as the registry lists them ("QvDemo.dll"), from the package's library directory
// only.
//
// A module may export an attach step and a detach step:
//   extern "C" int QvModuleAttach(void);   // non-zero accepts the load; 0 refuses it
//   extern "C" void QvModuleDetach(void);
// LoadModule runs the attach step when the module comes into the process (not again for a module
// already loaded by name), FreeModule the detach step when its last load is freed. Both run under
// one process-wide loader lock, which they may take again (an attach step may load modules).
// A module linked into a program rather than loaded by name runs neither step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "QvSharedRegion.h"

namespace qv::os {

struct LoadedModule;
using HMODULE = LoadedModule*;

inline constexpr const char* kModuleAttachSymbol = "QvModuleAttach";
inline constexpr const char* kModuleDetachSymbol = "QvModuleDetach";

// The package's library directory: the directory of the OS layer's own library.
std::filesystem::path PackageLibraryDir();

// The one mapping of a system module name to its file: "QvDemo.dll" (the extension ".dll" in any
// case, or none) -> <PackageLibraryDir()>/libQvDemo.so. Names ignore case as Windows file names
// do: where no file has the name as written, the first (in name order) whose name matches it
// without regard to case is the module's ("QvSSM.dll" -> libQvSsm.so). Refused (nullopt, ERROR_INVALID_NAME): an
// empty name, a path separator ('/' or '\'), "..", or a control character.
std::optional<std::filesystem::path> ModuleFilePath(std::string_view systemName);

// Loads the module and runs its attach step. nullptr with the last error set when the name is
// refused, the file cannot be loaded (ERROR_MOD_NOT_FOUND, the loader's reason in
// GetLastErrorText()) or the attach step refuses (ERROR_DLL_INIT_FAILED with the last error text the
// step set, if any, as the reason; the module is unloaded
// again).
HMODULE LoadModule(const char* systemName);
// The address of an exported symbol; nullptr with ERROR_PROC_NOT_FOUND.
void* GetModuleSymbol(HMODULE module, const char* symbol);
// Frees one load; the last one runs the detach step and unloads the module.
bool FreeModule(HMODULE module);
// Frees one load as FreeModule does, but leaves the module's code mapped: the last load runs the
// detach step, and a later LoadModule attaches the module again. For a module's user that goes
// away while the process exits: code is not unmapped while the C library's exit runs, since
// threads or exit handlers may still be in it.
bool ReleaseModule(HMODULE module);
// True on a thread that is inside FreeModule's unload of a module: the static objects that the
// unload destroys (of the module and of what it alone holds) can tell it from the process's exit.
bool UnloadingModule();

// A module's shared data section: the named region "Module\<sectionName>", which exists while
// any process holds it open and is zeroed when first created. A module keeps it open for as long
// as it is loaded (for example in a static object of the module), so that every process that has
// the module loaded shares the same bytes.
SharedRegion OpenModuleSection(std::string_view sectionName, size_t size);

}  // namespace qv::os
