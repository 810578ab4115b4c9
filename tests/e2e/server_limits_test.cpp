// The real Tavrin at the limits of its machine and against peers that hold
// what it gives them: a burst of connections beyond its open-file limit,
// worker threads that the system will not make, and peers that open calls
// and never finish them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AnotherUser.h"
#include "Http2Frames.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "service/ConnectionMemory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::callWithin;
using kvtest::Method;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 10s;
// A caller that comes once the trouble is over is served within this.
constexpr auto kFreshCallerLimit = 5s;

// A TCP connection to 127.0.0.1:port with send and receive time-outs of
// `wait`, or -1.
int connectTo(int port, std::chrono::milliseconds wait = 2000ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sockets of the test, closed with the object.
class Sockets {
 public:
  ~Sockets() { closeAll(); }
  void add(int fd) { fds_.push_back(fd); }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// The soft and hard limit on open files of process `pid`.
std::pair<long, long> openFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    long soft = -1, hard = -1;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {-1, -1};
}

// Resident memory of process `pid` in bytes.
size_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A Tavrin with one queue and one worker on a free port, with `setup` run
// in its process before the program starts.
class Server : public kvtest::ServerOnFreePort {
 public:
  explicit Server(const kvtest::ChildSetup& setup = {}) : ServerOnFreePort(/*queues=*/1, /*threads=*/1, "", setup) {}
  ::testing::AssertionResult ready() { return ServerOnFreePort::ready(kStartLimit); }
};

// ---------------------------------------------------------------------------
// Open-file limit

struct DescriptorCase {
  const char* name;
  rlim_t soft;  // the limits the server is started under
  rlim_t hard;
  int burst;  // connections opened at once, more than the hard limit
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
  *os << c.name << " (soft limit " << c.soft << ", hard " << c.hard << ", " << c.burst << " connections)";
}

class DescriptorLimit : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorLimit, ABurstOfConnectionsBeyondItLeavesTheServerServing) {
  const DescriptorCase& c = GetParam();
  Server server([soft = c.soft, hard = c.hard] {
    rlimit limit{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  });
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(openFileLimits(server.process().pid()), std::make_pair(long(c.hard), long(c.hard)))
      << "the soft limit is raised to the hard one at start";

  auto early = kvtest::makeStub(server.port());
  ASSERT_EQ(callWithin(*early, Method::Put, "early", "before the burst", kCallLimit), "before the burst");

  Sockets burst;
  for (int i = 0; i < c.burst; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0) << "connection " << i << " of the burst";
    burst.add(fd);
  }
  std::this_thread::sleep_for(500ms);  // the server takes what it will of the burst
  ASSERT_TRUE(server.process().running()) << server.process().err();
  // A caller connected before the burst is served, files and all.
  EXPECT_EQ(callWithin(*early, Method::Put, "amid", "during the burst", kCallLimit), "during the burst");
  EXPECT_EQ(callWithin(*early, Method::Get, "early", "", kCallLimit), "before the burst");
  burst.closeAll();

  auto fresh = kvtest::makeStub(server.port());
  EXPECT_EQ(callWithin(*fresh, Method::Get, "amid", "", kFreshCallerLimit), "during the burst")
      << "a caller connecting once the burst is over";
  EXPECT_EQ(callWithin(*fresh, Method::Put, "after", "after the burst", kFreshCallerLimit), "after the burst");
}

