// The memory that connections and their calls may make the server hold all
// together, and the bounds that keep the worst case below it.
//
// A call that sends its headers and part of its body, then nothing, is held
// by gRPC until the peer goes; a peer that answers pings is never cut off.
// What such a call costs gRPC 1.51 is not counted by its resource quota, so
// the quota cannot hold them; what holds them is a bound on everything a
// peer can make a call cost, times the calls a connection may have, times
// the connections held:
//
//   - a call's headers are at most kMaxHeaderBytes, and its body takes no
//     more than kStreamWindowBytes before gRPC opens the window further for
//     the message announced. A body beyond that is read into buffers the
//     resource quota counts, and under the quota's pressure gRPC cancels
//     calls and closes connections; so what the quota counts, and what comes
//     in before it has reclaimed it, gets a share of the figure
//     (kCallMemoryBytes) and the connections the rest;
//   - a connection holds at most kMaxStreamsPerConnection calls;
//   - each of the connections held then costs at most worstConnectionBytes(),
//     measured with the real server (below), so that
//     connectionsWithinMemory() of them hold at most the connections' share.
//
// The figure is kConnectionMemoryBytes; a build may scale it down by
// defining KV_CONNECTION_MEMORY_MB (the tests fill a small one), and every
// other bound follows from it by the same code.
#pragma once

#include <algorithm>
#include <cstddef>

#ifndef KV_CONNECTION_MEMORY_MB
#define KV_CONNECTION_MEMORY_MB 256
#endif

// What connections and calls may hold together, beside the server's index,
// cache and code.
inline constexpr size_t kConnectionMemoryBytes = size_t{KV_CONNECTION_MEMORY_MB} << 20;

// Calls open at once on one connection; a peer that opens more has the
// excess refused (RST_STREAM), and a gRPC client waits for a free one. A
// client of this server has one call in flight per connection, a loaded one
// up to 16.
inline constexpr int kMaxStreamsPerConnection = 16;

// The headers of one call (HPACK's measure: names, values and 32 bytes per
// field). A gRPC client sends about 300 bytes.
inline constexpr int kMaxHeaderBytes = 4096;

// The flow-control window a call's body starts with. Requests of this
// service are below 600 bytes; a longer message still arrives, gRPC opening
// the window for it.
inline constexpr int kStreamWindowBytes = 4096;

static_assert(kMaxStreamsPerConnection >= 16, "a loaded client has up to 16 calls in flight on one connection");
static_assert(kMaxHeaderBytes >= 1024, "a gRPC client's call sends about 300 bytes of headers");

// The share of the figure for what gRPC's resource quota counts (read
// buffers, the bodies beyond the first window) and for what comes in past
// the quota before gRPC has reclaimed it.
constexpr size_t quotaShare(size_t figure) { return figure / 4; }
inline constexpr size_t kCallMemoryBytes = quotaShare(kConnectionMemoryBytes);

// gRPC's resource quota itself: an eighth of that share, 8 MB of the 256 MB
// figure. Over the quota gRPC cancels streams chosen at random and closes
// connections, but only once the bytes have come, and a call announcing a
// long message has its window opened for it (up to 1 MiB at a time) before
// the server sees the call; so the smaller the quota, the sooner that
// starts. Measured on 2026-12-25 with 16 calls announcing 1 MiB on each of
// 481 connections at once: a peak of 0.8 to 2.9 GB under a quota of 64 MB,
// 0.3 to 0.75 GB under 16 MB, 0.11 to 0.81 GB under 8 MB, the spread set by
// the machine's load more than by the quota; a client with 16 calls in
// flight on each of 481 connections had none refused under 8 MB, and
// hundreds under 4 MB, its connections closed. The quota
// never goes below kMinResourceQuotaBytes, which the connections of a small
// figure need for their read buffers and first windows (44 connections
// filled with calls within every bound had them cancelled under 3 MB, none
// under 4 MB).
inline constexpr size_t kMinResourceQuotaBytes = size_t{6} << 20;
constexpr size_t resourceQuotaBytes(size_t figure) {
  return std::max(quotaShare(figure) / 8, kMinResourceQuotaBytes);
}
inline constexpr size_t kResourceQuotaBytes = resourceQuotaBytes(kConnectionMemoryBytes);

// What one connection and one stalled call cost at most, measured with the
// real server on 2026-12-22 (x86-64, glibc 2.36, gRPC 1.51): 600 connections
// with no call held 18 KB each; 9,600 calls held 12.7 KB each with small
// headers and a body of 999 bytes, 17.7 KB with headers of 3.5 KB, 16.7 KB
// with a body of 4 KB. The allowances below are above every one of those.
inline constexpr size_t kConnectionCostBytes = 24 << 10;
inline constexpr size_t kStalledCallCostBytes = 24 << 10;
// A connection in TLS holds its TLS session and gRPC's frame protector
// buffers besides, from its first byte on: measured with the real server on
// 2027-01-04 (400 connections each, OpenSSL 3.0, the same server otherwise),
// 68 KB a connection whose handshake stalled after a ClientHello's first
// bytes, 80 KB one established with its HTTP/2 settings sent, where a
// plaintext one held 17.6 KB. A call costs what it does in plaintext.
inline constexpr size_t kTlsConnectionCostBytes = 96 << 10;
static_assert(kStalledCallCostBytes >= size_t{kMaxHeaderBytes + kStreamWindowBytes},
              "a stalled call's allowance holds at least its largest headers and its first window");

// The most one connection can make the server hold, in plaintext or in TLS
// (a server whose port speaks TLS holds its plaintext connections of the
// Unix-domain socket to the same allowance).
constexpr size_t worstConnectionBytes(bool tls = false) {
  return (tls ? kTlsConnectionCostBytes : kConnectionCostBytes) +
         size_t{kMaxStreamsPerConnection} * kStalledCallCostBytes;
}

// The most connections to hold at once so that, all of them filled with
// stalled calls, they hold no more than the figure less the quota's share;
// at least one.
constexpr size_t connectionsWithinMemory(size_t figure = kConnectionMemoryBytes, bool tls = false) {
  return std::max<size_t>(1, (figure - quotaShare(figure)) / worstConnectionBytes(tls));
}

static_assert(connectionsWithinMemory() * worstConnectionBytes() + kCallMemoryBytes <= kConnectionMemoryBytes,
              "every connection held, filled with stalled calls, and the quota's share stay within the figure");
static_assert(connectionsWithinMemory(kConnectionMemoryBytes, true) * worstConnectionBytes(true) + kCallMemoryBytes <=
                  kConnectionMemoryBytes,
              "the same with every connection in TLS");
static_assert(connectionsWithinMemory(size_t{256} << 20, true) >= 400,
              "the figure a release is built with holds a client of hundreds of connections, also in TLS");
