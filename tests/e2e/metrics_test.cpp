// The metrics endpoint of the real Tavrin: a real Prometheus scraping it
// sees the calls made, by method and reply kind; the text passes
// Prometheus's own check; the store's figures are those of the store tool;
// a port that cannot be served stops the start; requests that are not
// scrapes get their error status; and connections that send nothing, send a
// byte at a time or read no answer neither hold up scrapes nor take
// descriptors from calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpGet.h"
#include "KVStorage.h"
#include "StoreTool.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::Method;

constexpr auto kStartLimit = 20s;

// The program's path when it is on PATH; empty otherwise.
std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A Tavrin tree whose server serves its metrics, the cache holding 2.
struct MeteredTree {
  kvtest::TavrinTree tree;
  int port = kvtest::freePort();
  int metricsPort = kvtest::freePort();

  MeteredTree() {
    while (metricsPort == port) metricsPort = kvtest::freePort();
    writeConfig(std::to_string(metricsPort));
  }
  // `metricsSetting` follows "METRICS_PORT "; empty: no such line.
  void writeConfig(const std::string& metricsSetting) const {
    std::string text = kvtest::tavrinConfig(port, 2, 1, 2, "LRU");
    if (!metricsSetting.empty()) text += "METRICS_PORT " + metricsSetting + "\n";
    tree.writeConfig(text);
  }
  std::unique_ptr<kvtest::Process> start(const kvtest::ChildSetup& setup = {}) const {
    return listening(kvtest::startTavrin(tree, {}, setup));
  }
  // Started so that it can compact: nothing of the test's in its data directory.
  std::unique_ptr<kvtest::Process> startCompacting() const { return listening(kvtest::startCompactingTavrin(tree)); }
  std::unique_ptr<kvtest::Process> listening(std::unique_ptr<kvtest::Process> server) const {
    EXPECT_TRUE(kvtest::waitUntilListening(*server, port, kStartLimit)) << server->out();
    return server;
  }
  std::string scrape() const {
    auto reply = kvtest::httpGet(metricsPort, "/metrics", 10s);
    EXPECT_TRUE(reply && reply->status == 200) << "no scrape from 127.0.0.1:" << metricsPort;
    return reply ? reply->body : "";
  }
};

// The value of the sample `series` (a name, or a name with its labels as
// the text format writes them) in a scrape.
std::optional<double> sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, series.size() + 1, series + " ") == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

std::string call(zelvor::Zelvor::Stub& stub, Method method, const std::string& key, const std::string& value = "") {
  return kvtest::callWithin(stub, method, key, value, 30s);
}

