/*
 * Serves the exposition over HTTP on the loopback address from one thread that waits on epoll.
 * start opens the descriptors and launches serve, which accepts connections and moves each through
 * reading a head, sending the answer and, unless it is kept alive, lingering until the client
 * closes. Sockets are non-blocking, so a slow client holds up no other, and each stage has a
 * deadline after which the connection is closed. Once the thread runs, the connection map belongs
 * to it alone; the destructor touches it only after joining.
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
// The kernel's buffer for what a connection has yet to take (the kernel
// doubles it). Left to grow, it takes megabytes of a client that pipelines
// requests and reads nothing, and as many answers made for it.
constexpr int kSendBufferBytes = 64 * 1024;
// Descriptors past this number are reported by the next wait, since the poll is level-triggered.
constexpr int kEventsPerWait = 16;

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

std::string MetricsEndpoint::address(int port) { return "127.0.0.1:" + std::to_string(port); }

MetricsEndpoint::MetricsEndpoint(std::vector<std::shared_ptr<prometheus::Collectable>> collectors)
    : exposition_(std::move(collectors)) {}

// Returns null with *error set on failure, and the half-built endpoint's destructor then closes
// whatever was opened. The thread starts last, so serve finds its descriptors ready.
std::unique_ptr<MetricsEndpoint> MetricsEndpoint::start(
    int port, std::vector<std::shared_ptr<prometheus::Collectable>> collectors, std::string* error) {
  if (port < 1 || port > 65535) {
    *error = "port out of range";
    return nullptr;
  }
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint(std::move(collectors)));
  if (!endpoint->open(port, error)) return nullptr;
  try {
    // The thread keeps a plain pointer to the endpoint; moving the unique_ptr leaves the object
    // where it is, and the destructor joins before it goes.
    endpoint->thread_ = std::thread(&MetricsEndpoint::serve, endpoint.get());
  } catch (const std::system_error& e) {
    *error = std::string("cannot start its thread: ") + e.what();
    return nullptr;
  }
  return endpoint;
}

// On failure the descriptors opened so far stay in the members for the destructor to close.
bool MetricsEndpoint::open(int port, std::string* error) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Lets the port be bound again soon after a restart, while old connections are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Only processes on the same host can connect. address() names this same interface and must
  // change with it.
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
  if (thread_.joinable()) {
    // Set before the write, so that the thread finds it set when the wake-up ends its wait.
    stopping_ = true;
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);  // a full counter is awake already
    (void)ignored;
    thread_.join();
  }
  // By now the thread has ended or was never started, so nothing else uses these descriptors.
  for (const auto& [fd, connection] : connections_) ::close(fd);
  for (int fd : {listen_, poller_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

void MetricsEndpoint::serve() {
  epoll_event events[kEventsPerWait];
  while (!stopping_) {
    // The wait lasts no longer than the nearest deadline. A signal gives -1 with EINTR, which
    // skips the events but still runs the deadline checks below.
    const int ready = ::epoll_wait(poller_, events, kEventsPerWait, untilNextDeadline(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      ERROR(kTag, systemError("metrics endpoint stops serving: epoll_wait", errno));
      return;
    }
    for (int i = 0; i < ready && !stopping_; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) continue;  // stopping_ says why
      if (fd == listen_) {
        acceptWaiting();
      } else {
        advance(fd);  // nothing when it was closed earlier in this round
      }
    }
    const Clock::time_point now = Clock::now();
    // Runs after the events, so a connection that moved to its next stage in this round is judged
    // by its new deadline.
    closeOverdue(now);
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
      if (!closeLongestWaiting()) {
        setListening(false);  // taken up again once a connection closes
        return;
      }
    }
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // These concern one call or one client that has gone, so the next waiting connection is
      // tried at once.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Logged once per run of failures; the next successful accept clears the flag.
      if (!acceptFailing_) {
        ERROR(kTag, systemError("metrics endpoint cannot accept a connection", error));
        acceptFailing_ = true;
      }
      // The waiting connection keeps the socket readable, so without the pause epoll_wait would
      // return at once again and again.
      listenAgainAt_ = Clock::now() + kAcceptRetryPause;
      setListening(false);
      return;
    }
    acceptFailing_ = false;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);  // a bound, not a need
    const Clock::time_point now = Clock::now();
    // closeConnection erases entries, so a descriptor number the kernel reuses starts here with a
    // fresh Connection.
    Connection& connection = connections_[fd];
    connection.lastProgress = now;
    connection.deadline = now + kRequestHeadTime;
    watch(fd, connection, EPOLLIN);
    // A client sends its request with the connection; reading it at once
    // answers it before anything else can come between.
    advance(fd);
  }
}

// The oldest lastProgress marks the connection that has gone longest without a byte read as part
// of a head or sent, whatever its stage.
bool MetricsEndpoint::closeLongestWaiting() {
  const auto longest = std::min_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
    return a.second.lastProgress < b.second.lastProgress;
  });
  if (longest == connections_.end()) return false;
  closeConnection(longest->first);
  return true;
}

void MetricsEndpoint::advance(int fd) {
  // A loop rather than stages calling each other: a thousand pipelined
  // requests are answered one after the other without deepening the stack.
  for (;;) {
    // Looked up afresh each time round, because a step may have closed the connection and left the
    // old reference dangling. Step::Wait covers both cases: waiting for the socket, or closed.
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    Step step = Step::Wait;
    switch (connection.stage) {
      case Connection::Stage::ReadingHead: step = readHead(fd, connection); break;
      case Connection::Stage::Answering: step = sendAnswer(fd, connection); break;
      case Connection::Stage::Lingering: step = linger(fd, connection); break;
    }
    if (step == Step::Wait) return;
  }
}

// Reads until a head is complete, the socket is empty or the client is gone. Bytes already
// received come first, since no epoll event would announce a request that is waiting in the
// buffer.
MetricsEndpoint::Step MetricsEndpoint::readHead(int fd, Connection& connection) {
  if (answerReceivedHead(connection)) return Step::Moved;  // pipelined after the previous one
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) {
      closeConnection(fd);  // gone before another request ended
      return Step::Wait;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        closeConnection(fd);
      } else {
        watch(fd, connection, EPOLLIN);
      }
      return Step::Wait;
    }
    connection.lastProgress = Clock::now();
    connection.received.append(chunk, static_cast<size_t>(got));
    if (answerReceivedHead(connection)) return Step::Moved;
  }
}

// Returns true once an answer is ready to send, whether the exposition or an error. The limit
// covers both a finished head and one still growing: 16384 bytes without an end wait for more,
// 16385 are refused.
bool MetricsEndpoint::answerReceivedHead(Connection& connection) {
  const size_t length = requestHeadLength(connection.received);
  if (length > kMaxRequestHeadBytes || (length == 0 && connection.received.size() > kMaxRequestHeadBytes)) {
    startAnswer(connection, errorAnswer(400, "Request header too large"), false, false, 0);
    return true;
  }
  if (length == 0) return false;
  connection.requestAt = Clock::now();
  // The view points into `received`, so the head is erased only after it has been judged. Bytes
  // after it stay for the next request.
  const RequestVerdict verdict = judgeRequestHead(std::string_view(connection.received).substr(0, length));
  connection.received.erase(0, length);
  if (verdict.status != 200) {
    // What follows a request refused is not read: its body, or bytes that
    // are no requests at all.
    startAnswer(connection, errorAnswer(verdict.status, verdict.detail), false, false, 0);
    return true;
  }
  size_t bodyBytes = 0;
  std::string answer = exposition_.answer(verdict.gzip, !verdict.keepAlive, &bodyBytes);
  startAnswer(connection, std::move(answer), verdict.keepAlive, true, bodyBytes);
  return true;
}

void MetricsEndpoint::startAnswer(Connection& connection, std::string answer, bool keepAlive, bool scrape,
                                  size_t bodyBytes) {
  connection.stage = Connection::Stage::Answering;
  // One deadline for the whole answer: sending part of it updates lastProgress but gains no more
  // time.
  connection.deadline = Clock::now() + kAnswerTime;
  if (!keepAlive) {
    connection.received.clear();
    connection.received.shrink_to_fit();
  }
  connection.answer = std::move(answer);
  connection.keepAlive = keepAlive;
  connection.scrape = scrape;
  connection.bodyBytes = bodyBytes;
}

MetricsEndpoint::Step MetricsEndpoint::sendAnswer(int fd, Connection& connection) {
  while (!connection.answer.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the process by default.
    const ssize_t sent = ::send(fd, connection.answer.data(), connection.answer.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        watch(fd, connection, EPOLLOUT);
      } else {
        closeConnection(fd);  // the client went
      }
      return Step::Wait;
    }
    connection.lastProgress = Clock::now();
    connection.answer.erase(0, static_cast<size_t>(sent));
  }
  // The time measured runs from the complete head to the last byte handed to the kernel. A scrape
  // cut off before that is not recorded.
  const Clock::time_point now = Clock::now();
  if (connection.scrape) {
    exposition_.recordScrape(connection.bodyBytes,
                             std::chrono::duration_cast<std::chrono::microseconds>(now - connection.requestAt));
  }
  // An idle kept-alive connection would otherwise hold on to the memory of its last answer.
  connection.answer.shrink_to_fit();
  if (connection.keepAlive) {
    connection.stage = Connection::Stage::ReadingHead;
    connection.deadline = now + kRequestHeadTime;
    return Step::Moved;
  }
  ::shutdown(fd, SHUT_WR);
  connection.stage = Connection::Stage::Lingering;
  connection.deadline = now + kLingerTime;
  return Step::Moved;
}

// Reads and discards what the client still sends. Closing a socket with unread bytes can make the
// kernel reset the connection, and the client could lose the end of its answer.
MetricsEndpoint::Step MetricsEndpoint::linger(int fd, Connection& connection) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(fd, connection, EPOLLIN);
      return Step::Wait;
    }
    closeConnection(fd);  // the client has closed its side, or is gone
    return Step::Wait;
  }
}

// Erasing destroys the Connection, so callers must not touch their reference afterwards and return
// at once.
void MetricsEndpoint::closeConnection(int fd) {
  ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  connections_.erase(fd);
}

void MetricsEndpoint::closeOverdue(Clock::time_point now) {
  // Collected first, because closing erases from the map being walked.
  std::vector<int> overdue;
  for (const auto& [fd, connection] : connections_) {
    if (connection.deadline <= now) overdue.push_back(fd);
  }
  for (int fd : overdue) closeConnection(fd);
}

// Off means an empty event mask, with the socket still registered. listening_ changes only when
// epoll_ctl succeeds, so a failed switch back on is tried again in the next round of serve.
void MetricsEndpoint::setListening(bool on) {
  if (listening_ == on) return;
  epoll_event event{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {}};
  event.data.fd = listen_;
  if (::epoll_ctl(poller_, EPOLL_CTL_MOD, listen_, &event) == 0) listening_ = on;
}

void MetricsEndpoint::watch(int fd, Connection& connection, uint32_t events) {
  if (connection.watching == events) return;
  epoll_event event{events, {}};
  event.data.fd = fd;
  // A zero mask means the descriptor is not yet registered with the poller.
  const int operation = connection.watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(poller_, operation, fd, &event) == 0) connection.watching = events;
}

// Gives epoll_wait its timeout in milliseconds: -1 to wait without end, 0 when a deadline has
// passed. With 250.4 ms left it gives 251.
int MetricsEndpoint::untilNextDeadline(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [fd, connection] : connections_) next = std::min(next, connection.deadline);
  // Counted only when there is room for a connection. At the cap listening cannot resume, and a
  // time already past would make every wait return at once.
  if (!listening_ && connections_.size() < kMaxConnections) next = std::min(next, listenAgainAt_);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the wait does not end just before the deadline.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
}
