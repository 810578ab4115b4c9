// kvstall: fills a server with calls that never finish and reports its
// resident memory, to measure what such calls cost and that the server's
// bound on them holds.
//
//   kvstall PORT PID CONNECTIONS CALLS [PADDING ANNOUNCED SENT HOLD_S [ORDER]]
//
// Opens up to CONNECTIONS HTTP/2 connections to 127.0.0.1:PORT (stopping at
// the first that the server does not take within two seconds), each with
// CALLS calls whose headers carry PADDING bytes of extra metadata and whose
// body announces ANNOUNCED bytes and sends SENT of them. ORDER "ramp" (the
// default) opens each connection's calls as it is taken; "together" takes
// every connection first, then opens the calls on all of them at once, so
// that the server's reclaiming has closed none of them yet. The connections
// answer the server's pings and keep to its windows for HOLD_S seconds
// (default 30); every 5 s a line gives the resident memory of process PID
// (now, its growth since the start, and its peak) and what the server holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "StalledCalls.h"

namespace {

using namespace std::chrono_literals;

// The peak resident memory of process `pid` in bytes (VmHWM), 0 when it cannot be read.
size_t peakBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

void report(const char* when, int pid, size_t rssBefore, const kvtest::StalledPeers& peers, size_t callsOpened) {
  const size_t rss = kvtest::residentBytes(pid);
  size_t pings = 0, resets = 0, body = 0;
  for (size_t i = 0; i < peers.connections(); ++i) {
    pings += peers.at(i).pingsAnswered();
    resets += peers.at(i).resets();
    body += peers.at(i).bodyBytesSent();
  }
  std::printf("%s: rss %.1f MiB (+%.1f, peak %.1f), connections %zu open of %zu, calls %zu held of %zu (%zu refused), %zu pings "
              "answered, %.1f MiB of bodies sent, initial stream window %lld, last error of the first %u\n",
              when, rss / 1048576.0, (static_cast<double>(rss) - static_cast<double>(rssBefore)) / 1048576.0, peakBytes(pid) / 1048576.0,
              peers.connectionsOpen(), peers.connections(), peers.callsHeld(), callsOpened, resets, pings, body / 1048576.0,
              peers.connections() ? static_cast<long long>(peers.at(0).initialStreamWindow()) : 0LL,
              peers.connections() ? peers.at(0).lastError() : 0u);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT PID CONNECTIONS CALLS [PADDING ANNOUNCED SENT HOLD_S [ramp|together]]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const size_t connections = std::strtoul(argv[3], nullptr, 10);
  kvtest::StallShape shape;
  shape.callsPerConnection = std::strtoul(argv[4], nullptr, 10);
  if (argc > 5) shape.headerPadding = std::strtoul(argv[5], nullptr, 10);
  if (argc > 6) shape.announcedBody = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
  if (argc > 7) shape.sentBody = std::strtoul(argv[7], nullptr, 10);
  const int hold = argc > 8 ? std::atoi(argv[8]) : 30;
  const std::string order = argc > 9 ? argv[9] : "ramp";
  if (order != "ramp" && order != "together") {
    std::fprintf(stderr, "ORDER is ramp or together, not %s\n", order.c_str());
    return 2;
  }

  const size_t before = kvtest::residentBytes(pid);
  std::printf("before: rss %.1f MiB; %zu connections of %zu calls, %zu bytes of padding, body %zu of %u bytes\n",
              before / 1048576.0, connections, shape.callsPerConnection, shape.headerPadding, shape.sentBody,
              shape.announcedBody);
  kvtest::StalledPeers peers;
  size_t opened = 0;
  for (size_t i = 0; i < connections; ++i) {
    if (!peers.add(port, 2000ms)) {
      std::printf("connection %zu was not taken within 2 s\n", i + 1);
      break;
    }
    if (order == "ramp") peers.openCallsOnLast(shape);
    opened += shape.callsPerConnection;
  }
  if (order == "together") peers.openCalls(shape);
  for (int t = 0; t < hold; t += 5) {
    peers.serviceFor(5s);
    report(("after " + std::to_string(t + 5) + " s").c_str(), pid, before, peers, opened);
  }
  return 0;
}