// A Prometheus server on a free loopback port scraping 127.0.0.1:<target>
// every second, its data in a scratch directory; ended by its PID when the
// object goes, also when the test fails.
class PrometheusServer {
 public:
  // `busy`: ports of the test's own that it must not take.
  PrometheusServer(const std::string& binary, int target, const std::vector<int>& busy) {
    while (std::find(busy.begin(), busy.end(), port_) != busy.end() || port_ == target) port_ = kvtest::freePort();
    kvtest::writeFile(dir_.path() + "/prometheus.yml",
                      "global:\n"
                      "  scrape_interval: 1s\n"
                      "  scrape_timeout: 1s\n"
                      "scrape_configs:\n"
                      "  - job_name: tavrin\n"
                      "    static_configs:\n"
                      "      - targets: ['127.0.0.1:" +
                          std::to_string(target) + "']\n");
    process_ = std::make_unique<kvtest::Process>(
        binary,
        std::vector<std::string>{"--config.file=" + dir_.path() + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_.path() + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        dir_.path());
  }
  ~PrometheusServer() {
    process_->kill(SIGTERM);
    if (process_->wait(10s) == -1) process_->kill(SIGKILL);
  }
  kvtest::Process& process() { return *process_; }

  // The samples of an instant query, each as its labels but the name
  // ("method=GetValues,reply=found") with its value; nothing while
  // Prometheus does not answer.
  std::optional<std::map<std::string, double>> query(const std::string& expression) {
    auto reply = kvtest::httpGet(port_, "/api/v1/query?query=" + kvtest::urlEncode(expression), 5s);
    if (!reply || reply->status != 200) return std::nullopt;
    const auto json = nlohmann::json::parse(reply->body, nullptr, false);
    if (json.is_discarded() || json.value("status", "") != "success") return std::nullopt;
    std::map<std::string, double> samples;
    for (const auto& result : json["data"]["result"]) {
      std::string labels;
      for (const auto& [name, value] : result["metric"].items()) {
        if (name == "job" || name == "instance") continue;
        labels += (labels.empty() ? "" : ",") + name + "=" + value.get<std::string>();
      }
      samples[labels] = std::stod(result["value"][1].get<std::string>());
    }
    return samples;
  }

 private:
  kvtest::ScratchDir dir_;
  int port_ = kvtest::freePort();
  std::unique_ptr<kvtest::Process> process_;
};

TEST(Metrics, PrometheusSeesTheCallsOfEachMethodAndReplyKind) {
  const std::string prometheus = onPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "no prometheus on PATH (Debian's prometheus package)";
  MeteredTree metered;
  auto server = metered.start();
  auto stub = kvtest::makeStub(metered.port);
  const std::string data = metered.tree.workdir();
  const auto at = [&data](const std::string& name) { return data + "/" + name; };

  // The cache holds 2; a, b and c live in shards 7.txt, 8.txt and 9.txt.
  ASSERT_EQ(call(*stub, Method::Put, "a", "1"), "1");  // stored
  ASSERT_EQ(call(*stub, Method::Put, "b", "2"), "2");  // stored
  ASSERT_EQ(call(*stub, Method::Put, "a", "3"), "3");  // updated, cached
  ASSERT_EQ(call(*stub, Method::Put, "c", "4"), "4");  // stored, b evicted
  ASSERT_EQ(call(*stub, Method::Put, "b", "5"), "5");  // updated, held only on disk; a evicted
  ASSERT_EQ(call(*stub, Method::Put, std::string(FileService::kMaxKeyBytes + 1, 'k'), "v"), "key too long");
  ASSERT_EQ(call(*stub, Method::Get, "b"), "5");                   // found, a hit
  ASSERT_EQ(call(*stub, Method::Get, "a"), "3");                   // found, a miss; c evicted
  ASSERT_EQ(call(*stub, Method::Get, "nobody"), "key not found");  // a miss
  ASSERT_EQ(call(*stub, Method::Del, "a"), "successfully deleted for key: a");
  ASSERT_EQ(call(*stub, Method::Del, "a"), "key not found");
  ASSERT_EQ(call(*stub, Method::Del, "nobody"), "key not found");
  {
    kvtest::DirectoryInPlace broken(at(kMetadataPath));
    ASSERT_EQ(call(*stub, Method::Put, "x", "v"), "write failed for key:x");
    ASSERT_EQ(call(*stub, Method::Del, "b"), "write failed for key:b");
  }
  {
    kvtest::DirectoryInPlace broken(at("9.txt"));
    ASSERT_EQ(call(*stub, Method::Get, "c"), "read failed for key:c");  // a miss
  }

  const std::map<std::string, double> expected = {
      {"__name__=tavrin_cache_evictions_total", 3},
      {"__name__=tavrin_cache_hits_total", 1},
      {"__name__=tavrin_cache_misses_total", 3},
      {"__name__=tavrin_calls_total,method=DelValue,reply=deleted", 1},
      {"__name__=tavrin_calls_total,method=DelValue,reply=not_found", 2},
      {"__name__=tavrin_calls_total,method=DelValue,reply=write_failed", 1},
      {"__name__=tavrin_calls_total,method=GetValues,reply=found", 2},
      {"__name__=tavrin_calls_total,method=GetValues,reply=not_found", 1},
      {"__name__=tavrin_calls_total,method=GetValues,reply=read_failed", 1},
      {"__name__=tavrin_calls_total,method=PutValues,reply=refused", 1},
      {"__name__=tavrin_calls_total,method=PutValues,reply=stored", 3},
      {"__name__=tavrin_calls_total,method=PutValues,reply=updated", 2},
      {"__name__=tavrin_calls_total,method=PutValues,reply=write_failed", 1},
  };
  const std::string expression = R"({__name__=~"tavrin_calls_total|tavrin_cache_(hits|misses|evictions)_total"})";
  PrometheusServer scraper(prometheus, metered.metricsPort, {metered.port});
  std::map<std::string, double> seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (seen != expected && std::chrono::steady_clock::now() < deadline && scraper.process().running()) {
    if (auto samples = scraper.query(expression)) seen = *samples;
    if (seen != expected) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(seen, expected) << "Prometheus's own log:\n" << scraper.process().err();
  // The latency histogram counts every call of each method.
  const auto counts = scraper.query("tavrin_call_duration_seconds_count");
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts,
            (std::map<std::string, double>{{"__name__=tavrin_call_duration_seconds_count,method=DelValue", 4},
                                           {"__name__=tavrin_call_duration_seconds_count,method=GetValues", 4},
                                           {"__name__=tavrin_call_duration_seconds_count,method=PutValues", 7}}));
}

// Puts, updates, deletions and a get from disk, which leave bytes and
// lines that compaction would drop.
void fillWithChanges(zelvor::Zelvor::Stub& stub) {
  for (int i = 0; i < 40; ++i) {
    const std::string key = "key" + std::to_string(i % 15);
    ASSERT_EQ(call(stub, Method::Put, key, "value " + std::to_string(i)), "value " + std::to_string(i));
    if (i % 7 == 0) {
      ASSERT_EQ(call(stub, Method::Del, key).rfind("successfully deleted", 0), 0u);
    }
  }
  ASSERT_EQ(call(stub, Method::Get, "key3"), "value 33");  // read again, and written again
}

TEST(Metrics, TextPassesPromtool) {
  const std::string promtool = onPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "no promtool on PATH (Debian's prometheus package)";
  MeteredTree metered;
  auto server = metered.start();
  auto stub = kvtest::makeStub(metered.port);
  fillWithChanges(*stub);
  const std::string scrape = metered.scrape();
  kvtest::ScratchDir scratch;
  kvtest::writeFile(scratch.path() + "/scrape.txt", scrape);
  kvtest::Process check("/bin/sh", {"-c", "exec \"$0\" check metrics < scrape.txt", promtool}, scratch.path());
  EXPECT_EQ(check.wait(30s), 0) << check.out() << check.err() << "\nof:\n" << scrape;
}

TEST(Metrics, StoreFiguresAreTheStoreToolsOwnAndTheRestAsTheServerHasThem) {
  MeteredTree metered;
  auto server = metered.start();
  auto stub = kvtest::makeStub(metered.port);
  fillWithChanges(*stub);
  const std::string scrape = metered.scrape();

  // Read while the server runs, with no call since the scrape.
  const auto tool = kvtest::runStoreTool({"check", "--json", metered.tree.workdir()}, metered.tree.root());
  ASSERT_EQ(tool.status, 0) << tool.out << tool.err;
  const auto report = nlohmann::json::parse(tool.out);
  const auto shards = report["bytes"]["shards"].get<double>();
  const std::map<std::string, double> expected = {
      {"tavrin_store_live_keys", report["keys"]["live"].get<double>()},
      {"tavrin_store_deleted_keys", report["keys"]["deleted"].get<double>()},
      {"tavrin_store_metadata_lines", report["metadata"]["whole_lines"].get<double>()},
      {"tavrin_store_metadata_bytes", report["bytes"]["metadata"].get<double>()},
      {"tavrin_store_shard_bytes", shards},
      {"tavrin_store_reclaimable_shard_bytes", shards - report["bytes"]["shards_reachable"].get<double>()},
  };
  std::map<std::string, double> scraped;
  for (const auto& [name, value] : expected) scraped[name] = sample(scrape, name).value_or(-1);
  EXPECT_EQ(scraped, expected) << tool.out;
  EXPECT_GT(scraped["tavrin_store_reclaimable_shard_bytes"], 0);
  EXPECT_GT(scraped["tavrin_store_deleted_keys"], 0);

  EXPECT_EQ(sample(scrape, "tavrin_cache_entries"), 2);
  EXPECT_EQ(sample(scrape, "tavrin_cache_capacity"), 2);
  EXPECT_EQ(sample(scrape, "tavrin_connections_held"), 1) << "the test's one channel";
  EXPECT_GT(sample(scrape, "tavrin_connections_bound").value_or(0), 0);
  EXPECT_EQ(sample(scrape, "tavrin_connections_bound_reached_total"), 0);
  EXPECT_GT(sample(scrape, "tavrin_process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GT(sample(scrape, "tavrin_process_open_fds").value_or(0), 2);
  const double now = static_cast<double>(std::time(nullptr));
  const double started = sample(scrape, "tavrin_process_start_time_seconds").value_or(0);
  EXPECT_TRUE(started > now - 120 && started <= now + 1) << started << " against now " << now;
}

// After an upgrade, a server still running the old binary says so.
TEST(Metrics, TheBuildIsNamedByItsVersion) {
  MeteredTree metered;
  auto server = metered.start();
  const std::string scrape = metered.scrape();
  EXPECT_EQ(sample(scrape, std::string("tavrin_build_info{version=\"") + KV_PROJECT_VERSION + "\"}"), 1) << scrape;
  EXPECT_NE(scrape.find("# TYPE tavrin_build_info gauge"), std::string::npos);
}

// With SLOW_CALL_MS set, every method's count is there from the start.
TEST(Metrics, SlowCallsAreCountedByMethodFromTheStart) {
  MeteredTree metered;
  metered.tree.writeConfig(kvtest::tavrinConfig(metered.port, 2, 1, 2, "LRU") + "METRICS_PORT " +
                           std::to_string(metered.metricsPort) + "\nSLOW_CALL_MS 60000\n");
  auto server = metered.start();
  auto stub = kvtest::makeStub(metered.port);
  EXPECT_EQ(call(*stub, Method::Put, "k", "v"), "v");
  const std::string scrape = metered.scrape();
  for (const char* method : {"GetValues", "PutValues", "DelValue"}) {
    EXPECT_EQ(sample(scrape, std::string("tavrin_slow_calls_total{method=\"") + method + "\"}"), 0) << method;
  }
  EXPECT_EQ(server->out().find("slow call: "), std::string::npos) << "no call takes a minute";
}

// Counted from the start, so that a rule on them needs no absent().
TEST(Metrics, FailedReadsAndWritesAreCountedByReasonFromTheStart) {
  MeteredTree metered;
  auto server = metered.start();
  const std::string before = metered.scrape();
  for (const char* op : {"read", "write"}) {
    for (const char* reason : {"ENOSPC", "EDQUOT", "EROFS", "EIO"}) {
      const std::string series = std::string("tavrin_store_io_errors_total{op=\"") + op + "\",reason=\"" + reason + "\"}";
      EXPECT_EQ(sample(before, series), 0) << series;
    }
  }
  auto stub = kvtest::makeStub(metered.port);
  fs::create_directory(metered.tree.workdir() + "/metadata.txt");
  EXPECT_EQ(call(*stub, Method::Put, "k", "v"), "write failed for key:k");
  EXPECT_EQ(call(*stub, Method::Put, "k", "v"), "write failed for key:k");
  EXPECT_EQ(sample(metered.scrape(), "tavrin_store_io_errors_total{op=\"write\",reason=\"EISDIR\"}"), 2);
}

// Sends SIGUSR1 and waits up to 60 s for the run's end line; the log then.
std::string compactOnSignal(kvtest::Process& server) {
  server.kill(SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.out().find("| Compaction | compaction done") == std::string::npos &&
         server.out().find("| Compaction | compaction failed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && server.running()) {
    std::this_thread::sleep_for(10ms);
  }
  return server.out();
}

TEST(Metrics, ACompactionIsCountedTimedAndLeavesNothingToReclaim) {
  MeteredTree metered;
  auto server = metered.startCompacting();
  auto stub = kvtest::makeStub(metered.port);
  fillWithChanges(*stub);
  const std::string before = metered.scrape();
  EXPECT_EQ(sample(before, "tavrin_compactions_total{result=\"done\"}"), 0) << before;
  EXPECT_EQ(sample(before, "tavrin_compaction_duration_seconds_count"), 0) << before;
  EXPECT_GT(sample(before, "tavrin_store_reclaimable_shard_bytes").value_or(0), 0) << before;

  const std::string log = compactOnSignal(*server);
  ASSERT_NE(log.find("| Compaction | compaction done"), std::string::npos) << log;
  const std::string after = metered.scrape();
  EXPECT_EQ(sample(after, "tavrin_compactions_total{result=\"done\"}"), 1) << after;
  EXPECT_EQ(sample(after, "tavrin_compactions_total{result=\"failed\"}"), 0) << after;
  EXPECT_EQ(sample(after, "tavrin_compaction_duration_seconds_count"), 1) << after;
  const double took = sample(after, "tavrin_compaction_duration_seconds_sum").value_or(0);
  EXPECT_GT(took, 0) << after;
  EXPECT_EQ(sample(after, "tavrin_compaction_last_duration_seconds"), took) << after;
  const double held = sample(after, "tavrin_compaction_longest_hold_seconds").value_or(0);
  EXPECT_TRUE(held > 0 && held <= took) << held << " of " << took;
  EXPECT_EQ(sample(after, "tavrin_compaction_last_longest_hold_seconds"), held) << after;
  EXPECT_EQ(sample(after, "tavrin_store_reclaimable_shard_bytes"), 0) << after;
  EXPECT_EQ(sample(after, "tavrin_store_metadata_lines"), sample(after, "tavrin_store_live_keys")) << after;
  EXPECT_EQ(call(*stub, Method::Get, "key3"), "value 33") << "served on after the compaction";
}

TEST(Metrics, ACompactionThatFailsIsCountedAsFailed) {
  MeteredTree metered;
  // The test's own files for the server's output lie in the data directory,
  // which a compaction refuses to take for a store.
  auto server = metered.start();
  auto stub = kvtest::makeStub(metered.port);
  fillWithChanges(*stub);
  const std::string log = compactOnSignal(*server);
  ASSERT_NE(log.find("| Compaction | compaction failed"), std::string::npos) << log;
  const std::string after = metered.scrape();
  EXPECT_EQ(sample(after, "tavrin_compactions_total{result=\"done\"}"), 0) << after;
  EXPECT_EQ(sample(after, "tavrin_compactions_total{result=\"failed\"}"), 1) << after;
  EXPECT_EQ(sample(after, "tavrin_compaction_duration_seconds_count"), 0) << after;
  EXPECT_GT(sample(after, "tavrin_store_reclaimable_shard_bytes").value_or(0), 0) << "the old store serves on";
}

TEST(Metrics, TheSampleScrapeConfigurationPassesPromtool) {
  const std::string promtool = onPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "no promtool on PATH (Debian's prometheus package)";
  kvtest::ScratchDir scratch;
  kvtest::Process check(promtool, {"check", "config", std::string(KV_SOURCE_DIR) + "/samples/prometheus-scrape.yml"},
                        scratch.path());
  EXPECT_EQ(check.wait(30s), 0) << check.out() << check.err();
}

TEST(Metrics, TheSampleAlertRulesPassPromtoolsCheckAndTests) {
  const std::string promtool = onPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "no promtool on PATH (Debian's prometheus package)";
  kvtest::ScratchDir scratch;
  const std::string source = KV_SOURCE_DIR;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "rules", source + "/samples/prometheus-alerts.yml"},
        std::vector<std::string>{"test", "rules", source + "/tests/promtool/prometheus-alerts-test.yml"}}) {
    kvtest::Process check(promtool, args, scratch.path());
    EXPECT_EQ(check.wait(60s), 0) << "promtool " << args[0] << " " << args[1] << ":\n" << check.out() << check.err();
  }
}

// The words of `text` that match `pattern`, each once.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
    found.insert(it->size() > 1 ? (*it)[1].str() : it->str());
  }
  return found;
}

