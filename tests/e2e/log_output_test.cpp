// The real Tavrin's log on standard output: with its standard output a pipe
// whose reader stops reading, calls, the health check and a metrics scrape
// go on answering, the lines that could not be written are dropped and
// counted, and a line saying how many follows once the reader reads again;
// and LOG_OPERATIONS 0 leaves out the lines of each call while the start-up
// and shutdown lines stay.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "HttpGet.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Method;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 10s;
constexpr const char* kSpawned = " working async threads spawned";

// A pipe whose write end becomes a child's standard output and whose read
// end the test reads only when it says so. The pipe holds one page, so that
// a reader that stops is felt after a few lines.
class OutputPipe {
 public:
  OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
  }
  ~OutputPipe() {
    ::close(read_);
    closeWriteEnd();
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // For the child: its standard output becomes the write end (dup2 clears
  // close-on-exec; the pipe's own descriptors close on exec).
  kvtest::ChildSetup asStandardOutput() const {
    const int fd = write_;
    return [fd] { ::dup2(fd, 1); };
  }
  // Once the child has its copy: the reader then sees the end when it goes.
  void closeWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  // Reads until what was read holds `text` after `from`, the end, or `limit`.
  bool readUntil(const std::string& text, std::chrono::milliseconds limit, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_text_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      if (!readSome()) return false;
    }
    return true;
  }
  // Reads what the pipe holds now, without waiting.
  void drain() {
    pollfd p{read_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && readSome()) {
    }
  }
  const std::string& text() const { return read_text_; }

 private:
  bool readSome() {
    char buffer[65536];
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n <= 0) return false;
    read_text_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int read_ = -1;
  int write_ = -1;
  std::string read_text_;
};

// The lines of the calls and of the counts in `text` that are not whole log
// lines, a colour, the text and the reset. (The start-up lines of the main
// thread and the workers may share colours and line ends, as concurrent
// lines do; the calls here come one at a time.)
std::vector<std::string> brokenLines(const std::string& text) {
  std::vector<std::string> broken;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const bool ofInterest = line.find("| LRUCache |") != std::string::npos || line.find(" log lines: ") != std::string::npos;
    const bool whole = line.rfind("\x1b[", 0) == 0 && line.size() >= 4 && line.compare(line.size() - 4, 4, "\x1b[0m") == 0;
    if (ofInterest && !whole) broken.push_back(line.substr(0, 120));
    start = end + 1;
  }
  return broken;
}

// The value of the unlabelled sample `name` in a scrape; -1 when missing.
double sampleOf(const std::string& scrape, const std::string& name) {
  const std::regex line("(^|\n)" + name + " ([0-9.e+]+)");
  std::smatch match;
  return std::regex_search(scrape, match, line) ? std::stod(match[2]) : -1;
}

std::string healthCheck(int port) {
  auto channel = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  context.set_wait_for_ready(true);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub->Check(&context, request, &response);
  if (!status.ok()) return "<status " + std::to_string(status.error_code()) + ": " + status.error_message() + ">";
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
}

void stop(kvtest::Process& server) {
  server.kill(SIGTERM);
  EXPECT_NE(server.wait(kStartLimit), -1) << "the server did not end on SIGTERM";
}

TEST(LogOutput, AReaderThatStopsReadingHoldsUpNoCallHealthCheckOrScrapeAndIsToldWhatWasDropped) {
  kvtest::TavrinTree tree;
  const int port = kvtest::freePort();
  const int metricsPort = kvtest::freePort();
  tree.writeConfig(kvtest::tavrinConfig(port, 4, 2, 4, "LRU") + "METRICS_PORT " + std::to_string(metricsPort) + "\n");
  OutputPipe out;
  kvtest::Process server(TAVRIN_BIN, {}, tree.workdir(), out.asStandardOutput());
  out.closeWriteEnd();
  ASSERT_TRUE(out.readUntil(kSpawned, kStartLimit)) << out.text() << server.err();

  // From here on nobody reads. Each put logs its value: a page of pipe
  // holds about a dozen of them, the calls write about five pages.
  auto stub = kvtest::makeStub(port);
  const std::string value(250, 'v');
  constexpr int kKeys = 50;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(kvtest::callWithin(*stub, Method::Put, key, value, kCallLimit), value) << "put " << i << " of " << kKeys;
    ASSERT_EQ(kvtest::callWithin(*stub, Method::Get, key, "", kCallLimit), value) << "get " << i << " of " << kKeys;
  }
  EXPECT_EQ(healthCheck(port), "SERVING");
  auto scrape = kvtest::httpGet(metricsPort, "/metrics", kCallLimit);
  ASSERT_TRUE(scrape) << "no scrape answered";
  const double dropped = sampleOf(scrape->body, "tavrin_log_lines_dropped_total");
  EXPECT_GT(dropped, 0) << scrape->body;

  // The reader reads again: the count of what was dropped since the last
  // such line is told, without a call to make a line. (A short line may
  // have found room in the pipe before: a count then went out already, and
  // dropping went on after it.) Nothing is dropped after the scrape, so the
  // counts told add up to the metric's; a call's lines follow.
  out.drain();
  const size_t before = out.text().size();
  ASSERT_TRUE(out.readUntil(" log lines: standard output did not take them", kCallLimit, before))
      << "no count told after the reader came back:\n" << out.text().substr(before);
  ASSERT_EQ(kvtest::callWithin(*stub, Method::Get, "k49", "", kCallLimit), value);
  ASSERT_TRUE(out.readUntil("Shifting node to front for key:k49", kCallLimit, before)) << out.text().substr(before);
  static const std::regex notice("\\| Tavrin \\| dropped ([0-9]+) log lines: standard output did not take them within 5 ms");
  std::vector<unsigned long> told;
  for (auto it = std::sregex_iterator(out.text().begin(), out.text().end(), notice); it != std::sregex_iterator(); ++it) {
    told.push_back(std::stoul((*it)[1]));
    EXPECT_GT(told.back(), 0u) << it->str();
  }
  const std::string last = out.text().substr(before);
  EXPECT_TRUE(std::regex_search(last, notice)) << "no count after the reader came back:\n" << last;
  EXPECT_EQ(static_cast<double>(std::accumulate(told.begin(), told.end(), 0ul)), dropped);
  EXPECT_EQ(brokenLines(out.text()), std::vector<std::string>{}) << "the log is made of whole lines";
  stop(server);
}

