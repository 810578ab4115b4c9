// kvload: closed-loop load on the Zelvor service, with every reply checked.
//
// C channels, each its own grpc::Channel with its own connection, carry D
// calls in flight each; a call that completes is replaced by the next one at
// once. Client threads each poll one completion queue and drive a share of
// the channels. The run ends at --ops calls or after --duration seconds,
// whichever comes first; calls in flight then finish and are counted.
//
// Reply check (--check=kv, the default): every status must be OK, and
//   put  answers exactly the value it sent;
//   get  answers a value that this run put (or began to put) for that key,
//        or "key not found" when no put of the key had completed when the get
//        began, or a del of the key has begun;
//   del  answers "successfully deleted..." ending in the key, for a key that
//        this run has put, or "key not found" under the same rule as get
//        (another del of the key counts).
// Values encode the key and a per-key sequence number, "<seq>." followed by
// filler that depends on the key, so a reply names the put it came from and
// the check needs no more than the number of puts begun per key.
// --check=echo expects the echo server's answers (the key for get and del,
// the value for put); --check=off checks the status only.
//
// --protocol=etcd drives an etcd server's KV service (Range, Put,
// DeleteRange) over gRPC instead, and --protocol=redis a Redis server (GET,
// SET, DEL) over one blocking connection per call in flight (C x D of them);
// their replies are read as the same answers, so the same checks hold.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EtcdMessages.h"
#include "RespConnection.h"
#include "keyvalue.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The numeric values matter: they index kOpNames, Options::mix, Phase::mix, Result::hist and
// Errors::perOp_, and prepare() sends the value plus one as the request type. Inserting or
// reordering an operation therefore changes both the tables and what goes over the wire. OP_COUNT
// must stay last, since it sizes those arrays.
enum Op { GET = 0, PUT = 1, DEL = 2, OP_COUNT = 3 };
const char* const kOpNames[OP_COUNT] = {"get", "put", "del"};
enum class Check { KV, ECHO, OFF };
enum class Dist { UNIFORM, ZIPF, SEQ };
enum class Protocol { ZELVOR, ETCD, REDIS };

// These two texts are the common wording that verify() tests for. kNotFound must match a reply in
// full, while kDeleted is matched as a prefix, with the key expected at the end of the reply.
// readEtcdReply() and readRespReply() build their answers from the same constants, so a change
// here keeps those two protocols consistent but also changes what a Zelvor server must answer.
constexpr const char* kNotFound = "key not found";
constexpr const char* kDeleted = "successfully deleted";

// Filled once by parseOptions() and not changed afterwards. Workload and Runner keep references to
// the object in main() instead of copies, so it has to outlive both.
struct Options {
  std::string target;
  Protocol protocol = Protocol::ZELVOR;
  int channels = 16;
  int depth = 8;
  int threads = 0;  // 0: chosen from channels and cores
  // Percentages indexed by Op; parseOptions() makes sure they sum to 100, which prepare() relies
  // on when it maps a number from 0 to 99 to an operation.
  int mix[OP_COUNT] = {100, 0, 0};
  uint64_t keys = 1000;
  int keyLen = 16;
  std::string keyPrefix = "k";
  int valueSize = 64;
  Dist dist = Dist::UNIFORM;
  double zipfS = 0.99;
  uint64_t ops = 0;        // 0: no bound by count
  double duration = 5.0;   // seconds; 0: no bound by time
  bool prefill = false;
  bool prefilled = false;
  Check check = Check::KV;
  int timeoutMs = 10000;
  int connectMs = 5000;
  // With "auto", report() prints from the first second when the phase has a time bound above 3
  // seconds, and otherwise starts with the fourth second, so a short run stays silent.
  std::string progress = "auto";
  uint64_t seed = 1;
  // TLS: the CA file that the server's certificate chains to (empty:
  // plaintext), and the client's own certificate and key, when given.
  std::string tlsCa;
  std::string tlsCert;
  std::string tlsKey;
};

void usage(FILE* out) {
  std::fprintf(out,
      "usage: kvload --target=HOST:PORT [options]\n"
      "Closed-loop load on the Zelvor service; prints calls per second and latency\n"
      "percentiles per operation, checks every reply, exits 1 when any call failed.\n"
      "\n"
      "Connections and concurrency\n"
      "  --target=HOST:PORT   server address (loopback only), required\n"
      "  --protocol=zelvor|etcd|redis\n"
      "                       the server's protocol: the Zelvor service (default), etcd's\n"
      "                       KV service over gRPC, or Redis (RESP; HOST must be an IPv4\n"
      "                       address, and each call in flight has its own connection)\n"
      "  --channels=C         channels, each with its own connection (default 16)\n"
      "  --depth=D            calls in flight on each channel (default 8)\n"
      "  --threads=T          client threads polling completion queues\n"
      "                       (default: min(C, cores/2), at least 1)\n"
      "  --timeout-ms=MS      deadline of each call (default 10000)\n"
      "  --connect-ms=MS      how long to wait for all channels to connect (default 5000)\n"
      "\n"
      "Load\n"
      "  --mix=G/P/D          percentages of get, put, del, summing to 100 (default 100/0/0)\n"
      "  --keys=N             key space: keys 0..N-1 (default 1000)\n"
      "  --key-len=L          key length in bytes: prefix and zero-padded index (default 16)\n"
      "  --key-prefix=S       key prefix (default k)\n"
      "  --value-size=V       value length in bytes (default 64); a value is never shorter\n"
      "                       than its sequence number and a dot, \"<seq>.\"\n"
      "  --dist=uniform|zipf|seq\n"
      "                       key choice: uniform, Zipf-like skew (key i with weight\n"
      "                       1/(i+1)^s), or seq: keys in order 0,1,2,... wrapping at N,\n"
      "                       shared by all channels (with N above the call count every\n"
      "                       put is of a new key) (default uniform)\n"
      "  --zipf-s=S           skew exponent of --dist=zipf (default 0.99)\n"
      "  --seed=N             random seed (default 1)\n"
      "\n"
      "Bounds (both may be given; whichever comes first ends the run)\n"
      "  --ops=N              calls (default 0: no bound)\n"
      "  --duration=S         seconds, fractions allowed (default 5; 0: no bound)\n"
      "\n"
      "Data and checks\n"
      "  --prefill            first put every key once (in parallel over the same\n"
      "                       channels, not measured), so that gets hit\n"
      "  --prefilled          the keys were prefilled by an earlier kvload run with the\n"
      "                       same --keys, --key-len, --key-prefix and --value-size:\n"
      "                       accept their values and expect them to be found\n"
      "  --check=kv|echo|off  kv: replies of the key-value server (default); echo: replies\n"
      "                       of kvecho; off: the status only\n"
      "  --progress=auto|on|off\n"
      "                       a line on stderr each second (auto: when the run lasts more\n"
      "                       than 3 seconds)\n"
      "  --tls-ca=FILE        call over TLS, trusting the CAs in FILE (PEM)\n"
      "  --tls-cert=FILE --tls-key=FILE\n"
      "                       the client's own certificate and key, for a server that asks\n"
      "  (--target=unix:PATH calls on a Unix-domain socket)\n"
      "\n"
      "Output: a table per operation, error counts with the first few failures, and\n"
      "one line per operation and one overall, for scripts:\n"
      "  RESULT_OP op=get ops=... tput=... p50_us=... p90_us=... p99_us=... p999_us=... max_us=... errors=...\n"
      "  RESULT ops=... secs=... tput=... p50_us=... p90_us=... p99_us=... p999_us=... max_us=... errors=...\n"
      "Exit status: 0 all calls good, 1 some call failed, 2 bad usage or no connection.\n");
}

