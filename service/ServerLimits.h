// What one peer may make the server hold: streams per connection, time a
// connection may stay idle, and the memory gRPC may spend on calls. Set on
// the builder, these hold for every connection the server is given,
// accepted by gRPC or handed in by descriptor, since both take the server's
// channel arguments.
#pragma once

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <cstddef>

// Calls open at once on one connection; a peer that opens more has the
// excess refused. A client of this server has one call in flight per
// connection, a loaded one a handful.
inline constexpr int kMaxStreamsPerConnection = 100;
// A connection without a call for this long is closed (a client reconnects
// by itself when it next calls).
inline constexpr int kMaxConnectionIdleMs = 5 * 60 * 1000;
// A connection with calls is pinged this often, and closed when a ping goes
// unanswered this long. gRPC holds a peer to the stream bound only once it
// has acknowledged the server's SETTINGS; one that acknowledges nothing is
// cut off this way.
inline constexpr int kKeepaliveTimeMs = 20 * 1000;
inline constexpr int kKeepaliveTimeoutMs = 10 * 1000;
// Memory gRPC may use for connections and calls. A ceiling under which it
// shrinks its read buffers and reclaims connections, not what holds a
// stalled peer: gRPC 1.51 did not reclaim stalled calls under even a far
// smaller quota when measured; the stream bound and keepalive do that.
inline constexpr size_t kCallMemoryBytes = size_t{256} << 20;

inline void applyServerLimits(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kMaxConnectionIdleMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  grpc::ResourceQuota quota("Tavrin");
  quota.Resize(kCallMemoryBytes);
  builder.SetResourceQuota(quota);
}
