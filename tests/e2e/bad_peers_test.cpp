// The real Tavrin against peers that misbehave: TCP connections that do not
// speak HTTP/2, requests that are not valid messages, calls cancelled at
// several stages or given deadlines too short to be met, and clients that die
// with calls in flight. After each kind the server still answers every other
// caller correctly; over ten thousand such calls its resident memory stays
// within a generous margin of what it was after the first two thousand.
#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Http2Frames.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "keyvalue.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::makeStub;
using kvtest::Method;
using kvtest::nameOf;
using kvtest::startCall;

constexpr auto kStartLimit = 30s;
constexpr auto kCallLimit = 10s;
constexpr const char* kNotFound = "key not found";
// Set in the environment of a child copy of this program that makes calls
// until it is killed or ends itself with calls in flight.
constexpr const char* kChildPortVariable = "KV_BAD_PEERS_CLIENT_PORT";
constexpr const char* kChildExitVariable = "KV_BAD_PEERS_CLIENT_EXIT_AFTER";

const char* pathOf(Method m) {
  return m == Method::Get ? "/zelvor.Zelvor/GetValues"
                          : m == Method::Put ? "/zelvor.Zelvor/PutValues" : "/zelvor.Zelvor/DelValue";
}
const Method kMethods[] = {Method::Get, Method::Put, Method::Del};

// A request of `m` with its usual type number.
zelvor::Request request(Method m, const std::string& key, const std::string& value) {
  return kvtest::makeRequest(key, value, kvtest::typeOf(m));
}

// The reply text of one call, or "<status N: message>".
std::string call(zelvor::Zelvor::Stub& stub, Method m, const std::string& key, const std::string& value = "") {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  context.set_wait_for_ready(true);
  zelvor::Response response;
  grpc::Status status = kvtest::invoke(stub, m, &context, request(m, key, value), &response);
  return kvtest::replyOrStatus(status, response);
}

// A put, a get and a get of a key never stored, on a key of its own; empty
// when every answer is right, else what went wrong.
std::string roundTrip(zelvor::Zelvor::Stub& stub, const std::string& key) {
  const std::string value = "value of " + key;
  std::string problems;
  std::string put = call(stub, Method::Put, key, value);
  if (put != value) problems += "put " + key + " replied " + put + "; ";
  std::string got = call(stub, Method::Get, key);
  if (got != value) problems += "get " + key + " replied " + got + "; ";
  std::string none = call(stub, Method::Get, "never stored");
  if (none != kNotFound) problems += "get of a key never stored replied " + none + "; ";
  return problems;
}

// ---------------------------------------------------------------------------
// The child client: makes calls without waiting for them, until it is
// killed or ends itself, so that its connection goes with calls in flight.

[[noreturn]] void runDisconnectingClient(int port, int exitAfter) {
  auto stub = makeStub(port);
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>>> readers;
  std::vector<std::unique_ptr<zelvor::Response>> responses;
  std::vector<std::unique_ptr<grpc::Status>> statuses;
  // Completions must be taken for the calls to make progress; nobody looks at them.
  std::thread poller([&cq] {
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  });
  poller.detach();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (exitAfter > 0 && i == exitAfter) ::_exit(0);
    Method m = kMethods[i % 3];
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    responses.push_back(std::make_unique<zelvor::Response>());
    statuses.push_back(std::make_unique<grpc::Status>());
    readers.push_back(startCall(*stub, m, contexts.back().get(),
                                request(m, "child-" + std::to_string(i % 4), "from a child " + std::to_string(i)),
                                &cq));
    readers.back()->Finish(responses.back().get(), statuses.back().get(), nullptr);
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);
  }
  ::_exit(0);
}

// Runs before main in the child copy only.
const bool kIsChild = [] {
  const char* port = std::getenv(kChildPortVariable);
  if (port == nullptr) return false;
  const char* exitAfter = std::getenv(kChildExitVariable);
  runDisconnectingClient(std::atoi(port), exitAfter ? std::atoi(exitAfter) : 0);
}();

