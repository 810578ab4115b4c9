#include "service/ConnectionListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "base/GiveBackMemory.h"
#include "logs/colorlog.h"

namespace {

constexpr const char* kTag = "Tavrin";
// How long to wait before trying again once the bound is reached or the
// descriptors ran out: short enough that a freed descriptor is used soon,
// long enough not to spin.
constexpr std::chrono::milliseconds kRetryPause{50};
// How often the connections are looked at for idleness, as a share of the
// idle limit: a connection is shut down at most an eighth late.
constexpr int kIdleLooksPerLimit = 8;
constexpr std::chrono::milliseconds kLongestIdleLookPause{10'000};
// A burst worth giving memory back after: this many connections held at
// once, then at most a quarter of them left.
constexpr size_t kBurstConnections = 16;

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

void setPort(sockaddr_storage* address, int port) {
  if (address->ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(static_cast<uint16_t>(port));
  if (address->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(static_cast<uint16_t>(port));
}

void setOption(int fd, int level, int name) {
  const int on = 1;
  ::setsockopt(fd, level, name, &on, sizeof on);
}

sockaddr_un localAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

const char* fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "a device";
}

// Whether a server accepts on the socket file at `path`: true when one
// does; false, the file being a leftover, when the system refuses the
// connection for want of a listener; anything else is the reason to leave
// the file alone in *error.
bool liveSocket(const std::string& path, std::string* error) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    *error = systemError("socket", errno);
    return true;
  }
  const sockaddr_un address = localAddress(path);
  const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int why = errno;
  ::close(probe);
  if (connected) {
    *error = "a server is listening on " + path;
    return true;
  }
  if (why == ECONNREFUSED) return false;
  *error = systemError("cannot tell whether a server listens on " + path, why);
  return true;
}

// Takes flock(LOCK_EX) on `lockPath` without waiting, making the file if it
// is not there: the descriptor that holds it, or -1 with the reason in
// *error. The file is never removed: a server that removed it could leave a
// second one holding the lock of a file no third one would open.
int lockSocketPath(const std::string& socketPath, const std::string& lockPath, std::string* error) {
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = systemError("cannot open the lock file " + lockPath, errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(fd);
    *error = why == EWOULDBLOCK ? "a server is listening on " + socketPath + " or starting there (it holds " +
                                      lockPath + ")"
                                : systemError("cannot lock " + lockPath, why);
    return -1;
  }
  return fd;
}

// The socket file to remove on an ending signal; written before the
// handlers are set, only read by them.
char socketFileToRemove[sizeof(sockaddr_un::sun_path)];

void removeSocketFileAndEnd(int signal) {
  ::unlink(socketFileToRemove);
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered once the handler returns
}

}  // namespace

ConnectionListener::~ConnectionListener() {
  stop();
  for (int fd : sockets_) ::close(fd);
  struct stat st {};
  if (localSocket_ >= 0 && ::lstat(localPath_.c_str(), &st) == 0 && st.st_ino == localInode_) {
    ::unlink(localPath_.c_str());
  }
  if (localLock_ >= 0) ::close(localLock_);  // after the file went
  if (reserve_ >= 0) ::close(reserve_);
  if (wake_ >= 0) ::close(wake_);
}

bool ConnectionListener::listen(const std::string& host, const std::string& port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
    *error = ::gai_strerror(status);
    return false;
  }
  std::string reasons;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::string reason;
    if (!listenOn(a->ai_addr, a->ai_addrlen, a->ai_family, &reason)) reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  ::freeaddrinfo(found);
  if (sockets_.empty()) {
    *error = reasons.empty() ? std::string("no address to listen on") : reasons;
    return false;
  }
  return true;
}

