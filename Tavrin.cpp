// Tavrin: the key-value server. Reads "../../Tavrin.conf" once, loads the
// metadata index once, makes both caches (the serving one takes the index)
// and serves the Zelvor service on
// "localhost:" + LISTENING_PORT with its completion queues and worker threads
// (in TLS when the configuration says so), and on a Unix-domain socket when
// it names one.
#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <chrono>
#include <condition_variable>
#ifdef KV_LOCK_STATS
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "ServerSettings.h"
#include "base/GiveBackMemory.h"
#include "base/MutexLock.h"
#include "compaction/CompactionScheduler.h"
#include "keyvalue.grpc.pb.h"
#include "kvcache/LRUCache.h"
#include "logs/BoundedOutput.h"
#include "logs/colorlog.h"
#include "metrics/CallMetrics.h"
#include "metrics/GrpcLogLines.h"
#include "metrics/MetricsEndpoint.h"
#include "metrics/SlowCalls.h"
#include "metrics/StateCollector.h"
#include "metrics/SyncCollector.h"
#include "programs/ProgramHelp.h"
#include "service/AccessCredentials.h"
#include "service/AccessSettings.h"
#include "service/ConnectionListener.h"
#include "service/HealthService.h"
#include "service/KeyValueCallDatServiceImpl.h"
#include "service/OpenFileLimit.h"
#include "service/ServerLimits.h"
#include "service/StoreHealth.h"
#include "store/UnsoundLineRepair.h"
#include "store/directory/DirectoryLock.h"
#include "store/directory/WorkingDirectory.h"
#include "store/durability/StoreSync.h"
#include "store/durability/Syncer.h"
#include "store/format/IoErrors.h"
#include "store/format/ShardLengths.h"

namespace {

constexpr const char* kTag = "Tavrin";
constexpr int32_t kLruPolicy = 1;
// How long a stopping server lets its calls finish before it cancels them.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
using grpc::health::v1::HealthCheckResponse;

#ifdef KV_LOCK_STATS
// The lock statistics build reports when the server is ended: SIGTERM and
// SIGINT are blocked in every thread (main blocks them before any thread
// starts) and taken here, where the cache's figures go to standard error.
void blockEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void reportLockStatsOnEnd(Cache& cache, const char* tag) {
  std::thread([&cache, tag] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int signal = 0;
    sigwait(&set, &signal);
    {
      MutexLock lock(cache.store.mutex);
      cache.store.lockStats.report(stderr, tag);
    }
    std::fflush(stderr);
    _exit(0);
  }).detach();
}
#endif

void writeGrpcLine(const GrpcLogLines::Line& line) {
  switch (line.level) {
    case GrpcLogLines::Level::Info: INFO(kTag, line.message); break;
    case GrpcLogLines::Level::Warn: WARN(kTag, line.message); break;
    case GrpcLogLines::Level::Error: ERROR(kTag, line.message); break;
  }
}

// gRPC's log function: any of its threads, at any time.
void logFromGrpc(gpr_log_func_args* args) {
  const GrpcLogLines::Severity severity = args->severity == GPR_LOG_SEVERITY_ERROR  ? GrpcLogLines::Severity::Error
                                          : args->severity == GPR_LOG_SEVERITY_INFO ? GrpcLogLines::Severity::Info
                                                                                    : GrpcLogLines::Severity::Debug;
  if (auto line = GrpcLogLines::process().take(severity, args->file != nullptr ? args->file : "", args->line,
                                               args->message != nullptr ? args->message : "")) {
    writeGrpcLine(*line);
  }
}

// gRPC's own log lines go to the server's log, bounded (GrpcLogLines), in
// place of its standard error, where a refused TLS caller would each write
// one: a thread ticks for the lines that sum up what was held back. A
// server without that thread logs on, and says so.
void routeGrpcLog() {
  gpr_set_log_function(logFromGrpc);
  try {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(GrpcLogLines::kTick);
        for (const GrpcLogLines::Line& line : GrpcLogLines::process().tick()) writeGrpcLine(line);
      }
    }).detach();
  } catch (const std::system_error& e) {
    ERROR(kTag, std::string("cannot start the thread that sums up gRPC's held-back log lines: ") + e.what());
  }
}

