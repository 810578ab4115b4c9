/*
 * Keeps the statuses and the watches under one mutex and tells watchers while holding it, so each
 * watcher hears changes in the order they were made and none slips in between its first status and
 * its registration. Changes come in through set and are pushed to the watches of that name.
 * Shutdown is final: it sends the last status and empties the list.
 */
#include "service/HealthStatus.h"

#include <algorithm>

void HealthStatus::set(const std::string& service, ServingStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) return;
  statuses_[service] = status;
  for (const auto& w : watches_) {
    if (w.service == service) w.watcher->statusIs(status, false);
  }
}

std::optional<ServingStatus> HealthStatus::status(const std::string& service) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void HealthStatus::watch(const std::string& service, std::shared_ptr<Watcher> watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) {
    watcher->statusIs(grpc::health::v1::HealthCheckResponse::NOT_SERVING, true);
    return;
  }
  auto it = statuses_.find(service);
  // A name never set is not entered in statuses_ here, so status() still finds nothing for it.
  watcher->statusIs(it == statuses_.end() ? grpc::health::v1::HealthCheckResponse::SERVICE_UNKNOWN : it->second,
                    false);
  watches_.push_back({service, std::move(watcher)});
}

void HealthStatus::unwatch(const Watcher* watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Finding no match is normal, since shutdown may have emptied the list already.
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [watcher](const Watch& w) { return w.watcher.get() == watcher; }),
                 watches_.end());
}

void HealthStatus::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) return;
  shutDown_ = true;
  for (auto& [name, status] : statuses_) status = grpc::health::v1::HealthCheckResponse::NOT_SERVING;
  for (const auto& w : watches_) w.watcher->statusIs(grpc::health::v1::HealthCheckResponse::NOT_SERVING, true);
  watches_.clear();
}
