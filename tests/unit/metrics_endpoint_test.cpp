// The metrics endpoint on a port of its own, serving a collector of the
// test's: the answers each request on a connection gets, pipelined ones
// too, what they say of the connection's end, and connections that do not
// read their answers giving way to a scrape.
#include "metrics/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One family whose text is about `bytes` long.
class SizedCollector : public prometheus::Collectable {
 public:
  explicit SizedCollector(size_t bytes) : padding_(bytes, 'x') {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = "test_padding";
    family.help = "Padding";
    family.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric metric;
    metric.label.push_back({"padding", padding_});
    metric.gauge.value = 1;
    family.metric.push_back(metric);
    return {family};
  }

 private:
  std::string padding_;
};

// An endpoint on a free port serving a SizedCollector.
struct Endpoint {
  int port = kvtest::freePort();
  std::unique_ptr<MetricsEndpoint> endpoint;
  explicit Endpoint(size_t textBytes = 100) {
    std::string why;
    endpoint = MetricsEndpoint::start(port, {std::make_shared<SizedCollector>(textBytes)}, &why);
    EXPECT_TRUE(endpoint) << why;
  }
};

// A connection of the test's to 127.0.0.1:<port>, closed with the object.
class Client {
 public:
  // receiveBuffer: the socket's SO_RCVBUF, when not 0.
  explicit Client(int port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether a byte is there to read within `limit`, left unread.
  bool answerStarted(std::chrono::milliseconds limit) {
    pollfd polled{fd_, POLLIN, 0};
    char byte;
    return ::poll(&polled, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK) == 1;
  }
  // Everything until the endpoint closes, within `limit`; nothing when it
  // does not close in time.
  std::optional<std::string> readToClose(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string all;
    char block[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd polled{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&polled, 1, static_cast<int>(left)) != 1) return std::nullopt;
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n < 0) return std::nullopt;
      if (n == 0) return all;
      all.append(block, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One answer as the client sees it.
struct Answer {
  int status = 0;
  bool closes = false;  // says "Connection: close"
  bool gzip = false;    // says "Content-Encoding: gzip"
  size_t bodyBytes = 0;
};

// The answers in `bytes`, one after the other by their Content-Length; a
// last one that is cut short is left out.
std::vector<Answer> answersIn(const std::string& bytes) {
  std::vector<Answer> answers;
  size_t at = 0;
  for (;;) {
    const size_t headEnd = bytes.find("\r\n\r\n", at);
    if (headEnd == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) return answers;
    const std::string head = bytes.substr(at, headEnd - at + 2);
    Answer answer;
    answer.status = std::atoi(head.c_str() + 9);
    answer.closes = head.find("\r\nConnection: close\r\n") != std::string::npos;
    answer.gzip = head.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos;
    const size_t length = head.find("\r\nContent-Length: ");
    if (length == std::string::npos) return answers;
    answer.bodyBytes = std::strtoul(head.c_str() + length + 18, nullptr, 10);
    at = headEnd + 4 + answer.bodyBytes;
    if (at > bytes.size()) return answers;
    answers.push_back(answer);
  }
}

const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kLastScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(MetricsEndpoint, AnswersEachRequestOfAConnectionInTurnAndSaysConnectionCloseOnTheLast) {
  struct Case {
    const char* what;
    std::string requests;  // sent at once
    size_t answers;        // all of them status `status`, the last one saying Connection: close
    int status;
    bool gzip;
  };
  const Case cases[] = {
      {"a scrape asking to close", kLastScrape, 1, 200, false},
      {"an HTTP/1.0 scrape", "GET /metrics HTTP/1.0\r\n\r\n", 1, 200, false},
      {"an empty line before the request line", "\r\n" + kLastScrape, 1, 200, false},
      {"empty lines before the request line", "\r\n\n\r\n" + kLastScrape, 1, 200, false},
      {"gzip accepted", "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n", 1, 200, true},
      {"gzip refused with q=0", "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\nConnection: close\r\n\r\n", 1,
       200, false},
      {"2 pipelined scrapes", kScrape + kLastScrape, 2, 200, false},
      {"100 pipelined scrapes", repeated(kScrape, 99) + kLastScrape, 100, 200, false},
      {"1,000 pipelined scrapes", repeated(kScrape, 999) + kLastScrape, 1000, 200, false},
      {"a refused request, then a scrape", "GET /other HTTP/1.1\r\n\r\n" + kScrape, 1, 404, false},
  };
  Endpoint served;
  ASSERT_TRUE(served.endpoint);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(served.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.requests));
    const auto received = client.readToClose(30s);
    ASSERT_TRUE(received.has_value()) << "the endpoint did not close the connection";
    const std::vector<Answer> answers = answersIn(*received);
    EXPECT_EQ(answers.size(), c.answers) << received->substr(0, 300);
    if (answers.size() != c.answers) continue;
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, c.status) << "answer " << i + 1;
      EXPECT_EQ(answers[i].closes, i + 1 == answers.size()) << "answer " << i + 1 << " of " << answers.size();
      EXPECT_EQ(answers[i].gzip, c.gzip) << "answer " << i + 1;
    }
  }
}

TEST(MetricsEndpoint, AScrapeIsAnsweredWhileEveryConnectionHeldLeavesItsAnswerUnread) {
  // An answer far larger than what the kernel buffers for a connection, so
  // that a client that does not read holds its answer half sent.
  constexpr size_t kTextBytes = 8 << 20;
  Endpoint served(kTextBytes);
  ASSERT_TRUE(served.endpoint);
  std::vector<std::unique_ptr<Client>> unread;
  for (size_t i = 0; i < MetricsEndpoint::kMaxConnections; ++i) {
    unread.push_back(std::make_unique<Client>(served.port, 4096));
    ASSERT_TRUE(unread.back()->connected());
    ASSERT_TRUE(unread.back()->send(kScrape));
    ASSERT_TRUE(unread.back()->answerStarted(30s)) << "connection " << i + 1 << " got no answer";
  }
  // Within half the time an answer may take: a scrape that waited for one
  // of the unread answers to run out of time fails.
  Client scrape(served.port);
  ASSERT_TRUE(scrape.connected());
  ASSERT_TRUE(scrape.send(kLastScrape));
  const auto received = scrape.readToClose(MetricsEndpoint::kAnswerTime / 2);
  ASSERT_TRUE(received.has_value()) << "no whole answer within " << (MetricsEndpoint::kAnswerTime / 2).count()
                                    << " ms beside " << unread.size() << " connections not reading theirs";
  const std::vector<Answer> answers = answersIn(*received);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_GT(answers[0].bodyBytes, kTextBytes);
}

}  // namespace
