// The control socket's way to the board models: "model <slot> <control>".
#include <gtest/gtest.h>

#include "TestHost.h"

namespace qv::kernelhost::test {
namespace {

TEST(ModelCommandTest, ReachesTheControlsOfTheBoardInTheSlot) {
  TestHost host;
  std::string error;
  ASSERT_TRUE(host.Start("slot 0 TestDevice memory=1M\nslot 1 Karst\ncable 0 0\n", {}, &error)) << error;
  std::string reply;
  ASSERT_TRUE(host.control.Ok("model 0 help", &reply)) << reply;
  EXPECT_NE(reply.find("\nlog [topic] [clear]"), std::string::npos) << reply;
  EXPECT_TRUE(host.control.Ok("model 0 access 0 off"));
  EXPECT_EQ(host.control.Command("model 0 access 0 maybe").rfind("error usage: access", 0), 0u);
  EXPECT_EQ(host.control.Command("model 0 log"), "ok");
  EXPECT_EQ(host.control.Command("model 3 help"), "error no board in that slot");
  // A board model without a driver runs on the bus all the same; its controls answer.
  ASSERT_TRUE(host.control.Ok("model 1 status", &reply)) << reply;
  EXPECT_EQ(reply.rfind("ok fpga=", 0), 0u) << reply;
  EXPECT_TRUE(host.control.Ok("model 1 nios dead"));
  EXPECT_EQ(host.control.Command("model"), "error usage: model <slot> <control> [arguments]");
  // A cable the machine cannot wire is reported, and the board still runs.
  EXPECT_NE(host.Output().find("cable: slot 0 appears twice"), std::string::npos) << host.Output();
  EXPECT_TRUE(host.Stop());
}

}  // namespace
}  // namespace qv::kernelhost::test
