/*
 * Passes the arguments after the program's name to RunQvInstall and returns its exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "QvInstaller.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::tools::RunQvInstall(args, std::cout, std::cerr);
}
