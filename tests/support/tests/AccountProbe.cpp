// A program of the tree for the test support's own tests: says which account runs it and the
// library directory its libraries were loaded from.
#include <unistd.h>

#include <cstdio>

#include "QvModule.h"

int main() {
  std::printf("uid %u library %s\n", static_cast<unsigned>(::getuid()), qv::os::PackageLibraryDir().lexically_normal().c_str());
  return 0;
}