// Exit status 2 marks a run that could not be set up, which leaves 1 for runs in which calls
// failed. It ends the process through std::exit, so it belongs in the set-up steps before client
// threads exist.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kvload: %s\n", message.c_str());
  std::exit(2);
}

uint64_t parseU64(const std::string& name, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull reports overflow through errno alone, which is why errno is cleared first. It also
  // accepts a leading minus sign and wraps the number, so "-1" would otherwise become
  // 18446744073709551615. Empty text needs its own test because the end pointer then already
  // stands on the terminating zero.
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') die(name + " wants a number, got '" + text + "'");
  return v;
}

// The bounds are compared as unsigned 64-bit numbers, so min and max must not be negative.
// Checking before the cast to int keeps a large input such as 4294967297 from turning into a small
// valid number.
int parseInt(const std::string& name, const std::string& text, int min, int max) {
  uint64_t v = parseU64(name, text);
  if (v < static_cast<uint64_t>(min) || v > static_cast<uint64_t>(max)) {
    die(name + " must lie between " + std::to_string(min) + " and " + std::to_string(max));
  }
  return static_cast<int>(v);
}

double parseDouble(const std::string& name, const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Written as !(v >= 0) instead of v < 0 so that NaN, for which each comparison is false, is
  // refused too.
  if (text.empty() || *end != '\0' || !(v >= 0)) die(name + " wants a non-negative number, got '" + text + "'");
  return v;
}

bool loopbackTarget(const std::string& target) {
  for (const char* host : {"127.", "localhost:", "[::1]:", "ipv4:127.", "ipv6:[::1]:", "dns:localhost:",
                           "dns:///localhost:", "unix:"}) {
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test
    // on the text of the target; no name is resolved here.
    if (target.rfind(host, 0) == 0) return true;
  }
  return false;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  // Flags that may take their value from the following argument, as in "--keys 1000". The form
  // with '=' does not consult this list, so a new option has to be added here as well as to the
  // chain of name comparisons below to work in both forms.
  static const char* const kFlags[] = {"--target", "--protocol", "--channels", "--depth", "--threads", "--timeout-ms",
                                       "--connect-ms", "--mix", "--keys", "--key-len", "--key-prefix",
                                       "--value-size", "--dist", "--zipf-s", "--seed", "--ops", "--duration",
                                       "--check", "--progress", "--tls-ca", "--tls-cert", "--tls-key"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (arg == "--prefill") {
      o.prefill = true;
      continue;
    }
    if (arg == "--prefilled") {
      o.prefilled = true;
      continue;
    }
    std::string name = arg, value;
    // Splitting at the first '=' lets the value contain more of them: "--key-prefix=a=b" gives the
    // name "--key-prefix" and the value "a=b".
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (std::find(std::begin(kFlags), std::end(kFlags), arg) != std::end(kFlags) && i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "kvload: unknown or incomplete argument '%s'\n", arg.c_str());
      usage(stderr);
      std::exit(2);
    }
    if (name == "--target") {
      o.target = value;
    } else if (name == "--protocol") {
      if (value == "zelvor") {
        o.protocol = Protocol::ZELVOR;
      } else if (value == "etcd") {
        o.protocol = Protocol::ETCD;
      } else if (value == "redis") {
        o.protocol = Protocol::REDIS;
      } else {
        die("--protocol wants zelvor, etcd or redis");
      }
    } else if (name == "--channels") {
      o.channels = parseInt(name, value, 1, 4096);
    } else if (name == "--depth") {
      o.depth = parseInt(name, value, 1, 100000);
    } else if (name == "--threads") {
      o.threads = parseInt(name, value, 1, 1024);
    } else if (name == "--timeout-ms") {
      o.timeoutMs = parseInt(name, value, 1, 3600 * 1000);
    } else if (name == "--connect-ms") {
      o.connectMs = parseInt(name, value, 1, 3600 * 1000);
    } else if (name == "--mix") {
      int parts[OP_COUNT] = {0, 0, 0};
      size_t pos = 0;
      for (int k = 0; k < OP_COUNT; ++k) {
        size_t slash = value.find('/', pos);
        // A slash must be found for the first two parts and must be missing for the last. "90/5/5"
        // passes and gives 90, 5 and 5; "90/10" stops at the second part, where no slash follows,
        // and "90/5/5/0" at the third, where one does.
        if ((slash == std::string::npos) != (k == OP_COUNT - 1)) die("--mix wants G/P/D, got '" + value + "'");
        parts[k] = parseInt(name, value.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos), 0,
                            100);
        pos = slash + 1;
      }
      if (parts[GET] + parts[PUT] + parts[DEL] != 100) die("--mix percentages must sum to 100");
      // The parts are copied over the defaults after the sum has been checked, so o.mix does not
      // hold a half-read mix.
      std::copy(std::begin(parts), std::end(parts), o.mix);
    } else if (name == "--keys") {
      o.keys = parseU64(name, value);
      if (o.keys < 1 || o.keys > (1ull << 32)) die("--keys must lie between 1 and 2^32");
    } else if (name == "--key-len") {
      o.keyLen = parseInt(name, value, 1, 4096);
    } else if (name == "--key-prefix") {
      o.keyPrefix = value;
    } else if (name == "--value-size") {
      o.valueSize = parseInt(name, value, 0, 1 << 20);
    } else if (name == "--dist") {
      if (value == "uniform") {
        o.dist = Dist::UNIFORM;
      } else if (value == "zipf") {
        o.dist = Dist::ZIPF;
      } else if (value == "seq") {
        o.dist = Dist::SEQ;
      } else {
        die("--dist wants uniform, zipf or seq");
      }
    } else if (name == "--zipf-s") {
      o.zipfS = parseDouble(name, value);
    } else if (name == "--seed") {
      o.seed = parseU64(name, value);
    } else if (name == "--ops") {
      o.ops = parseU64(name, value);
    } else if (name == "--duration") {
      o.duration = parseDouble(name, value);
    } else if (name == "--check") {
      if (value == "kv") {
        o.check = Check::KV;
      } else if (value == "echo") {
        o.check = Check::ECHO;
      } else if (value == "off") {
        o.check = Check::OFF;
      } else {
        die("--check wants kv, echo or off");
      }
    } else if (name == "--tls-ca") {
      o.tlsCa = value;
    } else if (name == "--tls-cert") {
      o.tlsCert = value;
    } else if (name == "--tls-key") {
      o.tlsKey = value;
    } else if (name == "--progress") {
      if (value != "auto" && value != "on" && value != "off") die("--progress wants auto, on or off");
      o.progress = value;
    } else {
      std::fprintf(stderr, "kvload: unknown argument '%s'\n", arg.c_str());
      usage(stderr);
      std::exit(2);
    }
  }
  if (o.target.empty()) die("--target=HOST:PORT is required (see --help)");
  if (!loopbackTarget(o.target)) die("only loopback targets (127.x.x.x, localhost, [::1]) are allowed");
  if (o.protocol != Protocol::ZELVOR && o.check == Check::ECHO) die("--check=echo is for the Zelvor echo server");
  if (o.protocol == Protocol::REDIS && o.target.rfind("127.", 0) != 0) die("--protocol=redis wants 127.x.x.x:PORT");
  // The time bound defaults to 5 seconds, so this is reached when --duration=0 is given without
  // --ops. Such a run would have no end, except that with --prefill it means filling the store and
  // stopping there.
  if (o.ops == 0 && o.duration == 0 && !o.prefill) die("give --ops or --duration (or both), or --prefill alone");
  // The largest index is keys - 1, so 1000 keys need 3 digits and, with the prefix "k", a key
  // length of at least 4. Workload::key() subtracts these sizes as unsigned numbers to get its
  // padding, and this check is what keeps that subtraction from wrapping.
  const size_t indexDigits = std::to_string(o.keys - 1).size();
  if (static_cast<size_t>(o.keyLen) < o.keyPrefix.size() + indexDigits) {
    die("--key-len " + std::to_string(o.keyLen) + " is too short for prefix '" + o.keyPrefix + "' and " +
        std::to_string(indexDigits) + " index digits");
  }
  if (o.threads == 0) {
    // sysconf may return -1 when the number is not known, and the maximum with 1 covers that. With
    // 16 channels and 8 cores the default becomes 4 threads; on a single core cores / 2 is 0 and
    // the outer maximum raises it to 1.
    int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    o.threads = std::max(1, std::min(o.channels, cores / 2));
  }
  // clientThread() deals the channels out by stride, starting at the thread's own number, so a
  // thread numbered at or beyond the channel count would have nothing to drive.
  o.threads = std::min(o.threads, o.channels);
  return o;
}