TEST(Metrics, TheSampleAlertRulesNameMetricsTheServerExportsAndEachAlertIsTested) {
  MeteredTree metered;
  auto server = metered.start();
  const std::set<std::string> families = matches(metered.scrape(), "# TYPE ([a-z_]+) ");
  const std::string rules = kvtest::readFile(std::string(KV_SOURCE_DIR) + "/samples/prometheus-alerts.yml");
  for (std::string name : matches(rules, "tavrin_[a-z_]+")) {
    for (const char* suffix : {"_bucket", "_count", "_sum"}) {
      const std::string end = suffix;
      if (families.count(name) == 0 && name.size() > end.size() &&
          name.compare(name.size() - end.size(), end.size(), end) == 0) {
        name.resize(name.size() - end.size());
      }
    }
    EXPECT_EQ(families.count(name), 1u) << name << " is in the rules but not in a scrape";
  }
  const std::string tests = kvtest::readFile(std::string(KV_SOURCE_DIR) + "/tests/promtool/prometheus-alerts-test.yml");
  const std::set<std::string> tested = matches(tests, "alertname: (\\w+)");
  for (const std::string& alert : matches(rules, "- alert: (\\w+)")) {
    EXPECT_EQ(tested.count(alert), 1u) << alert << " has no case in prometheus-alerts-test.yml";
  }
}

