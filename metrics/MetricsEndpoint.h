// The metrics endpoint: the server's collectors in Prometheus's text format
// on http://127.0.0.1:<port>/metrics, loopback only.
//
// One thread serves every connection from an event loop, so that a
// connection that sends nothing, sends its request a byte at a time, or
// does not read its answer holds up no other. A connection serves its
// requests one after the other, pipelined ones too, and stays open for the
// next one as HTTP/1.1 has it, until the client asks to close. Each request's
// head must end within a short time of the connection's acceptance or of
// the previous answer's end, and each answer must be taken within its own
// time. At most kMaxConnections are open at once; when one more comes while
// that many are open, the one that has waited longest on its peer (whose
// last byte came in or went out longest ago) is closed to make room. What
// the endpoint holds in descriptors is thus bounded (kDescriptors), and the
// server keeps that many in reserve beside its gRPC connections.
#pragma once

#include <prometheus/collectable.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/Exposition.h"

// Invariants: listen_, poller_ and wake_ are owned and closed by the
// destructor, after the thread was stopped and joined; connections_ (each
// entry owning its descriptor) and listening_ belong to the endpoint's
// thread alone; the owner only signals stopping_ through wake_. The
// collectors are read on the endpoint's thread until the destructor
// returns, so whatever they read must outlive the object.
class MetricsEndpoint {
 public:
  // Connections open at once; scrapes come one at a time from each
  // monitoring system.
  static constexpr size_t kMaxConnections = 8;
  // Descriptors the endpoint holds at most: its connections, its
  // listening socket, its poller and its wake-up event.
  static constexpr size_t kDescriptors = kMaxConnections + 3;
  // Time from a connection's acceptance, or from the end of its previous
  // answer, to the end of its next request's head.
  static constexpr std::chrono::milliseconds kRequestHeadTime{5'000};
  // Time to hand the answer to a client that reads slowly.
  static constexpr std::chrono::milliseconds kAnswerTime{10'000};
  // Time to read what the client still sends after the answer (a
  // connection closed with unread bytes would be reset, and the answer
  // could be lost with it).
  static constexpr std::chrono::milliseconds kLingerTime{1'000};

  // Serves `collectors` from now on; null, with the reason in *error, when
  // the port cannot be bound or the thread cannot be made.
  static std::unique_ptr<MetricsEndpoint> start(int port,
                                                std::vector<std::shared_ptr<prometheus::Collectable>> collectors,
                                                std::string* error);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The address served: "127.0.0.1:<port>".
  static std::string address(int port);

 private:
  using Clock = std::chrono::steady_clock;

  // One client connection, from acceptance to close.
  struct Connection {
    enum class Stage { ReadingHead, Answering, Lingering };
    Stage stage = Stage::ReadingHead;
    Clock::time_point deadline;      // of the stage it is in
    Clock::time_point lastProgress;  // acceptance, or the last byte received or sent
    Clock::time_point requestAt;     // when the head being answered had come
    // Read while reading a head, and never more than a chunk past one: the
    // head so far, or what came after the head being answered (pipelined
    // requests).
    std::string received;
    std::string answer;      // what is still to be sent
    bool keepAlive = false;  // the connection reads the next request after the answer
    bool scrape = false;     // the answer carries the exposition
    size_t bodyBytes = 0;
    uint32_t watching = 0;   // the events polled for
  };
  // What a stage's step left: a stage to go on with at once, or nothing to
  // do until the poll says so (or the connection is closed).
  enum class Step { Moved, Wait };

  explicit MetricsEndpoint(std::vector<std::shared_ptr<prometheus::Collectable>> collectors);

  bool open(int port, std::string* error);
  void serve();
  void acceptWaiting();
  // Closes the connection whose last byte came in or went out longest ago;
  // false when there is none.
  bool closeLongestWaiting();
  // Takes the connection's stages as far as they go without waiting.
  void advance(int fd);
  Step readHead(int fd, Connection& connection);
  // Starts the answer to the head at the start of connection.received, if
  // it is whole (or too long to be one); false while it is not.
  bool answerReceivedHead(Connection& connection);
  void startAnswer(Connection& connection, std::string answer, bool keepAlive, bool scrape, size_t bodyBytes);
  Step sendAnswer(int fd, Connection& connection);
  Step linger(int fd, Connection& connection);
  void closeConnection(int fd);
  void closeOverdue(Clock::time_point now);
  // Whether the listening socket is polled; paused while the connections are
  // at their bound, or for a moment after the descriptors ran out.
  void setListening(bool on);
  void watch(int fd, Connection& connection, uint32_t events);
  // The poll time-out until the next deadline, -1 when there is none.
  int untilNextDeadline(Clock::time_point now) const;

  Exposition exposition_;
  int listen_ = -1;
  int poller_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::map<int, Connection> connections_;
  bool listening_ = true;
  Clock::time_point listenAgainAt_{};  // when accept paused for want of descriptors
  bool acceptFailing_ = false;         // so that each episode is logged once
};
