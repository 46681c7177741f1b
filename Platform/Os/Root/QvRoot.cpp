#include "QvRoot.h"

#include <cstdlib>
#include <system_error>

namespace qv::os {
namespace {

std::filesystem::path Ensure(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw std::filesystem::filesystem_error("cannot create directory", dir, ec);
  }
  return dir;
}

}  // namespace

std::filesystem::path RootDir() {
  const char* root = std::getenv("QV_ROOT");
  return Ensure(root && *root ? std::filesystem::path(root) : std::filesystem::path(kDefaultRoot));
}

std::filesystem::path RegistryDir() { return Ensure(RootDir() / "registry"); }
std::filesystem::path DriversDir() { return Ensure(RootDir() / "drivers"); }
std::filesystem::path MachineDir() { return Ensure(RootDir() / "machine"); }
std::filesystem::path RunDir() { return Ensure(RootDir() / "run"); }
std::filesystem::path LogDir() { return Ensure(RootDir() / "log"); }

}  // namespace qv::os