// Holds a listening socket on 127.0.0.1:<port> for the life of the object.
class TakenPort {
 public:
  explicit TakenPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    taken_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 1) == 0;
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool taken() const { return taken_; }

 private:
  int fd_;
  bool taken_ = false;
};

TEST(Metrics, APortThatCannotBeServedStopsTheStart) {
  struct Case {
    const char* what;
    std::string setting;  // after "METRICS_PORT "; "taken": a port held by the test; "main": LISTENING_PORT
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a port another socket listens on", "taken", "Address already in use"},
      {"the server's own port", "main", "Address already in use"},
      {"above 65535", "65536", "port out of range"},
      {"below 0", "-1", "port out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeteredTree metered;
    std::unique_ptr<TakenPort> holder;
    std::string port = c.setting;
    if (c.setting == "taken") {
      holder = std::make_unique<TakenPort>(metered.metricsPort);
      ASSERT_TRUE(holder->taken());
      port = std::to_string(metered.metricsPort);
    } else if (c.setting == "main") {
      port = std::to_string(metered.port);
    }
    metered.writeConfig(port);
    auto server = kvtest::startTavrin(metered.tree);
    EXPECT_EQ(server->wait(kStartLimit), 1) << server->out();
    EXPECT_NE(server->out().find("| Tavrin | cannot serve metrics on 127.0.0.1:" + port + ": " + c.reason),
              std::string::npos)
        << server->out();
    EXPECT_EQ(server->out().find(kvtest::kListening), std::string::npos) << server->out();
  }
}

TEST(Metrics, NoEndpointWhenThePortIsMissingOrZero) {
  for (const std::string setting : {"", "0"}) {
    SCOPED_TRACE("METRICS_PORT '" + setting + "'");
    MeteredTree metered;
    metered.writeConfig(setting);
    auto server = metered.start();
    EXPECT_EQ(server->out().find("metrics"), std::string::npos) << server->out();
    EXPECT_FALSE(kvtest::httpGet(metered.metricsPort, "/metrics", 2s).has_value());
    auto stub = kvtest::makeStub(metered.port);
    EXPECT_EQ(call(*stub, Method::Put, "k", "v"), "v") << "serves all the same";
  }
}

// ---------------------------------------------------------------------------
// Requests that are not scrapes, and connections that hold the endpoint

TEST(Metrics, RequestsThatAreNotScrapesGetTheirErrorStatus) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"a scrape after an empty line", "\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"another path", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"another method", "PUT /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"an unknown method", "FOO /metrics HTTP/1.1\r\n\r\n", 400},
      {"another HTTP version", "GET /metrics HTTP/2.0\r\n\r\n", 505},
      {"no HTTP version", "GET /metrics\r\n\r\n", 400},
      {"bytes that are no request", std::string("\x00\x01\x02\r\n\r\n", 7), 400},
      {"a header field without a colon", "GET /metrics HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"headers of 20,000 bytes", "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 400},
  };
  MeteredTree metered;
  auto server = metered.start();
  for (const Case& c : cases) {
    auto reply = kvtest::httpExchange(metered.metricsPort, c.request, 10s);
    ASSERT_TRUE(reply.has_value()) << c.what << ": no reply";
    EXPECT_EQ(reply->status, c.status) << c.what << ": " << ::testing::PrintToString(c.request.substr(0, 60));
    if (c.status == 200) {
      EXPECT_NE(reply->body.find("# TYPE tavrin_calls_total counter"), std::string::npos);
    }
  }
}

