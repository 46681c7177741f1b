// The control socket's way to the board models: "model <slot> <control>".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A reply larger than one message of the control socket (a long access log) is answered with an
// error instead of being dropped, which left the client waiting for ever.
TEST(ControlReplyTest, AReplyTooLargeForOneMessageBecomesAnError) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  std::string received(1 << 20, '\0');
  for (const auto& [reply, expected] :
       {std::pair<std::string, std::string>{"ok 1 2 3", "ok 1 2 3"},
        {"ok " + std::string(8 << 20, 'x'), "error the reply of 8388611 bytes is larger than the control socket carries"}}) {
    EXPECT_TRUE(SendReply(ends[0], reply));
    const ssize_t n = ::recv(ends[1], received.data(), received.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(received.substr(0, static_cast<size_t>(n)), expected);
  }
  ::close(ends[1]);
  EXPECT_FALSE(SendReply(ends[0], "ok"));
  ::close(ends[0]);
}

}  // namespace
}  // namespace qv::kernelhost::test