// Spawns the child client; it ends itself after `exitAfter` calls (0: runs
// until killed or done).
std::unique_ptr<kvtest::Process> spawnChild(int port, int exitAfter, const std::string& workdir) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv(kChildPortVariable, std::to_string(port).c_str(), 1);
  ::setenv(kChildExitVariable, std::to_string(exitAfter).c_str(), 1);
  auto child = std::make_unique<kvtest::Process>(self, std::vector<std::string>{}, workdir);
  ::unsetenv(kChildPortVariable);
  ::unsetenv(kChildExitVariable);
  return child;
}

// ---------------------------------------------------------------------------
// The server

class Server {
 public:
  Server() : port_(kvtest::freePort()) {
    tree_.writeConfig(kvtest::tavrinConfig(port_, /*cacheSize=*/4, /*queues=*/2, /*threads=*/4, "LRU"));
    process_ = kvtest::startTavrin(tree_);
  }
  ::testing::AssertionResult ready() {
    if (!kvtest::waitUntilListening(*process_, port_, kStartLimit) ||
        !process_->waitForOutput(" working async threads spawned", kStartLimit)) {
      return ::testing::AssertionFailure() << "did not start; stdout:\n" << process_->out() << process_->err();
    }
    return ::testing::AssertionSuccess();
  }
  // Still running, and answering a caller of its own correctly.
  ::testing::AssertionResult serves(const std::string& after) {
    if (!process_->running()) {
      return ::testing::AssertionFailure() << "the server died after " << after << "; stderr:\n" << process_->err();
    }
    if (!stub_) stub_ = makeStub(port_);
    std::string problems = roundTrip(*stub_, "good-" + std::to_string(checks_++));
    if (!problems.empty()) return ::testing::AssertionFailure() << "after " << after << ": " << problems;
    return ::testing::AssertionSuccess();
  }
  // Resident memory in bytes.
  size_t rss() const {
    std::ifstream statm("/proc/" + std::to_string(process_->pid()) + "/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  }
  // The count of threads, as the system tells it ("?" when it cannot be read).
  std::string threads() const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 8));
    }
    return "?";
  }
  int port() const { return port_; }
  std::string workdir() const { return tree_.workdir(); }
  kvtest::Process& process() { return *process_; }

 private:
  kvtest::TavrinTree tree_;
  int port_;
  std::unique_ptr<kvtest::Process> process_;
  std::unique_ptr<zelvor::Zelvor::Stub> stub_;
  int checks_ = 0;
};

// ---------------------------------------------------------------------------
// Bytes that are not HTTP/2

const std::string& kPreface = kvtest::kHttp2Preface;
using kvtest::frame;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xff);
  return s;
}

struct JunkCase {
  const char* name;
  std::string bytes;
};

std::vector<JunkCase> junkCases() {
  return {
      {"nothing at all", ""},
      {"an HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"random bytes", randomBytes(4096, 7)},
      {"zero bytes", std::string(2000, '\0')},
      {"half a preface", kPreface.substr(0, 10)},
      {"a preface and nothing else", kPreface},
      {"a preface and a frame longer than it says", kPreface + frame(0xffffff, 0, 0, 1, "short")},
      {"a preface and headers of bad compression",
       kPreface + frame(0, 4, 0, 0, "") + frame(8, 1, 0x5, 1, std::string(8, '\xff'))},
      {"a preface and data on a stream never opened",
       kPreface + frame(0, 4, 0, 0, "") + frame(5, 0, 0x1, 3, std::string("\0\0\0\0\0", 5))},
      {"a preface and an unknown frame type flood", kPreface + [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += frame(4, 0xee, 0xff, static_cast<uint32_t>(i), "junk");
         return s;
       }()},
  };
}

// Connects to the server, sends `bytes`, ends its side and reads what comes
// back until the server closes or `wait` passes; returns the byte count read.
size_t sendRaw(int port, const std::string& bytes, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  size_t received = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<size_t>(n);
  }
  ::close(fd);
  return received;
}