// A connection to 127.0.0.1:port, or -1; receiveBuffer: its SO_RCVBUF,
// when not 0.
int connectTo(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections of the test, closed with the object, also when it fails.
class HeldConnections {
 public:
  ~HeldConnections() {
    for (int fd : fds_) ::close(fd);
  }
  // Opens `count` more to `port`; false when one cannot be made.
  bool open(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      if (fd < 0) return false;
      fds_.push_back(fd);
    }
    return true;
  }
  // Opens `count` more to `port`, each with a small receive buffer, sending
  // `requests` and never reading; false when one cannot be made or send.
  bool openUnread(int port, int count, const std::string& requests) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port, 4096);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size())) {
        return false;
      }
    }
    return true;
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

// Sends the head of a request a byte at a time on each connection, a byte
// every 100 ms, never ending it, from a thread of its own until the object
// goes or a minute has passed. A byte to a connection the server closed is
// lost, as it would be for a real client.
class Trickle {
 public:
  explicit Trickle(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { run(); }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    const std::string start = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    for (size_t sent = 0; sent < kMostBytes && !stop_; ++sent) {
      const char byte = sent < start.size() ? start[sent] : 'a';
      for (int fd : fds_) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  }
  static constexpr size_t kMostBytes = 600;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A scrape is answered within this while the connections are open: less
// than the endpoint's times for a request's head (5 s) and for an answer
// (10 s), so that a scrape that waited for another connection's time to run
// out fails; an answer takes about a millisecond, and the rest is room for
// a loaded machine. A server that gives each connection its thread for a
// request's time-out answers none within it.
constexpr auto kScrapeWait = 4s;

TEST(Metrics, ScrapesAreAnsweredWhileConnectionsSendNothingSendTheirRequestAByteAtATimeOrReadNoAnswer) {
  struct Case {
    const char* what;
    int silent;
    int trickling;
    int unread;  // connections that pipeline 1,000 scrapes and read no answer
  };
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) pipelined += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : {Case{"two silent connections", 2, 0, 0}, Case{"two trickling connections", 0, 2, 0},
                        Case{"40 silent and 40 trickling connections", 40, 40, 0},
                        Case{"8 connections reading no answer", 0, 0, 8},
                        Case{"8 silent, 8 trickling and 8 connections reading no answer", 8, 8, 8}}) {
    SCOPED_TRACE(c.what);
    MeteredTree metered;
    auto server = metered.start();
    HeldConnections silent, trickling, unread;
    ASSERT_TRUE(silent.open(metered.metricsPort, c.silent));
    ASSERT_TRUE(trickling.open(metered.metricsPort, c.trickling));
    ASSERT_TRUE(unread.openUnread(metered.metricsPort, c.unread, pipelined));
    Trickle trickle(trickling.fds());
    for (int scrape = 1; scrape <= 3; ++scrape) {
      auto reply = kvtest::httpGet(metered.metricsPort, "/metrics", kScrapeWait);
      if (!reply || reply->status != 200) {
        ADD_FAILURE() << "scrape " << scrape << " not answered within " << kScrapeWait.count() << " s";
        break;  // the next case
      }
      EXPECT_NE(reply->body.find("# TYPE tavrin_calls_total counter"), std::string::npos) << reply->body;
    }
    EXPECT_TRUE(server->running()) << server->out();
  }
}

