// grpc.health.v1.Health served by the server's own workers on its own
// completion queues, beside Zelvor: Check answers a name's status at once
// (NOT_FOUND for a name never set); Watch sends the current status at once,
// then every change, and ends when the caller cancels or the server stops.
//
// The handlers are CallData like Zelvor's: every tag they put on a queue is
// a heap CallData that the worker advances on success and deletes on
// failure, and that the server's shutdown deletes when it drains a queue.
#pragma once

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "service/HealthStatus.h"

// Owns the generated asynchronous service and the statuses it answers. Lives
// as long as the gRPC server it is registered with, and longer than every
// handler posted on that server's queues.
class HealthService {
 public:
  // The service to register with the server builder.
  grpc::Service* service() { return &asyncService_; }
  HealthStatus& statuses() { return statuses_; }
  // Posts one waiting handler of each method on `cq`; each posts its
  // successor when its call arrives, as Zelvor's handlers do.
  void serveOn(grpc::ServerCompletionQueue* cq);

 private:
  grpc::health::v1::Health::AsyncService asyncService_;
  HealthStatus statuses_;
};