TEST(BadPeers, BytesThatAreNotHttp2LeaveTheServerServing) {
  Server server;
  ASSERT_TRUE(server.ready());
  for (const JunkCase& junk : junkCases()) {
    sendRaw(server.port(), junk.bytes, 1000ms);
    ASSERT_TRUE(server.serves(std::string("a connection sending ") + junk.name));
  }
  // Several at once, while a caller is served.
  std::vector<std::thread> peers;
  for (int i = 0; i < 8; ++i) {
    peers.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        const auto cases = junkCases();
        sendRaw(server.port(), cases[static_cast<size_t>(i + n) % cases.size()].bytes, 1000ms);
      }
    });
  }
  EXPECT_TRUE(server.serves("junk connections started"));
  for (auto& t : peers) t.join();
  EXPECT_TRUE(server.serves("80 junk connections"));
}

// ---------------------------------------------------------------------------
// Requests that are not valid messages

struct RawCall {
  grpc::Status status;
  std::string reply;  // the response's value when the status is OK
};

RawCall rawCall(grpc::GenericStub& stub, Method m, const std::string& bytes) {
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  context.set_wait_for_ready(true);
  grpc::CompletionQueue cq;
  auto reader = stub.PrepareUnaryCall(&context, pathOf(m), request, &cq);
  reader->StartCall();
  grpc::ByteBuffer response;
  RawCall result;
  reader->Finish(&response, &result.status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok) || !ok) result.status = grpc::Status(grpc::StatusCode::UNKNOWN, "no completion");
  if (result.status.ok()) {
    std::vector<grpc::Slice> slices;
    std::string bytesBack;
    if (response.Dump(&slices).ok()) {
      for (const auto& s : slices) bytesBack.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    zelvor::Response parsed;
    result.reply = parsed.ParseFromString(bytesBack) ? parsed.value() : "<unparsable reply>";
  }
  return result;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

struct BadMessage {
  const char* name;
  std::string bytes;
};

// Each names the key "k" where it names one at all.
const std::vector<BadMessage>& badMessages() {
  static const std::vector<BadMessage> messages = {
      {"a key of invalid UTF-8", std::string("\x0a\x02\xff\xfe", 4)},
      {"a value of invalid UTF-8", std::string("\x0a\x01k\x12\x02\xff\xfe", 7)},
      {"a key longer than the message", std::string("\x0a\x05k", 3)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"a type that never ends", std::string("\x0a\x01k\x18", 4) + std::string(11, '\xff')},
      {"a group that is never closed", std::string("\x0a\x01k\x23", 4)},
  };
  return messages;
}

TEST(BadPeers, RequestsThatAreNotValidMessagesAreRefusedAndChangeNothing) {
  Server server;
  ASSERT_TRUE(server.ready());
  grpc::GenericStub generic(grpc::CreateChannel("localhost:" + std::to_string(server.port()),
                                                grpc::InsecureChannelCredentials()));
  for (const BadMessage& bad : badMessages()) {
    for (Method m : kMethods) {
      RawCall got = rawCall(generic, m, bad.bytes);
      EXPECT_EQ(got.status.error_code(), grpc::StatusCode::INTERNAL)
          << nameOf(m) << " with " << bad.name << " (" << hex(bad.bytes) << "): status "
          << got.status.error_code() << " " << got.status.error_message() << ", reply " << got.reply;
      ASSERT_TRUE(server.serves(std::string(nameOf(m)) + " with " + bad.name));
    }
  }
  auto stub = makeStub(server.port());
  EXPECT_EQ(call(*stub, Method::Get, "k"), kNotFound) << "a refused request stored nothing";

  // The same road with well-formed bytes works: the refusals came from the bytes.
  RawCall put = rawCall(generic, Method::Put, std::string("\x0a\x01k\x12\x01v", 6));
  EXPECT_TRUE(put.status.ok()) << put.status.error_message();
  EXPECT_EQ(put.reply, "v");
  EXPECT_EQ(call(*stub, Method::Get, "k"), "v");
  // A valid key of non-ASCII text is a key like any other.
  RawCall utf8 = rawCall(generic, Method::Put, std::string("\x0a\x02\xc3\xa9\x12\x01w", 7));
  EXPECT_EQ(utf8.reply, "w") << utf8.status.error_message();
  EXPECT_EQ(call(*stub, Method::Get, "\xc3\xa9"), "w");
}

// ---------------------------------------------------------------------------
// Cancelled calls and deadlines too short

enum class Stage { BeforeStart, RightAfterStart, AfterAMoment, TinyDeadline, ShortDeadline };

const char* nameOf(Stage s) {
  switch (s) {
    case Stage::BeforeStart: return "cancelled before the start";
    case Stage::RightAfterStart: return "cancelled right after the start";
    case Stage::AfterAMoment: return "cancelled after a moment";
    case Stage::TinyDeadline: return "a deadline of a microsecond";
    case Stage::ShortDeadline: return "a deadline of a millisecond";
  }
  return "?";
}
const Stage kStages[] = {Stage::BeforeStart, Stage::RightAfterStart, Stage::AfterAMoment, Stage::TinyDeadline,
                         Stage::ShortDeadline};

// Makes one call of `m` that is cut short at `stage`, on a key of the small
// set "cut-0".."cut-3". Empty when the outcome is one that the stage allows:
// the call's end (CANCELLED or DEADLINE_EXCEEDED) or, when the server was
// quicker, its right answer.
std::string cutCall(zelvor::Zelvor::Stub& stub, Method m, Stage stage, int n) {
  const std::string key = "cut-" + std::to_string(n % 4);
  const std::string value = "cut value " + std::to_string(n);
  grpc::ClientContext context;
  if (stage == Stage::TinyDeadline) context.set_deadline(std::chrono::system_clock::now() + 1us);
  if (stage == Stage::ShortDeadline) context.set_deadline(std::chrono::system_clock::now() + 1ms);
  if (stage == Stage::BeforeStart) context.TryCancel();
  grpc::CompletionQueue cq;
  auto reader = startCall(stub, m, &context, request(m, key, value), &cq);
  zelvor::Response response;
  grpc::Status status;
  reader->Finish(&response, &status, reinterpret_cast<void*>(1));
  if (stage == Stage::RightAfterStart) context.TryCancel();
  if (stage == Stage::AfterAMoment) {
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (n % 20)));
    context.TryCancel();
  }
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok) || !ok) return "no completion";
  const auto code = status.error_code();
  const bool ended = code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED;
  if (stage == Stage::BeforeStart && code != grpc::StatusCode::CANCELLED) {
    return "status " + std::to_string(code) + " for a call cancelled before its start";
  }
  if (status.ok()) {
    // Answered before it was cut: the answer must be right.
    if (m == Method::Put && response.value() != value) return "put replied " + response.value();
    if (m == Method::Get && response.value().rfind("cut value ", 0) != 0 && response.value() != kNotFound) {
      return "get replied " + response.value();
    }
    if (m == Method::Del && response.value() != kNotFound && response.value().rfind("successfully deleted", 0) != 0) {
      return "del replied " + response.value();
    }
    return "";
  }
  if (!ended) return "status " + std::to_string(code) + " " + status.error_message();
  return "";
}

