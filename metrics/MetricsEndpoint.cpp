/*
 * Runs a small HTTP server on the loopback address. start() opens the descriptors and starts the
 * thread, whose epoll loop takes each connection through reading its head, sending its answer and
 * lingering until the client closes. A handler keeps calling the socket until it would block, and
 * calls the next stage's handler directly, so a short request can pass through all its stages in
 * one round. A deadline per stage, checked once a round, ends the connections that stall.
 */
#include "metrics/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "logs/colorlog.h"
#include "metrics/HttpRequestHead.h"

namespace {

constexpr const char* kTag = "Tavrin";
// How long accepting pauses once the descriptors ran out.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr size_t kReadChunk = 4096;
// Room for every descriptor the poller watches, the 8 connections, the listening socket and the
// wake-up event, so one wait can report them all.
constexpr int kEventsPerWait = 16;

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

std::string MetricsEndpoint::address(int port) { return "127.0.0.1:" + std::to_string(port); }

MetricsEndpoint::MetricsEndpoint(std::vector<std::shared_ptr<prometheus::Collectable>> collectors)
    : exposition_(std::move(collectors)) {}

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::start(
    int port, std::vector<std::shared_ptr<prometheus::Collectable>> collectors, std::string* error) {
  if (port < 1 || port > 65535) {
    *error = "port out of range";
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not call. When a later step fails,
  // the destructor closes whatever open() had already got.
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint(std::move(collectors)));
  if (!endpoint->open(port, error)) return nullptr;
  try {
    // The thread works on the raw pointer; the object stays at its heap address, and the
    // destructor joins the thread before the members go.
    endpoint->thread_ = std::thread(&MetricsEndpoint::serve, endpoint.get());
  } catch (const std::system_error& e) {
    *error = std::string("cannot start its thread: ") + e.what();
    return nullptr;
  }
  return endpoint;
}

bool MetricsEndpoint::open(int port, std::string* error) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // SO_REUSEADDR lets a restarted server bind its port while old connections on it are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_, SOMAXCONN) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  poller_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poller_ < 0 || wake_ < 0) {
    *error = systemError(poller_ < 0 ? "epoll" : "eventfd", errno);
    return false;
  }
  epoll_event listenEvent{EPOLLIN, {}};
  listenEvent.data.fd = listen_;
  epoll_event wakeEvent{EPOLLIN, {}};
  wakeEvent.data.fd = wake_;
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, listen_, &listenEvent) != 0 ||
      ::epoll_ctl(poller_, EPOLL_CTL_ADD, wake_, &wakeEvent) != 0) {
    *error = systemError("epoll", errno);
    return false;
  }
  return true;
}