INSTANTIATE_TEST_SUITE_P(Tavrin, DescriptorLimit,
                         ::testing::Values(DescriptorCase{"SoftAtHard", 256, 256, 400},
                                           DescriptorCase{"SoftBelowHard", 128, 320, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Worker threads the system will not make

// A user of this test process's own, with no entry in the user database: the
// process limit counts every process of a user, so a user shared with
// anything else (another build tree's run of this test, a service) would
// make the count, and the test, depend on what else runs.
uid_t ownUser() { return static_cast<uid_t>(2000000 + ::getpid()); }
// Threads the server's user may have: enough for gRPC's own, far fewer than
// the workers asked for.
constexpr rlim_t kThreadLimit = 48;

// How many times `out` holds `text`.
size_t countOf(const std::string& out, const std::string& text) {
  size_t count = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
  return count;
}

// The process limit does not hold for root, so the server runs as a user of
// its own in a tree opened to it.
TEST(Tavrin, WorkerThreadsThatCannotBeMadeGiveAnErrorAndExitOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as another user under a process limit";
  struct Case {
    int queues;
    int threads;
  };
  for (const Case& c : {Case{1, 100000}, Case{3, 100000}}) {
    SCOPED_TRACE("COMPLETION_QUEUE " + std::to_string(c.queues) + ", THREAD_POOL_SIZE " + std::to_string(c.threads));
    kvtest::TavrinTree tree;
    tree.writeConfig(kvtest::tavrinConfig(kvtest::freePort(), 4, c.queues, c.threads, "LRU"));
    for (const std::string& dir : {tree.root(), tree.root() + "/a", tree.workdir()}) {
      fs::permissions(dir, fs::perms::all);
    }
    // The user runs a copy of the server: the build tree may lie where only
    // its owner can reach it.
    kvtest::ScratchDir programs;
    std::string why;
    const std::string binary = kvtest::copyForAnotherUser(TAVRIN_BIN, programs.path(), why);
    if (binary.empty()) GTEST_SKIP() << why;
    if (const std::string closed = kvtest::closedDirectoryOnTheWay(tree.root()); !closed.empty()) {
      GTEST_SKIP() << "the user cannot reach " << tree.root() << ": " << closed << " is closed to others";
    }
    const uid_t user = ownUser();
    auto server = std::make_unique<kvtest::Process>(binary, std::vector<std::string>{}, tree.workdir(), [user] {
      rlimit limit{kThreadLimit, kThreadLimit};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 ||
          ::setuid(user) != 0) {
        ::_exit(126);
      }
    });
    const int status = server->wait(60s);
    const std::string out = server->out();
    EXPECT_EQ(status, 1) << "stdout:\n" << out << "\nstderr:\n" << server->err();
    // The workers log as the main thread does; each line is whole, with its colour.
    EXPECT_EQ(countOf(out, "\x1b[31m"), 1u) << "one ERROR line; stdout:\n" << out;
    EXPECT_EQ(countOf(out, " | Tavrin | cannot start worker thread "), 1u) << out;
    EXPECT_EQ(out.find(" working async threads spawned"), std::string::npos) << "not every worker started";
    EXPECT_NE(out.find("Shutting down the server"), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------------------
// Peers that open calls and never finish them

// The most calls the server lets one connection have open at once.
constexpr size_t kStreamsPerConnection = kMaxStreamsPerConnection;

// An HPACK string: a one-byte length (below 127) and the bytes.
std::string hpackString(const std::string& text) { return static_cast<char>(text.size()) + text; }

// The HEADERS of a GetValues call on `stream`, its header block in literals
// that change no table, without the end of the stream: no body follows.
std::string callWithoutBody(uint32_t stream) {
  std::string block;
  block += '\x83';                                              // :method POST
  block += '\x86';                                              // :scheme http
  block += '\x04' + hpackString("/zelvor.Zelvor/GetValues");   // :path
  block += '\x01' + hpackString("localhost");                  // :authority
  block += std::string("\x0f\x10") + hpackString("application/grpc");  // content-type
  block += '\x00' + hpackString("te") + hpackString("trailers");
  return kvtest::frame(static_cast<uint32_t>(block.size()), kvtest::kHeadersFrame, /*END_HEADERS*/ 0x4, stream,
                       block);
}

// What the server sent to one peer.
struct Heard {
  size_t resets = 0;  // streams it refused or cancelled
  bool goAway = false;
  bool closed = false;
  bool settings = false;  // its SETTINGS, not an acknowledgement
};

// Reads whole frames from `fd` until the connection ends or nothing comes
// for the socket's receive time-out; `stopAtSettings` returns at the
// server's SETTINGS.
void listen(int fd, Heard* heard, bool stopAtSettings, std::string* pending) {
  char buffer[16384];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (pending->size() >= 9) {
      const auto* b = reinterpret_cast<const unsigned char*>(pending->data());
      const size_t length = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
      if (pending->size() < 9 + length) break;
      const uint8_t type = b[3], flags = b[4];
      if (type == kvtest::kRstStreamFrame) ++heard->resets;
      if (type == kvtest::kGoAwayFrame) heard->goAway = true;
      if (type == kvtest::kSettingsFrame && (flags & 0x1) == 0) heard->settings = true;
      pending->erase(0, 9 + length);
      if (stopAtSettings && heard->settings) return;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      heard->closed = true;
      return;
    }
    if (n < 0) return;  // quiet for the time-out
    pending->append(buffer, static_cast<size_t>(n));
  }
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A peer that speaks HTTP/2 and opens calls whose bodies never come.
struct StalledPeer {
  int fd = -1;
  size_t opened = 0;  // calls whose HEADERS went out
  Heard heard;
  std::string pending;

  ~StalledPeer() {
    if (fd >= 0) ::close(fd);
  }
  // Connects and exchanges SETTINGS; `acknowledge` says whether it
  // acknowledges the server's, as the protocol asks.
  void open(int port, bool acknowledge) {
    fd = connectTo(port, 500ms);
    if (fd < 0) return;
    sendAll(fd, kvtest::kHttp2Preface + kvtest::frame(0, kvtest::kSettingsFrame, 0, 0, ""));
    listen(fd, &heard, /*stopAtSettings=*/true, &pending);
    if (acknowledge) sendAll(fd, kvtest::frame(0, kvtest::kSettingsFrame, /*ACK*/ 0x1, 0, ""));
  }
  void openCalls(size_t streams) {
    std::string batch;
    for (size_t i = 0; i < streams && fd >= 0; ++i) {
      batch += callWithoutBody(static_cast<uint32_t>(2 * (opened + i) + 1));
      if (batch.size() > 60000 || i + 1 == streams) {
        if (!sendAll(fd, batch)) return;  // the server stopped reading or closed
        opened = std::min(streams, i + 1);
        batch.clear();
      }
    }
  }
  // Calls the server may still hold open for this peer.
  size_t heldOpen() const { return heard.closed || heard.goAway ? 0 : opened - std::min(opened, heard.resets); }
};

struct StallCase {
  const char* name;
  int connections;
  size_t streamsEach;
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name << " (" << c.connections << " connections of " << c.streamsEach << " calls each)";
}

class StalledPeers : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPeers, AreBoundedInCallsAndMemoryWhileOthersAreServed) {
  const StallCase& c = GetParam();
  auto freeingAtOnce = kvtest::childrenFreeAtOnce();
  Server server;
  freeingAtOnce.reset();
  ASSERT_TRUE(server.ready());
  auto caller = kvtest::makeStub(server.port());
  ASSERT_EQ(callWithin(*caller, Method::Put, "k", "before", kCallLimit), "before");
  const size_t before = residentBytes(server.process().pid());

  std::vector<std::unique_ptr<StalledPeer>> peers;
  for (int i = 0; i < c.connections; ++i) {
    peers.push_back(std::make_unique<StalledPeer>());
    peers.back()->open(server.port(), /*acknowledge=*/true);
    ASSERT_TRUE(peers.back()->heard.settings) << "connection " << i << " got no SETTINGS";
  }
  for (auto& peer : peers) peer->openCalls(c.streamsEach);
  for (auto& peer : peers) listen(peer->fd, &peer->heard, /*stopAtSettings=*/false, &peer->pending);

  ASSERT_TRUE(server.process().running()) << server.process().err();
  EXPECT_EQ(callWithin(*caller, Method::Get, "k", "", kCallLimit), "before") << "a caller beside the stalled peers";
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_LE(peers[i]->heldOpen(), kStreamsPerConnection)
        << "connection " << i << ": " << peers[i]->opened << " calls opened, " << peers[i]->heard.resets
        << " refused";
  }
  const size_t during = residentBytes(server.process().pid());
  std::printf("resident memory: %.1f MiB before, %.1f MiB with the stalled calls; first peer: %zu refused, %s\n",
              before / 1048576.0, during / 1048576.0, peers[0]->heard.resets,
              peers[0]->heard.closed ? "closed" : peers[0]->heard.goAway ? "told to go away" : "still open");
  EXPECT_LE(during, before + (size_t{64} << 20)) << "before: " << before << " bytes, with stalled calls: " << during;
}

INSTANTIATE_TEST_SUITE_P(Tavrin, StalledPeers,
                         ::testing::Values(StallCase{"OneConnection", 1, 30000},
                                           StallCase{"TwentyConnections", 20, 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

// gRPC holds a connection to the stream bound only once its peer has
// acknowledged the SETTINGS that carry it. A peer that acknowledges
// nothing, pings included, is closed by the server's keepalive instead.
constexpr auto kUnansweredPeerLimit = 20s + 10s;

TEST(Tavrin, APeerThatAcknowledgesNothingIsClosedWithinTheKeepaliveBound) {
  Server server;
  ASSERT_TRUE(server.ready());
  auto caller = kvtest::makeStub(server.port());
  StalledPeer peer;
  peer.open(server.port(), /*acknowledge=*/false);
  ASSERT_TRUE(peer.heard.settings) << "the connection got no SETTINGS";
  const auto start = std::chrono::steady_clock::now();
  peer.openCalls(30000);
  const auto deadline = start + kUnansweredPeerLimit + 15s;
  while (!peer.heard.closed && std::chrono::steady_clock::now() < deadline) {
    listen(peer.fd, &peer.heard, /*stopAtSettings=*/false, &peer.pending);
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(peer.heard.closed) << "still open after " << took.count() << " s";
  EXPECT_LE(took, kUnansweredPeerLimit + 10s);
  EXPECT_EQ(callWithin(*caller, Method::Put, "k", "beside", kCallLimit), "beside") << "a caller beside the peer";
}

}  // namespace
