#include "metrics/MetricsEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/exposer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace {

// Why a listening socket on 127.0.0.1:<port> cannot be had, set up as the
// exposer's web server sets up its own (address reuse); empty when it can.
// The exposer itself says only that it failed.
std::string bindProblem(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string problem;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    problem = std::strerror(errno);
  }
  ::close(fd);
  return problem;
}

}  // namespace

std::string MetricsEndpoint::address(int port) { return "127.0.0.1:" + std::to_string(port); }

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::start(
    int port, std::vector<std::shared_ptr<prometheus::Collectable>> collectors, std::string* error) {
  if (port < 1 || port > 65535) {
    *error = "port out of range";
    return nullptr;
  }
  if (std::string problem = bindProblem(port); !problem.empty()) {
    *error = problem;
    return nullptr;
  }
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint);
  endpoint->collectors_ = std::move(collectors);
  try {
    endpoint->exposer_ = std::make_unique<prometheus::Exposer>(address(port));
  } catch (const std::exception& e) {
    // Taken in the moment since the check above.
    *error = e.what();
    return nullptr;
  }
  for (const auto& collector : endpoint->collectors_) endpoint->exposer_->RegisterCollectable(collector);
  return endpoint;
}

MetricsEndpoint::~MetricsEndpoint() = default;
