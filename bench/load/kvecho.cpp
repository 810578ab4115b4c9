// kvecho: the Zelvor service with nothing behind it. Same asynchronous
// service, same completion queues and workers (worker i serves queue
// i % queues), same three-state call handlers as Tavrin, but no cache, no
// disk and no log: GetValues answers the key, PutValues the value, DelValue
// the key, at once. What it serves per second is the most that gRPC lets a
// server of this shape serve on this machine. Runs until it is killed.
//
//   kvecho --port=N [--queues=1] [--threads=1]
#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keyvalue.grpc.pb.h"

namespace {

enum CallStatus { CREATE = 0, PROCESS = 1, FINISH = 2 };

class CallData {
 public:
  virtual void Proceed() = 0;
  virtual ~CallData() = default;
};

// CREATE -> request the next call of the method; PROCESS -> post the
// successor, answer with status OK; FINISH -> the reply went out, delete.
// The state is set before the gRPC operation that may produce the next event,
// and that operation is the last thing done with the handler.
template <typename Method>
class EchoCallData : public CallData {
 public:
  EchoCallData(zelvor::Zelvor::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : asyncService(service), completionQueue(cq), responseEntity(&serverContext), status_(CREATE) {
    Proceed();
  }

  void Proceed() override {
    if (status_ == CREATE) {
      status_ = PROCESS;
      Method::request(asyncService, &serverContext, &request, &responseEntity, completionQueue, this);
    } else if (status_ == PROCESS) {
      new EchoCallData(asyncService, completionQueue);
      response.set_value(Method::answer(request));
      status_ = FINISH;
      responseEntity.Finish(response, grpc::Status::OK, this);
    } else {
      GPR_ASSERT(status_ == FINISH);
      delete this;
    }
  }

 private:
  zelvor::Zelvor::AsyncService* asyncService;
  grpc::ServerCompletionQueue* completionQueue;
  grpc::ServerContext serverContext;
  zelvor::Request request;
  zelvor::Response response;
  grpc::ServerAsyncResponseWriter<zelvor::Response> responseEntity;
  CallStatus status_;
};

using Writer = grpc::ServerAsyncResponseWriter<zelvor::Response>;

struct GetMethod {
  static void request(zelvor::Zelvor::AsyncService* s, grpc::ServerContext* c, zelvor::Request* r, Writer* w,
                      grpc::ServerCompletionQueue* cq, void* tag) {
    s->RequestGetValues(c, r, w, cq, cq, tag);
  }
  static const std::string& answer(const zelvor::Request& r) { return r.key(); }
};

struct PutMethod {
  static void request(zelvor::Zelvor::AsyncService* s, grpc::ServerContext* c, zelvor::Request* r, Writer* w,
                      grpc::ServerCompletionQueue* cq, void* tag) {
    s->RequestPutValues(c, r, w, cq, cq, tag);
  }
  static const std::string& answer(const zelvor::Request& r) { return r.value(); }
};

struct DelMethod {
  static void request(zelvor::Zelvor::AsyncService* s, grpc::ServerContext* c, zelvor::Request* r, Writer* w,
                      grpc::ServerCompletionQueue* cq, void* tag) {
    s->RequestDelValue(c, r, w, cq, cq, tag);
  }
  static const std::string& answer(const zelvor::Request& r) { return r.key(); }
};

void serveQueue(zelvor::Zelvor::AsyncService* service, grpc::ServerCompletionQueue* cq) {
  new EchoCallData<GetMethod>(service, cq);
  new EchoCallData<DelMethod>(service, cq);
  new EchoCallData<PutMethod>(service, cq);
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    if (ok) {
      static_cast<CallData*>(tag)->Proceed();
    } else {
      delete static_cast<CallData*>(tag);
    }
  }
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: kvecho --port=N [--queues=Q] [--threads=T]\n"
               "  Serves Zelvor on localhost:N with Q completion queues (default 1) and T\n"
               "  worker threads (default 1), worker i on queue i %% Q. Every call is answered\n"
               "  at once with status OK: GetValues and DelValue with the key, PutValues with\n"
               "  the value. Runs until killed.\n");
}

// Accepts --name=value and --name value.
bool parseInt(int argc, char** argv, int& i, const char* name, long& out) {
  const size_t n = std::strlen(name);
  const char* arg = argv[i];
  const char* text = nullptr;
  if (std::strncmp(arg, name, n) == 0 && arg[n] == '=') {
    text = arg + n + 1;
  } else if (std::strcmp(arg, name) == 0 && i + 1 < argc) {
    text = argv[++i];
  } else {
    return false;
  }
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0') {
    std::fprintf(stderr, "kvecho: %s wants a number, got '%s'\n", name, text);
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // As the server does: without it, Debian's Abseil records every lock gRPC
  // takes in a graph of lock orders, which costs a call more CPU than the
  // server pays, and the echo server would no longer be the ceiling.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  long port = -1, queues = 1, threads = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (parseInt(argc, argv, i, "--port", port) || parseInt(argc, argv, i, "--queues", queues) ||
        parseInt(argc, argv, i, "--threads", threads)) {
      continue;
    }
    std::fprintf(stderr, "kvecho: unknown argument '%s'\n", argv[i]);
    usage(stderr);
    return 2;
  }
  if (port < 1 || port > 65535 || queues < 1 || threads < 1) {
    usage(stderr);
    return 2;
  }

  const std::string address = "localhost:" + std::to_string(port);
  zelvor::Zelvor::AsyncService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queueList;
  for (long i = 0; i < queues; ++i) queueList.push_back(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "kvecho: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::fprintf(stderr, "kvecho: listening on %s, %ld queues, %ld threads\n", address.c_str(), queues, threads);

  std::vector<std::thread> workers;
  for (long i = 0; i < threads; ++i) workers.emplace_back(serveQueue, &service, queueList[i % queues].get());
  for (auto& w : workers) w.join();
  return 0;
}