MetricsEndpoint::~MetricsEndpoint() {
  // There is no thread to stop when open() or the thread's creation failed. Otherwise the order
  // counts: stopping_ is set before the write so that the woken loop sees it, and the join comes
  // before the closes because the loop uses these descriptors and connections_.
  if (thread_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);  // a full counter is awake already
    (void)ignored;
    thread_.join();
  }
  for (const auto& [fd, connection] : connections_) ::close(fd);
  for (int fd : {listen_, poller_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

void MetricsEndpoint::serve() {
  epoll_event events[kEventsPerWait];
  while (!stopping_) {
    // On EINTR `ready` is -1, so the event loop below runs no turn, but the deadlines are still
    // checked.
    const int ready = ::epoll_wait(poller_, events, kEventsPerWait, untilNextDeadline(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      ERROR(kTag, systemError("metrics endpoint stops serving: epoll_wait", errno));
      return;
    }
    for (int i = 0; i < ready && !stopping_; ++i) {
      const int fd = events[i].data.fd;
      // The event's counter is not read back, so it stays readable and no later wait can block
      // once the stop was signalled.
      if (fd == wake_) continue;  // stopping_ says why
      if (fd == listen_) {
        acceptWaiting();
        continue;
      }
      // Looked up by number because acceptWaiting may have closed the connection to make room. If
      // the number was taken again in the same round, the handler runs for the new connection,
      // whose calls do not block.
      auto found = connections_.find(fd);
      if (found == connections_.end()) continue;  // closed earlier in this round
      Connection& connection = found->second;
      switch (connection.stage) {
        case Connection::Stage::ReadingHead: readHead(fd, connection); break;
        case Connection::Stage::Answering: sendAnswer(fd, connection); break;
        case Connection::Stage::Lingering: linger(fd, connection); break;
      }
    }
    const Clock::time_point now = Clock::now();
    // Done after the events, so a request reported in this round is handled before its deadline
    // can close it.
    closeOverdue(now);
    // Accepting starts again here alone. After a pause for full connections, listenAgainAt_ is
    // normally long past, so a free place is enough; after a failed accept the pause must be over
    // as well.
    if (!listening_ && connections_.size() < kMaxConnections && now >= listenAgainAt_) setListening(true);
  }
}

void MetricsEndpoint::acceptWaiting() {
  // Only the first connection of a round may close another for its room:
  // the listening socket was readable then, so one surely waits. The poll
  // is level-triggered and comes back for the rest.
  for (bool first = true;; first = false) {
    if (connections_.size() >= kMaxConnections) {
      if (!first) return;
      if (!closeOldestNotAnswering()) {
        setListening(false);  // taken up again once a connection closes
        return;
      }
    }
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // ECONNABORTED means this one client left while it was queued; the next may be fine.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (!acceptFailing_) {
        ERROR(kTag, systemError("metrics endpoint cannot accept a connection", error));
        acceptFailing_ = true;
      }
      // Without the pause the level-triggered listening socket would stay readable and the loop
      // would spin on the failing accept.
      listenAgainAt_ = Clock::now() + kAcceptRetryPause;
      setListening(false);
      return;
    }
    acceptFailing_ = false;
    const Clock::time_point now = Clock::now();
    // References into a std::map stay valid while other entries come and go, so the handlers can
    // pass this one along until its own entry is erased.
    Connection& connection = connections_[fd];
    connection.accepted = now;
    connection.deadline = now + kRequestHeadTime;
    watch(fd, EPOLLIN);
    // A client sends its request with the connection; reading it at once
    // answers it before anything else can come between.
    readHead(fd, connection);
  }
}

bool MetricsEndpoint::closeOldestNotAnswering() {
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second.stage == Connection::Stage::Answering) continue;
    if (oldest == connections_.end() || it->second.accepted < oldest->second.accepted) oldest = it;
  }
  if (oldest == connections_.end()) return false;
  closeConnection(oldest->first);
  return true;
}

void MetricsEndpoint::readHead(int fd, Connection& connection) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) {
      closeConnection(fd);  // gone before its request ended
      return;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      // When the read would block, the connection keeps its EPOLLIN registration, which brings the
      // loop back for more.
      if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(fd);
      return;
    }
    connection.received.append(chunk, static_cast<size_t>(got));
    // The whole buffer is searched again after each chunk, so a blank line split between two reads
    // is found.
    const size_t length = requestHeadLength(connection.received);
    // Both tests are needed. With 16384 bytes and no end yet, reading goes on; if the next 10
    // bytes bring the end, the length is 16394 and the first test refuses it.
    if (length > kMaxRequestHeadBytes || (length == 0 && connection.received.size() > kMaxRequestHeadBytes)) {
      startAnswer(fd, connection, errorAnswer(400, "Request header too large"), false, 0);
      return;
    }
    if (length != 0) {
      // Only the head is judged; bytes after it are left out. The verdict holds no view into
      // `received`, so startAnswer may clear it.
      const RequestVerdict verdict = judgeRequestHead(std::string_view(connection.received).substr(0, length));
      if (verdict.status != 200) {
        startAnswer(fd, connection, errorAnswer(verdict.status, verdict.detail), false, 0);
        return;
      }
      size_t bodyBytes = 0;
      std::string answer = exposition_.answer(verdict.gzip, &bodyBytes);
      startAnswer(fd, connection, std::move(answer), true, bodyBytes);
      return;
    }
  }
}

