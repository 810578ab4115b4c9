// Mobrel as a process against a recording Zelvor service on localhost:8081.
// The client runs in root/run and reads its commands from root/Mobrel.conf.
#include <errno.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "MobrelTree.h"
#include "TestSupport.h"
#include "keyvalue.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

// Runs the client as its own process and judges it from outside: exit status, exact output and,
// where a service records them, the calls that arrived. Three kinds of peer stand on the client's
// port: a service that records and answers, a port that refuses connections, and a service that
// holds its replies back. The tests first gain the port, then write the command file, run the
// client to its end and compare. Expected calls are built with the same small helpers throughout,
// so a comparison covers order and number as well as content.
constexpr int kClientPort = 8081;
// Other test programs may hold the port for a while; wait for it, bounded.
constexpr auto kPortLimit = 60s;

// One call as the service received it.
struct Received {
  std::string method;
  std::string key;
  std::string value;
  // The number the request carried; the helpers below expect 1 for a get, 2 for a put and 3 for a
  // delete.
  int type;
  bool operator==(const Received& o) const {
    return method == o.method && key == o.key && value == o.value && type == o.type;
  }
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. PrintToString quotes
// and escapes the fields, so an empty key or the carriage return in "k\r" shows in the message.
void PrintTo(const Received& r, std::ostream* os) {
  *os << r.method << "(key " << ::testing::PrintToString(r.key) << ", value " << ::testing::PrintToString(r.value)
      << ", type " << r.type << ")";
}

// The empty value is part of the expectation: a get that carried leftover words of its line as a
// value would not compare equal.
Received get(const std::string& key) { return {"GetValues", key, "", 1}; }
Received put(const std::string& key, const std::string& value) { return {"PutValues", key, value, 2}; }
Received del(const std::string& key) { return {"DelValue", key, "", 3}; }

// Records every call and answers with a text that shows the method and the
// request; the key "silent" gets the empty reply.
class RecordingZelvor final : public zelvor::Zelvor::Service {
 public:
  grpc::Status GetValues(grpc::ServerContext*, const zelvor::Request* request, zelvor::Response* reply) override {
    return answer("GetValues", *request, "value of " + request->key(), reply);
  }
  grpc::Status PutValues(grpc::ServerContext*, const zelvor::Request* request, zelvor::Response* reply) override {
    return answer("PutValues", *request, "stored " + request->value() + " under " + request->key(), reply);
  }
  grpc::Status DelValue(grpc::ServerContext*, const zelvor::Request* request, zelvor::Response* reply) override {
    return answer("DelValue", *request, "removed " + request->key(), reply);
  }

  // Hands over the calls so far and leaves the log empty, so that the next run is compared with
  // its own calls only. Call it after the client has ended, or calls still to come land in the
  // next batch.
  std::vector<Received> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> calls;
    calls.swap(calls_);
    return calls;
  }

 private:
  // Common path of the three handlers. The call is logged before the reply is filled, so a client
  // that has its answer is already in the log. The lock covers the log alone, since handlers may
  // run on several gRPC threads at once.
  grpc::Status answer(const char* method, const zelvor::Request& request, const std::string& text,
                      zelvor::Response* reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({method, request.key(), request.value(), request.type()});
    }
    reply->set_value(request.key() == "silent" ? "" : text);
    return grpc::Status::OK;
  }

  std::mutex mutex_;
  std::vector<Received> calls_;
};

// `service` served on the client's port, waiting up to kPortLimit for the
// port; empty when it stayed busy.
std::unique_ptr<grpc::Server> serveOnClientPort(grpc::Service* service) {
  auto deadline = std::chrono::steady_clock::now() + kPortLimit;
  // The test of the deadline comes last, so the port is tried at least once, each time with a
  // fresh builder.
  do {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("localhost:" + std::to_string(kClientPort), grpc::InsecureServerCredentials());
    // Never share the port with another server: calls must come here.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(service);
    // BuildAndStart returns null when the port cannot be bound, which leads to another attempt
    // after the pause.
    if (auto server = builder.BuildAndStart()) return server;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return nullptr;
}

class MobrelWithRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = serveOnClientPort(&service_);
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // is why TearDown checks server_ for null.
    if (!server_) FAIL() << "port " << kClientPort << " stayed busy";
  }

  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  // Declared before server_ and so destroyed after it: the server keeps a plain pointer to the
  // service.
  RecordingZelvor service_;
  std::unique_ptr<grpc::Server> server_;
  kvtest::MobrelTree tree_;
};

struct CommandCase {
  const char* name;
  std::string commands;
  std::vector<Received> calls;
  std::string out;
};