// Latency histogram in nanoseconds, log-linear: exact below 128, then 64
// buckets per power of two (under 1.6% error). The maximum is kept exactly.
class Histogram {
 public:
  // Enough for the whole 64-bit range: the largest value has its top bit at 63, giving shift 57
  // and index 58 * 64 + 63 = 3775, below the 3840 buckets here.
  static constexpr int kBuckets = 64 * 60;
  // There is no locking. During a phase each client thread adds to the histograms of its own
  // Result, and run() merges them after the threads have been joined.
  void add(uint64_t ns) {
    ++counts_[index(ns)];
    ++count_;
    max_ = std::max(max_, ns);
  }
  void merge(const Histogram& other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value at quantile q (0..1): the middle of the bucket holding it.
  uint64_t quantile(double q) const {
    if (count_ == 0) return 0;
    // The rank is the position of the wanted sample in sorted order, counted from 1: with 5
    // samples and q = 0.5, ceil(2.5) gives the third. The clamp below handles q = 0 and rounding
    // past the count.
    uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
    rank = std::max<uint64_t>(1, std::min(rank, count_));
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      // The middle of a bucket can lie above the largest sample in it, so the result is capped at
      // max_; no percentile is then printed above the maximum.
      if (seen >= rank) return std::min(max_, middle(i));
    }
    return max_;
  }

