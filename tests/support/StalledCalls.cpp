/*
 * Holds gRPC calls open on a server by speaking raw HTTP/2: each call sends its headers and a
 * message that may announce more bytes than follow, and no frame ends the stream. Output is
 * appended to outgoing_ and leaves through flush() as the socket takes it. service() reads the
 * server's frames, queues the body bytes that the flow-control windows now allow, and flushes.
 * StalledPeers drives its connections from the calling thread, so pings go unanswered while that
 * thread does other work.
 */
#include "StalledCalls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "Http2Frames.h"

namespace kvtest {

namespace {

constexpr uint8_t kPingFrame = 6;
constexpr uint8_t kWindowUpdateFrame = 8;
constexpr uint8_t kContinuationFrame = 9;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint16_t kInitialWindowSetting = 4;
// The largest frame a peer may send before the server says otherwise.
constexpr size_t kMaxFrame = 16384;

// An HPACK integer of `prefixBits` bits, its first byte or'ed with `first`.
std::string hpackInteger(size_t value, int prefixBits, uint8_t first) {
  // Values below 2^prefixBits - 1 fit the prefix. Others fill it with ones and carry the rest in
  // groups of 7 bits, lowest first, the top bit marking that more follow: with 7 bits, 1000 gives
  // 7f, then 1000 - 127 = 873 as e9 (0x80 | 105) and 06.
  const size_t limit = (size_t{1} << prefixBits) - 1;
  std::string out;
  if (value < limit) {
    out += static_cast<char>(first | value);
    return out;
  }
  out += static_cast<char>(first | limit);
  for (value -= limit; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  out += static_cast<char>(value);
  return out;
}

// The top bit of the length's first byte stays 0, which marks the text as plain and not
// Huffman-coded.
std::string hpackString(const std::string& text) { return hpackInteger(text.size(), 7, 0) + text; }

// A literal header field without indexing, of a new name.
std::string literal(const std::string& name, const std::string& value) {
  return '\x00' + hpackString(name) + hpackString(value);
}

// Big-endian. The caller must have checked that four bytes stand at `at`.
uint32_t read32(const std::string& s, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

std::string callHeaders(uint32_t stream, size_t padding, bool endHeaders) {
  std::string block;
  block += '\x83';                                            // :method POST
  block += '\x86';                                            // :scheme http
  block += '\x04' + hpackString("/zelvor.Zelvor/GetValues");  // :path, literal of an indexed name
  block += '\x01' + hpackString("localhost");                 // :authority
  block += literal("content-type", "application/grpc");
  block += literal("te", "trailers");
  // Padding of 2500 bytes becomes three fields with values of 1000, 1000 and 500 bytes.
  for (size_t n = 0; padding > 0; ++n) {
    const size_t part = std::min<size_t>(padding, 1000);
    block += literal("x-pad-" + std::to_string(n), std::string(part, 'p'));
    padding -= part;
  }
  // Without END_HEADERS the header block stays unfinished, and the server has to wait for the rest
  // of it.
  return frame(static_cast<uint32_t>(block.size()), kHeadersFrame, endHeaders ? kEndHeaders : 0, stream, block);
}

StalledConnection::~StalledConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool StalledConnection::connect(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // Only queued here, as the connect may still be under way; a later flush() sends it once the
  // socket takes data.
  outgoing_ = kHttp2Preface + frame(0, kSettingsFrame, 0, 0, "");
  return true;
}

void StalledConnection::openCalls(const StallShape& shape) {
  std::string body(1, '\0');  // not compressed
  // The message length as announced, not as sent: with announcedBody 1000 and sentBody 10 it is 00
  // 00 03 e8, and the server is left waiting for 990 bytes.
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((shape.announcedBody >> shift) & 0xff);
  body += std::string(shape.sentBody, 'b');
  for (size_t i = 0; i < shape.callsPerConnection; ++i) {
    // A client's streams are odd and must rise: 1, 3, 5. This relies on streams_ keeping its
    // entries after a reset.
    const auto stream = static_cast<uint32_t>(2 * streams_.size() + 1);
    outgoing_ += callHeaders(stream, shape.headerPadding);
    streams_[stream] = body.size();
    bodies_[stream] = body;
    streamWindows_[stream] = initialStreamWindow_;
  }
  queueBodies();
  flush();
}

void StalledConnection::queueBodies() {
  for (auto& [stream, left] : streams_) {
    if (left == 0) continue;
    int64_t& window = streamWindows_[stream];
    while (left > 0 && window > 0 && connectionWindow_ > 0) {
      // With 20005 bytes left and both windows at 65535, frames of 16384 and 3621 bytes are
      // queued. The loop's condition keeps both windows above 0, so the cast can't wrap.
      const size_t part = std::min({left, kMaxFrame, static_cast<size_t>(std::min(window, connectionWindow_))});
      const std::string& body = bodies_[stream];
      outgoing_ += frame(static_cast<uint32_t>(part), kDataFrame, 0, stream, body.substr(body.size() - left, part));
      left -= part;
      window -= static_cast<int64_t>(part);
      connectionWindow_ -= static_cast<int64_t>(part);
      bodySent_ += part;
    }
    if (left == 0) bodies_.erase(stream);
  }
}

void StalledConnection::flush() {
  while (!outgoing_.empty() && fd_ >= 0 && !closed_) {
    ssize_t n = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      outgoing_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    closed_ = true;
  }
}

bool StalledConnection::service() {
  if (fd_ < 0 || closed_) return false;
  // Reading comes first, so that body bytes freed by window updates and the answers to pings and
  // settings join the same flush.
  readFrames();
  queueBodies();
  flush();
  return !closed_;
}

void StalledConnection::readFrames() {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      incoming_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    closed_ = true;  // ended by the server, or reset
    break;
  }
  // Runs after a close too, so a GOAWAY sent just before it is still heard. A frame that has come
  // only in part stays in incoming_ for the next read.
  size_t at = 0;
  while (incoming_.size() - at >= 9) {
    const auto* b = reinterpret_cast<const unsigned char*>(incoming_.data() + at);
    const size_t length = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
    if (incoming_.size() - at < 9 + length) break;
    handleFrame(b[3], b[4], read32(incoming_, at + 5) & 0x7fffffff, incoming_.substr(at + 9, length));
    at += 9 + length;
  }
  incoming_.erase(0, at);
}

void StalledConnection::handleFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  switch (type) {
    case kSettingsFrame:
      if (flags & kAck) return;
      for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
        const auto id = static_cast<uint16_t>((static_cast<unsigned char>(payload[i]) << 8) |
                                              static_cast<unsigned char>(payload[i + 1]));
        if (id != kInitialWindowSetting) continue;
        const int64_t value = read32(payload, i + 2);
        // A new initial size shifts the windows in use by the difference and may leave one
        // negative: 30 left of 100 becomes -30 when the size falls to 40. queueBodies() then waits
        // until updates lift it above 0.
        for (auto& entry : streamWindows_) entry.second += value - initialStreamWindow_;
        initialStreamWindow_ = value;
      }
      settingsHeard_ = true;
      outgoing_ += frame(0, kSettingsFrame, kAck, 0, "");
      return;
    case kPingFrame:
      if (flags & kAck) return;
      outgoing_ += frame(static_cast<uint32_t>(payload.size()), kPingFrame, kAck, 0, payload);
      ++pingsAnswered_;
      return;
    case kWindowUpdateFrame:
      if (payload.size() < 4) return;
      (stream == 0 ? connectionWindow_ : streamWindows_[stream]) += read32(payload, 0) & 0x7fffffff;
      return;
    case kRstStreamFrame:
      if (payload.size() >= 4) lastError_ = read32(payload, 0);
      if (auto it = streams_.find(stream); it != streams_.end()) {
        ++resets_;
        // Zeroed rather than erased, since new stream numbers come from the size of streams_;
        // queueBodies() skips it from now on.
        it->second = 0;
        bodies_.erase(stream);
      }
      return;
    case kGoAwayFrame:
      if (payload.size() >= 8) lastError_ = read32(payload, 4);
      goAway_ = true;
      return;
    default:
      return;
  }
}

bool StalledPeers::add(int port, std::chrono::milliseconds wait) {
  auto connection = std::make_unique<StalledConnection>();
  if (!connection->connect(port)) return false;
  // Kept even when the settings don't come in time, so a false return can still leave a connection
  // in the list.
  connections_.push_back(std::move(connection));
  return waitForSettingsOnLast(wait);
}

bool StalledPeers::waitForSettingsOnLast(std::chrono::milliseconds wait) {
  if (connections_.empty()) return false;
  const StalledConnection& last = *connections_.back();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!last.settingsHeard() && !last.closed() && std::chrono::steady_clock::now() < deadline) serviceOnce(10);
  return last.settingsHeard();
}