// The table also fixes how a line is split: one blank ends the word, the next ends the key, and
// the rest is a put's value. "PUT  k v" thus has an empty key between its two blanks and the value
// "k v", while "GET  k" sends the empty key and drops "k". Every result starts with a line feed of
// its own, so two results have an empty line between them.
const std::vector<CommandCase>& commandCases() {
  static const std::vector<CommandCase> cases = {
      {"Get", "GET k\n", {get("k")}, "\nZelvor received GET: value of k\n"},
      {"Put", "PUT k v\n", {put("k", "v")}, "\nZelvor received PUT: stored v under k\n"},
      {"Del", "DEL k\n", {del("k")}, "\nZelvor received DEL: removed k\n"},
      {"PutKeepsInnerBlanks",
       "PUT k hello big  world \n",
       {put("k", "hello big  world ")},
       "\nZelvor received PUT: stored hello big  world  under k\n"},
      {"PutWithoutValueSendsTheEmptyValue", "PUT k\n", {put("k", "")}, "\nZelvor received PUT: stored  under k\n"},
      {"PutWithBlankButNoValue", "PUT k \n", {put("k", "")}, "\nZelvor received PUT: stored  under k\n"},
      {"GetAndDelSendOnlyTheKey",
       "GET k extra words\nDEL k more\n",
       {get("k"), del("k")},
       "\nZelvor received GET: value of k\n\nZelvor received DEL: removed k\n"},
      {"LoneWordsSendTheEmptyKey",
       "GET\nDEL\nPUT\n",
       {get(""), del(""), put("", "")},
       "\nZelvor received GET: value of \n\nZelvor received DEL: removed \n\nZelvor received PUT: stored  under \n"},
      {"TwoBlanksGiveTheEmptyKey",
       "PUT  k v\nGET  k\n",
       {put("", "k v"), get("")},
       "\nZelvor received PUT: stored k v under \n\nZelvor received GET: value of \n"},
      {"UnrecognisedWordsAreSilent",
       "get k\nput k v\ndel k\nGet k\nGETS k\nSET k v\n GET k\nGET\tk\n\n",
       {},
       ""},
      {"CarriageReturnStaysInTheLastField",
       "GET k\r\nPUT k v\r\nDEL k\r\n",
       {get("k\r"), put("k", "v\r"), del("k\r")},
       "\nZelvor received GET: value of k\r\n\nZelvor received PUT: stored v\r under k\n"
       "\nZelvor received DEL: removed k\r\n"},
      {"LastLineWithoutLineFeed",
       "GET a\nDEL b",
       {get("a"), del("b")},
       "\nZelvor received GET: value of a\n\nZelvor received DEL: removed b\n"},
      {"EmptyReplyEndsTheLine", "GET silent\n", {get("silent")}, "\nZelvor received GET: \n"},
      {"FileOrderWithSilentLinesBetween",
       "DEL 1\nget x\n\nPUT 2 two\nBOGUS\nGET 3\n",
       {del("1"), put("2", "two"), get("3")},
       "\nZelvor received DEL: removed 1\n\nZelvor received PUT: stored two under 2\n"
       "\nZelvor received GET: value of 3\n"},
      {"EmptyFile", "", {}, ""},
  };
  return cases;
}

TEST_F(MobrelWithRecorder, EachCommandLineBecomesOneCallAndOneResultLine) {
  for (const auto& c : commandCases()) {
    SCOPED_TRACE(std::string(c.name) + ", command file " + ::testing::PrintToString(c.commands));
    tree_.writeCommands(c.commands);
    kvtest::MobrelRun run = tree_.run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    // Also empties the log for the next case; the EXPECT checks above do not leave the loop, so
    // this happens after a failed case too.
    EXPECT_EQ(service_.take(), c.calls);
  }
}

// Unlike the table's empty file, here the test writes no command file at all.
TEST_F(MobrelWithRecorder, NoCommandFileGivesNoOutputAndExitsZero) {
  kvtest::MobrelRun run = tree_.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(service_.take(), std::vector<Received>{});
}

TEST_F(MobrelWithRecorder, ArgumentsChangeNothing) {
  tree_.writeCommands("GET k\nPUT k v\n");
  // No arguments, a command, options naming another server and file, and one empty argument: each
  // run must still take its commands from the file written above.
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"DEL", "k"}, {"--server", "localhost:1", "-f", "/nonexistent/Mobrel.conf"}, {""}};
  for (const auto& args : argumentLists) {
    SCOPED_TRACE("arguments " + ::testing::PrintToString(args));
    kvtest::MobrelRun run = tree_.run(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "\nZelvor received GET: value of k\n\nZelvor received PUT: stored v under k\n");
    // The outer parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(service_.take(), (std::vector<Received>{get("k"), put("k", "v")}));
  }
}

