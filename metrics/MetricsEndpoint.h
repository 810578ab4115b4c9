// The metrics endpoint: prometheus-cpp's pull exposer serving the server's
// collectors on http://127.0.0.1:<port>/metrics, loopback only.
#pragma once

#include <prometheus/collectable.h>

#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Exposer;
}

// Owns the exposer and the collectors it serves. The exposer's threads call
// the collectors until the object goes; whatever the collectors read must
// outlive it.
class MetricsEndpoint {
 public:
  // Serves `collectors` from now on; null, with the reason in *error, when
  // the port cannot be bound.
  static std::unique_ptr<MetricsEndpoint> start(int port,
                                                std::vector<std::shared_ptr<prometheus::Collectable>> collectors,
                                                std::string* error);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The address served: "127.0.0.1:<port>".
  static std::string address(int port);

 private:
  MetricsEndpoint() = default;

  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_;
  std::unique_ptr<prometheus::Exposer> exposer_;  // after collectors_: stops first
};
