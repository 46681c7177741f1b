#include <gtest/gtest.h>

#include "QvTestOptions.h"

namespace qv::qvtest {
namespace {

struct OptionCase {
  const char* commandLine;
  bool bypass, eventBypass, independent, noPretrigger, pretriggerMemory, debug, processing;
};

TEST(Options, CommandLinesAsTheProgramReadsThem) {
  const OptionCase cases[] = {
      {"", false, false, false, false, false, false, false},
      {"/disp /event", true, true, false, false, false, false, false},
      {"/EVENT", true, true, false, false, false, false, false},
      {"/ComplexTrigger", false, false, false, false, false, false, false},
      {"/ind", true, false, true, false, false, false, false},
      {"/rt /ptm /debug /xmode", false, false, false, true, true, true, true},
      // Options are prefixes: "/dispatch" is "/disp" followed by text skipped up to the next blank.
      {"/dispatch /xmode", true, false, false, false, false, false, true},
      // Unknown text is skipped to the next blank; without one, scanning ends.
      {"foo /debug", false, false, false, false, false, true, false},
      {"/unknown", false, false, false, false, false, false, false},
      {"/debug /nosuch/xmode", false, false, false, false, false, true, false},
      // After a match exactly one character is skipped, so options must be blank-separated.
      {"/disp/event", true, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    const Options o = ParseCommandLine(c.commandLine);
    EXPECT_EQ(o.bypass, c.bypass);
    EXPECT_EQ(o.eventBypass, c.eventBypass);
    EXPECT_EQ(o.independentBoards, c.independent);
    EXPECT_EQ(o.noPretrigger, c.noPretrigger);
    EXPECT_EQ(o.pretriggerMemory, c.pretriggerMemory);
    EXPECT_EQ(o.debugMenu, c.debug);
    EXPECT_EQ(o.processingMenu, c.processing);
    EXPECT_EQ(o.commandLine, c.commandLine);
  }
}

}  // namespace
}  // namespace qv::qvtest