// Erasing a connection runs its destructor, which closes the socket; a count beyond the list
// closes them all.
void StalledPeers::closeFirst(size_t count) {
  connections_.erase(connections_.begin(), connections_.begin() + static_cast<long>(std::min(count, connections_.size())));
}

void StalledPeers::openCalls(const StallShape& shape) {
  for (auto& connection : connections_) {
    if (connection->open()) connection->openCalls(shape);
  }
}

void StalledPeers::openCallsOnLast(const StallShape& shape) {
  if (!connections_.empty() && connections_.back()->open()) connections_.back()->openCalls(shape);
}

void StalledPeers::serviceFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  do {
    serviceOnce(20);
  } while (std::chrono::steady_clock::now() < deadline);
}

void StalledPeers::serviceOnce(int timeoutMs) {
  std::vector<pollfd> polled;
  std::vector<StalledConnection*> owners;
  for (auto& connection : connections_) {
    if (connection->fd() < 0 || connection->closed()) continue;
    // POLLOUT is asked for only with output queued: an idle socket is nearly always writable, and
    // poll() would return at once instead of waiting.
    polled.push_back({connection->fd(), static_cast<short>(POLLIN | (connection->wantsToWrite() ? POLLOUT : 0)), 0});
    owners.push_back(connection.get());
  }
  // Sleeps for as long as poll() would have waited, so that the callers' loops don't spin.
  if (polled.empty()) {
    ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  if (::poll(polled.data(), polled.size(), timeoutMs) <= 0) return;
  for (size_t i = 0; i < polled.size(); ++i) {
    if (polled[i].revents != 0) owners[i]->service();
  }
}

size_t StalledPeers::callsHeld() const {
  size_t held = 0;
  for (const auto& connection : connections_) held += connection->callsHeld();
  return held;
}

size_t StalledPeers::connectionsOpen() const {
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& c) { return c->open(); }));
}

size_t residentBytes(int pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  // statm counts in pages, total first and resident second; both stay 0 when the file can't be
  // read. 2560 resident pages of 4096 bytes give 10485760.
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kvtest
