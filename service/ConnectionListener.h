// Listening TCP sockets on every address of the server's host name, a
// Unix-domain socket beside them when asked for, and the thread that accepts
// connections on them all and hands each one to the server: every
// connection, whatever socket it came by, counts against the one bound.
//
// The server accepts on sockets of its own rather than gRPC's because the
// listener of the gRPC release in use stops polling its socket for good the
// first time accept fails for want of descriptors, so that no connection is
// ever taken again. This one keeps the connections it hands over below a
// bound, and when accept fails all the same it sheds the connection at hand
// (its peer learns at once instead of waiting in the backlog), pauses and
// tries again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include "service/HeldConnections.h"

// Invariants: sockets_, reserve_, wake_ and localLock_ are owned and closed
// by the destructor, which also removes the socket file that listenLocal()
// made (when it is still that file) before it lets go of the lock. Before start() only the owner's thread uses the object; after
// it, sockets_, reserve_, handOff_ and the episode flags belong to the
// accepting thread alone, and the owner only calls stop() (which signals
// through stopping_ and wake_, then joins). held_ is guarded by heldMutex_,
// so that any thread may ask how many connections are held.
class ConnectionListener {
 public:
  // Takes over a connected, non-blocking socket: from then on the receiver
  // owns and closes it.
  using HandOff = std::function<void(int fd)>;

  ConnectionListener() = default;
  ~ConnectionListener();
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  // Listens on every address that `host` resolves to with `port`, the way
  // gRPC's own listener does: address reuse but no port sharing, the
  // system's backlog, and a port 0 that takes, for every further address,
  // the port the system chose for the first. True when at least one address
  // listens; otherwise false with the reason in *error.
  bool listen(const std::string& host, const std::string& port, std::string* error);

  // Listens on a Unix-domain socket at `path` as well, made with `mode`
  // and the process's group. A socket file that no server listens on (left
  // by one that was killed) is replaced; anything else at `path` (another
  // kind of file, or a socket a live server accepts on) is left untouched
  // and refused, with the reason in *error. All of it is done holding
  // flock(LOCK_EX) on `path` + ".lock" (made if missing, never removed),
  // which the listener keeps until it goes: a second server that finds the
  // lock taken refuses at once, whatever the file at `path` looks like.
  bool listenLocal(const std::string& path, mode_t mode, std::string* error);

  // Removes the socket file of listenLocal() should the process be ended by
  // SIGTERM, SIGINT or SIGHUP, and then ends as the signal would have ended
  // it. For one listener in the process.
  void removeSocketFileOnEndSignals() const;

  // The port the first socket listens on; 0 before listen() succeeded.
  int port() const { return port_; }

  // Accepts on a thread of its own from now on, handing each connection to
  // `handOff`, with at most `maxConnections` handed over and still open at
  // once; further connections wait in the backlog until one closes. A
  // connection that receives nothing for `idleLimit` is shut down (see
  // HeldConnections::shutDownIdle); zero: never. The connections of the
  // Unix-domain socket go to `localHandOff` instead (they have no idle
  // time to read and are never shut down for it). Throws std::system_error
  // when the thread cannot be made.
  void start(HandOff handOff, size_t maxConnections,
             std::chrono::milliseconds idleLimit = std::chrono::milliseconds::zero(), HandOff localHandOff = {});

  // Connections handed over and still open; any thread may ask.
  size_t heldConnections();
  // The most connections held at once; 0 before start().
  size_t connectionBound() const { return maxConnections_; }
  // Times the bound was reached: each time new connections began to wait.
  uint64_t boundReached() const { return boundReached_.load(std::memory_order_relaxed); }

  // Stops accepting and waits for the thread; nothing is handed over after
  // it returns. Harmless when not started or already stopped.
  void stop();

 private:
  // Entries of held_, gone or not, since the last sweep.
  size_t heldEntries();
  // listenLocal() once the lock is held.
  bool bindLocal(const std::string& path, mode_t mode, std::string* error);
  bool listenOn(const void* address, unsigned addressLength, int family, std::string* error);
  void acceptLoop();
  void acceptWaiting(int socket, bool local);
  void shedOne(int socket);
  // Shuts down the idle connections when their time has come; the poll
  // time-out until the next look, -1 when connections are never idle.
  int shutDownIdleWhenDue();
  // Waits until `limit` passes or stop() is called.
  void pause(std::chrono::milliseconds limit);
  void drainWake();
  // Gives the freed memory back once a burst of connections has ended
  // (`held` are left of the most held since it last did).
  void giveBackAfterBurst(size_t held);

  std::vector<int> sockets_;
  int localSocket_ = -1;  // one of sockets_, or -1
  std::string localPath_;
  ino_t localInode_ = 0;  // the file listenLocal() made at localPath_
  int localLock_ = -1;    // holds the lock on localPath_ + ".lock"
  int port_ = 0;
  int reserve_ = -1;  // a descriptor held back for shedding once none is left
  int wake_ = -1;     // an event descriptor that stop() signals
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  HandOff handOff_;
  HandOff localHandOff_;
  size_t maxConnections_ = 0;
  std::chrono::milliseconds idleLimit_{0};
  std::chrono::steady_clock::time_point nextIdleLook_{};
  std::mutex heldMutex_;
  HeldConnections held_;  // guarded by heldMutex_
  size_t mostHeldSinceGiveBack_ = 0;  // the listener's thread alone
  std::atomic<uint64_t> boundReached_{0};
  // Set while the bound is reached, or while accept fails, so that each
  // episode is logged once.
  bool atBound_ = false;
  bool acceptFailing_ = false;
  bool idleWarned_ = false;
};
