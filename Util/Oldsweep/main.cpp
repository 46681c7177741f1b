// Oldsweep [/tessel] [/sdk] [/deldevice] [/jx] [/jxdeldevice]
#include <string>

#include "Oldsweep.h"

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  return qv::oldsweep::RunOldsweep(commandLine);
}