void MetricsEndpoint::startAnswer(int fd, Connection& connection, std::string answer, bool scrape,
                                  size_t bodyBytes) {
  connection.stage = Connection::Stage::Answering;
  connection.deadline = Clock::now() + kAnswerTime;
  // The head is no longer needed, and clear() alone would keep its memory while a slow client
  // takes the answer.
  connection.received.clear();
  connection.received.shrink_to_fit();
  connection.answer = std::move(answer);
  connection.scrape = scrape;
  connection.bodyBytes = bodyBytes;
  sendAnswer(fd, connection);
}

void MetricsEndpoint::sendAnswer(int fd, Connection& connection) {
  while (!connection.answer.empty()) {
    // MSG_NOSIGNAL turns a send to a departed client into an EPIPE error; the SIGPIPE raised
    // otherwise would by default end the process.
    const ssize_t sent = ::send(fd, connection.answer.data(), connection.answer.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Writability is watched only once the socket is full, since a socket with room would wake
        // the loop without end.
        watch(fd, EPOLLOUT);
        return;
      }
      closeConnection(fd);  // the client went
      return;
    }
    connection.answer.erase(0, static_cast<size_t>(sent));
  }
  // Recorded once the kernel has taken the whole answer, so a client that leaves midway is not
  // counted. The time runs from acceptance and includes the wait for the head.
  if (connection.scrape) {
    exposition_.recordScrape(connection.bodyBytes, std::chrono::duration_cast<std::chrono::microseconds>(
                                                       Clock::now() - connection.accepted));
  }
  ::shutdown(fd, SHUT_WR);
  // Only the sending side is shut, so the client sees the answer's end while its remaining bytes
  // can still be read. The watch goes back to EPOLLIN because sending may have changed it to
  // EPOLLOUT.
  connection.stage = Connection::Stage::Lingering;
  connection.deadline = Clock::now() + kLingerTime;
  watch(fd, EPOLLIN);
  linger(fd, connection);
}

void MetricsEndpoint::linger(int fd, Connection& /*connection*/) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // The bytes are dropped and do not move the deadline.
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeConnection(fd);  // the client has closed its side, or is gone
    return;
  }
}

// Destroys the Connection as well, so a caller holding a reference to it must return without using
// it.
void MetricsEndpoint::closeConnection(int fd) {
  ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  connections_.erase(fd);
}

void MetricsEndpoint::closeOverdue(Clock::time_point now) {
  // Gathered first, because closing erases from the map and would invalidate the iterator of a
  // loop over it.
  std::vector<int> overdue;
  for (const auto& [fd, connection] : connections_) {
    if (connection.deadline <= now) overdue.push_back(fd);
  }
  for (int fd : overdue) closeConnection(fd);
}

void MetricsEndpoint::setListening(bool on) {
  if (listening_ == on) return;
  // With no events asked for, the socket stays registered and new clients wait in the kernel's
  // queue.
  epoll_event event{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {}};
  event.data.fd = listen_;
  // The flag follows what the kernel accepted, so a failed switch back on is tried again in a
  // later round.
  if (::epoll_ctl(poller_, EPOLL_CTL_MOD, listen_, &event) == 0) listening_ = on;
}

void MetricsEndpoint::watch(int fd, uint32_t events) {
  epoll_event event{events, {}};
  event.data.fd = fd;
  // A descriptor just accepted is not registered yet, so the change fails and it is added instead.
  if (::epoll_ctl(poller_, EPOLL_CTL_MOD, fd, &event) != 0) ::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &event);
}

int MetricsEndpoint::untilNextDeadline(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [fd, connection] : connections_) next = std::min(next, connection.deadline);
  // The same room condition as in serve(): at the bound, a past listenAgainAt_ would otherwise
  // give a time-out of 0 again and again.
  if (!listening_ && connections_.size() < kMaxConnections) next = std::min(next, listenAgainAt_);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the wait does not end just before the deadline.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
}
