/*
 * Hands the arguments after the program name to RunQvFirmware and exits with its code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "QvFirmwareTool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::tools::firmware::RunQvFirmware(args, std::cout, std::cerr);
}
