#include "HttpGet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool ready(int fd, short events, Clock::time_point deadline) {
  // Rounded down, so less than 1 ms left counts as timed out; the check below also keeps a
  // negative, endless time-out from poll().
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd polled{fd, events, 0};
  return ::poll(&polled, 1, static_cast<int>(left)) == 1;
}

// Closes the descriptor when it goes.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether `reply` holds a head with a Content-Length and that many bytes
// after it; a reply without one ends where the server closes.
bool wholeAnswer(const std::string& reply) {
  const size_t headerEnd = reply.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  std::string head = reply.substr(0, headerEnd + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  return reply.size() - headerEnd - 4 >= std::strtoul(head.c_str() + field + 17, nullptr, 10);
}

}  // namespace

std::optional<HttpReply> httpGet(int port, const std::string& target, std::chrono::milliseconds limit) {
  return httpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
}

std::optional<HttpReply> httpExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS || !ready(socket.fd, POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  for (size_t sent = 0; sent < request.size();) {
    if (!ready(socket.fd, POLLOUT, deadline)) return std::nullopt;
    const ssize_t n = ::send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return std::nullopt;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string reply;
  char block[16384];
  while (!wholeAnswer(reply)) {
    if (!ready(socket.fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(socket.fd, block, sizeof block, 0);
    if (n == 0) break;
    if (n < 0 && errno != EAGAIN) return std::nullopt;
    if (n > 0) reply.append(block, static_cast<size_t>(n));
  }
  const size_t headerEnd = reply.find("\r\n\r\n");
  const size_t space = reply.find(' ');
  if (headerEnd == std::string::npos || space == std::string::npos || reply.compare(0, 5, "HTTP/") != 0) {
    return std::nullopt;
  }
  return HttpReply{std::atoi(reply.c_str() + space + 1), reply.substr(headerEnd + 4)};
}

std::string urlEncode(const std::string& text) {
  std::string encoded;
  // Unsigned, since isalnum() is undefined for most negative values; a space (32) becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return encoded;
}

}  // namespace kvtest
