// Peers that open calls and never finish them, as a hostile client would:
// each connection speaks HTTP/2 properly (acknowledges SETTINGS, answers
// PINGs, keeps to the flow-control windows) and opens calls that send their
// headers and part of their body, then nothing more, so that the server
// holds every one of them for as long as the peer stays.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

// The shape of every stalled call.
struct StallShape {
  size_t callsPerConnection = 16;
  // Bytes of extra metadata in each call's headers, in headers of at most
  // 1000 bytes each.
  size_t headerPadding = 0;
  // The message length each call announces, and how much of it is sent.
  uint32_t announcedBody = 1000;
  size_t sentBody = 500;
};

// The HEADERS of a GetValues call on `stream`, in literals that change no
// table, with `padding` bytes of extra metadata; without the end of the
// stream. `endHeaders` false leaves the block open for CONTINUATIONs.
std::string callHeaders(uint32_t stream, size_t padding = 0, bool endHeaders = true);

// One HTTP/2 connection of stalled calls.
//
// Invariants: fd_ is owned (closed by the destructor); streams_ maps every
// stream opened to the body bytes it still has to send; windows are as the
// server granted them less what was sent.
class StalledConnection {
 public:
  ~StalledConnection();

  // Connects to 127.0.0.1:port and sends the preface and SETTINGS; false
  // when the connection could not be made. Does not wait for the server.
  bool connect(int port);
  // Opens `shape.callsPerConnection` calls; their bodies go out as the
  // windows allow, during service().
  void openCalls(const StallShape& shape);

  // Reads what the server sent, answers SETTINGS and PINGs and sends what
  // the windows allow of the bodies; false once the connection is over.
  bool service();
  int fd() const { return fd_; }
  bool wantsToWrite() const { return !outgoing_.empty(); }

  bool settingsHeard() const { return settingsHeard_; }
  bool open() const { return fd_ >= 0 && !closed_ && !goAway_; }
  bool closed() const { return closed_; }
  bool goAway() const { return goAway_; }
  size_t resets() const { return resets_; }
  // The error code of the last RST_STREAM or GOAWAY the server sent.
  uint32_t lastError() const { return lastError_; }
  size_t pingsAnswered() const { return pingsAnswered_; }
  size_t callsOpened() const { return streams_.size(); }
  size_t bodyBytesSent() const { return bodySent_; }
  // The window each new stream starts with, as the server last set it.
  int64_t initialStreamWindow() const { return initialStreamWindow_; }
  // Calls the server may still hold for this peer.
  size_t callsHeld() const { return open() ? streams_.size() - std::min(streams_.size(), resets_) : 0; }

 private:
  void readFrames();
  void handleFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
  void queueBodies();
  void flush();

  int fd_ = -1;
  std::string incoming_;
  std::string outgoing_;
  std::map<uint32_t, size_t> streams_;  // stream -> body bytes still to send
  std::map<uint32_t, std::string> bodies_;
  int64_t connectionWindow_ = 65535;
  int64_t initialStreamWindow_ = 65535;
  std::map<uint32_t, int64_t> streamWindows_;
  size_t bodySent_ = 0;
  size_t resets_ = 0;
  uint32_t lastError_ = 0;
  size_t pingsAnswered_ = 0;
  bool settingsHeard_ = false;
  bool closed_ = false;
  bool goAway_ = false;
};

// Many stalled connections, serviced together from one thread.
class StalledPeers {
 public:
  // Adds a connection and waits up to `wait` for the server's SETTINGS
  // (servicing every connection meanwhile); false when it was not accepted
  // by then (the server may hold it in its backlog).
  bool add(int port, std::chrono::milliseconds wait);
  // Opens the calls on every connection, or on the one added last.
  void openCalls(const StallShape& shape);
  void openCallsOnLast(const StallShape& shape);
  // Services every connection for `duration`.
  void serviceFor(std::chrono::milliseconds duration);

  size_t connections() const { return connections_.size(); }
  const StalledConnection& at(size_t i) const { return *connections_[i]; }
  size_t callsHeld() const;
  size_t connectionsOpen() const;
  void closeAll() { connections_.clear(); }
  // Closes the `count` connections added first.
  void closeFirst(size_t count);
  // Services every connection until the one added last has the server's
  // SETTINGS or `wait` passes; whether it has them.
  bool waitForSettingsOnLast(std::chrono::milliseconds wait);

 private:
  void serviceOnce(int timeoutMs);
  std::vector<std::unique_ptr<StalledConnection>> connections_;
};

// Resident memory of process `pid` in bytes (0 when it cannot be read).
size_t residentBytes(int pid);

}  // namespace kvtest
