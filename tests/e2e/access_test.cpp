// Who may call the real Tavrin: TLS on its port with client certificates,
// a Unix-domain socket whose permissions decide, and every setting of
// theirs that cannot work refused at start. Certificates are made by the
// test with openssl; the server runs in a scratch tree on a free port.
#include <arpa/inet.h>
#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HttpGet.h"
#include "MobrelTree.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "ZelvorCall.h"
#include "ZelvorStub.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "keyvalue.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::Method;

// Upper bounds on waiting, not expected durations. This one covers a server coming up, a log line
// appearing and a process exiting.
constexpr auto kStartLimit = 30s;
// Deadline of a single RPC and limit of a metrics fetch. It is also how long Mobrel may take to
// exit when its settings stop it.
constexpr auto kCallLimit = 10s;
// The name as it stands in the server's error lines, which print it as ../../Tavrin.conf. The
// OccupiedSocketPath test spells the same text out, so a change here has to be made there too.
constexpr const char* kConfigName = "Tavrin.conf";

// One set of certificates for every test of this file.
const kvtest::TestCertificates& certificates() {
  // Made at the first call and held through a pointer that is not deleted, so references handed
  // out stay valid until the process ends and no destructor runs during static destruction.
  static const kvtest::TestCertificates* made = new kvtest::TestCertificates();
  return *made;
}

// Copies the certificates into root/tls, keys kept at 0600, so that the
// configuration names them relative to itself.
void copyCertificates(const std::string& root) {
  // The copy comes before the chmod loop, which works on the copies in the tree and leaves the
  // shared originals as they are. The server refuses a private key that group or others may read
  // (see KeyReadableByTheGroup below), so with a looser mode the TLS tests would fail at start.
  fs::copy(certificates().dir() + "/tls", root + "/tls", fs::copy_options::recursive);
  for (const auto& entry : fs::directory_iterator(root + "/tls")) {
    if (entry.path().extension() == ".key") ::chmod(entry.path().c_str(), 0600);
  }
}

// Kept apart from the client CA line because the two together and the first alone are different
// setups: with both, a caller must present a certificate; with these lines alone, callers without
// one are served over TLS.
constexpr const char* kTlsLines = "TLS_CERT_FILE tls/server.crt\nTLS_KEY_FILE tls/server.key\n";
constexpr const char* kClientCaLine = "TLS_CLIENT_CA_FILE tls/ca.crt\n";

// A Tavrin in a tree of its own on a free port with the access lines
// `access` (paths relative to the tree's root, where the certificates are).
class AccessServer {
 public:
  // The tree is filled and the configuration written before the process starts, since the server
  // reads both at its start. The constructor does not wait for the server: a test that wants it
  // serving calls ready(), and one that expects a refused start waits for the exit status instead.
  // A metricsPort of 0 leaves the METRICS_PORT line out.
  explicit AccessServer(const std::string& access, const std::string& binary = TAVRIN_BIN, int metricsPort = 0)
      : port_(kvtest::freePort()) {
    copyCertificates(tree_.root());
    std::string config = kvtest::tavrinConfig(port_, /*cacheSize=*/4, /*queues=*/1, /*threads=*/2, "LRU") + access;
    if (metricsPort != 0) config += "METRICS_PORT " + std::to_string(metricsPort) + "\n";
    tree_.writeConfig(config);
    process_ = std::make_unique<kvtest::Process>(binary, std::vector<std::string>{}, tree_.workdir());
  }
  ~AccessServer() { stop(); }

  ::testing::AssertionResult ready() {
    // The log line is waited for only once the port listens. On failure the result carries what
    // the process wrote, so that ASSERT_TRUE(ready()) shows why the start failed.
    if (!kvtest::waitUntilListening(*process_, port_, kStartLimit) ||
        !process_->waitForOutput(" working async threads spawned", kStartLimit)) {
      return ::testing::AssertionFailure() << "did not start; output:\n" << process_->out() << process_->err();
    }
    return ::testing::AssertionSuccess();
  }
  // Ends it as the service manager does; its exit status.
  int stop() {
    // A process that has already ended gets no signal, just its status read. That lets a test call
    // stop() or kill the server itself, and the destructor call stop() once more. A server ended
    // here by SIGTERM is expected to report 128 + SIGTERM.
    if (!process_->running()) return process_->wait(kStartLimit);
    process_->kill(SIGTERM);
    return process_->wait(kStartLimit);
  }
  int port() const { return port_; }
  const kvtest::TavrinTree& tree() const { return tree_; }
  kvtest::Process& process() { return *process_; }
  // The tests use this spelling both as the gRPC target and as the text to look for in the
  // server's "Listening on" line.
  std::string address() const { return "localhost:" + std::to_string(port_); }

 private:
  // Declared before process_, so it is destroyed after it: the server's working directory outlives
  // the process object that runs in it.
  kvtest::TavrinTree tree_;
  int port_;
  std::unique_ptr<kvtest::Process> process_;
};

