// The real Tavrin in a scratch tree (configuration at root/Tavrin.conf, data
// in root/a/b), driven over gRPC from the test on a free port.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "keyvalue.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::kListening;
using kvtest::Method;

// Bounds the waits for a server to listen, to log its workers and to exit. Tavrin::ready() spends
// it twice in a row, so a start may take up to 40 s before it counts as failed.
constexpr auto kStartLimit = 20s;
// Serves as the deadline of a blocking call and as the bound on the wait for one completion in
// fireCancelledCalls, so a server that stops answering fails a test and does not hang it.
constexpr auto kCallLimit = 30s;
// Answers both for a key that was not stored and for one that was deleted; a test can tell the two
// apart only by what it did before.
constexpr const char* kNotFound = "key not found";

// ---------------------------------------------------------------------------
// Log lines

// One line of the server's console log: "thread:<id> | <tag> | <message>",
// preceded by its colour when no other thread's output came in between.
struct LogEntry {
  std::string level;  // "ERROR", "INFO", "WARN", or empty when unknown
  std::string thread;
  std::string tag;
  std::string message;
};

// Compares whole escape sequences, five bytes each, which is why parseLog passes exactly the five
// bytes before "thread:". Other bytes there, such as the tail of another thread's line, give the
// empty level.
std::string levelOfColour(const std::string& colour) {
  if (colour == "\x1b[31m") return "ERROR";
  if (colour == "\x1b[37m") return "INFO";
  if (colour == "\x1b[34m") return "WARN";
  return "";
}

// The complete lines of `out`, in order. The text of a line is written in
// one piece, so it is whole even when colours and line ends of concurrent
// lines interleave: it ends at the next escape, line feed or "thread:",
// whichever comes first (a message holding a line feed is cut there). A text
// with nothing after it yet may still be on its way and is left out.
std::vector<LogEntry> parseLog(const std::string& out) {
  std::vector<LogEntry> entries;
  const std::string start = "thread:";
  size_t pos = 0;
  while ((pos = out.find(start, pos)) != std::string::npos) {
    LogEntry entry;
    // The check keeps pos - 5 from wrapping below zero. In "\x1b[31mthread:7 | Tavrin | x" the
    // word stands at 5, so bytes 0 to 4 are the colour and the level becomes ERROR.
    if (pos >= 5) entry.level = levelOfColour(out.substr(pos - 5, 5));
    size_t digits = pos + start.size();
    size_t digitsEnd = digits;
    while (digitsEnd < out.size() && std::isdigit(static_cast<unsigned char>(out[digitsEnd]))) ++digitsEnd;
    entry.thread = out.substr(digits, digitsEnd - digits);
    // Text that has "thread:" without a separator after the digits is no log line. The scan goes
    // on behind the digits, at least seven bytes further, so the loop cannot stall. When the
    // output ends right after the digits, compare sees an empty rest and reports a difference.
    if (out.compare(digitsEnd, 3, " | ") != 0) {
      pos = digitsEnd;
      continue;
    }
    size_t tagStart = digitsEnd + 3;
    size_t tagEnd = out.find(" | ", tagStart);
    if (tagEnd == std::string::npos) break;
    size_t messageStart = tagEnd + 3;
    // npos is the largest size_t, so a terminator that was not found loses to one that was, and
    // the minimum is npos only when none of the three follows. The message "done\x1b[0m\n" ends at
    // the escape, not at the line feed.
    size_t messageEnd = std::min({out.find('\x1b', messageStart), out.find('\n', messageStart),
                                  out.find(start, messageStart)});
    if (messageEnd == std::string::npos) break;
    entry.tag = out.substr(tagStart, tagEnd - tagStart);
    entry.message = out.substr(messageStart, messageEnd - messageStart);
    entries.push_back(entry);
    // Stays on the terminator instead of stepping over it: when the message ended at the next
    // "thread:", that word must still be found as the start of the following entry.
    pos = messageEnd;
  }
  return entries;
}

// Keeps order and repeats, which the start-up tests need to compare a prefix of the log line by
// line.
std::vector<std::string> messagesOf(const std::vector<LogEntry>& entries) {
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e.message);
  return messages;
}

// The lines of our own that a start logs before the others: the version,
// then each setting it runs with (StartupNamesItsVersionAndEverySetting).
bool isOwnStartupLine(const LogEntry& e) {
  return e.tag == "Tavrin" && (e.message.rfind("Tavrin ", 0) == 0 || e.message.rfind("setting ", 0) == 0);
}

std::vector<LogEntry> withoutOwnStartupLines(std::vector<LogEntry> entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), isOwnStartupLine), entries.end());
  return entries;
}

// Matches the message as a whole, so a count for "Initialize completion queue:1" does not take in
// a queue 10.
size_t countMessage(const std::vector<LogEntry>& entries, const std::string& message) {
  return std::count_if(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.message == message; });
}

// Comparing the result with a one-element set checks two things at once: no other tag logged, and
// the log was not empty, since no entries give an empty set.
std::set<std::string> tagsOf(const std::vector<LogEntry>& entries) {
  std::set<std::string> tags;
  for (const auto& e : entries) tags.insert(e.tag);
  return tags;
}

