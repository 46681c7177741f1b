/*
 * Drops the program name and exits with the code RunQvReg returns.
 */
#include <iostream>
#include <string>
#include <vector>

#include "QvRegTool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::tools::RunQvReg(args, std::cin, std::cout, std::cerr);
}