// Channels with equal targets and arguments may otherwise share one connection through gRPC's
// global subchannel pool. With a local pool a new stub means a new connection and a new handshake,
// which the stalled handshake test depends on when it calls again after the idle limit.
grpc::ChannelArguments ownConnection() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

std::unique_ptr<zelvor::Zelvor::Stub> stubFor(const std::string& target,
                                              const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  return zelvor::Zelvor::NewStub(grpc::CreateCustomChannel(target, credentials, ownConnection()));
}

std::unique_ptr<zelvor::Zelvor::Stub> goodStub(const std::string& target) {
  return stubFor(target, kvtest::tlsCredentials(certificates().caFile(), &certificates().client()));
}

// One call that does not wait for the channel: a caller refused in the
// handshake fails at once. The status, and the value it got (if any).
struct Outcome {
  grpc::Status status;
  std::string value;
};
// If the server neither served nor refused the call, the deadline would end it with
// DEADLINE_EXCEEDED. That differs from the UNAVAILABLE the tests expect of a refusal, so a hang is
// not mistaken for one. A failed call leaves the response untouched and the value empty.
Outcome callOnce(zelvor::Zelvor::Stub& stub, Method m, const std::string& key, const std::string& value) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  zelvor::Response response;
  const grpc::Status status = kvtest::invoke(stub, m, &context, kvtest::makeRequest(key, value, kvtest::typeOf(m)),
                                             &response);
  return {status, response.value()};
}

