// The serving status that the health service answers for the server as a
// whole ("") and for each service it names, and the watches that follow
// those statuses.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grpc/health/v1/health.pb.h"

using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

// Invariants, all guarded by mutex_: statuses_ holds every name that was set;
// watches_ holds every watch that has not ended, each told the latest status
// of its name; once shutDown_ is set every status is NOT_SERVING, no status
// changes again and no watch is kept.
class HealthStatus {
 public:
  // A follower of one name's status.
  class Watcher {
   public:
    // The name's status is now `status`; `last` when no change can follow
    // (the server is stopping). Called with the registry's lock held: it
    // must not call back into the registry.
    virtual void statusIs(ServingStatus status, bool last) = 0;

   protected:
    ~Watcher() = default;
  };

  // Sets the status of `service` and tells its watchers; no effect once shut down.
  void set(const std::string& service, ServingStatus status);
  // The status of `service`; nothing for a name never set.
  std::optional<ServingStatus> status(const std::string& service) const;
  // Keeps `watcher` told of the status of `service`, from now on: it is told
  // the current one at once (SERVICE_UNKNOWN for a name never set), and the
  // last one at once after a shutdown.
  void watch(const std::string& service, std::shared_ptr<Watcher> watcher);
  // Forgets the watch, once its call has ended.
  void unwatch(const Watcher* watcher);
  // Every name NOT_SERVING and every watch told so as its last status.
  void shutdown();

 private:
  struct Watch {
    std::string service;
    std::shared_ptr<Watcher> watcher;
  };

  mutable std::mutex mutex_;
  std::map<std::string, ServingStatus> statuses_;
  std::vector<Watch> watches_;
  bool shutDown_ = false;
};
