// ConnectionListener on loopback: where it listens, the bound on the
// connections it hands over, accepting again after the process ran out of
// descriptors, shutting down idle connections, and the lock under which a
// Unix-domain socket's path is taken.
#include "service/ConnectionListener.h"

#include "TestSupport.h"
#include "logs/colorlog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The connections a listener handed over; closes them with the object.
class Receiver {
 public:
  ~Receiver() {
    for (int fd : fds_) ::close(fd);
  }
  ConnectionListener::HandOff handOff() {
    return [this](int fd) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
      }
      changed_.notify_all();
    };
  }
  // Waits up to `limit` for `count` connections; the count then.
  size_t waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return fds_.size() >= count; });
    return fds_.size();
  }
  // Closes the first connection handed over, as the server does when it is done.
  void closeFirst() {
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fds_.front());
    fds_.erase(fds_.begin());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> fds_;  // guarded by mutex_
};

// A client socket, with a receive time-out, closed with the object.
struct Client {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Client() {
    timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  bool connectTo(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // True when the other end closed the connection within the time-out.
  bool closedByPeer() {
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
};

// A listener on a port of the system's choosing, handing over to receiver_.
class Accepting : public ::testing::Test {
 protected:
  // Listens, and accepts with at most `maxConnections` handed over, shutting
  // down those that receive nothing for `idleLimit` (zero: never).
  ::testing::AssertionResult start(size_t maxConnections, std::chrono::milliseconds idleLimit = 0ms) {
    std::string error;
    if (!listener_.listen("localhost", "0", &error)) return ::testing::AssertionFailure() << error;
    listener_.start(receiver_.handOff(), maxConnections, idleLimit);
    return ::testing::AssertionSuccess();
  }
  int port() const { return listener_.port(); }

  Receiver receiver_;  // outlives the listener, which hands over to it
  ConnectionListener listener_;
};

TEST_F(Accepting, PortZeroListensOnAPortOfTheSystemsChoosing) {
  ASSERT_TRUE(start(10));
  ASSERT_GT(port(), 0);
  Client client;
  ASSERT_TRUE(client.connectTo(port()));
  EXPECT_EQ(receiver_.waitFor(1, 2000ms), 1u);
}

TEST(ConnectionListener, RefusesWhatItCannotListenOn) {
  ConnectionListener holder;
  std::string error;
  ASSERT_TRUE(holder.listen("localhost", "0", &error)) << error;
  struct Case {
    const char* name;
    std::string port;
    const char* reason;  // a part of the error text
  };
  for (const Case& c : {Case{"a port another socket listens on", std::to_string(holder.port()), "in use"},
                        Case{"a negative port", "-5", ""}, Case{"a port that is no number", "80a", ""}}) {
    ConnectionListener listener;
    std::string why;
    EXPECT_FALSE(listener.listen("localhost", c.port, &why)) << c.name << ": port " << c.port;
    EXPECT_NE(why, "") << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(listener.port(), 0) << c.name;
  }
}

// A socket file at `path` that nobody listens on, as a killed server leaves it.
void leaveSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether something listens on the socket file at `path`.
bool listenedOn(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Another server starting on the same path at the same instant: while it
// holds the path's lock, the leftover is its to judge, and this one neither
// replaces it nor listens; once the lock is free, it replaces the leftover.
TEST(ConnectionListener, TakesASocketPathOnlyUnderItsLock) {
  kvtest::ScratchDir dir;
  const std::string path = dir.path() + "/tavrin.sock";
  leaveSocketFile(path);
  const ino_t left = inodeOf(path);
  ASSERT_NE(left, 0u);
  const int other = ::open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  {
    ConnectionListener listener;
    std::string why;
    EXPECT_FALSE(listener.listenLocal(path, 0660, &why)) << path;
    EXPECT_NE(why.find("a server is listening on " + path + " or starting there (it holds " + path + ".lock)"),
              std::string::npos)
        << why;
    EXPECT_EQ(inodeOf(path), left) << "the leftover was replaced under another's lock";
    EXPECT_FALSE(listenedOn(path));
  }
  ::close(other);
  ConnectionListener listener;
  std::string why;
  ASSERT_TRUE(listener.listenLocal(path, 0660, &why)) << why;
  EXPECT_TRUE(listenedOn(path)) << "the leftover was not replaced";
  // Held while the listener listens: a second one refuses.
  ConnectionListener second;
  EXPECT_FALSE(second.listenLocal(path, 0660, &why));
  EXPECT_NE(why.find("it holds " + path + ".lock"), std::string::npos) << why;
}

TEST_F(Accepting, HandsOverAtMostTheBoundAndMoreOnceOneCloses) {
  ASSERT_TRUE(start(2));
  std::vector<Client> clients(4);
  for (Client& c : clients) ASSERT_TRUE(c.connectTo(port()));
  EXPECT_EQ(receiver_.waitFor(2, 2000ms), 2u);
  EXPECT_EQ(receiver_.waitFor(3, 300ms), 2u) << "more than the bound handed over";
  receiver_.closeFirst();
  EXPECT_EQ(receiver_.waitFor(2, 2000ms), 2u) << "no connection taken once one closed";
  receiver_.closeFirst();
  EXPECT_EQ(receiver_.waitFor(2, 2000ms), 2u) << "the last waiting connection was not taken";
}

// Polls `figure` until it is `wanted` or 2 s pass; its last value.
template <typename Figure>
auto settlesAt(Figure figure, decltype(figure()) wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto value = figure();
  while (value != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    value = figure();
  }
  return value;
}

TEST_F(Accepting, CountsTheConnectionsHeldAndEachTimeTheBoundIsReached) {
  ASSERT_TRUE(start(2));
  EXPECT_EQ(listener_.connectionBound(), 2u);
  EXPECT_EQ(listener_.heldConnections(), 0u);
  std::vector<Client> clients(3);
  for (Client& c : clients) ASSERT_TRUE(c.connectTo(port()));
  ASSERT_EQ(receiver_.waitFor(2, 2000ms), 2u);
  EXPECT_EQ(settlesAt([&] { return listener_.boundReached(); }, 1), 1u);
  EXPECT_EQ(listener_.heldConnections(), 2u);

  // The one waiting is taken, and the bound is reached again.
  receiver_.closeFirst();
  EXPECT_EQ(settlesAt([&] { return listener_.boundReached(); }, 2), 2u);
  EXPECT_EQ(listener_.heldConnections(), 2u);

  receiver_.closeFirst();
  receiver_.closeFirst();
  EXPECT_EQ(listener_.heldConnections(), 0u) << "closed connections still counted";
  EXPECT_EQ(listener_.boundReached(), 2u);
}

TEST_F(Accepting, AgainOnceDescriptorsAreFreeAfterRunningOut) {
  ASSERT_TRUE(start(1000));
  Client refused, later;  // made while descriptors are to be had
  // The undefined-behaviour sanitizer checks an object's dynamic type
  // through a pipe the first time it meets it, which fails once descriptors
  // are short: nothing of the fixture is touched then, and the log line the
  // listener writes then is met here first.
  const int listening = port();
  Receiver& receiver = receiver_;
  INFO("test", "running out of descriptors");

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filling;
  for (int i = 0; i < 64; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filling.push_back(fd);
  }
  // Out of descriptors: the connection cannot be taken, so it is shed
  // rather than left in the backlog.
  const bool connected = refused.connectTo(listening);
  const bool shed = connected && refused.closedByPeer();
  const size_t takenWhileShort = receiver.waitFor(1, 200ms);
  for (int fd : filling) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);

  ASSERT_TRUE(connected);
  EXPECT_TRUE(shed) << "the connection that found no descriptor was not closed";
  EXPECT_EQ(takenWhileShort, 0u);
  ASSERT_TRUE(later.connectTo(port()));
  EXPECT_EQ(receiver_.waitFor(1, 2000ms), 1u) << "nothing accepted once descriptors were free again";
}

TEST_F(Accepting, ShutsDownAConnectionThatSendsNothingForTheIdleLimit) {
  ASSERT_TRUE(start(10, 1500ms));
  Client silent, talking;
  ASSERT_TRUE(silent.connectTo(port()));
  ASSERT_TRUE(talking.connectTo(port()));
  ASSERT_EQ(receiver_.waitFor(2, 2000ms), 2u);
  // Twice the limit, the one sending a byte every tenth of it.
  for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(::send(talking.fd, "x", 1, MSG_NOSIGNAL), 1) << "the connection that kept sending was closed";
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(silent.closedByPeer()) << "the silent connection is still open after twice the idle limit";
  char byte;
  EXPECT_EQ(::recv(talking.fd, &byte, 1, MSG_DONTWAIT), -1) << "the connection that kept sending was closed";
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Accepting, EndsWithStopWhichCanBeCalledTwice) {
  ASSERT_TRUE(start(10));
  listener_.stop();
  listener_.stop();
  Client client;
  ASSERT_TRUE(client.connectTo(port()));  // the backlog still takes it
  EXPECT_EQ(receiver_.waitFor(1, 300ms), 0u);
}

}  // namespace