// Why the server cannot run with the configuration `config`, read from a
// file that was (`readable`) or was not there to read; nothing when it can.
// Every key's range is checked here, and the access keys' files (into
// *access), before anything is loaded or listened on; `Tavrin
// --check-config` asks the same.
std::optional<std::string> configurationRefusal(bool readable, const std::map<std::string, int32_t>& config,
                                                AccessSettings* access) {
  if (!readable) return std::string("cannot read configuration file ") + kServerConfigPath;
  const int32_t cacheSize = settingValue(config, "CACHE_SIZE");
  if (cacheSize < 1) return "CACHE_SIZE must be 1 or more, read " + std::to_string(cacheSize);
  // A number, as every key but the policy is read: 0 or 1, where a word
  // would read as 0 whatever it said.
  const int32_t logOperations = settingValue(config, "LOG_OPERATIONS");
  if (logOperations != 0 && logOperations != 1) {
    return "LOG_OPERATIONS must be 0 or 1, read " + std::to_string(logOperations);
  }
  const int32_t slowCallMs = settingValue(config, "SLOW_CALL_MS");
  if (slowCallMs < 0) return "SLOW_CALL_MS must be 0 or more, read " + std::to_string(slowCallMs);
  std::string why;
  if (!CompactionSettings::from(config, why)) return why;
  if (!syncModeFromCode(settingValue(config, "SYNC"))) return std::string("SYNC must be no, everysec or always");
  const int32_t queues = settingValue(config, "COMPLETION_QUEUE");
  if (settingValue(config, "THREAD_POOL_SIZE") >= 1 && queues < 1) {
    return "COMPLETION_QUEUE must be 1 or more, read " + std::to_string(queues);
  }
  // The access keys last: their files are read and checked (AccessSettings.h).
  std::optional<AccessSettings> read = readAccessSettings(fromWorkingDirectory(kServerConfigPath), kServerConfigPath, &why);
  if (!read) return why;
  *access = std::move(*read);
  return std::nullopt;
}

