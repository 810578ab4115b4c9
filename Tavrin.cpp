// Tavrin: the key-value server. Reads "../../Tavrin.conf" once, loads the
// metadata index, makes both caches and serves the Zelvor service on
// "localhost:" + LISTENING_PORT with its completion queues and worker threads.
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#ifdef KV_LOCK_STATS
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KVStorage.h"
#include "keyvalue.grpc.pb.h"
#include "kvcache/LRUCache.h"
#include "logs/colorlog.h"
#include "service/KeyValueCallDatServiceImpl.h"

namespace {

constexpr const char* kTag = "Tavrin";
constexpr int32_t kLruPolicy = 1;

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
      MutexGuard lock(cache.mutex);
      cache.lockStats.report(stderr, tag);
    }
    std::fflush(stderr);
    _exit(0);
  }).detach();
}
#endif

}  // namespace

// Owns the gRPC server, its completion queues, the configuration and both
// caches. configMap and completionQueueList are complete before the first
// worker starts and only read afterwards; the caches guard themselves.
class KeyValueServerImpl {
 public:
  KeyValueServerImpl() : fileService(std::make_unique<FileService>()) {
    configReadable = std::ifstream(kServerConfigPath).good();
    configMap = fileService->getConfig();
    // A metadata file that is there but cannot be read is not an empty
    // store: serving would answer "key not found" for every stored key.
    std::string metadataError;
    metadataReadable = fileService->getMetaData(&metadataError);
    if (metadataReadable) {
      INFO(kTag, "Fetching metadata completed!");
    } else {
      ERROR(kTag, std::string("cannot read ") + kMetadataPath + ": " + metadataError);
    }
    // Each cache loads and consults an index of its own; this one is never
    // read again, so it need not hold memory for the life of the server.
    decltype(fileService->fileMetaDataMap)().swap(fileService->fileMetaDataMap);
  }

  ~KeyValueServerImpl() {
    WARN(kTag, "Shutting down the server");
    if (server) server->Shutdown();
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
  // unusable (1).
  int Run() {
    if (!settingsUsable()) return 1;
    const std::string server_address = "localhost:" + std::to_string(config("LISTENING_PORT"));
    // gRPC would take a number above 65535 modulo 65536 and listen on some other port.
    if (config("LISTENING_PORT") > 65535) {
      ERROR(kTag, "cannot listen on " + server_address);
      return 1;
    }
    lfuCache = std::make_unique<LFUCache>(config("CACHE_SIZE"));
    lruCache = std::make_unique<LRUCache>(config("CACHE_SIZE"));
#ifdef KV_LOCK_STATS
    if (config("CACHE_REPLACEMENT_TYPE") == kLruPolicy) {
      reportLockStatsOnEnd(*lruCache, "LRUCache");
    } else {
      reportLockStatsOnEnd(*lfuCache, "LFUCache");
    }
#endif

    grpc::ServerBuilder builder;
    builder.AddListeningPort(server_address, grpc::InsecureServerCredentials());
    // A port that another server holds must fail here, not be shared.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(&asyncService);
    for (int32_t i = 0; i < config("COMPLETION_QUEUE"); ++i) {
      INFO(kTag, "Initialize completion queue:" + std::to_string(i));
      completionQueueList.push_back(builder.AddCompletionQueue());
    }
    server = builder.BuildAndStart();
    if (!server) {
      ERROR(kTag, "cannot listen on " + server_address);
      return 1;
    }
    WARN(kTag, " Server listening on " + server_address);

    const int32_t threads = config("THREAD_POOL_SIZE");
    std::vector<std::thread> _threads;
    for (int32_t i = 0; i < threads; ++i) {
      int32_t cq_index = i % config("COMPLETION_QUEUE");
      _threads.emplace_back(&KeyValueServerImpl::HandleRpcCalls, this, cq_index);
    }
    WARN(kTag, std::to_string(threads) + " working async threads spawned");
    for (auto& thread : _threads) thread.join();
    return 0;
  }

 private:
  // A key the file did not give reads as 0, without being added.
  int32_t config(const std::string& key) const {
    auto it = configMap.find(key);
    return it == configMap.end() ? 0 : it->second;
  }

  bool settingsUsable() const {
    if (!metadataReadable) return false;  // said so at construction
    if (!configReadable) {
      ERROR(kTag, std::string("cannot read configuration file ") + kServerConfigPath);
      return false;
    }
    if (config("CACHE_SIZE") < 1) {
      ERROR(kTag, "CACHE_SIZE must be 1 or more, read " + std::to_string(config("CACHE_SIZE")));
      return false;
    }
    if (config("THREAD_POOL_SIZE") >= 1 && config("COMPLETION_QUEUE") < 1) {
      ERROR(kTag, "COMPLETION_QUEUE must be 1 or more, read " + std::to_string(config("COMPLETION_QUEUE")));
      return false;
    }
    return true;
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
    new GetCallData(&asyncService, cq, cache);
    new DelCallData(&asyncService, cq, cache);
    new PutCallData(&asyncService, cq, cache);
    void* tag = nullptr;
    bool ok = false;
    while (true) {
      GPR_ASSERT(completionQueueList[cq_index]->Next(&tag, &ok));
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
  std::unique_ptr<grpc::Server> server;
  std::map<std::string, int32_t> configMap;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> completionQueueList;
  std::unique_ptr<LRUCache> lruCache;
  std::unique_ptr<LFUCache> lfuCache;
  std::unique_ptr<FileService> fileService;
  bool configReadable = false;
  bool metadataReadable = false;
};

int main(int, char**) {
#ifdef KV_LOCK_STATS
  blockEndSignals();
#endif
  KeyValueServerImpl server;
  return server.Run();
}
