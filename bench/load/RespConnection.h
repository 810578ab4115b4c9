// One blocking connection speaking Redis's RESP protocol: a command as an
// array of bulk strings, one reply read back before the next command (no
// pipelining). Used by the load tool to drive a Redis server on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

class RespConnection {
 public:
  // What a reply was: a status (+OK), an error (-ERR ...), an integer (:1),
  // a bulk string ($n), or the null bulk string ($-1).
  enum class Kind { Status, Error, Integer, Bulk, Null };
  struct Reply {
    Kind kind = Kind::Error;
    std::string text;  // the status, error, integer or bulk string's bytes
  };

  RespConnection() = default;
  RespConnection(const RespConnection&) = delete;
  RespConnection& operator=(const RespConnection&) = delete;
  ~RespConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to the IPv4 address `host` (dotted) and `port`; false with
  // error() set otherwise.
  bool connect(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("address " + host);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
  }

  // Sends one command and reads its reply; false with error() set when the
  // connection failed or the reply is malformed.
  bool call(std::initializer_list<std::string_view> words, Reply& reply) {
    out_.clear();
    out_ += '*';
    out_ += std::to_string(words.size());
    out_ += "\r\n";
    for (std::string_view w : words) {
      out_ += '$';
      out_ += std::to_string(w.size());
      out_ += "\r\n";
      out_.append(w.data(), w.size());
      out_ += "\r\n";
    }
    for (size_t sent = 0; sent < out_.size();) {
      ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("send");
      sent += static_cast<size_t>(n);
    }
    return readReply(reply);
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    return false;
  }

  // Makes sure `in_` holds at least `n` bytes from `pos_` on.
  bool fill(size_t n) {
    while (in_.size() - pos_ < n) {
      if (pos_ > 0 && pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) errno = ECONNRESET;
        return fail("recv");
      }
      in_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // One line up to CR LF, without them.
  bool line(std::string& text) {
    for (;;) {
      size_t end = in_.find("\r\n", pos_);
      if (end != std::string::npos) {
        text.assign(in_, pos_, end - pos_);
        pos_ = end + 2;
        return true;
      }
      if (!fill(in_.size() - pos_ + 1)) return false;
    }
  }

  bool readReply(Reply& reply) {
    std::string head;
    if (!line(head) || head.empty()) return fail("reply");
    const char type = head[0];
    reply.text = head.substr(1);
    switch (type) {
      case '+': reply.kind = Kind::Status; return true;
      case '-': reply.kind = Kind::Error; return true;
      case ':': reply.kind = Kind::Integer; return true;
      case '$': {
        const long size = std::strtol(reply.text.c_str(), nullptr, 10);
        if (size < 0) {
          reply.kind = Kind::Null;
          reply.text.clear();
          return true;
        }
        if (!fill(static_cast<size_t>(size) + 2)) return false;
        reply.kind = Kind::Bulk;
        reply.text.assign(in_, pos_, static_cast<size_t>(size));
        pos_ += static_cast<size_t>(size) + 2;
        return true;
      }
      default:
        errno = EPROTO;
        return fail("reply type");
    }
  }

  int fd_ = -1;
  std::string out_;
  std::string in_;
  size_t pos_ = 0;
  std::string error_;
};