// `Tavrin --check-config`: the configuration read as a start reads it, every
// setting printed on `out`, the refusal on `err`. Takes no lock, opens no
// port, reads no store. 0 when a start would take the configuration, 1
// when it would refuse it (or the answer could not be written).
int checkConfiguration(std::ostream& out, std::ostream& err) {
  const std::string path = fromWorkingDirectory(kServerConfigPath);
  const bool readable = std::ifstream(path).good();
  const std::map<std::string, int32_t> config = FileService().getConfig();
  out << "Tavrin " << projectVersion() << ": configuration " << path << "\n";
  if (readable) {
    for (const std::string& line : describeSettings(config, accessSettingTexts(path))) out << line << "\n";
  }
  AccessSettings access;
  const std::optional<std::string> refusal = configurationRefusal(readable, config, &access);
  if (!refusal) out << "the configuration is usable\n";
  out.flush();
  if (!out) {
    err << "Tavrin: cannot write to standard output\n";
    return 1;
  }
  if (refusal) {
    err << "Tavrin: the configuration is refused: " << *refusal << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Owns the gRPC server, its completion queues, the configuration and both
// caches. configMap and completionQueueList are complete before the first
// worker starts and only read afterwards; the caches guard themselves.
class KeyValueServerImpl {
 public:
  // Serves the working directory, whose lock `dataDirectory` is. The
  // configuration is read, logged and checked first: a refused one loads
  // nothing.
  explicit KeyValueServerImpl(std::unique_ptr<DirectoryLock> dataDirectory) {
    const bool configReadable = std::ifstream(fromWorkingDirectory(kServerConfigPath)).good();
    configMap = FileService().getConfig();
    if (configReadable) {
      const std::map<std::string, std::string> texts = accessSettingTexts(fromWorkingDirectory(kServerConfigPath));
      for (const std::string& line : describeSettings(configMap, texts)) INFO(kTag, "setting " + line);
    }
    if (const std::optional<std::string> refusal = configurationRefusal(configReadable, configMap, &access)) {
      ERROR(kTag, *refusal);
      return;
    }
    configUsable = true;
    // The data directory is opened once: every file of the store is named
    // relative to it from here on, whatever the working directory.
    std::string metadataError;
    std::string unreadable = kMetadataPath;
    servedVersion = StoreVersion::open(".", metadataError);
    if (servedVersion) {
      servedVersion->holdLock(std::move(dataDirectory));
      // A metadata file that is there but cannot be read is not an empty
      // store: serving would answer "key not found" for every stored key.
      metadataReadable = servedVersion->load(&metadataError, /*checkShards=*/true, &unreadable);
    }
    if (metadataReadable) {
      INFO(kTag, "Fetching metadata completed!");
      // A checksums file cut short or damaged stops nothing: the records
      // from there on are served unchecked.
      const std::string checksums = servedVersion->index.checksums().report();
      if (!checksums.empty()) ERROR(kTag, checksums);
      const uint64_t unsound = servedVersion->index.unsoundLines();
      if (unsound > 0) {
        WARN(kTag, "Skipped " + std::to_string(unsound) +
                       " metadata lines whose records are not in their shards (run tavrin-store check)");
        std::string restateError;
        repairUnsoundLines(*servedVersion, restateError);
        if (!restateError.empty()) ERROR(kTag, restateError);
      }
    } else {
      ERROR(kTag, "cannot read " + unreadable + ": " + metadataError);
    }
  }

  ~KeyValueServerImpl() {
    WARN(kTag, "Shutting down the server");
    metricsEndpoint.reset();  // its threads read the caches and the listener
    listener.stop();
    stopServer();
    for (auto& cq : completionQueueList) {
      cq->Shutdown();
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) delete static_cast<CallData*>(tag);
    }
    // The server goes before the queues it polls.
    server.reset();
  }

  // Serves until the process is ended; returns the exit status when no
  // worker was started (0), or when the settings or the listening port are
  // unusable or a thread cannot be made (1).
  int Run() {
    // Each refusal was logged at construction.
    if (!configUsable || !metadataReadable) return 1;
    colorlog::setOperationLines(settingValue(configMap, "LOG_OPERATIONS") == 1);
    SlowCalls::process().setThreshold(std::chrono::milliseconds(settingValue(configMap, "SLOW_CALL_MS")));
    const std::string server_address = "localhost:" + std::to_string(config("LISTENING_PORT"));
    // gRPC would take a number above 65535 modulo 65536 and listen on some other port.
    if (config("LISTENING_PORT") > 65535) {
      ERROR(kTag, "cannot listen on " + server_address);
      return 1;
    }
    if (!startSyncing()) return 1;
    const size_t openFiles = raiseOpenFileLimit();
    // Both caches are made, in this order, but only the one that serves
    // gets the index loaded above; the other never serves, so it holds none.
    const bool lruServes = config("CACHE_REPLACEMENT_TYPE") == kLruPolicy;
    lfuCache = std::make_unique<LFUCache>(config("CACHE_SIZE"), storageFor(!lruServes));
    lruCache = std::make_unique<LRUCache>(config("CACHE_SIZE"), storageFor(lruServes));
    servedVersion.reset();  // the serving cache's store holds it now
#ifdef KV_LOCK_STATS
    if (config("CACHE_REPLACEMENT_TYPE") == kLruPolicy) {
      reportLockStatsOnEnd(*lruCache, "LRUCache");
    } else {
      reportLockStatsOnEnd(*lfuCache, "LFUCache");
    }
#endif

    // Beside Zelvor on the same port: grpc.health.v1.Health, served by the
    // workers on the same queues, SERVING from the start for the server and
    // for Zelvor by name; and server reflection, for tools without our
    // schema, which must be switched on before the builder is made.
    health.statuses().set("", HealthCheckResponse::SERVING);
    health.statuses().set(zelvor::Zelvor::service_full_name(), HealthCheckResponse::SERVING);
    followStoreLatch(health.statuses(), zelvor::Zelvor::service_full_name());
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    applyServerLimits(builder);
    builder.RegisterService(&asyncService);
    builder.RegisterService(health.service());
    // With TLS the TCP connections go through gRPC's handshake: handed over
    // by descriptor like the plaintext ones, to an acceptor with the port's
    // credentials.
    if (access.tls()) {
      tlsAcceptor = builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, tlsCredentials(access));
    }
    for (int32_t i = 0; i < config("COMPLETION_QUEUE"); ++i) {
      INFO(kTag, "Initialize completion queue:" + std::to_string(i));
      completionQueueList.push_back(builder.AddCompletionQueue());
    }
    // The connections come from a listener of our own (see
    // ConnectionListener), so the gRPC server itself listens on nothing.
    std::string why;
    if (!listener.listen("localhost", std::to_string(config("LISTENING_PORT")), &why) ||
        !(server = builder.BuildAndStart())) {
      ERROR(kTag, "cannot listen on " + server_address + (why.empty() ? "" : ": " + why));
      return 1;
    }
    if (access.socket()) {
      if (!listener.listenLocal(access.socketPath, access.socketMode, &why)) {
        ERROR(kTag, std::string("LISTENING_SOCKET in ") + kServerConfigPath + ": " + why);
        return 1;
      }
      listener.removeSocketFileOnEndSignals();
    }
    // The metrics endpoint's descriptors are bounded, and kept beside the
    // reserve, so that its connections never take one the listener counts on.
    const size_t metricsDescriptors = config("METRICS_PORT") != 0 ? MetricsEndpoint::kDescriptors : 0;
    if (!startAccepting(maxConnectionsHeld(openFiles, metricsDescriptors, access.tls()))) return 1;
    if (!startMetrics()) return 1;
    WARN(kTag, " Server listening on " + server_address);
    logListeners(server_address);

    const int32_t threads = config("THREAD_POOL_SIZE");
    Cache::serveWithOneWorker(threads == 1);
    std::vector<std::thread> _threads;
    for (int32_t i = 0; i < threads; ++i) {
      int32_t cq_index = i % config("COMPLETION_QUEUE");
      try {
        _threads.emplace_back(&KeyValueServerImpl::HandleRpcCalls, this, cq_index);
      } catch (const std::system_error& e) {
        ERROR(kTag, "cannot start worker thread " + std::to_string(i) + ": " + e.what());
        stopWorkers(_threads);
        return 1;
      }
    }
    WARN(kTag, std::to_string(threads) + " working async threads spawned");
    if (threads >= 1) startCompactions();
    for (auto& thread : _threads) thread.join();
    return 0;
  }

 private:
  // A key the file did not give reads as 0, without being added.
  int32_t config(const std::string& key) const {
    auto it = configMap.find(key);
    return it == configMap.end() ? 0 : it->second;
  }

  // The store's version for a cache: for the serving one, the one this
  // server opened and loaded; for the other, an empty one.
  std::shared_ptr<StoreVersion> storageFor(bool serving) {
    return serving ? servedVersion : std::make_shared<StoreVersion>();
  }

  // Each listener and its security, once they all listen; nothing when the
  // configuration has no access key, the port then being plaintext alone.
  void logListeners(const std::string& tcpAddress) const {
    if (!access.tls() && !access.socket()) return;
    INFO(kTag, "Listening on " + tcpAddress + " " + tcpSecurity(access));
    if (access.socket()) INFO(kTag, "Listening on unix:" + access.socketPath + " " + socketModeText(access.socketMode));
  }

  // Sets the store's sync mode before any change is served: with a mode
  // that syncs, what is already in the data directory is synced first, and
  // everysec's thread is started. False, with an ERROR line, when either fails.
  bool startSyncing() {
    const SyncMode mode = *syncModeFromCode(config("SYNC"));
    std::string why;
    if (!StoreSync::process().configure(mode, mode != SyncMode::No, why)) {
      ERROR(kTag, "cannot sync the data directory: " + why);
      return false;
    }
    if (mode == SyncMode::No) return true;
    if (mode == SyncMode::EverySecond) {
      syncer = std::make_unique<Syncer>(StoreSync::process());
      if (!syncer->start(why)) {
        ERROR(kTag, "cannot start the sync thread: " + why);
        return false;
      }
    }
    INFO(kTag, std::string("Syncing the store: SYNC ") + syncModeName(mode));
    return true;
  }

  // The serving cache's store compacts itself from here on; a server that
  // cannot make the thread serves on without it.
  void startCompactions() {
    Cache& cache = config("CACHE_REPLACEMENT_TYPE") == kLruPolicy ? static_cast<Cache&>(*lruCache) : *lfuCache;
    std::string why;
    compactions = std::make_unique<CompactionScheduler>(ServingStore{cache.store},
                                                        *CompactionSettings::from(configMap, why), &compactionRecord);
    if (!compactions->start(why)) ERROR(kTag, "cannot start the compaction thread: " + why);
  }

  // Hands every connection the listener accepts to the server, at most
  // `maxConnections` at once; false, with an ERROR line, when the listener's
  // thread cannot be made.
  bool startAccepting(size_t maxConnections) {
    try {
      auto plaintext = [this](int fd) { grpc::AddInsecureChannelFromFd(server.get(), fd); };
      auto tls = [this](int fd) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
        connection.listener_fd = -1;  // not one of gRPC's own listeners
        connection.fd = fd;
        tlsAcceptor->HandleNewConnection(&connection);
      };
      listener.start(tlsAcceptor ? ConnectionListener::HandOff(tls) : ConnectionListener::HandOff(plaintext),
                     maxConnections, std::chrono::milliseconds(kMaxConnectionIdleMs), plaintext);
    } catch (const std::system_error& e) {
      ERROR(kTag, std::string("cannot start the listener thread: ") + e.what());
      return false;
    }
    return true;
  }

  Cache* servingCache() const {
    if (config("CACHE_REPLACEMENT_TYPE") == kLruPolicy) return lruCache.get();
    return lfuCache.get();
  }

  // Serves the metrics on 127.0.0.1:METRICS_PORT when it is set (not 0);
  // false, with an ERROR line, when the port cannot be served. Runs once
  // the listener has started, whose figures it reads.
  bool startMetrics() {
    const int32_t port = config("METRICS_PORT");
    if (port == 0) return true;
    Cache* cache = servingCache();
    callMetrics = std::make_shared<CallMetrics>();
    auto state = std::make_shared<StateCollector>(StateCollector::Sources{
        [cache] {
          MutexLock lock(cache->store.mutex);
          return CacheFigures{static_cast<uint64_t>(cache->size), static_cast<uint64_t>(cache->capacity)};
        },
        [cache] { return cache->storeStats(); },
        [this] {
          return ConnectionFigures{listener.heldConnections(), listener.connectionBound(), listener.boundReached()};
        },
        [this] { return compactionRecord.figures(); },
        [cache] { return storeFileBytes(cache->store); }});
    std::string why;
    auto syncs = std::make_shared<SyncCollector>(SyncCollector::Sources{
        [] { return StoreSync::process().figures(); },
        [this] { return syncer ? syncer->slowRounds() : uint64_t{0}; }});
    // Which build answers: after an upgrade, a server still on the old
    // binary shows the old version until it is restarted.
    auto build = std::make_shared<prometheus::Registry>();
    prometheus::BuildGauge()
        .Name("tavrin_build_info")
        .Help("The build of the running server: its version as a label; always 1.")
        .Register(*build)
        .Add({{"version", std::string(projectVersion())}})
        .Set(1);
    // The process's own, which outlives the endpoint.
    std::shared_ptr<SlowCalls> slow(std::shared_ptr<SlowCalls>{}, &SlowCalls::process());
    std::shared_ptr<GrpcLogLines> grpcLog(std::shared_ptr<GrpcLogLines>{}, &GrpcLogLines::process());
    metricsEndpoint = MetricsEndpoint::start(port, {callMetrics, state, syncs, build, slow, grpcLog}, &why);
    if (!metricsEndpoint) {
      ERROR(kTag, "cannot serve metrics on " + MetricsEndpoint::address(port) + ": " + why);
      return false;
    }
    INFO(kTag, "Serving metrics on http://" + MetricsEndpoint::address(port) + "/metrics");
    return true;
  }

  // Ends the workers that did start: the server and its queues are shut
  // down, each worker takes the rest of its queue's events and returns. A
  // queue takes no request once shut down, so it waits for every worker to
  // have posted its first handlers; the server's own shutdown has ended
  // every call, so no handler posts a successor afterwards.
  void stopWorkers(std::vector<std::thread>& workers) {
    listener.stop();
    stopServer();
    {
      std::unique_lock<std::mutex> lock(workersPostedMutex);
      workersPostedChanged.wait(lock, [&] { return workersPosted == workers.size(); });
    }
    for (auto& cq : completionQueueList) cq->Shutdown();
    for (auto& worker : workers) worker.join();
  }

  // Ends every call: the health watches first, told NOT_SERVING, which
  // would otherwise hold the server's shutdown for as long as their callers
  // wait; then the server, which cancels what is still running after a
  // grace period.
  void stopServer() {
    StoreSync::process().onLatch(nullptr);
    health.statuses().shutdown();
    if (server) server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  }

  void HandleRpcCalls(int32_t cq_index) {
    Cache* cache = nullptr;
    if (config("CACHE_REPLACEMENT_TYPE") == kLruPolicy) {
      INFO(kTag, "LRU Policy Selected");
      cache = lruCache.get();
    } else {
      INFO(kTag, "LFU Policy Selected");
      cache = lfuCache.get();
    }
    grpc::ServerCompletionQueue* cq = completionQueueList[cq_index].get();
    new GetCallData(&asyncService, cq, cache, callMetrics.get());
    new DelCallData(&asyncService, cq, cache, callMetrics.get());
    new PutCallData(&asyncService, cq, cache, callMetrics.get());
    health.serveOn(cq);
    {
      std::lock_guard<std::mutex> lock(workersPostedMutex);
      ++workersPosted;
    }
    workersPostedChanged.notify_all();
    void* tag = nullptr;
    bool ok = false;
    // The queue reports its end only once the server stops with workers
    // running (a later worker could not be made); this one then ends. A
    // worker that queued puts for itself to lead (Cache::workerLeadsPuts)
    // takes every call ready first, then commits them as one group: before
    // it waits for the next call, and at most kPutsBeforeLeading at a time.
    constexpr size_t kPutsBeforeLeading = 256;
    for (;;) {
      if (Cache::queuedPuts() == 0) {
        if (!cq->Next(&tag, &ok)) break;
      } else {
        const grpc::CompletionQueue::NextStatus status =
            Cache::queuedPuts() >= kPutsBeforeLeading ? grpc::CompletionQueue::TIMEOUT
                                                      : cq->AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
        if (status != grpc::CompletionQueue::GOT_EVENT) {
          cache->commitQueuedPuts();
          if (status == grpc::CompletionQueue::SHUTDOWN) break;
          continue;
        }
      }
      if (ok) {
        static_cast<CallData*>(tag)->Proceed();
      } else {
        // The call never arrived or its reply never went out: no step runs
        // for it, and the handler goes.
        delete static_cast<CallData*>(tag);
      }
    }
  }

  zelvor::Zelvor::AsyncService asyncService;
  // Outlives the server, as asyncService does: its handlers borrow it.
  HealthService health;
  std::unique_ptr<grpc::Server> server;
  // Who may call, as read at start; only read once the workers run.
  AccessSettings access;
  // Takes the TCP connections into TLS; null on a plaintext port. Goes
  // after the listener that hands them over (declared below it).
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> tlsAcceptor;
  // Stopped before the server shuts down, so that nothing is handed to it after.
  ConnectionListener listener;
  // Workers that have posted their first handlers; guarded by workersPostedMutex.
  size_t workersPosted = 0;
  std::mutex workersPostedMutex;
  std::condition_variable workersPostedChanged;
  std::map<std::string, int32_t> configMap;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> completionQueueList;
  std::unique_ptr<LRUCache> lruCache;
  std::unique_ptr<LFUCache> lfuCache;
  // The data directory as opened and loaded, until the serving cache's
  // store takes it; the version holds the directory's lock, and each
  // version a compaction makes holds its own.
  std::shared_ptr<StoreVersion> servedVersion;
  // What the compactions did, for the metrics; outlives both.
  CompactionRecord compactionRecord;
  // SYNC everysec's thread; null in the other modes. Made before the first
  // worker starts and only read afterwards; goes after the endpoint that reads it.
  std::unique_ptr<Syncer> syncer;
  // Made once the workers run; goes before the caches it compacts.
  std::unique_ptr<CompactionScheduler> compactions;
  // Null while METRICS_PORT is 0. Made before the first worker starts and
  // only read afterwards; the endpoint goes first in the destructor.
  std::shared_ptr<CallMetrics> callMetrics;
  std::unique_ptr<MetricsEndpoint> metricsEndpoint;
  bool configUsable = false;
  bool metadataReadable = false;
};