TEST(LogOutput, LogOperationsZeroLeavesOutTheLinesOfEachCallAndKeepsTheOthers) {
  // The lines of each call, as the two policies word them.
  const std::vector<std::string> callLines = {"added successfully!!:value", "update successfully!!:", "Shifting node",
                                              "fetching value for key:", "key not found:", "successfully deleted"};
  // Lines that go out whatever the setting: start-up and warnings.
  const std::vector<std::string> otherLines = {"Fetching metadata completed!", "Initialize completion queue:0",
                                               "Policy Selected", kvtest::kListening, kSpawned};
  struct Case {
    const char* setting;  // the line in Tavrin.conf; empty: none
    const char* policy;
    bool callLinesOut;
  };
  const std::vector<Case> cases = {
      {"", "LRU", true},
      {"", "LFU", true},
      {"LOG_OPERATIONS 1\n", "LRU", true},
      {"LOG_OPERATIONS 0\n", "LRU", false},
      {"LOG_OPERATIONS 0\n", "LFU", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + c.policy);
    kvtest::TavrinTree tree;
    const int port = kvtest::freePort();
    tree.writeConfig(kvtest::tavrinConfig(port, 2, 1, 2, c.policy) + c.setting);
    auto server = kvtest::startTavrin(tree);
    ASSERT_TRUE(server->waitForOutput(kSpawned, kStartLimit)) << server->out();
    auto stub = kvtest::makeStub(port);
    // A put, an update, hits, misses from storage, a key not found, deletes.
    for (const char* key : {"a", "b", "c"}) {
      EXPECT_EQ(kvtest::callWithin(*stub, Method::Put, key, "1", kCallLimit), "1");
      EXPECT_EQ(kvtest::callWithin(*stub, Method::Put, key, "2", kCallLimit), "2");
    }
    for (const char* key : {"a", "b", "c"}) EXPECT_EQ(kvtest::callWithin(*stub, Method::Get, key, "", kCallLimit), "2");
    EXPECT_EQ(kvtest::callWithin(*stub, Method::Get, "absent", "", kCallLimit), "key not found");
    EXPECT_NE(kvtest::callWithin(*stub, Method::Del, "a", "", kCallLimit).find("successfully deleted"), std::string::npos);
    EXPECT_EQ(kvtest::callWithin(*stub, Method::Del, "absent", "", kCallLimit), "key not found");
    stop(*server);
    const std::string log = server->out();
    for (const std::string& line : otherLines) EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
    if (c.callLinesOut) {
      EXPECT_NE(log.find("key not found:absent"), std::string::npos) << log;
      EXPECT_NE(log.find("added successfully!!:value1"), std::string::npos) << log;
    } else {
      for (const std::string& line : callLines) EXPECT_EQ(log.find(line), std::string::npos) << line << " in:\n" << log;
    }
  }
}

TEST(LogOutput, ALogOperationsValueOtherThanZeroOrOneIsRefusedAtStart) {
  for (const char* value : {"2", "-1", "10"}) {
    SCOPED_TRACE(value);
    kvtest::TavrinTree tree;
    tree.writeConfig(kvtest::tavrinConfig(kvtest::freePort(), 2, 1, 2, "LRU") + "LOG_OPERATIONS " + value + "\n");
    auto server = kvtest::startTavrin(tree);
    EXPECT_EQ(server->wait(kStartLimit), 1) << server->out();
    EXPECT_NE(server->out().find("| Tavrin | LOG_OPERATIONS must be 0 or 1, read " + std::string(value)),
              std::string::npos)
        << server->out();
    EXPECT_EQ(server->out().find(kvtest::kListening), std::string::npos) << server->out();
  }
}

}  // namespace
