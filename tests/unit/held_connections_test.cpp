// HeldConnections tells a connection still open from one whose descriptor
// was closed, or whose number now names another file, and shuts down the
// idle ones only.
#include "service/HeldConnections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected pair of sockets; `ours` is the end given to HeldConnections.
struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

// Puts another file under the number `fd`, closing what it named.
void replaceWith(int fd, int other) {
  ::dup2(other, fd);
  ::close(other);
}

struct Case {
  const char* name;
  // What happens to the held descriptor between add() and sweep().
  std::function<void(SocketPair&)> meanwhile;
  size_t heldAfterSweep;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"still open", [](SocketPair&) {}, 1},
      {"its peer went away (the server has yet to close it)", [](SocketPair& p) { ::close(p.peer), p.peer = -1; }, 1},
      {"closed", [](SocketPair& p) { ::close(p.ours), p.ours = -1; }, 0},
      {"its number now names a plain file",
       [](SocketPair& p) { replaceWith(p.ours, ::open("/dev/null", O_RDONLY | O_CLOEXEC)); }, 0},
      {"its number now names another socket",
       [](SocketPair& p) { replaceWith(p.ours, ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }, 0},
  };
  return all;
}

TEST(HeldConnections, SweepForgetsExactlyTheConnectionsThatAreGone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    HeldConnections held;
    held.add(pair.ours);
    ASSERT_EQ(held.size(), 1u);
    c.meanwhile(pair);
    EXPECT_EQ(held.sweep(), c.heldAfterSweep);
    EXPECT_EQ(held.size(), c.heldAfterSweep);
  }
}

TEST(HeldConnections, ADescriptorThatIsNoSocketIsNotHeld) {
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  HeldConnections held;
  held.add(file);
  held.add(-1);
  EXPECT_EQ(held.size(), 0u);
  ::close(file);
}

TEST(HeldConnections, ANumberGivenOutAgainIsOneConnection) {
  SocketPair first;
  HeldConnections held;
  held.add(first.ours);
  replaceWith(first.ours, ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  held.add(first.ours);  // the listener accepted a new connection under the old number
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(held.sweep(), 1u);
}

// A TCP connection over loopback; `ours` is the accepted end, given to
// HeldConnections as the listener gives the server's.
struct TcpPair {
  int ours = -1;
  int peer = -1;
  TcpPair() {
    int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listening >= 0 && ::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listening, 1) == 0 && ::getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ours = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    if (listening >= 0) ::close(listening);
  }
  ~TcpPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  // True when the peer's end reads the end of the stream at once.
  bool peerSeesEnd() const {
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

struct IdleCase {
  const char* name;
  uint32_t idleMs;
  // What happens between the wait after add() and shutDownIdle().
  std::function<void(TcpPair&)> meanwhile;
  bool shutDown;
};

// Every connection of the cases below is this old when they begin: longer
// than kLimitMs, so that only data received since can keep one open. The
// margin the other way, from the data to the look, is the whole limit.
constexpr uint32_t kLimitMs = 2'000;
constexpr auto kAge = std::chrono::milliseconds(3'000);

// Sends a byte from the peer and waits (up to 10 s) until it has arrived.
void receiveOneByte(TcpPair& p) {
  ASSERT_EQ(::send(p.peer, "x", 1, 0), 1);
  pollfd arrived{p.ours, POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 10'000), 1) << "the byte sent never arrived";
}

TEST(HeldConnections, ShutsDownTheIdleConnectionsOnly) {
  const std::vector<IdleCase> cases = {
      {"silent for at least the limit", 0, [](TcpPair&) {}, true},
      {"silent, but for less than the limit", 60'000, [](TcpPair&) {}, false},
      {"silent since it opened, longer ago than the limit", kLimitMs, [](TcpPair&) {}, true},
      {"opened longer ago than the limit, but sent data since", kLimitMs, receiveOneByte, false},
  };
  // All made first and aged together: one wait for every case.
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (size_t i = 0; i < cases.size(); ++i) {
    pairs.push_back(std::make_unique<TcpPair>());
    ASSERT_GE(pairs.back()->ours, 0) << "no loopback connection for " << cases[i].name;
  }
  std::this_thread::sleep_for(kAge);
  for (size_t i = 0; i < cases.size(); ++i) {
    const IdleCase& c = cases[i];
    SCOPED_TRACE(c.name);
    TcpPair& pair = *pairs[i];
    HeldConnections held;
    held.add(pair.ours);
    c.meanwhile(pair);
    std::string cannot;
    EXPECT_EQ(held.shutDownIdle(c.idleMs, &cannot), c.shutDown ? 1u : 0u) << "idle limit " << c.idleMs << " ms";
    ASSERT_EQ(cannot, "");
    EXPECT_EQ(pair.peerSeesEnd(), c.shutDown);
  }
}

TEST(HeldConnections, ShutsDownNoConnectionThatTookTheNumberOfAnIdleOne) {
  TcpPair first, second;
  ASSERT_GE(first.ours, 0);
  ASSERT_GE(second.ours, 0);
  HeldConnections held;
  held.add(first.ours);
  // The first connection closed, and its number given to another that was
  // never handed over.
  replaceWith(first.ours, ::dup(second.ours));
  std::string cannot;
  EXPECT_EQ(held.shutDownIdle(0, &cannot), 0u);
  EXPECT_EQ(cannot, "");
  EXPECT_FALSE(second.peerSeesEnd());
}

}  // namespace
