// HeldConnections tells a connection still open from one whose descriptor
// was closed, or whose number now names another file.
#include "service/HeldConnections.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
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

}  // namespace