 private:
  // The top seven bits of the value choose the bucket. For 1000 the top bit is 9, so shift is 3,
  // 1000 >> 3 is 125, and the index is 4 * 64 + 61 = 317. At 128 the formula gives exactly 128, so
  // it continues the exact range without a gap. Values below 128 return early, which also keeps
  // zero away from __builtin_clzll, whose result is undefined for it.
  static int index(uint64_t v) {
    if (v < 128) return static_cast<int>(v);
    int msb = 63 - __builtin_clzll(v);
    int shift = msb - 6;
    int i = (shift + 1) * 64 + static_cast<int>((v >> shift) - 64);
    return std::min(i, kBuckets - 1);
  }
  // The inverse of index(), and the two must be changed together. For bucket 317, shift is 317 /
  // 64 - 1 = 3 and low is (61 + 64) << 3 = 1000; the bucket covers 1000 to 1007 and its middle is
  // given as 1004.
  static uint64_t middle(int i) {
    if (i < 128) return static_cast<uint64_t>(i);
    int shift = i / 64 - 1;
    uint64_t low = static_cast<uint64_t>(i % 64 + 64) << shift;
    return low + (1ull << shift) / 2;
  }
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

// What the run has done to one key so far.
struct KeyState {
  std::atomic<uint32_t> putsBegun{0};   // the next put's sequence number
  // Raised in prepare() before the del is sent and not lowered or reset between phases. One del
  // begun at any time is enough for a later "key not found" on a get to be accepted.
  std::atomic<uint32_t> delsBegun{0};
  std::atomic<bool> putDone{false};     // some put of the key has been answered
};

// Error counts by kind, and the first few failures word for word.
class Errors {
 public:
  // The kind is the key of the count table, so callers pass a short fixed phrase there and put the
  // key and reply into the detail, which is kept for the first 8 failures alone. The mutex guards
  // the map and the samples; the totals are atomic so that the reporter can read them through
  // total() without waiting for it.
  void add(int op, const std::string& kind, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[kind];
    ++perOp_[op];
    ++total_;
    if (samples_.size() < 8) samples_.push_back(kind + ": " + detail);
  }
  uint64_t total() const { return total_.load(); }
  uint64_t of(int op) const { return perOp_[op].load(); }
  void print(const char* phase) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (total_ == 0) return;
    std::fprintf(stdout, "%s errors: %" PRIu64 "\n", phase, total_.load());
    for (const auto& [kind, n] : counts_) std::fprintf(stdout, "  %-24s %" PRIu64 "\n", kind.c_str(), n);
    std::fprintf(stdout, "  first failures:\n");
    for (const auto& s : samples_) std::fprintf(stdout, "    %s\n", s.c_str());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
  std::vector<std::string> samples_;
  std::atomic<uint64_t> perOp_[OP_COUNT] = {};
  std::atomic<uint64_t> total_{0};
};

std::string shorten(const std::string& s) {
  // A long text is cut to 77 bytes plus three dots, 80 in all, followed by its full size, so a
  // large value does not flood the failure list.
  return s.size() <= 80 ? "'" + s + "'" : "'" + s.substr(0, 77) + "...' (" + std::to_string(s.size()) + " bytes)";
}

// Holds the keys, the values and the record of what was done to each key. One object is shared by
// all client threads and by both phases: the key states and the sequential counter are atomic, the
// Zipf table is read-only once built, and the random generator comes from the caller.
class Workload {
 public:
  explicit Workload(const Options& o) : o_(o), state_(new KeyState[o.keys]) {
    if (o.dist == Dist::ZIPF) {
      // Builds the running sums of the weights, then scales them so that the last one is 1. With 3
      // keys and s = 1 the weights 1, 0.5 and 0.333 give the table 0.545, 0.818, 1. It costs one
      // double per key in memory and one pow call per key at start.
      cdf_.resize(o.keys);
      double sum = 0;
      for (uint64_t i = 0; i < o.keys; ++i) {
        sum += 1.0 / std::pow(static_cast<double>(i + 1), o.zipfS);
        cdf_[i] = sum;
      }
      for (double& c : cdf_) c /= sum;
    }
    if (o.prefilled) {
      for (uint64_t i = 0; i < o.keys; ++i) {
        // Records one finished put per key, as if this run had done the prefill. Values with
        // sequence number 0 are then accepted, a miss before any del counts as an error, and the
        // first put of this run uses sequence number 1.
        state_[i].putsBegun.store(1);
        state_[i].putDone.store(true);
      }
    }
  }

  const Options& options() const { return o_; }
  KeyState& state(uint64_t key) { return state_[key]; }

  std::string key(uint64_t index) const {
    std::string digits = std::to_string(index);
    std::string k = o_.keyPrefix;
    // The zeros pad each key to exactly keyLen bytes: index 7 with prefix "k" and length 16
    // becomes "k", 14 zeros and "7". The index must be below --keys, the range for which
    // parseOptions() checked the length.
    k.append(static_cast<size_t>(o_.keyLen) - o_.keyPrefix.size() - digits.size(), '0');
    k += digits;
    return k;
  }

  // "<seq>." then filler that depends on the key, up to the value size.
  std::string value(uint64_t key, uint32_t seq) const {
    // The result depends on nothing but the key, the sequence number and the value size, so
    // isIssuedValue() can rebuild it instead of storing what was sent. Key 1, sequence 12 and size
    // 6 give "12.klm": at position 3 the letter is 'a' + (7 + 3) % 26, a 'k'. When the number and
    // the dot already fill the size, no filler is added.
    std::string v = std::to_string(seq);
    v += '.';
    for (size_t i = v.size(); i < static_cast<size_t>(o_.valueSize); ++i) {
      v += static_cast<char>('a' + (key * 7 + i) % 26);
    }
    return v;
  }

  // True when `reply` is a value that some put of the key begun so far sent.
  bool isIssuedValue(uint64_t key, const std::string& reply) const {
    size_t dot = reply.find('.');
    // A 32-bit sequence number has at most 10 digits, so a dot further along cannot belong to one.
    // The limit also keeps the sum below from overflowing 64 bits.
    if (dot == 0 || dot == std::string::npos || dot > 10) return false;
    uint64_t seq = 0;
    for (size_t i = 0; i < dot; ++i) {
      if (reply[i] < '0' || reply[i] > '9') return false;
      seq = seq * 10 + static_cast<uint64_t>(reply[i] - '0');
    }
    // putsBegun is the next number to be handed out, so numbers below it have been issued.
    // prepare() raises it before sending, and a get that overtakes the answer to a put is
    // therefore still accepted with that put's value.
    if (seq >= state_[key].putsBegun.load()) return false;
    // Comparing with the rebuilt value checks the length and all of the filler, and also rejects
    // other spellings of the number: "007." parses as 7, but the rebuilt text starts with "7.".
    return reply == value(key, static_cast<uint32_t>(seq));
  }

  uint64_t pickKey(std::mt19937_64& rng) {
    switch (o_.dist) {
      case Dist::UNIFORM:
        return rng() % o_.keys;
      case Dist::ZIPF: {
        double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        // Finds the first key whose running sum reaches u, so a key is chosen in proportion to its
        // weight. With the table 0.545, 0.818, 1, u = 0.6 gives key 1. The minimum on the next
        // line keeps the result a valid index even if the search were to run to the end.
        auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
        return std::min<uint64_t>(static_cast<uint64_t>(it - cdf_.begin()), o_.keys - 1);
      }
      case Dist::SEQ:
        break;
    }
    // Reached for SEQ. The counter belongs to the workload and is shared by all threads; the
    // prefill counts with Runner::seqNext_ instead, so the measured run still starts at key 0.
    return nextSeqKey_.fetch_add(1) % o_.keys;
  }

