/*
 * Answers the host's questions about the computer: which page libraries a folder holds, where the
 * package's libraries lie, what a process variable is set to, and what the user picks in a Yes/No
 * box.
 */
#include "QvManagerEnvironment.h"

#include <fnmatch.h>

#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <cstdlib>

#include "QvModule.h"

namespace qv::manager {

std::vector<std::string> ComputerEnvironment::FindModules(const std::filesystem::path& folder, const std::string& pattern) {
  constexpr std::string_view kDll = ".dll";
  std::string base = pattern;
  // The suffix comes off in any letter case, so "QvOptions*.dll" turns into the file pattern
  // "libQvOptions*.so".
  if (base.size() > kDll.size() && strcasecmp(base.c_str() + base.size() - kDll.size(), kDll.data()) == 0) base.resize(base.size() - kDll.size());
  const std::string filePattern = "lib" + base + ".so";
  std::vector<std::string> names;
  std::error_code error;
  // With the error code passed in, a folder that cannot be opened yields an end iterator and the
  // list stays empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string file = entry.path().filename().string();
    if (::fnmatch(filePattern.c_str(), file.c_str(), FNM_CASEFOLD) != 0) continue;
    // Drops "lib" and ".so", six characters: the 16 of "libQvOptionsA.so" leave the 10 of
    // "QvOptionsA".
    names.push_back(file.substr(3, file.size() - 6) + ".dll");
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path ComputerEnvironment::SystemDirectory() { return os::PackageLibraryDir(); }

std::optional<std::string> ComputerEnvironment::Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

bool ComputerEnvironment::AskYesNo(const std::string& text, const std::string& caption) {
  return QMessageBox::question(QApplication::activeWindow(), QString::fromStdString(caption), QString::fromStdString(text),
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace qv::manager
