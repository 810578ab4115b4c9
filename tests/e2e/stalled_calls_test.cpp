// The real Tavrin, built with its memory figure for connections scaled down
// (this test is compiled with the same figure, so it derives the same
// bounds), filled with calls that never finish: every connection it takes
// holds as many calls as it allows, each with the largest headers and first
// body it accepts, and answers its pings. The server takes no more
// connections than the figure covers, holds them all within the figure,
// keeps serving the caller it had, and takes a waiting one as soon as one
// goes; a client within the bounds (16 calls in flight on each connection
// the server takes) is never refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "StalledCalls.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "keyvalue.grpc.pb.h"
#include "service/ConnectionMemory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace {

using namespace std::chrono_literals;
using kvtest::callWithin;
using kvtest::Method;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 10s;
// How long a connection the server takes waits for its SETTINGS at most;
// one that waits longer is in the backlog.
constexpr auto kTakenWithin = 10s;
constexpr auto kNotTakenWithin = 1000ms;

// The most a stalled call can make the server hold: headers just below the
// bound (with the fields every call has), a body that fills the first
// window, announced as a message a little longer so that it never ends.
kvtest::StallShape worstStall() {
  kvtest::StallShape shape;
  shape.callsPerConnection = kMaxStreamsPerConnection;
  shape.headerPadding = kMaxHeaderBytes - 600;
  shape.announcedBody = kStreamWindowBytes + 100;
  shape.sentBody = kStreamWindowBytes - 5;  // the message's own header takes 5
  return shape;
}

// The server built with the small figure, on a free port.
class SmallFigureServer : public kvtest::ServerOnFreePort {
 public:
  SmallFigureServer() : ServerOnFreePort(/*queues=*/2, /*threads=*/2, TAVRIN_SMALL_FIGURE_BIN) {}
  ::testing::AssertionResult ready() { return ServerOnFreePort::ready(kStartLimit); }
  size_t rss() { return kvtest::residentBytes(process().pid()); }
};

TEST(StalledCalls, TheFigureBoundsTheConnectionsTakenAndWhatTheyHold) {
  const size_t bound = connectionsWithinMemory();
  ASSERT_GE(bound, 8u) << "the test's figure is too small to fill";
  SmallFigureServer server;
  ASSERT_TRUE(server.ready());
  auto caller = kvtest::makeStub(server.port());  // holds one of the connections
  ASSERT_EQ(callWithin(*caller, Method::Put, "k", "before", kCallLimit), "before");
  const size_t before = server.rss();

  // Connections until the server takes no more, a few past the bound.
  kvtest::StalledPeers peers;
  const kvtest::StallShape shape = worstStall();
  size_t taken = 0;
  while (peers.connections() < bound + 3) {
    const bool wasTaken = peers.add(server.port(), taken + 1 < bound ? kTakenWithin : kNotTakenWithin);
    if (!wasTaken) break;
    peers.openCallsOnLast(shape);
    ++taken;
  }
  EXPECT_EQ(taken + 1, bound) << "connections taken beside the caller's, with " << bound << " allowed";
  peers.serviceFor(1500ms);  // bodies out, pings answered

  ASSERT_TRUE(server.process().running()) << server.process().err();
  for (size_t i = 0; i < taken; ++i) {
    const auto& peer = peers.at(i);
    EXPECT_TRUE(peer.open() && peer.callsHeld() == shape.callsPerConnection && peer.resets() == 0)
        << "stalled connection " << i << ": " << (peer.closed() ? "closed" : peer.goAway() ? "told to go away" : "open")
        << ", " << peer.callsHeld() << " calls held, " << peer.resets() << " refused; its calls should all be held";
  }
  EXPECT_EQ(callWithin(*caller, Method::Get, "k", "", kCallLimit), "before") << "the caller beside the stalled peers";

  const size_t during = server.rss();
  std::printf("resident memory: %.1f MiB before, %.1f MiB with %zu connections of %zu stalled calls (figure %zu MiB)\n",
              before / 1048576.0, during / 1048576.0, taken, shape.callsPerConnection, kConnectionMemoryBytes >> 20);
  ::testing::Test::RecordProperty("rss_growth", std::to_string(during - std::min(during, before)));
  if (!kSanitized) {
    EXPECT_LE(during, before + kConnectionMemoryBytes)
        << "before: " << before << " bytes; with " << taken << " connections of stalled calls: " << during;
  }

  // One that waited is taken once a stalled connection goes, and so is a
  // caller that comes afterwards.
  ASSERT_EQ(peers.connections(), taken + 1) << "no connection is left waiting";
  peers.closeFirst(2);
  peers.serviceFor(200ms);
  EXPECT_TRUE(peers.waitForSettingsOnLast(kTakenWithin)) << "the waiting connection was not taken";
  auto fresh = kvtest::makeStub(server.port());
  EXPECT_EQ(callWithin(*fresh, Method::Get, "k", "", kCallLimit), "before") << "a caller coming afterwards";
}

TEST(StalledCalls, AClientWithSixteenCallsInFlightOnEveryConnectionIsServed) {
  const size_t bound = connectionsWithinMemory();
  SmallFigureServer server;
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<zelvor::Zelvor::Stub>> stubs;
  for (size_t i = 0; i < bound; ++i) stubs.push_back(kvtest::makeStub(server.port()));

  constexpr int kInFlight = 16;
  constexpr int kRounds = 3;
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext context;
    zelvor::Response response;
    grpc::Status status;
    std::string key, value;
    std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>> reader;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Call>> calls;
    for (size_t s = 0; s < stubs.size(); ++s) {
      for (int n = 0; n < kInFlight; ++n) {
        auto call = std::make_unique<Call>();
        call->key = "c" + std::to_string(s) + "-" + std::to_string(n);
        call->value = "round " + std::to_string(round);
        call->context.set_deadline(std::chrono::system_clock::now() + 30s);
        call->context.set_wait_for_ready(true);
        call->reader = kvtest::startCall(*stubs[s], Method::Put, &call->context,
                                         kvtest::makeRequest(call->key, call->value, kvtest::typeOf(Method::Put)), &cq);
        call->reader->Finish(&call->response, &call->status, call.get());
        calls.push_back(std::move(call));
      }
    }
    for (size_t done = 0; done < calls.size(); ++done) {
      void* tag = nullptr;
      bool ok = false;
      ASSERT_TRUE(cq.Next(&tag, &ok));
    }
    for (const auto& call : calls) {
      ASSERT_EQ(kvtest::replyOrStatus(call->status, call->response), call->value)
          << "put of " << call->key << " in round " << round << ", " << stubs.size() << " connections of "
          << kInFlight << " calls in flight";
    }
  }
  EXPECT_EQ(callWithin(*stubs.back(), Method::Get, "c0-0", "", kCallLimit), "round 2");
}

}  // namespace