 private:
  const Options& o_;
  std::unique_ptr<KeyState[]> state_;
  std::vector<double> cdf_;
  std::atomic<uint64_t> nextSeqKey_{0};
};

// One phase (the prefill or the measured run): how many calls, which ops.
struct Phase {
  const char* name;
  // Percentages indexed by Op; prepare() does not look at them when seqKeys is set, since it then
  // issues puts alone.
  int mix[OP_COUNT];
  bool seqKeys;        // keys in order, each once (the prefill)
  uint64_t ops;        // 0: no bound
  double duration;     // 0: no bound
};

// Runs phases one after another over the same channels and workload. run() resets the counters,
// starts the client threads, waits for them and merges their results. The error record is the
// exception: it keeps growing over all phases of one Runner.
class Runner {
 public:
  Runner(Workload& w, std::vector<std::shared_ptr<grpc::Channel>>& channels) : w_(w), o_(w.options()) {
    for (auto& ch : channels) {
      // Both kinds of stub are made for each channel, at the same index, so clientThread() can
      // give a call either one. For Redis the channel list is empty and so are these two.
      stubs_.push_back(zelvor::Zelvor::NewStub(ch));
      genericStubs_.push_back(std::make_unique<grpc::GenericStub>(ch));
    }
  }

  // Serves both as the part of one thread, where just the histograms are filled, and as the total
  // that run() returns, where secs and errors are set as well.
  struct Result {
    Histogram hist[OP_COUNT];
    double secs = 0;
    uint64_t errors = 0;
  };

  Result run(const Phase& phase, bool progress) {
    // Keeps a pointer to the caller's Phase, which must stay alive until run() returns. This and
    // the resets below are done before any thread starts, so the threads see them without further
    // synchronisation.
    phase_ = &phase;
    claimed_.store(0);
    completed_.store(0);
    seqNext_.store(0);
    stop_.store(false);
    start_ = Clock::now();
    // Without a time bound the deadline is the largest time point, so claim() can compare with it
    // unconditionally.
    deadline_ = phase.duration > 0 ? start_ + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(phase.duration))
                                    : Clock::time_point::max();
    std::vector<std::thread> threads;
    std::vector<Result> parts;
    if (o_.protocol == Protocol::REDIS) {
      // One connection, and one thread, per call in flight.
      const int connections = o_.channels * o_.depth;
      // The vector gets its final size before the first thread starts, because each thread holds a
      // pointer to its element and a later reallocation would leave it dangling. With the defaults
      // of 16 channels and depth 8 this means 128 threads.
      parts.resize(static_cast<size_t>(connections));
      for (int t = 0; t < connections; ++t) threads.emplace_back(&Runner::respThread, this, t, &parts[t]);
    } else {
      parts.resize(static_cast<size_t>(o_.threads));
      for (int t = 0; t < o_.threads; ++t) threads.emplace_back(&Runner::clientThread, this, t, &parts[t]);
    }

    std::thread reporter;
    std::atomic<bool> done{false};
    if (progress) reporter = std::thread(&Runner::report, this, &done);
    for (auto& t : threads) t.join();
    // The end is taken after the workers have drained their calls and before the reporter is
    // joined, since the reporter may still be in a 20 ms sleep that must not count as run time.
    Clock::time_point end = Clock::now();
    done.store(true);
    if (reporter.joinable()) reporter.join();

    Result total;
    for (auto& p : parts) {
      for (int k = 0; k < OP_COUNT; ++k) total.hist[k].merge(p.hist[k]);
    }
    total.secs = std::chrono::duration<double>(end - start_).count();
    total.errors = errors_.total();
    return total;
  }

  const Errors& errors() const { return errors_; }

 private:
  // One slot for a call in flight, reused for the next call once it has completed. Its address is
  // the completion queue tag, and gRPC writes the reply and status into it, so it must neither
  // move nor be destroyed between issue and completion.
  struct Call {
    int op = GET;
    uint64_t key = 0;
    uint32_t seq = 0;
    // Taken before the call is sent. A put that finishes while a get is under way does not make a
    // miss wrong, so verify() needs the state at the start and not the one at the end.
    bool putDoneAtStart = false;
    zelvor::Zelvor::Stub* stub = nullptr;
    grpc::GenericStub* genericStub = nullptr;  // the same channel, for etcd
    std::unique_ptr<grpc::ClientContext> context;
    zelvor::Request request;
    zelvor::Response reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>> reader;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> genericReader;
    grpc::ByteBuffer genericReply;
    Clock::time_point start;
  };

  // Claims the next call of the phase; false when the phase is over.
  bool claim() {
    if (stop_.load(std::memory_order_relaxed)) return false;
    // The time is tested first, so no number is taken once the deadline has passed. fetch_add
    // returns the old count: with ops = 3 the claims numbered 0, 1 and 2 succeed and the next
    // fails, however many threads ask at once. claimed_ may run past ops, which does no harm
    // because completed calls are counted separately.
    if (Clock::now() >= deadline_ || (phase_->ops != 0 && claimed_.fetch_add(1) >= phase_->ops)) {
      stop_.store(true);
      return false;
    }
    return true;
  }

  // Chooses the call's operation and key and fills its request.
  void prepare(Call& c, std::mt19937_64& rng) {
    if (phase_->seqKeys) {
      c.op = PUT;
      // As the prefill is bounded by ops = keys, the counter gives each key exactly once over all
      // threads.
      c.key = seqNext_.fetch_add(1) % o_.keys;
    } else {
      int r = static_cast<int>(rng() % 100);
      // With a mix of 80/15/5, r from 0 to 79 is a get, 80 to 94 a put and 95 to 99 a del.
      c.op = r < phase_->mix[GET] ? GET : r < phase_->mix[GET] + phase_->mix[PUT] ? PUT : DEL;
      c.key = w_.pickKey(rng);
    }
    KeyState& ks = w_.state(c.key);
    c.putDoneAtStart = ks.putDone.load();
    // The request object is reused, so it is cleared first; otherwise a get that follows a put in
    // the same slot would still carry the old value.
    c.request.Clear();
    c.request.set_key(w_.key(c.key));
    c.request.set_type(c.op + 1);
    if (c.op == PUT) {
      // Counted before the call is sent, so the record is never behind what the server may have
      // seen. fetch_add returns the old count, which makes the first put of a key number 0 and
      // gives concurrent puts of one key different numbers.
      c.seq = ks.putsBegun.fetch_add(1);
      c.request.set_value(w_.value(c.key, c.seq));
    } else if (c.op == DEL) {
      ks.delsBegun.fetch_add(1);
    }
  }

