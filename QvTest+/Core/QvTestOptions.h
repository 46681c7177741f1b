// The program's command-line options.
#pragma once

#include <string>
#include <string_view>

namespace qv::qvtest {

struct Options {
  bool bypass = false;            // "/disp", "/event", "/ind": driver interface, no API
  bool eventBypass = false;       // "/event": bypass mode learns of trigger and end by events
  bool independentBoards = false; // "/ind": every board counts as a system of its own
  bool noPretrigger = false;      // "/rt"
  bool pretriggerMemory = false;  // "/ptm"
  bool debugMenu = false;         // "/debug"
  bool processingMenu = false;    // "/xmode"
  std::string commandLine;        // the whole string, passed on by the relaunch at exit
};

// Scans the command line from its start: at each position the options are compared as prefixes
// without regard to case, in a fixed order; a match moves past the option and one blank. Any other
// text moves past the next blank, and scanning ends when no blank follows.
Options ParseCommandLine(std::string_view commandLine);

}  // namespace qv::qvtest
