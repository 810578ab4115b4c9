// Call handlers: one heap object per incoming call, a three-state machine
// driven by the worker that takes its events from the completion queue.
//
//   CREATE  -> ask gRPC for the next call of the method     -> PROCESS
//   PROCESS -> post the successor, run the cache operation,
//              send the reply with status OK                 -> FINISH
//   FINISH  -> the reply went out: delete the handler
//
// A handler is touched only by the worker that took its event, but for a
// detached put (Cache::detachesPuts): that worker queues the put and goes
// back to its queue, and the thread that commits the put's group sends the
// reply (answer()). Its state is always set before the gRPC operation that
// may produce its next event, and that operation is the last thing done with
// the handler's fields, since the event may be taken, and the handler
// deleted, by another worker at once.
#pragma once

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>
#include <string>

#include "keyvalue.grpc.pb.h"
#include "kvcache/Cache.h"
#include "metrics/CallMetrics.h"
#include "metrics/SlowCalls.h"
#include "service/CallData.h"

// One handler class per method, differing only in the request operation and
// the cache operation; `Method` supplies both.
template <typename Method>
class MethodCallData : public CallData {
 public:
  // `metrics`, when given, counts every call this handler and its
  // successors serve.
  MethodCallData(zelvor::Zelvor::AsyncService* service, grpc::ServerCompletionQueue* cq, Cache* cache,
                 CallMetrics* metrics = nullptr)
      : asyncService(service),
        completionQueue(cq),
        cache(cache),
        metrics(metrics),
        responseEntity(&serverContext),
        status_(CREATE) {
    Proceed();
  }

  void Proceed() override {
    if (status_ == CREATE) {
      status_ = PROCESS;
      Method::request(asyncService, &serverContext, &request, &responseEntity, completionQueue, this);
    } else if (status_ == PROCESS) {
      using Clock = std::chrono::steady_clock;
      const bool timed = metrics != nullptr || SlowCalls::process().on();
      const Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
      new MethodCallData(asyncService, completionQueue, cache, metrics);
      start_ = start;
      if constexpr (Method::kDetachable) {
        if (Cache::detachesPuts()) {
          pending_.emplace(request.key(), request.value(), &MethodCallData::answer, this);
          std::optional<std::string> reply = cache->startPut(*pending_);
          // Without a reply now, the put is the committing thread's to
          // answer, and this handler may be gone already.
          if (reply) finish(Method::replyOf(std::move(*reply), Cache::lastOutcome(), request), Cache::lastOutcome());
          return;
        }
      }
      finish(Method::serve(*cache, request), Cache::lastOutcome());
    } else {
      GPR_ASSERT(status_ == FINISH);
      delete this;
    }
  }

 private:
  // Counts the call and sends its reply: the handler's last step but one.
  void finish(std::string reply, const CacheOutcome& outcome) {
    response.set_value(std::move(reply));
    SlowCalls& slow = SlowCalls::process();
    if (metrics != nullptr || slow.on()) {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      if (metrics != nullptr) metrics->record(Method::kMethod, outcome, elapsed);
      slow.judge(Method::kMethod, request.key().size(), elapsed);
    }
    status_ = FINISH;
    responseEntity.Finish(response, grpc::Status::OK, this);
  }
  // A detached put's reply, told by the thread that committed it.
  static void answer(void* self, std::string reply, const CacheOutcome& outcome) {
    auto* handler = static_cast<MethodCallData*>(self);
    handler->finish(Method::replyOf(std::move(reply), outcome, handler->request), outcome);
  }

  zelvor::Zelvor::AsyncService* asyncService;  // borrowed from the server
  grpc::ServerCompletionQueue* completionQueue;  // borrowed from the server
  Cache* cache;                                  // borrowed: the policy in use
  CallMetrics* metrics;                          // borrowed from the server; null: not counted
  grpc::ServerContext serverContext;
  zelvor::Request request;
  zelvor::Response response;
  grpc::ServerAsyncResponseWriter<zelvor::Response> responseEntity;
  CallStatus status_;
  std::chrono::steady_clock::time_point start_;  // when PROCESS began; for the metrics and SLOW_CALL_MS only
  std::optional<PendingPut> pending_;            // a detached put, from its start to its answer
};

struct GetMethod {
  static constexpr CallMethod kMethod = CallMethod::Get;
  static constexpr bool kDetachable = false;
  static void request(zelvor::Zelvor::AsyncService* service, grpc::ServerContext* context, zelvor::Request* request,
                      grpc::ServerAsyncResponseWriter<zelvor::Response>* writer, grpc::ServerCompletionQueue* cq,
                      void* tag) {
    service->RequestGetValues(context, request, writer, cq, cq, tag);
  }
  static std::string serve(Cache& cache, zelvor::Request& request) { return cache.get(request.key()); }
};

struct PutMethod {
  static constexpr CallMethod kMethod = CallMethod::Put;
  static constexpr bool kDetachable = true;
  static void request(zelvor::Zelvor::AsyncService* service, grpc::ServerContext* context, zelvor::Request* request,
                      grpc::ServerAsyncResponseWriter<zelvor::Response>* writer, grpc::ServerCompletionQueue* cq,
                      void* tag) {
    service->RequestPutValues(context, request, writer, cq, cq, tag);
  }
  // Answers with the request's own value once it is stored; with the cache's
  // text when the value was refused or could not be written. What the put
  // did is told by its outcome, never by its reply's text.
  static std::string serve(Cache& cache, zelvor::Request& request) {
    std::string reply = cache.put(request.key(), request.value());
    return replyOf(std::move(reply), Cache::lastOutcome(), request);
  }
  static std::string replyOf(std::string reply, const CacheOutcome& outcome, zelvor::Request& request) {
    if (outcome.reply != ReplyKind::Stored && outcome.reply != ReplyKind::Updated) return reply;
    return std::move(*request.mutable_value());  // the request is done with
  }
};

struct DelMethod {
  static constexpr CallMethod kMethod = CallMethod::Del;
  static constexpr bool kDetachable = false;
  static void request(zelvor::Zelvor::AsyncService* service, grpc::ServerContext* context, zelvor::Request* request,
                      grpc::ServerAsyncResponseWriter<zelvor::Response>* writer, grpc::ServerCompletionQueue* cq,
                      void* tag) {
    service->RequestDelValue(context, request, writer, cq, cq, tag);
  }
  static std::string serve(Cache& cache, zelvor::Request& request) { return cache.del(request.key()); }
};

using GetCallData = MethodCallData<GetMethod>;
using PutCallData = MethodCallData<PutMethod>;
using DelCallData = MethodCallData<DelMethod>;