bool ConnectionListener::listenOn(const void* address, unsigned addressLength, int family, std::string* error) {
  sockaddr_storage bound{};
  std::memcpy(&bound, address, addressLength);
  // The system chose the first socket's port; every other address takes the same.
  if (port_ != 0 && portOf(bound) == 0) setPort(&bound, port_);
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = systemError("socket", errno);
    return false;
  }
  setOption(fd, SOL_SOCKET, SO_REUSEADDR);
  setOption(fd, IPPROTO_TCP, TCP_NODELAY);
  // The kernel cuts the backlog down to its own maximum (somaxconn).
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), addressLength) != 0 || ::listen(fd, INT_MAX) != 0) {
    *error = systemError("bind", errno);
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof bound;
  if (port_ == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port_ = portOf(bound);
  sockets_.push_back(fd);
  return true;
}

bool ConnectionListener::listenLocal(const std::string& path, mode_t mode, std::string* error) {
  // Whoever holds the lock decides alone whether the file at `path` is a
  // leftover to replace: two servers starting at once cannot both replace it.
  const int lock = lockSocketPath(path, path + ".lock", error);
  if (lock < 0) return false;
  const bool listening = bindLocal(path, mode, error);
  if (!listening) {
    ::close(lock);
    return false;
  }
  localLock_ = lock;
  return true;
}

bool ConnectionListener::bindLocal(const std::string& path, mode_t mode, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " is " + fileKind(st.st_mode) + ", not a socket";
      return false;
    }
    if (liveSocket(path, error)) return false;
    if (::unlink(path.c_str()) != 0) {
      *error = systemError("cannot remove the socket left at " + path, errno);
      return false;
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = systemError("socket", errno);
    return false;
  }
  const sockaddr_un address = localAddress(path);
  // Nobody can connect before listen(): the mode and group are set first.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = systemError("cannot make the socket " + path, errno);
    ::close(fd);
    return false;
  }
  if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), static_cast<uid_t>(-1), ::getegid()) != 0 ||
      ::lstat(path.c_str(), &st) != 0 || ::listen(fd, INT_MAX) != 0) {
    *error = systemError("cannot set up the socket " + path, errno);
    ::unlink(path.c_str());
    ::close(fd);
    return false;
  }
  sockets_.push_back(fd);
  localSocket_ = fd;
  localPath_ = path;
  localInode_ = st.st_ino;
  return true;
}

void ConnectionListener::removeSocketFileOnEndSignals() const {
  if (localSocket_ < 0) return;
  std::memcpy(socketFileToRemove, localPath_.c_str(), localPath_.size() + 1);
  struct sigaction action {};
  action.sa_handler = removeSocketFileAndEnd;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void ConnectionListener::start(HandOff handOff, size_t maxConnections, std::chrono::milliseconds idleLimit,
                               HandOff localHandOff) {
  handOff_ = std::move(handOff);
  localHandOff_ = std::move(localHandOff);
  maxConnections_ = maxConnections;
  idleLimit_ = idleLimit;
  nextIdleLook_ = std::chrono::steady_clock::now();
  if (wake_ < 0) wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread(&ConnectionListener::acceptLoop, this);
}

void ConnectionListener::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);  // a full counter is awake already
  (void)ignored;
  thread_.join();
}

size_t ConnectionListener::heldConnections() {
  std::lock_guard<std::mutex> lock(heldMutex_);
  return held_.sweep();
}

size_t ConnectionListener::heldEntries() {
  std::lock_guard<std::mutex> lock(heldMutex_);
  return held_.size();
}

