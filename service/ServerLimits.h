// What peers may make the server hold: streams per connection, the size of
// a call's headers and of its first window, time a connection may stay
// idle, the memory gRPC may spend on calls, and how many connections are
// held at once. Set on the builder, the channel arguments hold for every
// connection the server is given, accepted by gRPC or handed in by
// descriptor, since both take the server's channel arguments; the idle
// time and the connections held are kept by the listener.
#pragma once

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <cstddef>

#include "service/ConnectionMemory.h"
#include "service/OpenFileLimit.h"

// A build may shorten the two times below (the tests' build does, to see
// them pass in seconds), as long as a ping still comes well within the
// idle time.
#ifndef KV_CONNECTION_IDLE_MS
#define KV_CONNECTION_IDLE_MS (5 * 60 * 1000)
#endif
#ifndef KV_KEEPALIVE_TIME_MS
#define KV_KEEPALIVE_TIME_MS (20 * 1000)
#endif

// A connection that sends nothing for this long is closed by the listener
// (a client reconnects by itself when it next calls). gRPC's own idle
// bound is not used: it is kept by a filter that every call passes
// through, at a measurable cost to each.
inline constexpr int kMaxConnectionIdleMs = KV_CONNECTION_IDLE_MS;
// A connection with calls is pinged this often, and closed when a ping goes
// unanswered this long. gRPC holds a peer to the stream bound only once it
// has acknowledged the server's SETTINGS; one that acknowledges nothing is
// cut off this way. The answers to the pings are what keeps a connection
// with calls open, however quiet its calls are, from looking idle.
inline constexpr int kKeepaliveTimeMs = KV_KEEPALIVE_TIME_MS;
static_assert(kKeepaliveTimeMs * 2 <= kMaxConnectionIdleMs, "a connection with calls would look idle");
inline constexpr int kKeepaliveTimeoutMs = 10 * 1000;
// The memory gRPC may use for connections and calls is kResourceQuotaBytes
// (see ConnectionMemory.h): a ceiling under which it shrinks its read
// buffers and reclaims calls and connections, not what holds a stalled
// call, which it does not count.

// The connections to hold at once under a limit of `openFiles` descriptors,
// `alsoKept` of them held by the server's other endpoints: as many as the
// descriptors allow and the memory figure covers, for connections in TLS
// when the port speaks it.
inline size_t maxConnectionsHeld(size_t openFiles, size_t alsoKept, bool tls) {
  return std::min(connectionBound(openFiles, alsoKept), connectionsWithinMemory(kConnectionMemoryBytes, tls));
}

inline void applyServerLimits(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxHeaderBytes);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  // Probing the bandwidth would widen every call's first window to megabytes.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  grpc::ResourceQuota quota("Tavrin");
  quota.Resize(kResourceQuotaBytes);
  builder.SetResourceQuota(quota);
}