TEST(BadPeers, CallsCutShortAtAnyStageLeaveTheServerServing) {
  Server server;
  ASSERT_TRUE(server.ready());
  auto stub = makeStub(server.port());
  ASSERT_TRUE(server.serves("the start"));  // connected
  for (Stage stage : kStages) {
    for (Method m : kMethods) {
      for (int n = 0; n < 40; ++n) {
        std::string problem = cutCall(*stub, m, stage, n);
        ASSERT_EQ(problem, "") << nameOf(m) << " " << nameOf(stage) << ", call " << n;
      }
      ASSERT_TRUE(server.serves(std::string("calls of ") + nameOf(m) + " " + nameOf(stage)));
    }
  }
  // Many in flight at once, all cancelled together.
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>>> readers;
  std::vector<zelvor::Response> responses(60);
  std::vector<grpc::Status> statuses(60);
  for (int i = 0; i < 60; ++i) {
    Method m = kMethods[i % 3];
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(startCall(*stub, m, contexts.back().get(), request(m, "cut-" + std::to_string(i % 4), "many"), &cq));
    readers.back()->Finish(&responses[static_cast<size_t>(i)], &statuses[static_cast<size_t>(i)], nullptr);
  }
  for (auto& c : contexts) c->TryCancel();
  for (int i = 0; i < 60; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  EXPECT_TRUE(server.serves("60 calls cancelled together"));
}

// ---------------------------------------------------------------------------
// Clients that go away with calls in flight

TEST(BadPeers, ClientsThatDieWithCallsInFlightLeaveTheServerServing) {
  Server server;
  ASSERT_TRUE(server.ready());
  std::mt19937 random(std::random_device{}());
  // Killed at a random moment, or ending itself after some calls: either
  // way its connection goes while its calls are in flight.
  for (int round = 0; round < 6; ++round) {
    const bool killed = round % 2 == 0;
    auto child = spawnChild(server.port(), killed ? 0 : 50 + static_cast<int>(random() % 400), server.workdir());
    if (killed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300));
      child->kill(SIGKILL);
    }
    const int status = child->wait(10s);
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << "child ended with " << status << ": " << child->err();
    ASSERT_TRUE(server.serves(std::string("a client ") + (killed ? "killed" : "ending itself") +
                              " with calls in flight, round " + std::to_string(round)));
  }
  EXPECT_NE(server.process().out().find("child-"), std::string::npos) << "no call of the children reached the server";
  // A channel of this process destroyed with calls in flight.
  {
    auto stub = makeStub(server.port());
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>>> readers;
    std::vector<zelvor::Response> responses(30);
    std::vector<grpc::Status> statuses(30);
    for (int i = 0; i < 30; ++i) {
      Method m = kMethods[i % 3];
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      readers.push_back(startCall(*stub, m, contexts.back().get(), request(m, "gone", "gone"), &cq));
      readers.back()->Finish(&responses[static_cast<size_t>(i)], &statuses[static_cast<size_t>(i)], nullptr);
    }
    stub.reset();  // the calls keep what they need of the channel
    for (int i = 0; i < 30; ++i) {
      void* tag = nullptr;
      bool ok = false;
      ASSERT_TRUE(cq.Next(&tag, &ok));
    }
  }
  EXPECT_TRUE(server.serves("a stub destroyed with calls in flight"));
}

