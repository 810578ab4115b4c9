#include "service/HealthService.h"

#include <grpc/support/log.h>

#include <memory>
#include <mutex>
#include <optional>

#include "service/CallData.h"

namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Check call: the same three states as Zelvor's handlers.
class CheckCallData : public CallData {
 public:
  CheckCallData(Health::AsyncService* service, grpc::ServerCompletionQueue* cq, HealthStatus* statuses)
      : service_(service), cq_(cq), statuses_(statuses), responder_(&context_) {
    status_ = PROCESS;
    service_->RequestCheck(&context_, &request_, &responder_, cq_, cq_, this);
  }

  void Proceed() override {
    if (status_ == PROCESS) {
      new CheckCallData(service_, cq_, statuses_);
      status_ = FINISH;
      if (auto status = statuses_->status(request_.service())) {
        response_.set_status(*status);
        responder_.Finish(response_, grpc::Status::OK, this);
      } else {
        responder_.FinishWithError(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"), this);
      }
    } else {
      GPR_ASSERT(status_ == FINISH);
      delete this;
    }
  }

 private:
  Health::AsyncService* service_;   // borrowed from the HealthService
  grpc::ServerCompletionQueue* cq_;  // borrowed from the server
  HealthStatus* statuses_;           // borrowed from the HealthService
  grpc::ServerContext context_;
  HealthCheckRequest request_;
  HealthCheckResponse response_;
  grpc::ServerAsyncResponseWriter<HealthCheckResponse> responder_;
  CallStatus status_ = CREATE;
};

// One Watch call, shared by the tags of its pending steps (StepTag), by the
// registry while it watches, and by nothing else: it goes when the last of
// them lets go. The tags are what the queues hand back; each holds the call.
//
// Invariant, guarded by mutex_: at most one write is in flight (writing_);
// pending_ is the status not yet sent, sent by the next write; once over_ is
// set (the call ended, or its last write finishes it) nothing more is sent.
class WatchCall : public HealthStatus::Watcher, public std::enable_shared_from_this<WatchCall> {
 public:
  // Posts one waiting Watch handler on `cq`.
  static void post(Health::AsyncService* service, grpc::ServerCompletionQueue* cq, HealthStatus* statuses) {
    std::shared_ptr<WatchCall> call(new WatchCall(service, cq, statuses));
    // gRPC hands this tag back once the call has ended, for whatever reason,
    // but only for a call that arrived (see StepTag's destructor).
    call->doneTag_ = new StepTag(call, Step::Done);
    call->context_.AsyncNotifyWhenDone(call->doneTag_);
    service->RequestWatch(&call->context_, &call->request_, &call->writer_, cq, cq,
                          new StepTag(call, Step::Arrived));
  }

  void statusIs(ServingStatus status, bool last) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (over_) return;
    pending_ = status;
    lastPending_ = lastPending_ || last;
    if (!writing_) startWrite();
  }

 private:
  enum class Step { Arrived, Written, Finished, Done };

  // One pending step of the call.
  class StepTag : public CallData {
   public:
    StepTag(std::shared_ptr<WatchCall> call, Step step) : call_(std::move(call)), step_(step) {}
    // A request that never arrived (the server stopped first) gets no done
    // notification either: its tag goes with the request's.
    ~StepTag() override {
      if (step_ == Step::Arrived && !call_->arrived_) delete call_->doneTag_;
    }
    void Proceed() override {
      call_->advance(step_);
      delete this;
    }

   private:
    std::shared_ptr<WatchCall> call_;
    Step step_;
  };

  WatchCall(Health::AsyncService* service, grpc::ServerCompletionQueue* cq, HealthStatus* statuses)
      : service_(service), cq_(cq), statuses_(statuses), writer_(&context_) {}

  void advance(Step step) {
    switch (step) {
      case Step::Arrived:
        arrived_ = true;
        post(service_, cq_, statuses_);
        statuses_->watch(request_.service(), shared_from_this());
        break;
      case Step::Written: {
        std::lock_guard<std::mutex> lock(mutex_);
        writing_ = false;
        if (!over_ && pending_) startWrite();
        break;
      }
      case Step::Finished:
        break;
      case Step::Done:
        {
          std::lock_guard<std::mutex> lock(mutex_);
          over_ = true;
        }
        statuses_->unwatch(this);
        break;
    }
  }

  // Sends pending_; the last status also ends the call with OK. Called with mutex_ held.
  void startWrite() {
    response_.set_status(*pending_);
    pending_.reset();
    writing_ = true;
    if (lastPending_) {
      over_ = true;
      writer_.WriteAndFinish(response_, grpc::WriteOptions(), grpc::Status::OK,
                             new StepTag(shared_from_this(), Step::Finished));
    } else {
      writer_.Write(response_, new StepTag(shared_from_this(), Step::Written));
    }
  }

  Health::AsyncService* service_;   // borrowed from the HealthService
  grpc::ServerCompletionQueue* cq_;  // borrowed from the server
  HealthStatus* statuses_;           // borrowed from the HealthService
  grpc::ServerContext context_;
  HealthCheckRequest request_;
  grpc::ServerAsyncWriter<HealthCheckResponse> writer_;
  StepTag* doneTag_ = nullptr;  // owned by gRPC once the call arrived, by the request's tag until then
  bool arrived_ = false;        // set by the worker that takes the request's tag, before that tag goes

  std::mutex mutex_;
  HealthCheckResponse response_;
  std::optional<ServingStatus> pending_;
  bool lastPending_ = false;
  bool writing_ = false;
  bool over_ = false;
};

}  // namespace

void HealthService::serveOn(grpc::ServerCompletionQueue* cq) {
  new CheckCallData(&asyncService_, cq, &statuses_);
  WatchCall::post(&asyncService_, cq, &statuses_);
}