TEST(Metrics, MetricsConnectionsUnderALowDescriptorLimitTakeNoDescriptorFromCalls) {
  constexpr rlim_t kOpenFiles = 60;
  constexpr int kMetricsConnections = 60;
  MeteredTree metered;
  auto server = metered.start([] {
    rlimit limit{kOpenFiles, kOpenFiles};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  });
  const auto bound = sample(metered.scrape(), "tavrin_connections_bound");
  ASSERT_TRUE(bound.has_value());
  HeldConnections metrics;
  ASSERT_TRUE(metrics.open(metered.metricsPort, kMetricsConnections));

  // As many callers as the server holds connections, each on its own.
  std::vector<std::unique_ptr<zelvor::Zelvor::Stub>> callers;
  for (int i = 0; i < static_cast<int>(*bound); ++i) {
    callers.push_back(kvtest::makeStub(metered.port));
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(call(*callers.back(), Method::Put, key, "v"), "v")
        << "caller " << i + 1 << " of " << *bound << " beside " << kMetricsConnections << " metrics connections";
  }
  for (auto& caller : callers) EXPECT_EQ(call(*caller, Method::Get, "k0"), "v");
  EXPECT_EQ(server->out().find("cannot accept"), std::string::npos) << server->out();
  auto reply = kvtest::httpGet(metered.metricsPort, "/metrics", kScrapeWait);
  ASSERT_TRUE(reply && reply->status == 200) << "no scrape beside the connections";
  EXPECT_EQ(sample(reply->body, "tavrin_connections_held"), *bound) << reply->body;
}

}  // namespace