  void issue(Call& c, grpc::CompletionQueue& cq, std::mt19937_64& rng) {
    prepare(c, rng);
    // A ClientContext serves a single call, so each issue needs a new one even though the slot is
    // reused.
    c.context = std::make_unique<grpc::ClientContext>();
    // Latency is measured on the steady clock, which does not jump, while the gRPC deadline is set
    // as a system_clock time. Building the request is left out of the latency; creating and
    // starting the call is included.
    c.start = Clock::now();
    c.context->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(o_.timeoutMs));
    if (o_.protocol == Protocol::ETCD) {
      issueEtcd(c, cq);
      return;
    }
    switch (c.op) {
      case GET:
        c.reader = c.stub->PrepareAsyncGetValues(c.context.get(), c.request, &cq);
        break;
      case PUT:
        c.reader = c.stub->PrepareAsyncPutValues(c.context.get(), c.request, &cq);
        break;
      default:
        c.reader = c.stub->PrepareAsyncDelValue(c.context.get(), c.request, &cq);
        break;
    }
    // The PrepareAsync calls send nothing until StartCall. Finish then asks for the reply and
    // status and names the slot as the tag that clientThread() gets back from the queue.
    c.reader->StartCall();
    c.reader->Finish(&c.reply, &c.status, &c);
  }

  void issueEtcd(Call& c, grpc::CompletionQueue& cq) {
    // The Zelvor request is not sent in this mode. It serves as storage for the key and value,
    // from which the etcd message is encoded here and against which verify() later compares.
    const std::string& key = c.request.key();
    std::string bytes;
    const std::string* method = &etcd::kRange;
    if (c.op == PUT) {
      bytes = etcd::putRequest(key, c.request.value());
      method = &etcd::kPut;
    } else {
      bytes = etcd::keyRequest(key);
      if (c.op == DEL) method = &etcd::kDeleteRange;
    }
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    c.genericReply.Clear();
    c.genericReader = c.genericStub->PrepareUnaryCall(c.context.get(), *method, request, &cq);
    c.genericReader->StartCall();
    c.genericReader->Finish(&c.genericReply, &c.status, &c);
  }

  // An etcd reply as the Zelvor server would word it, so verify() applies.
  void readEtcdReply(Call& c) {
    // A failed status is left as it is, since verify() reports it before looking at the reply
    // text.
    if (!c.status.ok()) return;
    grpc::Slice slice;
    std::string bytes;
    // A protobuf message whose fields all have their defaults encodes to zero bytes, so an empty
    // reply is valid; it is passed on as an empty string to the decoders below.
    if (c.genericReply.Length() > 0) {
      if (!c.genericReply.DumpToSingleSlice(&slice).ok()) {
        c.reply.set_value("unreadable etcd reply");
        return;
      }
      bytes.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    switch (c.op) {
      case PUT:
        // For a put an OK status is taken as the confirmation. Storing the sent value as the reply
        // lets verify() pass it and mark the key as put.
        c.reply.set_value(c.request.value());
        break;
      case GET: {
        bool malformed = false;
        auto value = etcd::rangeValue(bytes, &malformed);
        // The text for a malformed reply has no sequence number and differs from kNotFound, so the
        // key-value check counts it as a value never put.
        c.reply.set_value(malformed ? "malformed etcd reply" : value ? *value : kNotFound);
        break;
      }
      default:
        c.reply.set_value(etcd::deletedCount(bytes) > 0 ? kDeleted + c.request.key() : kNotFound);
        break;
    }
  }

  // A Redis reply in the same words.
  void readRespReply(Call& c, const RespConnection::Reply& r) {
    using Kind = RespConnection::Kind;
    if (r.kind == Kind::Error) {
      // An error reply becomes a non-OK status, so it is counted under each --check mode,
      // including off.
      c.status = grpc::Status(grpc::StatusCode::UNKNOWN, "redis: " + r.text);
      return;
    }
    c.status = grpc::Status::OK;
    switch (c.op) {
      case PUT:
        // A reply other than the status "OK" becomes a text that verify() will not take for the
        // sent value, with what the server said kept for the failure list.
        c.reply.set_value(r.kind == Kind::Status && r.text == "OK" ? c.request.value() : "redis SET reply " + r.text);
        break;
      case GET:
        c.reply.set_value(r.kind == Kind::Bulk ? r.text : kNotFound);
        break;
      default:
        // DEL answers with the number of keys removed: "1" becomes kDeleted followed by the key,
        // and "0" becomes kNotFound.
        c.reply.set_value(r.kind == Kind::Integer && r.text != "0" ? kDeleted + c.request.key() : kNotFound);
        break;
    }
  }

  // A closed loop over one Redis connection: one call at a time.
  void respThread(int t, Result* out) {
    // The factor on t gives each thread its own random stream, and a repeated --seed with the same
    // number of threads gives each thread the same draws again. Seed 1 and thread 2 in the
    // measured run start from 1000003 + 15838 = 1015841.
    std::mt19937_64 rng(o_.seed * 1000003 + static_cast<uint64_t>(t) * 7919 + (phase_->seqKeys ? 17 : 0));
    const size_t colon = o_.target.rfind(':');
    RespConnection conn;
    Call c;
    if (!conn.connect(o_.target.substr(0, colon), std::atoi(o_.target.c_str() + colon + 1))) {
      errors_.add(GET, "redis connect", conn.error());
      // One connection that cannot be opened ends the phase for all threads, because the intended
      // concurrency could no longer be reached. The error has no operation of its own and is
      // booked under get.
      stop_.store(true);
      return;
    }
    RespConnection::Reply r;
    while (claim()) {
      prepare(c, rng);
      c.start = Clock::now();
      const std::string& key = c.request.key();
      bool ok = c.op == PUT   ? conn.call({"SET", key, c.request.value()}, r)
                : c.op == GET ? conn.call({"GET", key}, r)
                              : conn.call({"DEL", key}, r);
      // Recorded before the outcome is looked at, so a call that broke its connection still counts
      // in the latencies and the number of calls.
      out->hist[c.op].add(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.start).count()));
      completed_.fetch_add(1, std::memory_order_relaxed);
      if (!ok) {
        errors_.add(c.op, "redis connection", conn.error());
        // A broken connection ends this thread alone. The others continue, and the phase goes on
        // with fewer calls in flight.
        return;
      }
      readRespReply(c, r);
      verify(c);
    }
  }

  // Runs on the client thread for each finished call, after the protocol readers have put the
  // answer into Zelvor's words. It reports failures through errors_ and updates the put record; it
  // does not stop the run.
  void verify(Call& c) {
    const std::string& key = c.request.key();
    const std::string& reply = c.reply.value();
    if (!c.status.ok()) {
      errors_.add(c.op, std::string("rpc status ") + std::to_string(c.status.error_code()),
                  std::string(kOpNames[c.op]) + " " + key + ": " + c.status.error_message());
      return;
    }
    // Done before the check mode is looked at, so the record of finished puts does not depend on
    // --check. The flag is not cleared again; dels are tracked by their own counter.
    if (c.op == PUT && reply == c.request.value()) w_.state(c.key).putDone.store(true);
    if (o_.check == Check::OFF) return;
    if (o_.check == Check::ECHO) {
      const std::string& want = c.op == PUT ? c.request.value() : key;
      if (reply != want) errors_.add(c.op, std::string("echo ") + kOpNames[c.op] + " reply", key + ": " + shorten(reply));
      return;
    }
    KeyState& ks = w_.state(c.key);
    switch (c.op) {
      case PUT:
        if (reply != c.request.value()) errors_.add(c.op, "put reply not the value", key + ": " + shorten(reply));
        break;
      case GET:
        if (reply == kNotFound) {
          // The put must have finished before this get began, but dels are counted up to now: a
          // del begun while the get was under way may have been carried out first and explains the
          // miss.
          if (c.putDoneAtStart && ks.delsBegun.load() == 0) errors_.add(c.op, "get not found after put", key);
        } else if (!w_.isIssuedValue(c.key, reply)) {
          errors_.add(c.op, "get value never put", key + ": " + shorten(reply));
        }
        break;
      default:
        if (reply == kNotFound) {
          // prepare() has already counted this del, so a count of 1 means that no other del could
          // have removed the key. With a second del begun the count is 2 and "key not found" is
          // accepted.
          if (c.putDoneAtStart && ks.delsBegun.load() <= 1) errors_.add(c.op, "del not found after put", key);
        } else if (reply.rfind(kDeleted, 0) != 0 || reply.size() < key.size() ||
                   reply.compare(reply.size() - key.size(), key.size(), key) != 0) {
          errors_.add(c.op, "del reply", key + ": " + shorten(reply));
        } else if (ks.putsBegun.load() == 0) {
          // The reply has the right form, but with no put begun there was nothing this run could
          // have had deleted.
          errors_.add(c.op, "del of a key never put", key + ": " + shorten(reply));
        }
        break;
    }
  }

  void clientThread(int t, Result* out) {
    grpc::CompletionQueue cq;
    std::mt19937_64 rng(o_.seed * 1000003 + static_cast<uint64_t>(t) * 7919 + (phase_->seqKeys ? 17 : 0));
    // Held through unique_ptr so that the addresses used as tags stay the same while the vector
    // grows. Being declared after the queue, the slots are destroyed before it.
    std::vector<std::unique_ptr<Call>> calls;
    // Deals the channels out in turn: with 5 channels and 2 threads, thread 0 drives channels 0, 2
    // and 4 and thread 1 drives 1 and 3. A channel belongs to one thread, which opens depth slots
    // on it.
    for (size_t ch = static_cast<size_t>(t); ch < stubs_.size(); ch += static_cast<size_t>(o_.threads)) {
      for (int d = 0; d < o_.depth; ++d) {
        calls.push_back(std::make_unique<Call>());
        calls.back()->stub = stubs_[ch].get();
        calls.back()->genericStub = genericStubs_[ch].get();
      }
    }
    size_t inFlight = 0;
    for (auto& c : calls) {
      // When the phase ends before all slots are started, the rest stay unused and inFlight counts
      // just those whose completion has to be awaited.
      if (!claim()) break;
      issue(*c, cq, rng);
      ++inFlight;
    }
    void* tag = nullptr;
    bool ok = false;
    // inFlight is tested first because Next blocks until an event arrives, and with nothing
    // outstanding on a queue that has not been shut down it would wait for ever.
    while (inFlight > 0 && cq.Next(&tag, &ok)) {
      Call& c = *static_cast<Call*>(tag);
      // The time is taken before the reply is decoded and checked, so that work is not part of
      // this call's latency. Waiting in the queue while this thread handles other completions is
      // part of it.
      uint64_t ns = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.start).count());
      out->hist[c.op].add(ns);
      if (o_.protocol == Protocol::ETCD) readEtcdReply(c);
      if (!ok) {
        errors_.add(c.op, "completion not ok", std::string(kOpNames[c.op]) + " " + c.request.key());
      } else {
        verify(c);
      }
      completed_.fetch_add(1, std::memory_order_relaxed);
      // A successful claim reuses the slot at once and leaves inFlight as it is, which keeps the
      // depth constant. After the phase has ended each completion lowers the count until the loop
      // stops.
      if (claim()) {
        issue(c, cq, rng);
      } else {
        --inFlight;
      }
    }
    // gRPC requires a completion queue to be shut down and drained until Next returns false before
    // it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }

  void report(const std::atomic<bool>* done) {
    uint64_t last = 0;
    const bool always = o_.progress == "on" || (phase_->duration > 3);
    for (int sec = 1; !done->load(); ++sec) {
      // Each tick is computed from the start of the phase and not from the last tick, so delays do
      // not add up. The wait sleeps in steps of 20 ms so that run() is not held up for a full
      // second when the phase ends.
      Clock::time_point next = start_ + std::chrono::seconds(sec);
      while (!done->load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (done->load()) break;
      uint64_t now = completed_.load();
      if (always || sec > 3) {
        std::fprintf(stderr, "kvload %s: %3ds  %10" PRIu64 " calls  %9" PRIu64 " calls/s  %" PRIu64 " errors\n",
                     phase_->name, sec, now, now - last, errors_.total());
      }
      // Updated even when no line was printed, so the first printed rate covers one second and not
      // all the time before it.
      last = now;
    }
  }

  Workload& w_;
  const Options& o_;
  std::vector<std::unique_ptr<zelvor::Zelvor::Stub>> stubs_;
  std::vector<std::unique_ptr<grpc::GenericStub>> genericStubs_;
  const Phase* phase_ = nullptr;
  std::atomic<uint64_t> claimed_{0};
  // Counts finished calls for the progress line, while claimed_ counts those handed out under
  // --ops and stays at 0 when there is no such bound.
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> seqNext_{0};
  std::atomic<bool> stop_{false};
  Clock::time_point start_;
  Clock::time_point deadline_;
  Errors errors_;
};

