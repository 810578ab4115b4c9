// The real Tavrin, built to close idle connections after 3 s and to ping
// connections with calls every second: a connection that sends nothing is
// closed once the idle time has passed, and not before; one with a call
// open, however quiet the call, answers the pings and stays; a gRPC client
// whose connection was closed calls again as if nothing had happened.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StalledCalls.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "service/ServerLimits.h"

namespace {

using namespace std::chrono_literals;
using kvtest::callWithin;
using kvtest::Method;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 10s;
constexpr auto kIdleLimit = 3000ms;  // as Tavrin-short-idle is built
// Well past the limit and the listener's next look at the connections.
constexpr auto kWellPastTheLimit = 2 * kIdleLimit;

// The server built with the short idle time, on a free port.
class ShortIdleServer : public kvtest::ServerOnFreePort {
 public:
  ShortIdleServer() : ServerOnFreePort(/*queues=*/1, /*threads=*/2, TAVRIN_SHORT_IDLE_BIN) {}
  ::testing::AssertionResult ready() { return ServerOnFreePort::ready(kStartLimit); }
};

const char* stateOf(const kvtest::StalledConnection& c) {
  return c.closed() ? "closed" : c.goAway() ? "told to go away" : "open";
}

TEST(IdleConnections, ASilentConnectionIsClosedOnceTheIdleTimePassedAndOneWithACallIsNot) {
  ShortIdleServer server;
  ASSERT_TRUE(server.ready());
  kvtest::StalledPeers peers;
  ASSERT_TRUE(peers.add(server.port(), kCallLimit)) << "the silent connection was not taken";
  ASSERT_TRUE(peers.add(server.port(), kCallLimit)) << "the connection with a call was not taken";
  kvtest::StallShape oneQuietCall;
  oneQuietCall.callsPerConnection = 1;
  peers.openCallsOnLast(oneQuietCall);
  const kvtest::StalledConnection& silent = peers.at(0);
  const kvtest::StalledConnection& withCall = peers.at(1);

  peers.serviceFor(kIdleLimit / 2);
  EXPECT_TRUE(silent.open()) << "closed after half the idle time: " << stateOf(silent);

  peers.serviceFor(kWellPastTheLimit);
  EXPECT_FALSE(silent.open()) << "still open at 2.5 times the idle time";
  EXPECT_TRUE(withCall.open()) << "the connection with a call open was " << stateOf(withCall);
  EXPECT_EQ(withCall.callsHeld(), 1u);
  EXPECT_GE(withCall.pingsAnswered(), 3u) << "the server pings a connection with calls every second";
  EXPECT_TRUE(server.process().running()) << server.process().err();
}

TEST(IdleConnections, AClientWhoseIdleConnectionWasClosedCallsAgain) {
  ShortIdleServer server;
  ASSERT_TRUE(server.ready());
  auto stub = kvtest::makeStub(server.port());
  ASSERT_EQ(callWithin(*stub, Method::Put, "k", "v1", kCallLimit), "v1");
  std::this_thread::sleep_for(kWellPastTheLimit);
  EXPECT_EQ(callWithin(*stub, Method::Get, "k", "", kCallLimit), "v1") << "the call after the idle time";
  EXPECT_EQ(callWithin(*stub, Method::Put, "k", "v2", kCallLimit), "v2");
  EXPECT_TRUE(server.process().running()) << server.process().err();
}

}  // namespace
