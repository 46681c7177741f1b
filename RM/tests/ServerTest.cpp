// The request server on the wire: framing, malformed requests, replies of every size, several
// requests on one connection, silent peers and shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "QvRmWorker.h"
#include "QvWizThreadDispatcher.h"
#include "RmTestSupport.h"

namespace qv::rm::test {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

std::vector<FakeSystem> TwoSystems() { return {MakeSystem(0x10001, 0x8002, 4, 12), MakeSystem(0x10002, 0x8002, 2, 12)}; }

Bytes Frame32(const Bytes& payload) { return Frame(payload); }

// Connections that send nothing, or only part of a frame.
std::vector<std::unique_ptr<RawConnection>> SilentConnections(uint16_t port, int count, bool partial = false) {
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int n = 0; n < count; ++n) {
    silent.push_back(std::make_unique<RawConnection>(port));
    if (partial) silent.back()->Send({0, 0, 0, 16, 'G', 'e', 't'});
  }
  return silent;
}

TEST(ServerTest, MalformedFramesAndWords) {
  TestServer server(TwoSystems());
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<int32_t> reply;  // a 4-byte reply, or the connection closed without one
  };
  Bytes tooLong{0x00, 0x00, 0x08, 0x01};  // announces 2049 bytes
  tooLong.resize(4 + 2049, 'x');
  const Case cases[] = {
      {"9-byte payload", Frame32(Bytes{'I', 'n', 'i', 't', 0, 0, 0, 0, 0}), QV_E_BUFFER_TOO_SMALL},
      {"short GetSystem", Frame32(Payload("GetSystem").U32(0).bytes()), QV_E_BUFFER_TOO_SMALL},
      {"short Lock", Frame32(Payload("Lock").U32(0x2000B).bytes()), QV_E_BUFFER_TOO_SMALL},
      {"length 0", Bytes{0, 0, 0, 0}, std::nullopt},
      {"length 2049", tooLong, std::nullopt},
      {"unknown word", Frame32(Payload("Nope").bytes()), std::nullopt},
      {"prefix of a word", Frame32(Payload("GetSyst").U32(0).U32(0).U32(0).U32(0).U16(0).bytes()), std::nullopt},
      {"word without its NUL", Frame32(Payload("InitInitIn").bytes()), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    connection.Send(c.frame);
    if (!c.reply) {
      EXPECT_TRUE(connection.ClosedWithoutReply());
      continue;
    }
    const auto reply = connection.ReadPayload();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 4u);
    EXPECT_EQ(ResultOf(*reply), *c.reply);
    // The connection stays open for the next request.
    const auto next = connection.Call(Payload("GetCount"));
    ASSERT_TRUE(next);
    EXPECT_EQ(ResultOf(*next), 0);
  }
}

TEST(ServerTest, TwoRequestsOnOneConnectionGetTwoRepliesInOrder) {
  TestServer server(TwoSystems());
  RawConnection connection(server.port());
  // Both requests go out before either reply is read.
  Bytes both = Frame(Payload("Init").bytes());
  const Bytes second = Frame(Payload("GetHState").U32(0x2000F).bytes());
  both.insert(both.end(), second.begin(), second.end());
  connection.Send(both);

  const auto init = connection.ReadPayload();
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, (Bytes{2, 0, 0, 0}));
  const auto state = connection.ReadPayload();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 1068u) << "the record comes whatever the result";
  EXPECT_EQ(ResultOf(*state), QV_E_INVALID_HANDLE);
  EXPECT_TRUE(std::all_of(state->begin() + 4, state->end(), [](uint8_t b) { return b == 0; }));
}

TEST(ServerTest, ReplySizesWhateverTheResult) {
  TestServer server(TwoSystems());
  RawConnection connection(server.port());
  ASSERT_EQ(ResultOf(*connection.Call(Payload("Init"))), 2);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  struct Case {
    Payload request;
    size_t size;
    int32_t result;
  };
  const Case cases[] = {
      {Payload("GetState").U16(0), 1068, 1},
      {Payload("GetState").U16(3), 1068, QV_E_NO_MATCHING_SYSTEM},
      {Payload("GetState").U16(0xFFFF), 1068, QV_E_NO_MATCHING_SYSTEM},  // -1
      {Payload("GetInfo").U32(0x2000C), 92, 1},
      {Payload("GetInfo").U32(0x2000F), 92, QV_E_INVALID_HANDLE},
      {Payload("GetSystem").U32(0x9999).U32(0).U32(0).U32(self).U16(0), 8, QV_E_NO_MATCHING_SYSTEM},
      {Payload("GetSystem").U32(0).U32(2).U32(0).U32(self).U16(0), 8, 1},
      {Payload("GetAvail"), 4, 1},
      {Payload("ReSet").U16(0), 4, 2},
      {Payload("Refresh"), 4, 1},
  };
  for (const Case& c : cases) {
    const auto reply = connection.Call(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), c.size) << c.request.bytes().data();
    EXPECT_EQ(ResultOf(*reply), c.result) << c.request.bytes().data();
  }
  const auto locked = connection.Call(Payload("GetSystem").U32(0).U32(4).U32(0).U32(self).U16(0));
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, (Bytes{1, 0, 0, 0, 0x0B, 0, 2, 0}));
}