int main(int argc, char** argv) {
  if (auto status = answerHelpOrVersion(argc, argv, tavrinHelp(), std::cout, std::cerr)) return *status;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kCheckConfigOption) return checkConfiguration(std::cout, std::cerr);
  }
  // Before any thread logs: a reader of standard output that stops reading
  // costs a line, never the server (the log is written under the cache's lock).
  colorlog::boundStandardOutput();
  // Why the store's reads and writes fail, once an episode, beside the
  // lines of each call.
  tellIoEpisodes(true);
  keepAllocatorThresholdsFixed();
  // Taken by the compaction thread alone; blocked before any thread exists.
  CompactionScheduler::blockRequestSignal();
#ifdef KV_LOCK_STATS
  blockEndSignals();
#endif
  routeGrpcLog();
  // gRPC's locks are Abseil's mutexes, which in a build of Abseil without
  // NDEBUG (Debian's) record every lock taken and its order in a graph, to
  // end the process on a cycle of lock orders: under TLS at 64 connections
  // that graph took a sixth of the server's CPU (docs/performance.md). No
  // lock of the server's own is Abseil's.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // First, so that the log of every start says which build ran: a binary
  // replaced on disk runs on until restarted.
  INFO(kTag, "Tavrin " + std::string(projectVersion()) + ", configuration " + fromWorkingDirectory(kServerConfigPath));
  // One server per data directory: two would each keep an index of their own
  // and diverge. Held until the process ends, taken before anything listens.
  auto dataDirectory = std::make_unique<DirectoryLock>(".");
  if (!dataDirectory->held()) {
    ERROR(kTag, dataDirectory->error());
    return 1;
  }
  KeyValueServerImpl server(std::move(dataDirectory));
  return server.Run();
}
