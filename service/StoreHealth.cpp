/*
 * Turns the store's latch into NOT_SERVING answers.
 */
#include "service/StoreHealth.h"

#include "store/durability/StoreSync.h"

void followStoreLatch(HealthStatus& statuses, const std::string& service) {
  auto refuse = [&statuses, service](const std::string&) {
    statuses.set("", grpc::health::v1::HealthCheckResponse::NOT_SERVING);
    statuses.set(service, grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  };
  // Registered before the check, so a latch falling in between is not missed; refusing twice sets
  // the same statuses.
  StoreSync::process().onLatch(refuse);
  if (!StoreSync::process().mayChange()) refuse(StoreSync::process().latchCause());
}