// True when `number` stands in `text` as a number of its own, not as a part
// of a longer one.
bool namesNumber(const std::string& text, const std::string& number) {
  // Goes on one byte after a rejected match, so a later occurrence can still count: "0" is refused
  // inside "10" but found in "10 or 0".
  for (size_t pos = text.find(number); pos != std::string::npos; pos = text.find(number, pos + 1)) {
    // A minus sign before the match counts as part of the number. "3" is therefore not named by
    // "-3", while "-3" itself is, because the byte before its sign is a blank.
    bool digitBefore = pos > 0 && (std::isdigit(static_cast<unsigned char>(text[pos - 1])) || text[pos - 1] == '-');
    size_t after = pos + number.size();
    bool digitAfter = after < text.size() && std::isdigit(static_cast<unsigned char>(text[after]));
    if (!digitBefore && !digitAfter) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Configuration and scratch tree

struct Config {
  // Zero is no port a test can reach; lruConfig replaces it with a free one before the text is
  // written.
  int port = 0;
  // An empty optional leaves the line out of the file altogether, which is a different case from
  // writing a 0. The same holds for the next two settings.
  std::optional<int> cacheSize = 8;
  std::optional<int> queues = 1;
  std::optional<int> threads = 1;
  // The text after "CACHE_REPLACEMENT_TYPE "; nullopt leaves the key out.
  std::optional<std::string> policy = std::string("LRU");
  // Ends every line of the text, so "\r\n" puts a carriage return behind the numbers as well as
  // behind the policy word.
  std::string lineEnd = "\n";

  // Builds the text anew from the current fields, so a test may change them until it hands the
  // configuration to Tavrin. An empty policy string still writes the key and its blank, unlike
  // nullopt, which writes nothing.
  std::string text() const {
    std::string t = "LISTENING_PORT " + std::to_string(port) + lineEnd;
    if (cacheSize) t += "CACHE_SIZE " + std::to_string(*cacheSize) + lineEnd;
    if (queues) t += "COMPLETION_QUEUE " + std::to_string(*queues) + lineEnd;
    if (threads) t += "THREAD_POOL_SIZE " + std::to_string(*threads) + lineEnd;
    if (policy) t += "CACHE_REPLACEMENT_TYPE " + *policy + lineEnd;
    return t;
  }
};

// ---------------------------------------------------------------------------
// Calls

// A stub for localhost:<port> on a channel that may share its connection
// with the other channels of this process.
std::unique_ptr<zelvor::Zelvor::Stub> makeSharedStub(int port) {
  // Left at the defaults, under which gRPC may serve channels with equal target and arguments over
  // one connection.
  grpc::ChannelArguments args;
  return zelvor::Zelvor::NewStub(grpc::CreateCustomChannel("localhost:" + std::to_string(port),
                                                           grpc::InsecureChannelCredentials(), args));
}

// The reply text of one unary call, or "<status N: message>" when the call
// did not end with OK.
std::string call(zelvor::Zelvor::Stub& stub, Method method, const std::string& key, const std::string& value,
                 int type) {
  zelvor::Response response;
  // A ClientContext belongs to a single call and cannot be used again, so each call makes its own.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  grpc::Status status = kvtest::invoke(stub, method, &context, kvtest::makeRequest(key, value, type), &response);
  return kvtest::replyOrStatus(status, response);
}

// ---------------------------------------------------------------------------
// A running server

class Tavrin {
 public:
  // Starts the process and returns without waiting; a test then calls ready(), or waits for the
  // exit when it expects a refusal. The configuration is copied because ready() and stub() need
  // its port and thread count later. Declare the tree before the server: locals are destroyed in
  // reverse order, so the directory outlasts the object that runs in it.
  Tavrin(const kvtest::TavrinTree& tree, const Config& config, const std::vector<std::string>& args = {})
      : config_(config) {
    // Has to come before the start, because the server reads its settings while starting.
    tree.writeConfig(config.text());
    process_ = kvtest::startTavrin(tree, args);
  }

  // Waits until the server listens and every worker has logged its policy.
  ::testing::AssertionResult ready() {
    if (!kvtest::waitUntilListening(*process_, config_.port, kStartLimit)) {
      return ::testing::AssertionFailure() << "no \"" << kvtest::listeningLine(config_.port) << "\" line; stdout:\n"
                                           << out() << "\nstderr:\n" << process_->err();
    }
    // A thread count that is missing or negative means no worker lines to wait for. Without the
    // max, -2 would turn into a huge size_t and the wait below could only time out.
    const size_t workers = static_cast<size_t>(std::max(0, config_.threads.value_or(0)));
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto entries = log();
      // Counts both policies, so the same wait fits whichever one the configuration selects. The
      // comparison is for equality: a worker too many ends in the timeout and not in a success.
      size_t policies = countMessage(entries, "LRU Policy Selected") + countMessage(entries, "LFU Policy Selected");
      if (policies == workers) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "workers did not all start; stdout:\n" << out();
  }

  // The type parameter of get, put and del is there for TypeFieldHasNoEffect, which sends unusual
  // values; the other tests keep the defaults.
  std::string get(const std::string& key, int type = 1) { return call(*stub(), Method::Get, key, "", type); }
  std::string put(const std::string& key, const std::string& value, int type = 2) {
    return call(*stub(), Method::Put, key, value, type);
  }
  std::string del(const std::string& key, int type = 3) { return call(*stub(), Method::Del, key, "", type); }
  std::string run(Method m, const std::string& key, const std::string& value = "") {
    return call(*stub(), m, key, value, kvtest::typeOf(m));
  }

  zelvor::Zelvor::Stub* stub() {
    if (!stub_) stub_ = makeSharedStub(config_.port);
    return stub_.get();
  }
  kvtest::Process& process() { return *process_; }
  std::string out() const { return process_->out(); }
  // The log without the start-up lines of our own, which are checked apart.
  std::vector<LogEntry> log() const { return withoutOwnStartupLines(parseLog(out())); }
  int port() const { return config_.port; }

 private:
  Config config_;
  std::unique_ptr<kvtest::Process> process_;
  std::unique_ptr<zelvor::Zelvor::Stub> stub_;
};

// Takes a new free port at each call. The policy stays at Config's default, LRU; tests of the
// other cache overwrite it in the returned value.
Config lruConfig(int cacheSize = 8, int queues = 1, int threads = 1) {
  Config c;
  c.port = kvtest::freePort();
  c.cacheSize = cacheSize;
  c.queues = queues;
  c.threads = threads;
  return c;
}

// The log lines logged after the start-up (the cache's lines of the calls).
std::vector<LogEntry> cacheEntries(const std::vector<LogEntry>& entries) {
  // Selects by tag and not by position, since a line of the start-up, such as the one about
  // spawned threads, may arrive late and land among the cache's lines.
  std::vector<LogEntry> cache;
  for (const auto& e : entries) {
    if (e.tag == "LRUCache" || e.tag == "LFUCache") cache.push_back(e);
  }
  return cache;
}

// The ERROR lines of a server that refused to start: it exits with status 1
// and never logs that it listens.
std::vector<LogEntry> refusedStartErrors(Tavrin& server) {
  // The exit comes first, so that the log is read when the server has nothing more to write and a
  // late "listening" line would be seen.
  EXPECT_EQ(server.process().wait(kStartLimit), 1) << server.out();
  std::vector<LogEntry> errors;
  for (const auto& e : server.log()) {
    if (e.level == "ERROR") errors.push_back(e);
    EXPECT_EQ(e.message.find(kListening), std::string::npos) << e.message;
  }
  return errors;
}

// ---------------------------------------------------------------------------
// Start-up: queues, workers and their log lines

struct Layout {
  int queues;
  int threads;
};

// GoogleTest finds this by the type of the parameter; without it a failure would show the struct
// as raw bytes.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.threads << " workers on " << l.queues << " queues"; }

class StartupLayout : public ::testing::TestWithParam<Layout> {};

// Checks the log first, while no call has added cache lines to it, and then the serving. The
// thread ids collected from the policy lines link the two halves: every cache line logged later
// must carry one of them.
TEST_P(StartupLayout, LogsItsStepsInOrderAndServesOnEveryWorker) {
  const Layout layout = GetParam();
  kvtest::TavrinTree tree;
  Config config = lruConfig(8, layout.queues, layout.threads);
  Tavrin server(tree, config);
  ASSERT_TRUE(server.ready());

  auto entries = server.log();
  std::vector<std::string> ordered = {"Fetching metadata completed!"};
  // Queues are numbered from 0, so three of them are expected as 0, 1 and 2.
  for (int i = 0; i < layout.queues; ++i) ordered.push_back("Initialize completion queue:" + std::to_string(i));
  ordered.push_back(kListening + std::string("localhost:") + std::to_string(config.port));

  // The spawned line and the policy lines come from different threads in no
  // fixed order, after the fixed steps.
  std::multiset<std::string> unordered = {std::to_string(layout.threads) + " working async threads spawned"};
  // The policy line repeats once per worker, which a plain set would fold into one. For Layout{2,
  // 4} four ordered lines (metadata, two queues, listening) and five unordered ones are expected,
  // nine together.
  for (int i = 0; i < layout.threads; ++i) unordered.insert("LRU Policy Selected");

  // The spawned line may still be on its way when the last worker logged.
  for (int i = 0; i < 200 && entries.size() < ordered.size() + unordered.size(); ++i) {
    // At most 200 rounds of 10 ms, about two seconds; the assertion after the loop reports what is
    // still absent.
    std::this_thread::sleep_for(10ms);
    entries = server.log();
  }
  // An assertion and not an expectation, because the iterator arithmetic below needs at least
  // ordered.size() messages. The exact count also rules out extra lines.
  ASSERT_EQ(entries.size(), ordered.size() + unordered.size()) << server.out();
  std::vector<std::string> messages = messagesOf(entries);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + ordered.size()), ordered);
  EXPECT_EQ(std::multiset<std::string>(messages.begin() + ordered.size(), messages.end()), unordered);
  EXPECT_EQ(tagsOf(entries), std::set<std::string>{"Tavrin"});

  // The first line, about the metadata, is logged before workers exist, so its thread id stands
  // for the main thread.
  const std::string mainThread = entries.front().thread;
  std::set<std::string> workers;
  for (const auto& e : entries) {
    if (e.message == "LRU Policy Selected") workers.insert(e.thread);
    if (e.message.find("working async threads spawned") != std::string::npos) {
      EXPECT_EQ(e.thread, mainThread);
    }
  }
  // The set holds distinct thread ids, so it reaches the number of threads only if no two policy
  // lines came from the same thread.
  EXPECT_EQ(workers.size(), static_cast<size_t>(layout.threads)) << "each worker is a thread of its own";
  EXPECT_EQ(workers.count(mainThread), 0u);

  // Calls from several callers at once: each is answered, whatever queue
  // gRPC hands it to, and only by the workers.
  std::vector<std::thread> callers;
  // Sized before the threads start, and each caller writes just to its own element, so no lock is
  // needed. The strings are compared after the joins, on the test's thread.
  std::vector<std::string> failures(8);
  for (int c = 0; c < 8; ++c) {
    // The caller's number is copied because the loop goes on changing c. The other captures are
    // references, which hold because the threads are joined before those variables go away.
    callers.emplace_back([&, c] {
      auto stub = kvtest::makeStub(config.port);
      for (int i = 0; i < 10; ++i) {
        // No two calls of different callers share a key, and the value contains the key, so a
        // reply handed to the wrong caller shows at once: caller 3 expects "vc3-7" for "c3-7". The
        // 80 keys against a cache of 8 also make entries move out while the calls run.
        std::string key = "c" + std::to_string(c) + "-" + std::to_string(i);
        std::string put = call(*stub, Method::Put, key, "v" + key, 2);
        std::string got = call(*stub, Method::Get, key, "", 1);
        if (put != "v" + key || got != "v" + key) failures[c] += key + ": put " + put + ", get " + got + "\n";
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto served = cacheEntries(server.log());
  EXPECT_FALSE(served.empty());
  // The log names the thread that ran the cache code, so a call served on the main thread or on
  // one that logged no policy would be seen here.
  for (const auto& e : served) EXPECT_EQ(workers.count(e.thread), 1u) << "served on thread " << e.thread;
}

INSTANTIATE_TEST_SUITE_P(Tavrin, StartupLayout,
                         ::testing::Values(Layout{2, 4}, Layout{3, 1}, Layout{4, 8}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in such
                           // names; this yields "4WorkersOn2Queues".
                           return std::to_string(info.param.threads) + "WorkersOn" +
                                  std::to_string(info.param.queues) + "Queues";
                         });

// ---------------------------------------------------------------------------
// The settings it runs with: `Tavrin --check-config` and the start-up log

// A plain listening socket on 127.0.0.1:port, closed with the object.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The chain stops at the first step that fails and leaves ok_ false, so the constructor
    // reports trouble through ok() and the test must ask before relying on the port.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by then perhaps another file's.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The version as the binary answers it.
std::string versionOfTavrin() {
  kvtest::ScratchDir dir;
  kvtest::Process run(TAVRIN_BIN, {"--version"}, dir.path());
  EXPECT_EQ(run.wait(kStartLimit), 0);
  std::string text = run.out();
  return text.substr(0, text.find('\n'));  // "Tavrin <version>"
}

struct SettingsCase {
  const char* name;
  std::string config;              // "@PORT@" stands for a free port
  std::vector<std::string> lines;  // each setting as it is named
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

std::string withPort(std::string text, int port) {
  for (size_t at; (at = text.find("@PORT@")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

class Settings : public ::testing::TestWithParam<SettingsCase> {};

// Every key the server reads is named with the value it takes and whether
// the file gave it; the trees hold a store that a start could not load, its
// directory locked by another process and its port taken: a check that
// started a server would fail.
TEST_P(Settings, CheckConfigNamesEverySettingAndItsOriginTouchingNothing) {
  const SettingsCase& c = GetParam();
  const int port = kvtest::freePort();
  PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  SCOPED_TRACE("configuration:\n" + withPort(c.config, port));
  kvtest::TavrinTree tree;
  tree.writeConfig(withPort(c.config, port));
  kvtest::makeStand(tree.workdir() + "/metadata.txt", kvtest::Stand::Directory);
  const int lockFd = ::open(tree.workdir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);

  kvtest::Process check(TAVRIN_BIN, {"--check-config", "--port", "1"}, tree.workdir());
  const int status = check.wait(kStartLimit);
  ::close(lockFd);
  ASSERT_EQ(status, 0) << check.out() << check.err();
  std::string expected;
  for (const std::string& line : c.lines) expected += withPort(line, port) + "\n";
  const std::string out = check.out();
  const std::string first = out.substr(0, out.find('\n') + 1);
  EXPECT_EQ(first.rfind(versionOfTavrin() + ": configuration ", 0), 0u) << first;
  EXPECT_NE(first.find("Tavrin.conf\n"), std::string::npos) << first;
  EXPECT_EQ(out.substr(first.size()), expected + "the configuration is usable\n");
  EXPECT_EQ(check.err(), "");
}

// The start logs the same lines, after its version and before the store is
// loaded.
TEST_P(Settings, StartupNamesItsVersionAndEverySettingBeforeLoadingTheStore) {
  const SettingsCase& c = GetParam();
  kvtest::TavrinTree tree;
  const int port = kvtest::freePort();
  tree.writeConfig(withPort(c.config, port));
  auto server = kvtest::startTavrin(tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*server, port, kStartLimit)) << server->out();
  const std::vector<LogEntry> entries = parseLog(server->out());
  ASSERT_GT(entries.size(), c.lines.size() + 2) << server->out();
  EXPECT_EQ(entries[0].message.rfind(versionOfTavrin() + ", configuration ", 0), 0u) << entries[0].message;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    EXPECT_EQ(entries[1 + i].message, "setting " + withPort(c.lines[i], port));
    EXPECT_EQ(entries[1 + i].level, "INFO") << entries[1 + i].message;
  }
  EXPECT_EQ(entries[1 + c.lines.size()].message, "Fetching metadata completed!");
  for (size_t i = 0; i <= c.lines.size(); ++i) EXPECT_EQ(entries[i].tag, "Tavrin");
  server->kill(SIGTERM);
  server->wait(kStartLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Tavrin, Settings,
    ::testing::Values(
        SettingsCase{"EveryKeyGiven",
                     "LISTENING_PORT @PORT@\nCACHE_SIZE 7\nCOMPLETION_QUEUE 2\nTHREAD_POOL_SIZE 3\n"
                     "CACHE_REPLACEMENT_TYPE LRU\nSYNC everysec\nCOMPACT_PERCENT 40\nCOMPACT_MIN_MB 0\n"
                     "METRICS_PORT 0\nLOG_OPERATIONS 0\nSLOW_CALL_MS 250\n"
                     "LISTENING_SOCKET tavrin.sock\nSOCKET_MODE 0600\n",
                     {"LISTENING_PORT @PORT@ (file)", "CACHE_SIZE 7 (file)", "COMPLETION_QUEUE 2 (file)",
                      "THREAD_POOL_SIZE 3 (file)", "CACHE_REPLACEMENT_TYPE LRU (file)", "SYNC everysec (file)",
                      "COMPACT_PERCENT 40 (file)", "COMPACT_MIN_MB 0 (file)", "METRICS_PORT 0 (file)",
                      "LOG_OPERATIONS 0 (file)", "SLOW_CALL_MS 250 (file)", "TLS_CERT_FILE (none) (default)",
                      "TLS_KEY_FILE (none) (default)", "TLS_CLIENT_CA_FILE (none) (default)",
                      "LISTENING_SOCKET tavrin.sock (file)", "SOCKET_MODE 0600 (file)"}},
        // The traps a file holds show as what the server makes of them: a
        // policy in lower case is LFU, a key given twice its last value, a
        // misspelt key a key it does not read, a key commented out (as the
        // package's file has them) nothing at all.
        SettingsCase{"FewKeysGiven",
                     "LISTENING_PORT @PORT@\nCACHE_SIZE 3\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\n"
                     "CACHE_REPLACEMENT_TYPE lru\nCACHE_SIZE 5x\nCOMPACT_PERCENTAGE 30\n"
                     "# Who may call:\n#LISTENING_SOCKET /run/tavrin/tavrin.sock\n",
                     {"LISTENING_PORT @PORT@ (file)", "CACHE_SIZE 5 (file)", "COMPLETION_QUEUE 1 (file)",
                      "THREAD_POOL_SIZE 1 (file)", "CACHE_REPLACEMENT_TYPE LFU (file)", "SYNC no (default)",
                      "COMPACT_PERCENT 0 (default)", "COMPACT_MIN_MB 64 (default)", "METRICS_PORT 0 (default)",
                      "LOG_OPERATIONS 1 (default)", "SLOW_CALL_MS 0 (default)", "TLS_CERT_FILE (none) (default)",
                      "TLS_KEY_FILE (none) (default)", "TLS_CLIENT_CA_FILE (none) (default)",
                      "LISTENING_SOCKET (none) (default)", "SOCKET_MODE 0660 (default)",
                      "COMPACT_PERCENTAGE (file): not a key the server reads, ignored"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Policy selection

struct PolicyCase {
  // Becomes the end of the test's name, so it has to consist of letters, digits or underscores.
  const char* name;
  std::optional<std::string> policy;  // text after "CACHE_REPLACEMENT_TYPE "
  std::string lineEnd;
  // Tells which cache must serve, and with it the expected policy line, log tag and wording of a
  // delete.
  bool lru;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PolicySelection : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicySelection, OnlyExactlyLruSelectsLruAndTheNumbersStillRead) {
  const PolicyCase& param = GetParam();
  kvtest::TavrinTree tree;
  // The numbers are picked so that a misread one shows: two policy lines prove the thread count, a
  // queue 1 without a queue 2 proves the queue count, and the puts below prove the capacity.
  Config config = lruConfig(/*cacheSize=*/1, /*queues=*/2, /*threads=*/2);
  config.policy = param.policy;
  config.lineEnd = param.lineEnd;
  SCOPED_TRACE("configuration:\n" + config.text());
  Tavrin server(tree, config);
  ASSERT_TRUE(server.ready());  // the port read right

  const std::string selected = param.lru ? "LRU Policy Selected" : "LFU Policy Selected";
  const std::string tag = param.lru ? "LRUCache" : "LFUCache";
  auto entries = server.log();
  EXPECT_EQ(countMessage(entries, selected), 2u) << server.out();
  EXPECT_EQ(countMessage(entries, "Initialize completion queue:1"), 1u);
  EXPECT_EQ(countMessage(entries, "Initialize completion queue:2"), 0u);

  // A capacity of 1: b evicts a, so the second put of a adds it again.
  EXPECT_EQ(server.put("a", "1"), "1");
  EXPECT_EQ(server.put("b", "2"), "2");
  EXPECT_EQ(server.put("a", "3"), "3");
  // The two caches word the deletion of a cached key differently, so the reply alone already tells
  // which of them served it.
  EXPECT_EQ(server.del("a"), param.lru ? "successfully deleted for key: a" : "successfully deleted: a");

  auto served = cacheEntries(server.log());
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(tagsOf(served), std::set<std::string>{tag});
  // With room for a second entry, a would still be cached at its second put and the log would have
  // the update line. The added line thus shows that CACHE_SIZE was read as 1.
  EXPECT_EQ(countMessage(served, "added successfully!!:value3"), 1u) << server.out();
  EXPECT_EQ(countMessage(served, "update successfully!!:3"), 0u);
}

// The last case separates words from numbers: with "\r\n" the policy reads as "LRU\r", which is
// not exactly LRU and selects LFU, while the numbers on the other lines still come out right.
INSTANTIATE_TEST_SUITE_P(
    Tavrin, PolicySelection,
    ::testing::Values(PolicyCase{"ExactLru", std::string("LRU"), "\n", true},
                      PolicyCase{"LowerCase", std::string("lru"), "\n", false},
                      PolicyCase{"OtherWord", std::string("LFU"), "\n", false},
                      PolicyCase{"TrailingBlank", std::string("LRU "), "\n", false},
                      PolicyCase{"EmptyValue", std::string(""), "\n", false},
                      PolicyCase{"MissingKey", std::nullopt, "\n", false},
                      PolicyCase{"CarriageReturnLineEnds", std::string("LRU"), "\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// One load, handed to the cache that serves

// A store written before the start: lines enough that the server loads them
// with several threads (over 4 MB), then a live key and a deleted one.
// The live lines of the bulk name records that no shard holds: the start
// passes over them and says so in one warning.
size_t bulkLines = 0;
std::string unsoundBulkLinesWarning() {
  size_t live = 0;
  for (size_t i = 0; i < bulkLines; ++i) live += i % 9 == 0 ? 0 : 1;
  return "Skipped " + std::to_string(live) +
         " metadata lines whose records are not in their shards (run tavrin-store check)";
}

void writeStoreBeforeStart(const kvtest::TavrinTree& tree) {
  std::string bulk;
  // Stops by size and not by a number of lines, since the size is what makes the server load with
  // several threads; 5 MiB lies above the 4 MB named above.
  for (int i = 0; bulk.size() < 5 * 1024 * 1024; ++i) {
    // A line holds key, value size, offset in the shard and a deleted flag. For i = 9 it is
    // "bulk-key-9:16:144:1", for i = 10 "bulk-key-10:16:160:0".
    bulk += "bulk-key-" + std::to_string(i) + ":16:" + std::to_string(i * 16) + (i % 9 == 0 ? ":1\n" : ":0\n");
    bulkLines = static_cast<size_t>(i) + 1;
  }
  kvtest::writeFile(tree.workdir() + "/metadata.txt", bulk);
  // FileService is given no directory, so the process itself has to stand in the tree's data
  // directory for as long as the store is used.
  kvtest::WorkingDir in(tree.workdir());
  FileService store;
  ASSERT_EQ(store.pushKeyFile("kept", "v1"), 1);
  // Stored and then deleted, so the metadata has both a live line and a later deletion for it, and
  // the load must let the later one win.
  ASSERT_EQ(store.pushKeyFile("gone", "x"), 1);
  ASSERT_EQ(store.popKeyFile("gone"), 1);
}

class ServingCache : public ::testing::TestWithParam<bool> {};

TEST_P(ServingCache, BothCachesAreMadeInOrderAndOnlyTheServingOneAnswersFromTheOneLoad) {
  const bool lruFirst = GetParam();
  kvtest::TavrinTree tree;
  writeStoreBeforeStart(tree);
  // The first run serves with one policy, the second with the other, over
  // the files the first left.
  for (const bool lru : {lruFirst, !lruFirst}) {
    SCOPED_TRACE(lru ? "LRU serving" : "LFU serving");
    const bool firstRun = lru == lruFirst;
    Config config = lruConfig(/*cacheSize=*/4, /*queues=*/2, /*threads=*/4);
    config.policy = lru ? "LRU" : "LFU";
    Tavrin server(tree, config);
    ASSERT_TRUE(server.ready());

    // The start-up's lines in their order, none from a cache: making the
    // caches logs nothing, whichever of them serves.
    std::vector<std::string> ordered = {"Fetching metadata completed!", unsoundBulkLinesWarning(),
                                        "Initialize completion queue:0",
                                        "Initialize completion queue:1",
                                        kListening + std::string("localhost:") + std::to_string(config.port)};
    const std::vector<std::string> messages = messagesOf(server.log());
    ASSERT_GE(messages.size(), ordered.size()) << server.out();
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + ordered.size()), ordered);
    EXPECT_TRUE(cacheEntries(server.log()).empty()) << server.out();
    EXPECT_EQ(countMessage(server.log(), lru ? "LRU Policy Selected" : "LFU Policy Selected"), 4u);

    // The serving cache answers from the index loaded once at start.
    const std::string deletedCached = lru ? "successfully deleted for key: " : "successfully deleted: ";
    if (firstRun) {
      EXPECT_EQ(server.get("kept"), "v1");
      EXPECT_EQ(server.get("gone"), kNotFound) << "deleted before the start";
      EXPECT_EQ(server.del("gone"), kNotFound);
      EXPECT_EQ(server.put("new", "n"), "n");
      EXPECT_EQ(server.del("kept"), deletedCached + "kept");
    } else {
      EXPECT_EQ(server.get("new"), "n") << "stored by the other policy's run";
      EXPECT_EQ(server.get("kept"), kNotFound) << "deleted by the other policy's run";
      EXPECT_EQ(server.del("new"), deletedCached + "new");
    }
    EXPECT_EQ(server.get("never"), kNotFound);
    EXPECT_EQ(server.del("never"), kNotFound);

    // Every cache line is the serving cache's: the other one never answers.
    const auto served = cacheEntries(server.log());
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(tagsOf(served), std::set<std::string>{lru ? "LRUCache" : "LFUCache"}) << server.out();
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(kStartLimit), 128 + SIGTERM);
  }
}

INSTANTIATE_TEST_SUITE_P(Tavrin, ServingCache, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "LruThenLfu" : "LfuThenLru"); });

// ---------------------------------------------------------------------------
// No workers, arguments

class NoWorkers : public ::testing::TestWithParam<int> {};

TEST_P(NoWorkers, StartsThenShutsDownAndExitsZero) {
  const int threads = GetParam();
  kvtest::TavrinTree tree;
  Config config = lruConfig(8, 1, threads);
  Tavrin server(tree, config);
  // Waits for the exit and not for ready(), since this server is expected to end by itself without
  // being told to.
  ASSERT_EQ(server.process().wait(kStartLimit), 0) << server.out();

  // The whole log can be compared in a fixed order here, because without workers there are no
  // lines from other threads. The configured number appears as it was given, so -2 is expected as
  // "-2 working async threads spawned".
  std::vector<std::string> expected = {"Fetching metadata completed!", "Initialize completion queue:0",
                                       kListening + std::string("localhost:") + std::to_string(config.port),
                                       std::to_string(threads) + " working async threads spawned",
                                       "Shutting down the server"};
  EXPECT_EQ(messagesOf(server.log()), expected) << server.out();
}

// A minus sign is not allowed in a test name, so -2 is written as "Minus2".
INSTANTIATE_TEST_SUITE_P(Tavrin, NoWorkers, ::testing::Values(0, -2), [](const auto& info) {
  return info.param < 0 ? "Minus" + std::to_string(-info.param) : std::to_string(info.param);
});

TEST(Tavrin, CommandLineArgumentsChangeNothing) {
  kvtest::TavrinTree tree;
  Config config = lruConfig();
  // Had the server obeyed one of these, it would show: another port or file would fail ready(),
  // which looks for the configured port, and "LFU" would change the policy line counted below.
  Tavrin server(tree, config, {"--port", "1", "-c", "/nonexistent/Tavrin.conf", "LFU", ""});
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(countMessage(server.log(), "LRU Policy Selected"), 1u);
  EXPECT_EQ(server.put("k", "v"), "v");
  EXPECT_EQ(server.get("k"), "v");
  EXPECT_EQ(server.del("k"), "successfully deleted for key: k");
}

// ---------------------------------------------------------------------------
// Reply paths

struct Step {
  Method method;
  std::string key;
  std::string value;
  // The two caches differ only in how they word a successful deletion. The LRU one has two
  // wordings, for a cached key and for one found in storage alone; the LFU one has the same for
  // both.
  std::string lruReply;
  std::string lfuReply;
  // Names the branch the step is meant to take; it is printed when the reply is wrong.
  const char* path;
};

// Run in order against one server with a capacity of 1.
const std::vector<Step>& replySteps() {
  // Each step depends on what the ones before it left in the cache and in storage, so steps cannot
  // be moved or dropped singly. Putting k2 evicts k1, the next get of k1 reads it from storage and
  // evicts k2, and that is why the deletion of k2 finds it in storage only.
  static const std::vector<Step> steps = {
      {Method::Get, "k1", "", kNotFound, kNotFound, "get, in neither"},
      {Method::Del, "k1", "", kNotFound, kNotFound, "del, in neither"},
      {Method::Put, "k1", "v1", "v1", "v1", "put, new key"},
      {Method::Get, "k1", "", "v1", "v1", "get, cached"},
      {Method::Put, "k1", "v2", "v2", "v2", "put, cached key"},
      {Method::Get, "k1", "", "v2", "v2", "get, cached after update"},
      {Method::Put, "k2", "w", "w", "w", "put, new key evicting k1"},
      {Method::Get, "k1", "", "v2", "v2", "get, from storage (evicts k2)"},
      {Method::Del, "k2", "", "successfully deletedk2", "successfully deleted: k2", "del, storage only"},
      {Method::Del, "k2", "", kNotFound, kNotFound, "del, already deleted"},
      {Method::Get, "k2", "", kNotFound, kNotFound, "get, deleted"},
      {Method::Del, "k1", "", "successfully deleted for key: k1", "successfully deleted: k1", "del, cached"},
      {Method::Get, "k1", "", kNotFound, kNotFound, "get, deleted while cached"},
      {Method::Put, "k1", "v3", "v3", "v3", "put, deleted key again"},
      {Method::Get, "k1", "", "v3", "v3", "get, put again"},
      {Method::Put, "e", "", "", "", "put, empty value"},
      {Method::Get, "e", "", "", "", "get, cached empty value"},
      {Method::Put, "f", "x y", "x y", "x y", "put, value with a blank, evicting e"},
      {Method::Get, "e", "", kNotFound, kNotFound, "get, empty value in storage only"},
      {Method::Get, "f", "", "x y", "x y", "get, value with a blank"},
  };
  return steps;
}

class ReplyPaths : public ::testing::TestWithParam<bool> {};

TEST_P(ReplyPaths, EveryPathRepliesWithItsText) {
  const bool lru = GetParam();
  kvtest::TavrinTree tree;
  Config config = lruConfig(/*cacheSize=*/1);
  if (!lru) config.policy = std::string("LFU");
  Tavrin server(tree, config);
  ASSERT_TRUE(server.ready());
  // All steps go to the same server, and a wrong reply does not end the loop. When several fail,
  // start with the first, as the later ones may only follow from it.
  for (const Step& step : replySteps()) {
    EXPECT_EQ(server.run(step.method, step.key, step.value), lru ? step.lruReply : step.lfuReply)
        << nameOf(step.method) << " key \"" << step.key << "\" value \"" << step.value << "\" (" << step.path << ")";
  }
  EXPECT_TRUE(server.process().running());
}

INSTANTIATE_TEST_SUITE_P(Tavrin, ReplyPaths, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Lru" : "Lfu"); });

TEST(Tavrin, TypeFieldHasNoEffect) {
  kvtest::TavrinTree tree;
  Tavrin server(tree, lruConfig());
  ASSERT_TRUE(server.ready());
  // Each round begins and ends with the key absent, so the next type starts from the same state.
  // The value carries the type, which keeps a leftover from an earlier round from passing.
  for (int type : {0, 1, 2, 3, 7, -1}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const std::string value = "v" + std::to_string(type);
    EXPECT_EQ(server.get("k", type), kNotFound);
    EXPECT_EQ(server.put("k", value, type), value);
    EXPECT_EQ(server.get("k", type), value);
    EXPECT_EQ(server.del("k", type), "successfully deleted for key: k");
    EXPECT_EQ(server.get("k", type), kNotFound);
  }
}

TEST(Tavrin, EmptyKeyIsAKeyOfItsOwn) {
  kvtest::TavrinTree tree;
  Tavrin server(tree, lruConfig());
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(server.get(""), kNotFound);
  EXPECT_EQ(server.put("", "empty"), "empty");
  // A second key is stored in between and read again at the end, to show that neither writing nor
  // deleting the empty key touches another one.
  EXPECT_EQ(server.put("x", "y"), "y");
  EXPECT_EQ(server.get(""), "empty");
  EXPECT_EQ(server.del(""), "successfully deleted for key: ");
  EXPECT_EQ(server.get(""), kNotFound);
  EXPECT_EQ(server.get("x"), "y");
}

// ---------------------------------------------------------------------------
// Restart

TEST(Tavrin, DataSurvivesARestartAndDeletedKeysStayDeleted) {
  kvtest::TavrinTree tree;
  // The values cover an overwritten one, blanks, line feeds, bytes above 0x7f and the empty key.
  // The literal of the fourth is split before its last letter because a hex escape takes in as
  // many hex digits as follow, and e is one.
  const std::map<std::string, std::string> kept = {
      {"plain", "v2"}, {"blank key", "with blanks"}, {"lines", "one\ntwo\n"}, {"utf8", "gr\xc3\xbc\xc3\x9f" "e"},
      {"again", "back"}, {"", "empty key"}};
  const std::vector<std::string> deleted = {"gone", "gone-cached"};
  {
    // Two entries for more keys than that, so values are pushed out of the cache during this run
    // and have to come from the files later.
    Tavrin server(tree, lruConfig(/*cacheSize=*/2));
    ASSERT_TRUE(server.ready());
    // Whether a key is still cached decides only the wording of a delete.
    auto deletes = [&](const std::string& key) {
      const std::string reply = server.del(key);
      EXPECT_TRUE(reply == "successfully deleted" + key || reply == "successfully deleted for key: " + key)
          << "del " << key << ": " << reply;
    };
    EXPECT_EQ(server.put("plain", "v1"), "v1");
    EXPECT_EQ(server.put("gone", "x"), "x");
    // Stored, deleted and, in the loop below, stored again: after the restart the last of the
    // three must count. "plain" is likewise stored twice, and its second value is the one
    // expected.
    EXPECT_EQ(server.put("again", "first"), "first");
    deletes("again");
    for (const auto& [key, value] : kept) EXPECT_EQ(server.put(key, value), value) << "key " << key;
    deletes("gone");
    EXPECT_EQ(server.put("gone-cached", "y"), "y");
    deletes("gone-cached");
    // SIGKILL cannot be caught, so the server gets no chance to write anything on its way out.
    // What the next run finds had already been handed to the files when the calls were answered.
    server.process().kill(SIGKILL);
    EXPECT_EQ(server.process().wait(kStartLimit), 128 + SIGKILL);
  }
  // Starts twice more. The second of these starts shows that the reads and refused deletions of
  // the one before left the store as it was.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 2));
    Tavrin server(tree, lruConfig(/*cacheSize=*/2));
    ASSERT_TRUE(server.ready());
    for (const auto& [key, value] : kept) EXPECT_EQ(server.get(key), value) << "key " << key;
    for (const auto& key : deleted) {
      EXPECT_EQ(server.get(key), kNotFound) << "key " << key;
      EXPECT_EQ(server.del(key), kNotFound) << "key " << key;
    }
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().wait(kStartLimit), 128 + SIGTERM);
  }
}

// ---------------------------------------------------------------------------
// Settings the server cannot run with

// Settings a server runs with, to which a case adds the one it refuses.
constexpr const char* kUsable = "LISTENING_PORT 1\nCACHE_SIZE 4\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\n";

struct RefusedCase {
  const char* name;
  std::optional<std::string> config;  // nullopt: no configuration file
  // An entry that ends in a digit has to appear as a number of its own, other entries anywhere in
  // the message.
  std::vector<std::string> named;     // texts the error line names
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedSettings : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSettings, ReportsOneErrorAndExitsOneBeforeListening) {
  const RefusedCase& param = GetParam();
  SCOPED_TRACE("configuration:\n" + param.config.value_or("<none>"));
  kvtest::TavrinTree tree;
  if (param.config) tree.writeConfig(*param.config);
  // The store cannot be loaded either: a start that loaded it before it
  // checked its configuration would report that too.
  kvtest::makeStand(tree.workdir() + "/metadata.txt", kvtest::Stand::Directory);
  kvtest::Process server(TAVRIN_BIN, {}, tree.workdir());
  ASSERT_EQ(server.wait(kStartLimit), 1) << server.out();

  auto entries = parseLog(server.out());
  std::vector<LogEntry> errors;
  for (const auto& e : entries) {
    if (e.level == "ERROR") errors.push_back(e);
    EXPECT_EQ(e.message.find("Initialize completion queue"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(kListening), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("Policy Selected"), std::string::npos) << e.message;
  }
  ASSERT_EQ(errors.size(), 1u) << server.out();
  EXPECT_EQ(errors[0].tag, "Tavrin");
  for (const auto& text : param.named) {
    bool number = !text.empty() && (std::isdigit(static_cast<unsigned char>(text.back())));
    EXPECT_TRUE(number ? namesNumber(errors[0].message, text) : errors[0].message.find(text) != std::string::npos)
        << "\"" << errors[0].message << "\" does not name " << text;
  }
}

// The check reads the configuration as the start does and refuses it with
// the start's own reason, on standard error; it loads nothing and listens
// on nothing.
TEST_P(RefusedSettings, CheckConfigRefusesWithTheStartsReasonAndExitsOne) {
  const RefusedCase& param = GetParam();
  SCOPED_TRACE("configuration:\n" + param.config.value_or("<none>"));
  kvtest::TavrinTree tree;
  if (param.config) tree.writeConfig(*param.config);
  kvtest::Process start(TAVRIN_BIN, {}, tree.workdir());
  ASSERT_EQ(start.wait(kStartLimit), 1) << start.out();
  std::string reason;
  for (const auto& e : parseLog(start.out())) {
    if (e.level == "ERROR") reason = e.message;
  }
  ASSERT_FALSE(reason.empty()) << start.out();

  kvtest::Process check(TAVRIN_BIN, {"--check-config"}, tree.workdir());
  ASSERT_EQ(check.wait(kStartLimit), 1) << check.out() << check.err();
  EXPECT_EQ(check.err(), "Tavrin: the configuration is refused: " + reason + "\n");
  EXPECT_EQ(check.out().find("the configuration is usable"), std::string::npos) << check.out();
  EXPECT_EQ(check.out().find("\x1b["), std::string::npos) << "no log lines: " << check.out();
}

INSTANTIATE_TEST_SUITE_P(
    Tavrin, RefusedSettings,
    ::testing::Values(
        RefusedCase{"NoConfigurationFile", std::nullopt, {"Tavrin.conf"}},
        RefusedCase{"CacheSizeZero",
                    std::string("LISTENING_PORT 1\nCACHE_SIZE 0\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\n"),
                    {"CACHE_SIZE", "0"}},
        RefusedCase{"CacheSizeNegative",
                    std::string("LISTENING_PORT 1\nCACHE_SIZE -3\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\n"),
                    {"CACHE_SIZE", "-3"}},
        RefusedCase{"CacheSizeMissing", std::string("LISTENING_PORT 1\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 1\n"),
                    {"CACHE_SIZE", "0"}},
        RefusedCase{"CacheSizeZeroWithoutWorkers",
                    std::string("LISTENING_PORT 1\nCACHE_SIZE 0\nCOMPLETION_QUEUE 1\nTHREAD_POOL_SIZE 0\n"),
                    {"CACHE_SIZE", "0"}},
        RefusedCase{"NoQueueForOneWorker",
                    std::string("LISTENING_PORT 1\nCACHE_SIZE 4\nCOMPLETION_QUEUE 0\nTHREAD_POOL_SIZE 1\n"),
                    {"COMPLETION_QUEUE", "0"}},
        RefusedCase{"NegativeQueuesForFourWorkers",
                    std::string("LISTENING_PORT 1\nCACHE_SIZE 4\nCOMPLETION_QUEUE -1\nTHREAD_POOL_SIZE 4\n"),
                    {"COMPLETION_QUEUE", "-1"}},
        RefusedCase{"QueuesMissing", std::string("LISTENING_PORT 1\nCACHE_SIZE 4\nTHREAD_POOL_SIZE 1\n"),
                    {"COMPLETION_QUEUE", "0"}},
        RefusedCase{"SyncNotAMode", std::string(kUsable) + "SYNC sometimes\n", {"SYNC", "everysec"}},
        RefusedCase{"CompactPercentAbove100", std::string(kUsable) + "COMPACT_PERCENT 101\n",
                    {"COMPACT_PERCENT", "101"}},
        RefusedCase{"CompactMinMbNegative", std::string(kUsable) + "COMPACT_MIN_MB -1\n", {"COMPACT_MIN_MB", "-1"}},
        RefusedCase{"LogOperationsTwo", std::string(kUsable) + "LOG_OPERATIONS 2\n", {"LOG_OPERATIONS", "2"}},
        RefusedCase{"SlowCallMsNegative", std::string(kUsable) + "SLOW_CALL_MS -5\n", {"SLOW_CALL_MS", "-5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A port the server cannot listen on

TEST(Tavrin, PortTakenOrOutOfRangeIsReportedAndExitsOne) {
  const int taken = kvtest::freePort();
  PortHolder holder(taken);
  ASSERT_TRUE(holder.ok()) << "cannot hold port " << taken;
  // One port is in use, the other lies above 65535, the highest there is. The holder is declared
  // outside the loop and so keeps its port throughout.
  for (int port : {taken, 70000}) {
    SCOPED_TRACE("LISTENING_PORT " + std::to_string(port));
    kvtest::TavrinTree tree;
    Config config = lruConfig();
    config.port = port;
    Tavrin server(tree, config);
    const std::string address = "localhost:" + std::to_string(port);
    const std::vector<LogEntry> errors = refusedStartErrors(server);
    ASSERT_EQ(errors.size(), 1u) << server.out();
    EXPECT_EQ(errors[0].tag, "Tavrin");
    // The address ends in digits, so namesNumber is used to keep "localhost:7000" from being found
    // inside "localhost:70000".
    EXPECT_TRUE(namesNumber(errors[0].message, address)) << errors[0].message;
  }
}

// ---------------------------------------------------------------------------
// Cancelled calls

// The cache evicts while the rounds run (the 7 other keys and the 5
// cancelled ones are more than it holds), but not the keys checked after
// them: a cancelled call may still be served once its caller has given up
// on it, and with room for the 5 cancelled keys beside the one key being
// checked, no such late call can evict that key between its put and its del.
constexpr int32_t kCancelledKeys = 5;

// Calls that their client gives up on: some expire before or while they are
// served, some are cancelled at once, some a moment later.
void fireCancelledCalls(zelvor::Zelvor::Stub& stub, int round) {
  // gRPC writes into these members until the call's completion is taken from the queue, so they
  // must neither move nor be destroyed before. Each is allocated by itself; when the vector grows,
  // only the pointers move.
  struct Pending {
    grpc::ClientContext context;
    zelvor::Response response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>> reader;
  };
  constexpr int kCalls = 30;
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Pending>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_unique<Pending>();
    // The even calls get deadlines from 0 to 1400 microseconds, so the first has expired when it
    // starts and later ones may be overtaken at different stages of being served.
    if (i % 2 == 0) p->context.set_deadline(std::chrono::system_clock::now() + std::chrono::microseconds(50 * i));
    const Method method = static_cast<Method>(i % 3);
    // The method goes by i % 3 and the key by i % 5. Since 3 and 5 have no common factor, the 30
    // calls send each of the five keys twice with each method.
    const zelvor::Request request =
        kvtest::makeRequest("cancelled-" + std::to_string(i % kCancelledKeys), "c" + std::to_string(round),
                            kvtest::typeOf(method));
    p->reader = kvtest::startCall(stub, method, &p->context, request, &cq);
    p->reader->Finish(&p->response, &p->status, p.get());
    // Cancels calls 1, 5, 9 and so on at once; the loop after the pause takes 3, 7, 11 and so on.
    // With the deadlines of the even ones, every call of the round is given up on in one of three
    // ways.
    if (i % 4 == 1) p->context.TryCancel();
    calls.push_back(std::move(p));
  }
  // The pause runs from 0 to 900 microseconds depending on the round, so the later cancellations
  // meet the server at different points of its work.
  std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
  for (int i = 3; i < kCalls; i += 4) calls[i]->context.TryCancel();
  // Takes one completion per call, because queue, contexts and replies are destroyed at the end of
  // the function. How a call ended is not checked: some may have been answered before the
  // cancellation reached them.
  for (int done = 0; done < kCalls; ++done) {
    void* tag = nullptr;
    bool ok = false;
    auto status = cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kCallLimit);
    ASSERT_EQ(status, grpc::CompletionQueue::GOT_EVENT) << "a cancelled call never ended";
  }
}

TEST(Tavrin, CancelledCallsLeaveTheServerServingOthers) {
  kvtest::TavrinTree tree;
  Config config = lruConfig(/*cacheSize=*/kCancelledKeys + 3, /*queues=*/2, /*threads=*/4);
  Tavrin server(tree, config);
  ASSERT_TRUE(server.ready());

  // Another caller keeps working on keys of its own all the while.
  std::atomic<bool> stop{false};
  // This string and the counter need no lock: the other thread alone changes them while it runs,
  // and the test reads them after the join.
  std::string otherFailures;
  int otherCalls = 0;
  std::thread other([&] {
    auto stub = kvtest::makeStub(config.port);
    // The limit ends the loop even if the flag is not set. The counter goes up after a finished
    // pair of calls, so it counts pairs and not single calls.
    for (int i = 0; i < 5000 && !stop; ++i, ++otherCalls) {
      const std::string key = "other-" + std::to_string(i % 7);
      const std::string value = "o" + std::to_string(i);
      std::string put = call(*stub, Method::Put, key, value, 2);
      std::string got = call(*stub, Method::Get, key, "", 1);
      // Stops collecting at about 2000 characters, to keep the message readable if everything goes
      // wrong.
      if ((put != value || got != value) && otherFailures.size() < 2000) {
        otherFailures += key + ": put " + put + ", get " + got + "\n";
      }
    }
  });
  auto stub = kvtest::makeStub(config.port);
  for (int round = 0; round < 40; ++round) fireCancelledCalls(*stub, round);
  stop = true;
  other.join();

  EXPECT_EQ(otherFailures, "");
  // Without at least one finished pair the empty failure text above would prove nothing.
  EXPECT_GT(otherCalls, 0);
  ASSERT_TRUE(server.process().running()) << server.out() << server.process().err();
  EXPECT_EQ(server.process().err().find("assertion failed"), std::string::npos) << server.process().err();
  for (int i = 0; i < 20; ++i) {
    const std::string key = "after-" + std::to_string(i);
    EXPECT_EQ(server.put(key, "a" + key), "a" + key);
    EXPECT_EQ(server.get(key), "a" + key);
    EXPECT_EQ(server.del(key), "successfully deleted for key: " + key);
  }
}

// ---------------------------------------------------------------------------
// Refused and failed puts

struct PutCase {
  const char* name;
  std::string key;
  std::string value;
  std::string reply;  // the value itself when it is stored
};

TEST(Tavrin, PutValuesRepliesWithTheValueOrWhyItWasNotStored) {
  const std::string k255(255, 'k'), v255(255, 'v');
  // The keys and values with a zero byte are built with an explicit length, since a string made
  // from the bare literal would end at that byte.
  const std::vector<PutCase> cases = {
      {"longest key and value", k255, v255, v255},
      {"key one byte too long", std::string(256, 'k'), "v", "key too long"},
      {"key with a colon", "a:b", "v", "invalid key"},
      {"key with a line feed", "a\nb", "v", "invalid key"},
      {"key with a zero byte", std::string("a\0b", 3), "v", "invalid key"},
      {"value one byte too long", "k", std::string(256, 'v'), "value too long"},
      {"value with a zero byte", "k", std::string("v\0w", 3), "invalid value"},
      {"key checked before value", "a:b", std::string(256, 'v'), "invalid key"},
      {"length checked before content", std::string(300, ':'), "v", "key too long"},
  };
  kvtest::TavrinTree tree;
  Tavrin server(tree, lruConfig());
  ASSERT_TRUE(server.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": key of " + std::to_string(c.key.size()) + " bytes, value of " +
                 std::to_string(c.value.size()) + " bytes");
    // A reply equal to the value means that it was stored; this works because no case uses the
    // text of a refusal as its value.
    const bool stored = c.reply == c.value;
    EXPECT_EQ(server.put(c.key, c.value), c.reply);
    // A get of a refused key is answered like one of an unknown key, not with the reason for the
    // refusal. The key "k" has no earlier value at this point, so a refused value leaves it not
    // found.
    EXPECT_EQ(server.get(c.key), stored ? c.value : kNotFound);
  }
  // A refused value leaves the earlier one in place.
  EXPECT_EQ(server.put("k", "old"), "old");
  EXPECT_EQ(server.put("k", std::string(256, 'v')), "value too long");
  EXPECT_EQ(server.get("k"), "old");
}

TEST(Tavrin, PutThatCannotBeWrittenRepliesWriteFailed) {
  kvtest::TavrinTree tree;
  Tavrin server(tree, lruConfig());
  ASSERT_TRUE(server.ready());
  // Made unwritable once the server runs: at start, a metadata.txt that
  // cannot be read makes it refuse to serve at all.
  fs::create_directory(tree.workdir() + "/metadata.txt");
  for (const std::string key : {"k", "other key", ""}) {
    // The reply ends with the key, so for the empty one it ends at the colon. The get and the
    // deletion that follow show that the failed put left nothing in the cache either.
    EXPECT_EQ(server.put(key, "v"), "write failed for key:" + key) << "key \"" << key << "\"";
    EXPECT_EQ(server.get(key), kNotFound) << "key \"" << key << "\"";
    EXPECT_EQ(server.del(key), kNotFound) << "key \"" << key << "\"";
  }
  EXPECT_TRUE(server.process().running());
}

// ---------------------------------------------------------------------------
// Store files that cannot be read

TEST(Tavrin, UnreadableMetadataFileRefusesToStartBeforeListening) {
  // Each way the file can be unreadable gets a tree and a server of its own, since the server
  // exits in every round.
  for (const kvtest::StandCase& c : kvtest::everyStand()) {
    SCOPED_TRACE(std::string("metadata.txt is ") + describe(c.stand));
    kvtest::TavrinTree tree;
    kvtest::makeStand(tree.workdir() + "/" + kMetadataPath, c.stand);
    Tavrin server(tree, lruConfig());
    ASSERT_EQ(server.process().wait(kStartLimit), 1) << server.out();
    std::vector<LogEntry> errors;
    for (const auto& e : server.log()) {
      if (e.level == "ERROR") errors.push_back(e);
      EXPECT_EQ(e.message.find(kListening), std::string::npos) << e.message;
      EXPECT_NE(e.message, "Fetching metadata completed!");
      EXPECT_EQ(e.message.find("Initialize completion queue"), std::string::npos) << e.message;
    }
    ASSERT_EQ(errors.size(), 1u) << server.out();
    EXPECT_EQ(errors[0].tag, "Tavrin");
    EXPECT_EQ(errors[0].message, std::string("cannot read metadata.txt: ") + c.reason);
  }
}

// A volume that is not mounted under a linked metadata.txt: serving it as a
// new, empty store would answer "key not found" for every stored key.
TEST(Tavrin, MetadataFileLinkedToNothingRefusesToStartBeforeListening) {
  kvtest::TavrinTree tree;
  // A shard with a record in it, as a store has whose metadata lives elsewhere; the missing link
  // target must not be taken for an empty store.
  kvtest::writeFile(tree.workdir() + "/7.txt", "ahello");
  // A relative target is resolved from the directory of the link, so two steps up from root/a/b
  // lead to root/volume, which does not exist.
  fs::create_symlink("../../volume/metadata.txt", tree.workdir() + "/" + kMetadataPath);
  Tavrin server(tree, lruConfig());
  const std::vector<LogEntry> errors = refusedStartErrors(server);
  ASSERT_EQ(errors.size(), 1u) << server.out();
  EXPECT_EQ(errors[0].message, "cannot read metadata.txt: a symbolic link whose target does not exist");
  EXPECT_FALSE(fs::exists(tree.root() + "/volume")) << "nothing made behind the link";
}

TEST(Tavrin, MetadataFileLinkedToARegularFileIsServed) {
  kvtest::TavrinTree tree;
  kvtest::writeFile(tree.workdir() + "/7.txt", "ahello");
  // The shard holds the key and then the value, so in "ahello" the value has size 5 and offset 1;
  // the last field, 0, marks it as live.
  kvtest::writeFile(tree.root() + "/kept-metadata.txt", "a:5:1:0\n");
  fs::create_symlink("../../kept-metadata.txt", tree.workdir() + "/" + kMetadataPath);
  Tavrin server(tree, lruConfig());
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(server.get("a"), "hello");
  EXPECT_EQ(server.put("C", "new"), "new");
  // The get appends "ahello" behind the first six bytes, which puts the value at 6 + 1 = 7. The
  // record of C goes into the same shard at 12, so its value begins at 13.
  EXPECT_EQ(kvtest::readFile(tree.root() + "/kept-metadata.txt"), "a:5:1:0\na:5:7:0\nC:3:13:0\n")
      << "written through the link: the get of a stored it again";
}

TEST(Tavrin, MetadataLineWithAHugeSizeIsSkippedAtStart) {
  kvtest::TavrinTree tree;
  // What one hand-made line did: a get of big allocated 2 GB and read a
  // sparse shard for seconds under the cache lock.
  const std::string shard = tree.workdir() + "/6.txt";  // big: 98 + 105 + 103 = 306
  kvtest::writeFile(shard, "");
  // The file is made longer than offset plus size of the line for "big", 3 + 2147483647, so the
  // record lies inside it and the size alone is the reason to skip the line. The suffix makes the
  // shift 64 bits wide; 3 << 30 does not fit an int.
  fs::resize_file(shard, 3ull << 30);
  kvtest::writeFile(tree.workdir() + "/7.txt", "ahello");
  kvtest::writeFile(tree.workdir() + "/" + kMetadataPath, "big:2147483647:3:0\na:5:1:0\n");
  Tavrin server(tree, lruConfig());
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(server.get("big"), kNotFound);
  // The line after the skipped one must still be loaded.
  EXPECT_EQ(server.get("a"), "hello");
}

TEST(Tavrin, ShardThatCannotBeReadAnswersReadFailedAndHoldsNobodyUp) {
  for (const kvtest::StandCase& c : kvtest::everyStand()) {
    SCOPED_TRACE(std::string("7.txt is ") + describe(c.stand));
    kvtest::TavrinTree tree;
    const std::string shard = tree.workdir() + "/7.txt";  // of the key a
    // Stored by a server that has gone, so that a get must read the shard.
    kvtest::writeFile(shard, "ahello");
    kvtest::writeFile(tree.workdir() + "/8.txt", "bbee");
    kvtest::writeFile(tree.workdir() + "/" + kMetadataPath, "a:5:1:0\nb:3:1:0\n");
    fs::rename(shard, shard + ".aside");
    kvtest::makeStand(shard, c.stand);

    Tavrin server(tree, lruConfig(/*cacheSize=*/8, /*queues=*/1, /*threads=*/2));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(server.get("a"), "read failed for key:a");
    EXPECT_EQ(server.get("b"), "bee") << "another shard is served at once";
    EXPECT_EQ(server.put("C", "same shard"), "write failed for key:C");
    EXPECT_EQ(server.get("C"), "key not found") << "the store of C failed, so nothing was cached";
    EXPECT_EQ(server.get("a"), "read failed for key:a") << "the failed read cached nothing";
    std::vector<std::string> errors;
    for (const auto& e : cacheEntries(server.log())) {
      if (e.level == "ERROR") errors.push_back(e.message);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"read failed for key:a (7.txt: " + std::string(c.reason) + ")",
                                                "write failed for key:C", "key not found:C",
                                                "read failed for key:a (7.txt: " + std::string(c.reason) + ")"}));

    fs::remove(shard);
    fs::rename(shard + ".aside", shard);
    EXPECT_EQ(server.get("a"), "hello") << "readable again";
    EXPECT_EQ(server.del("a"), "successfully deleted for key: a");
    EXPECT_EQ(server.get("a"), kNotFound);
    EXPECT_EQ(server.put("C", "again"), "again") << "writable again";
    EXPECT_TRUE(server.process().running());

    // Beside those lines, one of the server's own tells the reason once for
    // each episode, and one its end.
    std::vector<std::string> told;
    for (const auto& e : server.log()) {
      if (e.tag == "Tavrin" && (e.message.find("are failing: ") != std::string::npos ||
                                e.message.find("succeed again, after ") != std::string::npos)) {
        told.push_back(e.message.substr(0, e.message.find(';')));
      }
    }
    const std::map<std::string, std::string> names = {{"Is a directory", "EISDIR"},
                                                      {"not a regular file", "not_a_regular_file"},
                                                      {"Too many levels of symbolic links", "ELOOP"}};
    const std::string named = names.at(c.reason);
    const std::string reason = std::string(c.reason) + " (" + named + ")";
    EXPECT_EQ(told, (std::vector<std::string>{"reads of 7.txt are failing: " + reason,
                                              "writes to 7.txt are failing: " + reason,
                                              "reads of 7.txt succeed again, after 2 failed (" + named + ")",
                                              "writes to 7.txt succeed again, after 1 failed (" + named + ")"}));
  }
}

// ---------------------------------------------------------------------------
// Load

// The servers under load: either policy with 4 queues x 8 workers, and one
// worker (which leads its own puts' groups).
struct LoadCase {
  const char* name;
  bool lru;
  int queues;
  int threads;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, ConcurrentCallersEachReadTheirOwnLastPut) {
  constexpr int kCallers = 32;
  constexpr int kOps = 300;
  constexpr int kKeysEach = 6;
  kvtest::TavrinTree tree;
  Config config = lruConfig(/*cacheSize=*/64, GetParam().queues, GetParam().threads);
  if (!GetParam().lru) config.policy = std::string("LFU");

  std::vector<std::map<std::string, std::string>> last(kCallers);
  {
    Tavrin server(tree, config);
    ASSERT_TRUE(server.ready());
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        auto stub = c % 2 == 0 ? kvtest::makeStub(config.port) : makeSharedStub(config.port);
        std::mt19937 random(c);
        auto& mine = last[c];
        for (int op = 0; op < kOps; ++op) {
          const std::string key = "caller" + std::to_string(c) + "-key" + std::to_string(random() % kKeysEach);
          std::string expected;
          std::string reply;
          if (random() % 2 == 0) {
            expected = "v" + std::to_string(op) + " of " + key;
            reply = call(*stub, Method::Put, key, expected, 2);
            mine[key] = expected;
          } else {
            auto it = mine.find(key);
            expected = it == mine.end() ? kNotFound : it->second;
            reply = call(*stub, Method::Get, key, "", 1);
          }
          if (reply != expected && failures[c].size() < 1000) {
            failures[c] += "op " + std::to_string(op) + " on " + key + ": got \"" + reply + "\", expected \"" +
                           expected + "\"\n";
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;
    ASSERT_TRUE(server.process().running());
  }

  config.port = kvtest::freePort();
  Tavrin restarted(tree, config);
  ASSERT_TRUE(restarted.ready());
  size_t checked = 0;
  for (const auto& mine : last) {
    for (const auto& [key, value] : mine) {
      EXPECT_EQ(restarted.get(key), value) << "key " << key << " after the restart";
      ++checked;
    }
  }
  EXPECT_GT(checked, static_cast<size_t>(kCallers));
}

INSTANTIATE_TEST_SUITE_P(Tavrin, Load,
                         ::testing::Values(LoadCase{"Lru", true, 4, 8}, LoadCase{"Lfu", false, 4, 8},
                                           LoadCase{"LruOneWorker", true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
