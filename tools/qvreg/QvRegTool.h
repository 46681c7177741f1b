// qvreg: the command-line registry editor of this port, in the shape of the Windows "reg" command.
//
//   qvreg query  KEY [/v NAME | /ve] [/s]
//   qvreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   qvreg delete KEY [/v NAME | /ve | /va] [/f]
//   qvreg import FILE
//   qvreg export KEY FILE [/y]
//
// KEY is ROOT\path with ROOT one of HKLM, HKCU, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER. Options
// may also start with '-'. An error changes nothing and ends with exit code 1.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qv::tools {

// Runs one command line (without the program name); prompts read from in.
int RunQvReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qv::tools