void ConnectionListener::acceptLoop() {
  std::vector<pollfd> polled{{wake_, POLLIN, 0}};
  for (int fd : sockets_) polled.push_back({fd, POLLIN, 0});
  while (!stopping_) {
    const int untilIdleLook = shutDownIdleWhenDue();
    if (heldEntries() >= maxConnections_) {
      const auto sweepStart = std::chrono::steady_clock::now();
      if (heldConnections() >= maxConnections_) {
        if (!atBound_) {
          WARN(kTag, "holding " + std::to_string(maxConnections_) + " connections, the most allowed; new ones wait");
          atBound_ = true;
          boundReached_.fetch_add(1, std::memory_order_relaxed);
        }
        // A sweep looks at every connection held; waiting a few times as
        // long as it took keeps the thread from spending itself on sweeps.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                sweepStart);
        auto wait = std::max(kRetryPause, 4 * took);
        if (untilIdleLook >= 0) wait = std::min(wait, std::chrono::milliseconds(untilIdleLook));
        pause(wait);
        continue;
      }
    }
    if (::poll(polled.data(), polled.size(), untilIdleLook) < 0) {
      if (errno != EINTR) pause(kRetryPause);
      continue;
    }
    if (polled[0].revents != 0) drainWake();
    for (size_t i = 1; i < polled.size() && !stopping_; ++i) {
      if (polled[i].revents != 0) acceptWaiting(polled[i].fd, polled[i].fd == localSocket_);
    }
  }
}

void ConnectionListener::acceptWaiting(int socket, bool local) {
  while (heldEntries() < maxConnections_ && !stopping_) {
    int fd = ::accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      atBound_ = acceptFailing_ = false;
      if (!local) setOption(fd, IPPROTO_TCP, TCP_NODELAY);
      {
        std::lock_guard<std::mutex> lock(heldMutex_);
        held_.add(fd);
        mostHeldSinceGiveBack_ = std::max(mostHeldSinceGiveBack_, held_.size());
      }
      (local ? localHandOff_ : handOff_)(fd);
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) continue;  // that peer is gone; the next may be waiting
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (!acceptFailing_) {
      ERROR(kTag, systemError("cannot accept a connection", error));
      acceptFailing_ = true;
    }
    if (error == EMFILE || error == ENFILE) shedOne(socket);
    pause(kRetryPause);
    return;
  }
}

int ConnectionListener::shutDownIdleWhenDue() {
  using Clock = std::chrono::steady_clock;
  if (idleLimit_.count() <= 0 || idleWarned_) return -1;
  const auto every = std::clamp(idleLimit_ / kIdleLooksPerLimit, std::chrono::milliseconds(1), kLongestIdleLookPause);
  Clock::time_point now = Clock::now();
  if (now >= nextIdleLook_) {
    std::string cannot;
    size_t held = 0;
    {
      std::lock_guard<std::mutex> lock(heldMutex_);
      held_.shutDownIdle(static_cast<uint32_t>(std::min<int64_t>(idleLimit_.count(), UINT32_MAX)), &cannot);
      held = held_.size();
    }
    giveBackAfterBurst(held);
    if (!cannot.empty()) {
      WARN(kTag, "idle connections stay open: cannot look at them: " + cannot);
      idleWarned_ = true;
      return -1;
    }
    now = Clock::now();
    nextIdleLook_ = now + every;
  }
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextIdleLook_ - now).count()) + 1;
}

void ConnectionListener::giveBackAfterBurst(size_t held) {
  if (mostHeldSinceGiveBack_ < kBurstConnections || held * 4 > mostHeldSinceGiveBack_) return;
  // The server has closed them, and freed their buffers with them.
  giveBackFreeMemory();
  mostHeldSinceGiveBack_ = held;
}

void ConnectionListener::shedOne(int socket) {
  if (reserve_ >= 0) ::close(reserve_);
  int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  // Taken back at once; should another thread have won the descriptor, the
  // next shortage finds no reserve and the next connection waits instead.
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ConnectionListener::pause(std::chrono::milliseconds limit) {
  pollfd wake{wake_, POLLIN, 0};
  if (::poll(&wake, 1, static_cast<int>(limit.count())) > 0) drainWake();
}

void ConnectionListener::drainWake() {
  uint64_t count = 0;
  ssize_t ignored = ::read(wake_, &count, sizeof count);
  (void)ignored;
}