double us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The rate divides by the length of the whole phase and not by time spent in this operation, so
// the rates of the operations add up to the one in the "all" row.
void printRow(const char* name, const Histogram& h, double secs, uint64_t errors) {
  std::printf("%-5s %10" PRIu64 " %11.0f %9.1f %9.1f %9.1f %10.1f %10.1f %8" PRIu64 "\n", name, h.count(),
              secs > 0 ? static_cast<double>(h.count()) / secs : 0.0, us(h.quantile(0.5)), us(h.quantile(0.9)),
              us(h.quantile(0.99)), us(h.quantile(0.999)), us(h.max()), errors);
}

std::string resultFields(const Histogram& h, double secs) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "ops=%" PRIu64 " secs=%.3f tput=%.0f p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f",
                h.count(), secs, secs > 0 ? static_cast<double>(h.count()) / secs : 0.0, us(h.quantile(0.5)),
                us(h.quantile(0.9)), us(h.quantile(0.99)), us(h.quantile(0.999)), us(h.max()));
  return buf;
}

}  // namespace

// Read in binary so the bytes arrive unchanged. A file that cannot be opened ends the program with
// status 2 before any connection is tried.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Plaintext, or TLS with the files the options name.
std::shared_ptr<grpc::ChannelCredentials> credentialsOf(const Options& o) {
  if (o.tlsCa.empty()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = fileText(o.tlsCa);
  if (!o.tlsCert.empty()) tls.pem_cert_chain = fileText(o.tlsCert);
  if (!o.tlsKey.empty()) tls.pem_private_key = fileText(o.tlsKey);
  return grpc::SslCredentials(tls);
}

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  const std::shared_ptr<grpc::ChannelCredentials> credentials = credentialsOf(o);
  if (o.prefill && o.prefilled) die("--prefill and --prefilled exclude each other");
  Workload workload(o);

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // For Redis the list stays empty, so the connection wait below is skipped and the connections
  // are opened by respThread() when a phase starts.
  for (int i = 0; i < o.channels && o.protocol != Protocol::REDIS; ++i) {
    grpc::ChannelArguments args;
    // A channel argument of its own keeps each channel off the others' connection.
    args.SetInt("kvload.channel", i);
    // By default gRPC shares subchannels between channels of one process that have the same target
    // and arguments; a pool local to the channel keeps its connection to itself.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(grpc::CreateCustomChannel(o.target, credentials, args));
  }
  // One absolute time for all channels together: with the default, the whole set has 5 seconds to
  // connect, not 5 seconds each. Waiting here also keeps connection set-up out of the measured
  // latencies.
  const auto connectBy = std::chrono::system_clock::now() + std::chrono::milliseconds(o.connectMs);
  for (size_t i = 0; i < channels.size(); ++i) {
    if (!channels[i]->WaitForConnected(connectBy)) die("channel " + std::to_string(i) + " cannot connect to " + o.target);
  }

  std::printf("kvload: target=%s channels=%d depth=%d threads=%d mix=%d/%d/%d keys=%" PRIu64
              " key_len=%d value_size=%d dist=%s check=%s\n",
              o.target.c_str(), o.channels, o.depth, o.threads, o.mix[GET], o.mix[PUT], o.mix[DEL], o.keys, o.keyLen,
              o.valueSize, o.dist == Dist::UNIFORM ? "uniform" : o.dist == Dist::ZIPF ? "zipf" : "seq",
              o.check == Check::KV ? "kv" : o.check == Check::ECHO ? "echo" : "off");

  Runner runner(workload, channels);
  const bool progress = o.progress != "off";
  if (o.prefill) {
    // Bounded by the number of keys and not by time, so --duration does not cut the prefill short.
    Phase prefill{"prefill", {0, 100, 0}, true, o.keys, 0};
    Runner::Result r = runner.run(prefill, progress);
    std::printf("prefill: %" PRIu64 " keys in %.2f s (%.0f puts/s), %" PRIu64 " errors\n", r.hist[PUT].count(),
                r.secs, r.secs > 0 ? static_cast<double>(r.hist[PUT].count()) / r.secs : 0.0, r.errors);
    if (r.errors != 0) {
      runner.errors().print("prefill");
      // Besides avoiding a run on a partly filled store, stopping here means the measured phase
      // starts with an error count of zero, which matters because Runner does not reset it.
      return 1;
    }
  }

  // --prefill with neither bound only fills the store.
  if (o.ops == 0 && o.duration == 0) return 0;
  Phase measured{"run", {o.mix[GET], o.mix[PUT], o.mix[DEL]}, false, o.ops, o.duration};
  Runner::Result r = runner.run(measured, progress);

  std::printf("%-5s %10s %11s %9s %9s %9s %10s %10s %8s\n", "op", "calls", "calls/s", "p50_us", "p90_us", "p99_us",
              "p99.9_us", "max_us", "errors");
  Histogram all;
  for (int k = 0; k < OP_COUNT; ++k) {
    // An operation without recorded calls gets no row. An error booked under it, such as a failed
    // Redis connect under get, still appears in the "all" row and in the error list.
    if (r.hist[k].count() == 0) continue;
    printRow(kOpNames[k], r.hist[k], r.secs, runner.errors().of(k));
    // Merging the bucket counts gives true percentiles over all calls; averaging the percentiles
    // of the single operations would not.
    all.merge(r.hist[k]);
  }
  printRow("all", all, r.secs, r.errors);
  runner.errors().print("run");
  for (int k = 0; k < OP_COUNT; ++k) {
    if (r.hist[k].count() == 0) continue;
    std::printf("RESULT_OP op=%s %s errors=%" PRIu64 "\n", kOpNames[k], resultFields(r.hist[k], r.secs).c_str(),
                runner.errors().of(k));
  }
  std::printf("RESULT %s errors=%" PRIu64 "\n", resultFields(all, r.secs).c_str(), r.errors);
  std::fflush(stdout);
  return r.errors == 0 ? 0 : 1;
}