// Port 8081 bound on both loopback addresses but not listening: connections
// are refused. The sockets take SO_REUSEADDR: a port-8081 test before this
// one leaves its server's closed connections in TIME_WAIT on the port for a
// minute, which a bind without it refuses; no other server binds the port
// meanwhile, since the port-8081 tests take turns under their lock.
class RefusingPort {
 public:
  // May end without the port once the deadline passes, so ok() has to be checked before the object
  // is relied on.
  RefusingPort() {
    auto deadline = std::chrono::steady_clock::now() + kPortLimit;
    while (!bindBoth() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  }
  ~RefusingPort() { closeAll(); }
  // A copy would close the same descriptors a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  bool ok() const { return ok_; }

 private:
  // One attempt at both addresses. It first drops the sockets of the attempt before; a failed
  // attempt leaves its own open until the next closeAll.
  bool bindBoth() {
    closeAll();
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(kClientPort);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(kClientPort);
    v4_ = ::socket(AF_INET, SOCK_STREAM, 0);
    v6_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int on = 1;
    for (int fd : {v4_, v6_}) {
      if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    // IPv4 is required, so any failure here means another attempt. For IPv6 only EADDRINUSE does;
    // another error, such as EADDRNOTAVAIL, is accepted.
    if (v4_ < 0 || ::bind(v4_, reinterpret_cast<sockaddr*>(&v4), sizeof(v4)) != 0) return false;
    // A machine without IPv6 on loopback has nothing to refuse there.
    if (v6_ >= 0 && ::bind(v6_, reinterpret_cast<sockaddr*>(&v6), sizeof(v6)) != 0 && errno == EADDRINUSE) {
      return false;
    }
    ok_ = true;
    return true;
  }
  void closeAll() {
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
    // Back to -1, so that a later closeAll, from the destructor for instance, does not close a
    // number the system has since given to something else.
    v4_ = v6_ = -1;
    ok_ = false;
  }

  int v4_ = -1;
  int v6_ = -1;
  bool ok_ = false;
};

TEST(Mobrel, WithoutServerEveryRecognisedLineFailsAndExitsZero) {
  RefusingPort port;
  ASSERT_TRUE(port.ok()) << "port " << kClientPort << " stayed busy";
  kvtest::MobrelTree tree;
  // Five lines but four results: "get k" is not recognised, while "PUT  x" counts as a put of "x"
  // under the empty key.
  tree.writeCommands("GET k\nget k\nPUT k v\nDEL k\nPUT  x\n");
  kvtest::MobrelRun run = tree.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\nZelvor received GET: RPC failed\n\nZelvor received PUT: RPC failed\n"
            "\nZelvor received DEL: RPC failed\n\nZelvor received PUT: RPC failed\n");
}

// Takes every call and answers none until released (or a minute passed).
class SilentZelvor final : public zelvor::Zelvor::Service {
 public:
  grpc::Status GetValues(grpc::ServerContext*, const zelvor::Request*, zelvor::Response*) override { return hold(); }
  grpc::Status PutValues(grpc::ServerContext*, const zelvor::Request*, zelvor::Response*) override { return hold(); }
  grpc::Status DelValue(grpc::ServerContext*, const zelvor::Request*, zelvor::Response*) override { return hold(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so the change cannot fall between a waiter's check of the flag and
      // its going to sleep.
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  // The wait gives up the mutex, so several calls can be held at once. The predicate covers
  // spurious wakeups and a release that came before the call; on release or timeout the caller
  // gets OK with an empty reply.
  grpc::Status hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 60s, [this] { return released_; });
    return grpc::Status::OK;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;  // guarded by mutex_
};

TEST(Mobrel, ACallTheServerNeverAnswersFailsAfterTenSeconds) {
  SilentZelvor service;
  std::unique_ptr<grpc::Server> server = serveOnClientPort(&service);
  ASSERT_TRUE(server) << "port " << kClientPort << " stayed busy";

  kvtest::MobrelTree tree;
  tree.writeCommands("GET k\n");
  const auto start = std::chrono::steady_clock::now();
  kvtest::MobrelRun run = tree.run();
  const auto took = std::chrono::steady_clock::now() - start;
  // Must come before Shutdown, which waits for running handlers to return; a held one would
  // otherwise block it until its minute is over.
  service.release();
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  EXPECT_EQ(run.status, 0);
  // Also a bound from above: if the client waited out the handler's 60 seconds, it would get OK
  // with an empty reply and not print a failure.
  EXPECT_EQ(run.out, "\nZelvor received GET: RPC failed\n");
  // The time includes starting the process, so only a lower bound is checked, a second below the
  // ten.
  EXPECT_GE(took, 9s) << "it gave up before the call's time was up";
}

}  // namespace