// The health service's answer for the server as a whole, "SERVING" when so.
std::string healthOf(const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  auto stub = grpc::health::v1::Health::NewStub(grpc::CreateCustomChannel(target, credentials, ownConnection()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  // Unlike callOnce, this waits for the channel to connect, up to the deadline. A failure comes
  // back as text such as "<status 4>" (deadline exceeded), which equals no serving status and
  // shows the code when a comparison with "SERVING" fails.
  context.set_wait_for_ready(true);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub->Check(&context, request, &response);
  if (!status.ok()) return "<status " + std::to_string(status.error_code()) + ">";
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
}

// ---------------------------------------------------------------------------
// TLS with client certificates

// How a caller comes to the TLS port.
enum class Caller { Good, NoCertificate, OtherCa, Expired, Plaintext };

struct CallerCase {
  const char* name;
  Caller caller;
};

// The TLS callers here are all given the right CA for the server, so they differ only in the
// certificate they present, and a failed handshake is due to that. The switch has no default,
// which lets a compiler warn when an enumerator is added without a case; the return after it is
// not reached for the listed values.
std::shared_ptr<grpc::ChannelCredentials> credentialsOf(Caller caller) {
  const auto& c = certificates();
  switch (caller) {
    case Caller::Good: return kvtest::tlsCredentials(c.caFile(), &c.client());
    case Caller::NoCertificate: return kvtest::tlsCredentials(c.caFile(), nullptr);
    case Caller::OtherCa: return kvtest::tlsCredentials(c.caFile(), &c.otherCaClient());
    case Caller::Expired: return kvtest::tlsCredentials(c.caFile(), &c.expiredClient());
    case Caller::Plaintext: return grpc::InsecureChannelCredentials();
  }
  return nullptr;
}

TEST(TlsPort, RefusesEveryCallerWithoutAGoodCertificateAndServesTheGoodOnesMeanwhile) {
  AccessServer server(std::string(kTlsLines) + kClientCaLine);
  ASSERT_TRUE(server.ready());
  auto good = goodStub(server.address());
  // Stores the value that the refused callers then try to read, overwrite and delete. The same
  // stub reads it after each of them: "overwritten" would show that a Put ran, and a missing key
  // that a Del did.
  ASSERT_EQ(kvtest::callWithin(*good, Method::Put, "k", "kept", kCallLimit), "kept");

  const CallerCase refused[] = {{"no certificate", Caller::NoCertificate},
                                {"a certificate of another CA", Caller::OtherCa},
                                {"an expired certificate", Caller::Expired},
                                {"plaintext", Caller::Plaintext}};
  for (const CallerCase& c : refused) {
    SCOPED_TRACE(std::string("caller with ") + c.name);
    auto stub = stubFor(server.address(), credentialsOf(c.caller));
    for (Method m : {Method::Get, Method::Put, Method::Del}) {
      const Outcome outcome = callOnce(*stub, m, "k", "overwritten");
      // UNAVAILABLE is what gRPC reports when no connection could be made. A refusal by a handler
      // would arrive as another status, over a connection that had been let in.
      EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNAVAILABLE)
          << kvtest::nameOf(m) << ": " << outcome.status.error_message();
      EXPECT_EQ(outcome.value, "") << kvtest::nameOf(m);
    }
    // Nothing of theirs ran, and a good caller is served as before.
    EXPECT_EQ(kvtest::callWithin(*good, Method::Get, "k", "", kCallLimit), "kept");
    ASSERT_TRUE(server.process().running()) << server.process().out();
  }
  // The refusals were in the handshake: the log has no call line of theirs.
  const std::string out = server.process().out();
  EXPECT_EQ(out.find("overwritten"), std::string::npos) << out;
  EXPECT_NE(out.find("Listening on " + server.address() + " TLS, client certificates required"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  EXPECT_EQ(healthOf(server.address(), credentialsOf(Caller::Good)), "SERVING");
}

TEST(TlsPort, WithoutAClientCaServesCallersWithoutCertificatesButNotPlaintext) {
  AccessServer server(kTlsLines);
  ASSERT_TRUE(server.ready());
  auto anonymous = stubFor(server.address(), credentialsOf(Caller::NoCertificate));
  EXPECT_EQ(kvtest::callWithin(*anonymous, Method::Put, "k", "v", kCallLimit), "v");
  auto plaintext = stubFor(server.address(), grpc::InsecureChannelCredentials());
  EXPECT_EQ(callOnce(*plaintext, Method::Get, "k", "").status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The text ends with the escape byte that begins the colour reset, so it matches only where the
  // line stops after "TLS". With a client CA the line goes on with ", client certificates
  // required" and would not match.
  EXPECT_NE(server.process().out().find("Listening on " + server.address() + " TLS\x1b"), std::string::npos)
      << server.process().out();
}

TEST(TlsPort, TakesTls12AndRefusesOlderVersions) {
  AccessServer server(std::string(kTlsLines) + kClientCaLine);
  ASSERT_TRUE(server.ready());
  const auto& c = certificates();
  // The client's own floor is lowered, so that what refuses is the server.
  constexpr const char* kNoSession = "Cipher is (NONE)";
  // The echo gives s_client an end of input, so it leaves after the handshake instead of waiting
  // for a user, and timeout bounds it should it hang. Security level 0 is needed because newer
  // OpenSSL releases do not offer TLS 1.0 and 1.1 at the default level; the client would then fail
  // by itself and prove nothing about the server.
  const std::string client = "echo | timeout 20 openssl s_client -connect " + server.address() + " -CAfile '" +
                             c.caFile() + "' -cert '" + c.client().certFile + "' -key '" + c.client().keyFile +
                             "' -alpn h2 -cipher DEFAULT@SECLEVEL=0 ";
  // The control run: the same command with the same certificate succeeds with TLS 1.2, so the
  // failures below come from the version alone.
  const kvtest::CommandRun tls12 = kvtest::runCommand(client + "-tls1_2");
  EXPECT_NE(tls12.output.find("Protocol  : TLSv1.2"), std::string::npos) << tls12.output;
  EXPECT_EQ(tls12.output.find(kNoSession), std::string::npos) << tls12.output;
  for (const char* older : {"-tls1_1", "-tls1"}) {
    const kvtest::CommandRun run = kvtest::runCommand(client + older);
    EXPECT_NE(run.status, 0) << older << ":\n" << run.output;
    EXPECT_NE(run.output.find(kNoSession), std::string::npos) << older << ":\n" << run.output;
  }
  EXPECT_TRUE(server.process().running());
}

// A TCP connection that starts a TLS handshake and never finishes it: the
// header of a ClientHello record and the first bytes of its body.
class StalledHandshake {
 public:
  // Connects and sends in the constructor; any step that fails leaves connected() false instead of
  // throwing. The socket stays open until destruction, so the server sees a peer that is there but
  // silent.
  explicit StalledHandshake(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const unsigned char start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    // The steps run in order and stop at the first failure. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return, where SIGPIPE would end the whole test program.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, start, sizeof start, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof start);
  }
  ~StalledHandshake() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, and a copy would close it twice. This is why the test keeps
  // its connections behind unique_ptr in a vector.
  StalledHandshake(const StalledHandshake&) = delete;
  StalledHandshake& operator=(const StalledHandshake&) = delete;
  bool connected() const { return connected_; }
  // Whether the server has closed it (end of stream or reset), waiting up
  // to `limit`.
  bool closedWithin(std::chrono::milliseconds limit) {
    // An orderly close and a reset both wake poll, and recv then returns 0 or -1. A byte received
    // means that the server answered and has not been seen to close, which counts as not closed,
    // as does a poll that times out.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The value of the server's unlabelled metric `name`, from its metrics.
std::optional<long> metricValue(int metricsPort, const std::string& name) {
  auto reply = kvtest::httpGet(metricsPort, "/metrics", kCallLimit);
  if (!reply) return std::nullopt;
  std::smatch m;
  // The newline in front ties the name to the start of a line, so "# HELP" and "# TYPE" lines do
  // not match, and the space after it rules out longer names and samples with labels. From
  // "\ntavrin_connections_held 400" the result is 400. A failed fetch and an absent metric both
  // give nullopt.
  if (!std::regex_search(reply->body, m, std::regex("\n" + name + " ([0-9]+)"))) return std::nullopt;
  return std::stol(m[1]);
}

// The server's figure of held connections, from its metrics.
std::optional<long> connectionsHeld(int metricsPort) { return metricValue(metricsPort, "tavrin_connections_held"); }

// A caller that speaks plaintext HTTP/2 to the TLS port, as a gRPC client
// without TLS does: whether the server closed its connection within `limit`.
bool refusedInPlaintext(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Starts as true when the preface was sent, and is then withdrawn if time runs out. The loop is
  // left with it still true only through the break, on end of stream or a reset; if the connection
  // or the send failed, the loop does not run and the result is false.
  bool closed = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(preface.size());
  const auto end = std::chrono::steady_clock::now() + limit;
  for (char buffer[256]; closed;) {
    // The limit covers the whole exchange, not each read: with 10 s in total and an alert read
    // after 1 s, the next poll waits at most 9 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) closed = false;
    else if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;  // a TLS alert comes first, then the end
  }
  if (fd >= 0) ::close(fd);
  return closed;
}

// How often `part` stands in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Counts occurrences that do not overlap: "aa" stands twice in "aaaa". The search moves on by
  // the length of `part`, which therefore must not be empty.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(TlsPort, RefusedCallersAreAllCountedButWriteABoundedNumberOfLines) {
  constexpr int kRefused = 300;
  const int metricsPort = kvtest::freePort();
  // Taken before the server is launched, so the time measured from here is no shorter than the
  // server's own running time and the bound on log lines below does not come out too tight.
  const auto start = std::chrono::steady_clock::now();
  AccessServer server(std::string(kTlsLines) + kClientCaLine, TAVRIN_BIN, metricsPort);
  ASSERT_TRUE(server.ready());
  // One caller at a time, each seen closed before the next connects. With the last one closed, the
  // counter can be compared for equality at once, without polling.
  for (int i = 0; i < kRefused; ++i) ASSERT_TRUE(refusedInPlaintext(server.port(), kCallLimit)) << "caller " << i;
  // Each is counted as its handshake fails, before its connection closes.
  EXPECT_EQ(metricValue(metricsPort, "tavrin_tls_handshakes_refused_total"), kRefused);
  EXPECT_EQ(kvtest::callWithin(*goodStub(server.address()), Method::Put, "k", "served", kCallLimit), "served");
  // The first went out at once; the others of each 10 s make one line at
  // its end: at most one line for each 10 s begun since the start.
  ASSERT_TRUE(server.process().waitForOutput("TLS handshake refused: Handshake failed with fatal error", kStartLimit));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string out = server.process().out();
  EXPECT_GE(occurrences(out, "TLS handshake"), 1u);
  // Dividing the durations drops the fraction: after 12 s the bound is 1 + 1 = 2 lines, after 9 s
  // it is 1, however many of the 300 callers were refused.
  EXPECT_LE(occurrences(out, "TLS handshake"), 1 + static_cast<size_t>(elapsed / 10s)) << out;
  EXPECT_NE(out.find("wrong version number"), std::string::npos) << out;
  // Nothing of gRPC's own goes to standard error.
  EXPECT_EQ(server.process().err().find("Handshake failed"), std::string::npos) << server.process().err();
  EXPECT_TRUE(server.process().running());
}

TEST(TlsPort, StalledHandshakesAreHeldAgainstTheBoundAndClosedByTheIdleLimitWhileGoodCallersAreServed) {
  constexpr int kStalled = 400;
  const int metricsPort = kvtest::freePort();
  // This build closes connections idle for 3 s (ServerLimits.h); gRPC's own
  // handshake time limit is two minutes, far beyond what the test waits.
  AccessServer server(std::string(kTlsLines) + kClientCaLine, TAVRIN_SHORT_IDLE_BIN, metricsPort);
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<StalledHandshake>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<StalledHandshake>(server.port()));
    ASSERT_TRUE(stalled.back()->connected()) << "connection " << i;
  }
  // Each stalled one is a connection held, as any other is.
  long held = 0;
  // Polls because a finished connect on the client's side does not mean that the server has
  // counted the connection yet. 200 looks with 50 ms between them give it about 10 s plus the
  // fetches; a failed fetch counts as 0 and is tried again.
  for (int look = 0; look < 200 && held < kStalled; ++look) {
    held = connectionsHeld(metricsPort).value_or(0);
    if (held < kStalled) std::this_thread::sleep_for(50ms);
  }
  // At least, not exactly: other connections open at that moment may be in the figure too.
  EXPECT_GE(held, kStalled);
  auto good = goodStub(server.address());
  const auto callStart = std::chrono::steady_clock::now();
  EXPECT_EQ(kvtest::callWithin(*good, Method::Put, "k", "v", kCallLimit), "v");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - callStart);
  // Goes into the test report for comparison between runs. Nothing is asserted of it beyond the
  // call's own limit.
  RecordProperty("good_call_ms_beside_stalled_handshakes", std::to_string(took.count()));
  int closed = 0;
  // The connections are waited for one after the other, but their idle times run side by side, so
  // once the first has closed the rest should follow soon. Waiting 60 s stays below gRPC's two
  // minutes, so a close seen in that time is put down to the idle limit.
  for (auto& connection : stalled) closed += connection->closedWithin(60s) ? 1 : 0;
  EXPECT_EQ(closed, kStalled);
  // The good caller's own connection has been as idle meanwhile: a new one.
  EXPECT_EQ(kvtest::callWithin(*goodStub(server.address()), Method::Get, "k", "", kCallLimit), "v");
  EXPECT_TRUE(server.process().running());
}

// ---------------------------------------------------------------------------
// The Unix-domain socket

std::unique_ptr<zelvor::Zelvor::Stub> socketStub(const std::string& path) {
  // No TLS on the socket: the file's mode and group decide who may connect.
  return stubFor("unix:" + path, grpc::InsecureChannelCredentials());
}

TEST(LocalSocket, ServesWithItsModeAndGroupBesideThePortAndGoesAtAStop) {
  AccessServer server("LISTENING_SOCKET tavrin.sock\nSOCKET_MODE 0640\n");
  ASSERT_TRUE(server.ready());
  const std::string path = server.tree().root() + "/tavrin.sock";
  struct stat st {};
  // lstat does not follow a symbolic link, so the socket itself has to stand at the path. The mask
  // 07777 keeps the set-id and sticky bits in the comparison, and the server inherits the test's
  // effective group, which the file is expected to carry.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, ::getegid());
  auto local = socketStub(path);
  // Written through the socket and read back through the port below, which shows that both lead to
  // the same store.
  EXPECT_EQ(kvtest::callWithin(*local, Method::Put, "k", "v", kCallLimit), "v");
  auto tcp = kvtest::makeStub(server.port());
  EXPECT_EQ(kvtest::callWithin(*tcp, Method::Get, "k", "", kCallLimit), "v");
  EXPECT_EQ(healthOf("unix:" + path, grpc::InsecureChannelCredentials()), "SERVING");
  EXPECT_NE(server.process().out().find("Listening on unix:" + path + " mode 0640"), std::string::npos)
      << server.process().out();
  // Stopped here and not left to the destructor, because the file can be checked only after the
  // server has gone. symlink_status would also notice a link left at the path.
  EXPECT_EQ(server.stop(), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the socket file stayed after the stop";
}

TEST(LocalSocket, ASocketLeftByAKilledServerIsReplaced) {
  kvtest::ScratchDir dir;
  // An absolute path outside both servers' trees, so that the second server meets the file the
  // first one left.
  const std::string path = dir.path() + "/left.sock";
  {
    AccessServer first("LISTENING_SOCKET " + path + "\n");
    ASSERT_TRUE(first.ready());
    // SIGKILL cannot be caught, so the server has no chance to remove its socket. The wait makes
    // sure that nobody listens on it when the second server starts.
    first.process().kill(SIGKILL);
    first.process().wait(kStartLimit);
  }
  // Checks the premise: without a file left behind, the second start would prove nothing about
  // replacing one.
  ASSERT_TRUE(fs::is_socket(path));
  AccessServer second("LISTENING_SOCKET " + path + "\n");
  ASSERT_TRUE(second.ready());
  auto local = socketStub(path);
  EXPECT_EQ(kvtest::callWithin(*local, Method::Put, "k", "v", kCallLimit), "v");
}

// What may stand at the socket's path that is not the server's to take.
enum class Occupant { RegularFile, Directory, LiveServer };

struct OccupiedCase {
  const char* name;
  Occupant occupant;
  const char* why;  // what the error line says of it
};

// GoogleTest finds this by argument lookup and prints the case's name; without it the parameter
// would appear as a dump of the struct's bytes.
void PrintTo(const OccupiedCase& c, std::ostream* os) { *os << c.name; }

class OccupiedSocketPath : public ::testing::TestWithParam<OccupiedCase> {};

TEST_P(OccupiedSocketPath, RefusesToStartAndTakesNothingOfTheOthers) {
  const OccupiedCase& c = GetParam();
  kvtest::ScratchDir dir;
  const std::string path = dir.path() + "/tavrin.sock";
  std::unique_ptr<AccessServer> live;
  if (c.occupant == Occupant::RegularFile) kvtest::writeFile(path, "not a socket\n");
  if (c.occupant == Occupant::Directory) fs::create_directory(path);
  if (c.occupant == Occupant::LiveServer) {
    live = std::make_unique<AccessServer>("LISTENING_SOCKET " + path + "\n");
    ASSERT_TRUE(live->ready());
    ASSERT_EQ(kvtest::callWithin(*socketStub(path), Method::Put, "k", "first", kCallLimit), "first");
  }
  struct stat before {};
  // The inode noted here is compared after the refused start. A file removed and made again under
  // the same name would normally have another, which a check for mere existence would miss.
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  AccessServer second("LISTENING_SOCKET " + path + "\n");
  // The server has to end by itself with status 1: no signal is sent and ready() is not called.
  EXPECT_EQ(second.process().wait(kStartLimit), 1) << second.process().out();
  const std::string out = second.process().out();
  EXPECT_NE(out.find("LISTENING_SOCKET in ../../Tavrin.conf: "), std::string::npos) << out;
  EXPECT_NE(out.find(c.why), std::string::npos) << out;
  EXPECT_EQ(out.find(kvtest::kListening), std::string::npos) << out;

  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the other's file went";
  EXPECT_EQ(after.st_ino, before.st_ino);
  if (c.occupant == Occupant::RegularFile) {
    EXPECT_EQ(kvtest::readFile(path), "not a socket\n");
  }
  if (live) {
    // A new connection through the path, not one kept from before: it succeeds only if the name
    // still leads to the first server's socket.
    EXPECT_EQ(kvtest::callWithin(*socketStub(path), Method::Get, "k", "", kCallLimit), "first");
  }
}

// The lambda gives each case a readable suffix, as in
// LocalSocket/OccupiedSocketPath.RefusesToStartAndTakesNothingOfTheOthers/Directory. GoogleTest
// needs these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    LocalSocket, OccupiedSocketPath,
    ::testing::Values(OccupiedCase{"RegularFile", Occupant::RegularFile, "is a regular file, not a socket"},
                      OccupiedCase{"Directory", Occupant::Directory, "is a directory, not a socket"},
                      OccupiedCase{"LiveServer", Occupant::LiveServer, "a server is listening on"}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory every user may enter, for what another user runs; removed
// with what it holds.
class SharedScratch {
 public:
  SharedScratch() {
    std::string name = (fs::temp_directory_path() / "tavrin-access-XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given, hence the writable string. It
    // makes the directory with mode 0700, which would keep the other user out, so the chmod opens
    // it for entering and reading. On failure path() is empty, which the test checks before use.
    path_ = ::mkdtemp(name.data()) != nullptr ? name : "";
    if (!path_.empty()) ::chmod(path_.c_str(), 0755);
  }
  ~SharedScratch() {
    // The overload with an error code does not throw, so a failed removal cannot end the program
    // from within a destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Mobrel run as `user` with runuser, from a copy of it in `dir` (the build
// tree may be out of that user's reach), over the socket at `socket`.
kvtest::CommandRun mobrelAs(const std::string& user, const std::string& dir, const std::string& socket,
                            const std::string& commands) {
  // Mobrel looks for its files one level above its working directory, so it is started in run/
  // with the configuration and settings beside that directory.
  fs::create_directories(dir + "/run");
  fs::copy_file(MOBREL_BIN, dir + "/Mobrel", fs::copy_options::overwrite_existing);
  kvtest::writeFile(dir + "/Mobrel.conf", commands);
  kvtest::writeFile(dir + "/Mobrel.settings", "SOCKET " + socket + "\n");
  // Modes are set outright because the umask may have narrowed them at creation, and the other
  // user needs to enter both directories, run the program and read the two text files. The empty
  // entry stands for `dir` itself.
  for (const char* p : {"", "/run", "/Mobrel", "/Mobrel.conf", "/Mobrel.settings"}) {
    ::chmod((dir + p).c_str(), std::string(p) == "/Mobrel.conf" || std::string(p) == "/Mobrel.settings" ? 0644 : 0755);
  }
  return kvtest::runCommand("cd '" + dir + "/run' && runuser -u " + user + " -- ../Mobrel");
}

TEST(LocalSocket, AUserOutsideItsModeIsRefusedAndOneInsideIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "runuser needs root to act as another user";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody on this system";
  if (kvtest::runCommand("command -v runuser").status != 0) GTEST_SKIP() << "no runuser on this system";
  // Declared before the servers, so it is destroyed after them: they have been stopped before the
  // directory with their sockets is removed.
  SharedScratch shared;
  ASSERT_FALSE(shared.path().empty());
  const std::string closed = shared.path() + "/closed.sock";
  const std::string open = shared.path() + "/open.sock";
  AccessServer owners("LISTENING_SOCKET " + closed + "\n");  // 0660, root's group
  AccessServer everyone("LISTENING_SOCKET " + open + "\nSOCKET_MODE 0666\n");
  ASSERT_TRUE(owners.ready());
  ASSERT_TRUE(everyone.ready());

  const kvtest::CommandRun refused = mobrelAs("nobody", shared.path() + "/a", closed, "PUT k intruder\nGET k\n");
  // Mobrel exits with 0 even when its calls fail, so the refusal has to be read from its output
  // and from the server's log, which must not contain the value it tried to store.
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("Zelvor received PUT: RPC failed"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("Zelvor received GET: RPC failed"), std::string::npos) << refused.output;
  EXPECT_EQ(owners.process().out().find("intruder"), std::string::npos);

  const kvtest::CommandRun served = mobrelAs("nobody", shared.path() + "/b", open, "PUT k guest\nGET k\n");
  EXPECT_NE(served.output.find("Zelvor received GET: guest"), std::string::npos) << served.output;
}

TEST(LocalSocket, MobrelCallsOverTheSocketNamedInItsSettings) {
  AccessServer server("LISTENING_SOCKET tavrin.sock\n");
  ASSERT_TRUE(server.ready());
  kvtest::MobrelTree client;
  client.writeCommands("PUT k over-the-socket\nGET k\nDEL k\nGET k\n");
  // The path is absolute because client and server live in different trees, and a relative one
  // would be looked up from the client's side.
  kvtest::writeFile(client.workdir() + "/../Mobrel.settings", "SOCKET " + server.tree().root() + "/tavrin.sock\n");
  const kvtest::MobrelRun run = client.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Zelvor received GET: over-the-socket"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Zelvor received GET: key not found"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------------------
// Settings that cannot work

struct RefusedAccess {
  const char* name;
  std::string lines;      // added to a configuration that works
  const char* key;        // the key the error line names
  const char* why;        // and what it says
  // The default initialiser lets a case leave this out; an empty command is not run.
  std::string prepare{};  // a shell command run in the tree's root first
};

void PrintTo(const RefusedAccess& c, std::ostream* os) { *os << c.name; }

class RefusedAccessSetting : public ::testing::TestWithParam<RefusedAccess> {};

TEST_P(RefusedAccessSetting, StopsTheStartWithOneLineNamingTheKeyAndTheFile) {
  const RefusedAccess& c = GetParam();
  SCOPED_TRACE("access lines:\n" + c.lines);
  kvtest::TavrinTree tree;
  // Copied before `prepare` runs, as some of those commands change the mode of a copied key or add
  // a file beside it. The tree belongs to this case alone, so the next one starts from good
  // certificates.
  copyCertificates(tree.root());
  if (!c.prepare.empty()) {
    const kvtest::CommandRun prepared = kvtest::runCommand("cd '" + tree.root() + "' && " + c.prepare);
    ASSERT_EQ(prepared.status, 0) << prepared.output;
  }
  tree.writeConfig(kvtest::tavrinConfig(kvtest::freePort(), 4, 1, 2, "LRU") + c.lines);
  kvtest::Process server(TAVRIN_BIN, {}, tree.workdir());
  ASSERT_EQ(server.wait(kStartLimit), 1) << server.out();
  const std::string out = server.out();
  EXPECT_EQ(out.find(kvtest::kListening), std::string::npos) << out;
  std::vector<std::string> errors;
  // Error lines are found by the terminal sequence for red text. Each match is kept up to its
  // line's end, or to the end of the output when no newline follows, and ++at steps past it for
  // the next search. Two red lines give two entries, which the assertion below rejects.
  for (size_t at = 0; (at = out.find("\x1b[31m", at)) != std::string::npos; ++at) {
    errors.push_back(out.substr(at, out.find('\n', at) - at));
  }
  ASSERT_EQ(errors.size(), 1u) << out;
  EXPECT_NE(errors[0].find(std::string("| Tavrin | ") + c.key + " in ../../" + kConfigName + ": "), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;

  // --check-config refuses it for the same reason.
  kvtest::Process check(TAVRIN_BIN, {"--check-config"}, tree.workdir());
  EXPECT_EQ(check.wait(kStartLimit), 1) << check.out() << check.err();
  EXPECT_NE(check.err().find(std::string(c.key) + " in ../../" + kConfigName + ": "), std::string::npos)
      << check.err();
  EXPECT_NE(check.err().find(c.why), std::string::npos) << check.err();
}

// The texts tell apart causes that lie close together. Mode 0689 fails on its digits, as 8 and 9
// are not octal, while 4770 is octal but above 0777. A socket name of 120 characters exceeds the
// 107 bytes that fit a socket address beside its closing zero byte. A serial number file stands in
// for one that can be read but holds no PEM block.
INSTANTIATE_TEST_SUITE_P(
    Access, RefusedAccessSetting,
    ::testing::Values(
        RefusedAccess{"CertificateWithoutKey", "TLS_CERT_FILE tls/server.crt\n", "TLS_CERT_FILE",
                      "needs TLS_KEY_FILE beside it"},
        RefusedAccess{"KeyWithoutCertificate", "TLS_KEY_FILE tls/server.key\n", "TLS_KEY_FILE",
                      "needs TLS_CERT_FILE beside it"},
        RefusedAccess{"ClientCaWithoutTls", kClientCaLine, "TLS_CLIENT_CA_FILE", "needs TLS"},
        RefusedAccess{"CertificateMissing", "TLS_CERT_FILE tls/none.crt\nTLS_KEY_FILE tls/server.key\n",
                      "TLS_CERT_FILE", "tls/none.crt: No such file or directory"},
        RefusedAccess{"CertificateIsADirectory", "TLS_CERT_FILE tls\nTLS_KEY_FILE tls/server.key\n", "TLS_CERT_FILE",
                      "it is a directory"},
        RefusedAccess{"CertificateNotPem", "TLS_CERT_FILE tls/ca.srl\nTLS_KEY_FILE tls/server.key\n",
                      "TLS_CERT_FILE", "no PEM certificate in"},
        RefusedAccess{"CertificateEmptyPath", "TLS_CERT_FILE \nTLS_KEY_FILE tls/server.key\n", "TLS_CERT_FILE",
                      "no path given"},
        RefusedAccess{"KeyMissing", "TLS_CERT_FILE tls/server.crt\nTLS_KEY_FILE tls/none.key\n", "TLS_KEY_FILE",
                      "No such file or directory"},
        RefusedAccess{"KeyNotPem", "TLS_CERT_FILE tls/server.crt\nTLS_KEY_FILE tls/bad.key\n", "TLS_KEY_FILE",
                      "no PEM private key in", "echo nonsense > tls/bad.key && chmod 600 tls/bad.key"},
        RefusedAccess{"KeyOfAnotherCertificate", "TLS_CERT_FILE tls/server.crt\nTLS_KEY_FILE tls/client.key\n",
                      "TLS_KEY_FILE", "does not match the certificate in"},
        RefusedAccess{"KeyReadableByTheGroup", kTlsLines, "TLS_KEY_FILE",
                      "group or others may read", "chmod 640 tls/server.key"},
        RefusedAccess{"KeyReadableByOthers", kTlsLines, "TLS_KEY_FILE", "(mode 0604)", "chmod 604 tls/server.key"},
        RefusedAccess{"ClientCaMissing", std::string(kTlsLines) + "TLS_CLIENT_CA_FILE tls/none.crt\n",
                      "TLS_CLIENT_CA_FILE", "No such file or directory"},
        RefusedAccess{"ClientCaNotPem", std::string(kTlsLines) + "TLS_CLIENT_CA_FILE tls/ca.srl\n",
                      "TLS_CLIENT_CA_FILE", "no PEM certificate in"},
        RefusedAccess{"SocketDirectoryMissing", "LISTENING_SOCKET none/tavrin.sock\n", "LISTENING_SOCKET",
                      "none does not exist"},
        RefusedAccess{"SocketPathTooLong", "LISTENING_SOCKET " + std::string(120, 's') + "\n", "LISTENING_SOCKET",
                      "longer than 107 bytes"},
        RefusedAccess{"SocketModeNotOctal", "LISTENING_SOCKET tavrin.sock\nSOCKET_MODE 0689\n", "SOCKET_MODE",
                      "octal mode from 0 to 0777, read 0689"},
        RefusedAccess{"SocketModeTooWide", "LISTENING_SOCKET tavrin.sock\nSOCKET_MODE 4770\n", "SOCKET_MODE",
                      "read 4770"},
        RefusedAccess{"SocketModeEmpty", "LISTENING_SOCKET tavrin.sock\nSOCKET_MODE\n", "SOCKET_MODE",
                      "octal mode"},
        RefusedAccess{"SocketModeWithoutSocket", "SOCKET_MODE 0600\n", "SOCKET_MODE", "needs LISTENING_SOCKET"}),
    [](const auto& info) { return std::string(info.param.name); });

// Mobrel's settings that cannot work stop it before any call, with status 2.
TEST(MobrelSettings, ThatCannotWorkStopItBeforeAnyCall) {
  struct Case {
    const char* name;
    std::string settings;
    // Looked for on standard error. The text begins with the key at fault in most cases, so a
    // refusal for some other reason does not pass.
    const char* said;
  };
  const Case cases[] = {
      {"CaMissing", "TLS_CA_FILE tls/none.crt\n", "TLS_CA_FILE in ../Mobrel.settings: cannot read"},
      {"KeyWithoutCertificate", "TLS_CA_FILE tls/ca.crt\nTLS_KEY_FILE tls/client.key\n",
       "TLS_KEY_FILE in ../Mobrel.settings: needs TLS_CERT_FILE"},
      {"CertificateWithoutCa", "TLS_CERT_FILE tls/client.crt\nTLS_KEY_FILE tls/client.key\n",
       "TLS_CA_FILE in ../Mobrel.settings: missing"},
      {"SocketBesideTls", "SOCKET x.sock\nTLS_CA_FILE tls/ca.crt\n", "SOCKET in ../Mobrel.settings"},
      {"KeyOfAnother", "TLS_CA_FILE tls/ca.crt\nTLS_CERT_FILE tls/client.crt\nTLS_KEY_FILE tls/server.key\n",
       "does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so no settings file of an earlier case is left to be read.
    kvtest::MobrelTree client;
    const std::string root = client.workdir() + "/..";
    copyCertificates(root);
    client.writeCommands("PUT k v\n");
    kvtest::writeFile(root + "/Mobrel.settings", c.settings);
    kvtest::Process mobrel(MOBREL_BIN, {}, client.workdir());
    EXPECT_EQ(mobrel.wait(kCallLimit), 2) << mobrel.out() << mobrel.err();
    EXPECT_NE(mobrel.err().find(c.said), std::string::npos) << mobrel.err();
    // No server runs in this test, and a call that was tried and failed would still print "Zelvor
    // received PUT: RPC failed". The absence of that prefix is what shows that Mobrel stopped
    // before calling.
    EXPECT_EQ(mobrel.out().find("Zelvor received"), std::string::npos) << mobrel.out();
  }
}

}  // namespace