// Hundreds of connections that send nothing, and some that send part of a frame, hold no thread:
// a request is answered all the same. Their idle limit lies beyond the test, so no peer is let go
// meanwhile: a server whose six threads waited on peers would not answer at all.
TEST(ServerTest, SilentConnectionsHoldNoThread) {
  constexpr uint32_t kBeyondTheTestMs = 600'000;
  TestServer server(TwoSystems(), kBeyondTheTestMs);
  const auto silent = SilentConnections(server.port(), 300);
  const auto partial = SilentConnections(server.port(), 6, true);
  RawConnection client(server.port());
  const auto reply = client.Call(Payload("GetCount"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ResultOf(*reply), 0);
}

// A connection that keeps asking within the idle limit is served past that limit, and connections
// that send nothing or part of a frame are closed once theirs has passed. A request was asked in
// time when it went out within the limit of the one before (of the connect, for the first): a
// round in which this thread was held up for longer (a loaded machine) proves nothing and starts
// over on a new connection.
TEST(ServerTest, AConnectionThatKeepsAskingOutlivesTheIdleLimit) {
  using std::chrono::milliseconds;
  constexpr milliseconds kIdle(1500);
  // The server counts whole milliseconds: a little room below its limit.
  constexpr milliseconds kInTime = kIdle - milliseconds(10);
  TestServer server(TwoSystems(), static_cast<uint32_t>(kIdle.count()));
  const auto silent = SilentConnections(server.port(), 6);
  const auto partial = SilentConnections(server.port(), 6, true);
  bool outlived = false;
  for (int round = 0; round < 10 && !outlived; ++round) {
    const auto opened = Clock::now();  // no later than the server's accept
    RawConnection client(server.port());
    auto previous = opened;  // no later than the last request went out
    for (bool inTime = true; inTime && !outlived;) {
      std::this_thread::sleep_for(kIdle / 4);
      const auto asking = Clock::now();
      client.Send(Frame(Payload("GetCount").bytes()));
      const auto sent = Clock::now();  // no earlier than the request went out
      inTime = sent - previous < kInTime;
      const auto reply = client.ReadPayload();
      if (inTime) {
        ASSERT_TRUE(reply) << "asked " << std::chrono::duration_cast<milliseconds>(sent - previous).count()
                           << " ms after the request before";
        EXPECT_EQ(ResultOf(*reply), 0);
        outlived = sent - opened > 2 * kIdle;
      }
      previous = asking;
    }
  }
  EXPECT_TRUE(outlived) << "no round of requests in time";
  for (const auto& connection : partial) EXPECT_TRUE(connection->ClosedWithoutReply(kIdle.count()));
  for (const auto& connection : silent) EXPECT_TRUE(connection->ClosedWithoutReply(kIdle.count()));
}

TEST(ServerTest, ShutdownClosesServedConnectionsAndEndsWithinSeconds) {
  TestServer server(TwoSystems(), 10000);
  const auto silent = SilentConnections(server.port(), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
  const auto start = Clock::now();
  server.threads().Stop();
  EXPECT_EQ(server.threads().WaitForEnd(10000), 0u);
  // Well short of the ten seconds the silent connections may stay open otherwise.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  for (const auto& connection : silent) EXPECT_TRUE(connection->ClosedWithoutReply(100));
  EXPECT_EQ(server.threads().Failure(), "");
}

TEST(ServerTest, PortInUseStopsTheServerWithAFailure) {
  TestServer first(TwoSystems());
  CWorker second(first.port(), std::make_unique<FakeDispatcher>(TwoSystems()));
  CWizThreadDispatcher threads(second, 6);
  ASSERT_TRUE(threads.Start());
  EXPECT_EQ(threads.WaitForEnd(5000), 0u);
  EXPECT_NE(threads.Failure(), "");
  // The first server serves on.
  RawConnection connection(first.port());
  EXPECT_TRUE(connection.Call(Payload("GetCount")));
}

}  // namespace
}  // namespace qv::rm::test