// ---------------------------------------------------------------------------
// Memory over many bad calls

// One bad call of kind `n` modulo 5: an invalid message, three kinds of cut
// calls, a junk connection.
void badCall(int n, zelvor::Zelvor::Stub& stub, grpc::GenericStub& generic, int port) {
  Method m = kMethods[(n / 5) % 3];
  switch (n % 5) {
    case 0: {
      const auto& bad = badMessages()[static_cast<size_t>(n / 15) % badMessages().size()];
      rawCall(generic, m, bad.bytes);
      break;
    }
    case 1: cutCall(stub, m, Stage::RightAfterStart, n); break;
    case 2: cutCall(stub, m, Stage::AfterAMoment, n); break;
    case 3: cutCall(stub, m, Stage::TinyDeadline, n); break;
    case 4: {
      const auto cases = junkCases();
      sendRaw(port, cases[1 + static_cast<size_t>(n / 5) % (cases.size() - 1)].bytes, 500ms);
      break;
    }
  }
}

// A thread count as Server::threads() gives it; 0 when it could not be read.
size_t threadCount(const std::string& threads) {
  return threads.empty() || !std::isdigit(static_cast<unsigned char>(threads[0])) ? 0 : std::stoul(threads);
}

TEST(BadPeers, ResidentMemoryStaysBoundedOverTenThousandBadCalls) {
  constexpr int kWarmUp = 2000;
  constexpr int kTotal = 10000;
  constexpr int kThreads = 4;
  // Under AddressSanitizer the server's resident memory holds the
  // sanitizer's own records too: freed memory in quarantine, and a stack for
  // every allocation path it has seen. Both would grow with the count of
  // calls whatever the server holds; this server frees at once and records
  // only true stacks, so that what grows is the server's.
  auto freeingAtOnce = kvtest::childrenFreeAtOnce();
  auto exactStacks = kvtest::childrenRecordExactStacks();
  Server server;
  exactStacks.reset();
  freeingAtOnce.reset();
  ASSERT_TRUE(server.ready());
  const auto deadline = std::chrono::steady_clock::now() + 90s;

  std::atomic<int> next{0};
  std::atomic<bool> stopGood{false};
  std::mutex problemsMutex;
  std::string goodProblems;
  // A well-behaved caller all along.
  std::thread good([&] {
    auto stub = makeStub(server.port());
    for (int i = 0; !stopGood && i < 100000; ++i) {
      std::string p = roundTrip(*stub, "steady-" + std::to_string(i % 8));
      if (!p.empty()) {
        std::lock_guard<std::mutex> lock(problemsMutex);
        goodProblems += p + "\n";
        break;
      }
    }
  });
  auto runUpTo = [&](int limit) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto stub = makeStub(server.port());
        grpc::GenericStub generic(grpc::CreateChannel("localhost:" + std::to_string(server.port()),
                                                      grpc::InsecureChannelCredentials()));
        for (int n; (n = next.fetch_add(1)) < limit && std::chrono::steady_clock::now() < deadline;) {
          badCall(n, *stub, generic, server.port());
        }
      });
    }
    for (auto& t : threads) t.join();
    next = std::min(next.load(), limit);
  };

  runUpTo(kWarmUp);
  ASSERT_TRUE(server.serves("the first bad calls"));
  std::this_thread::sleep_for(300ms);
  const size_t warm = server.rss();
  const std::string warmThreads = server.threads();
  const int warmCount = next.load();
  runUpTo(kTotal);
  const int total = next.load();
  ASSERT_TRUE(server.serves("all bad calls"));
  std::this_thread::sleep_for(300ms);
  const size_t after = server.rss();
  const std::string afterThreads = server.threads();
  stopGood = true;
  good.join();
  EXPECT_EQ(goodProblems, "") << "the steady caller";

  std::printf("resident memory: %.1f MiB after %d bad calls, %.1f MiB after %d (threads: %s, then %s)\n",
              warm / 1048576.0, warmCount, after / 1048576.0, total, warmThreads.c_str(), afterThreads.c_str());
  ::testing::Test::RecordProperty("rss_after_warm_up", std::to_string(warm));
  ::testing::Test::RecordProperty("rss_at_end", std::to_string(after));
  ASSERT_GT(warm, 0u);
  EXPECT_GE(total, kTotal / 2) << "too few bad calls made within the time bound to judge";
  // gRPC's executor adds threads while the machine is busy (32 then 45 seen
  // under the sanitizer beside other builds), each with its stack and, under
  // the sanitizer, the stacks it records: those are not the bad calls'
  // growth, so each thread added since the warm-up widens the margin by 1 MiB.
  const size_t addedThreads = threadCount(afterThreads) > threadCount(warmThreads)
                                  ? threadCount(afterThreads) - threadCount(warmThreads)
                                  : 0;
  const size_t margin = std::max<size_t>(warm / 5, 8u << 20) + (addedThreads << 20);
  EXPECT_LE(after, warm + margin) << "after " << warmCount << " bad calls: " << warm << " bytes, " << warmThreads
                                  << " threads; after " << total << ": " << after << " bytes, " << afterThreads
                                  << " threads";
}

}  // namespace
