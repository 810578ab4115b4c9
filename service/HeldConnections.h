// The connections handed to the server that may still be open, so that the
// listener can bound how many the server holds at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// The server closes a connection without telling the listener, so each one
// is remembered by its descriptor and the identity of its socket (its inode,
// as the kernel names it in /proc/self/fd). When the descriptor is closed,
// or its number now names another file, the connection is gone.
//
// The descriptors belong to gRPC, which closes them on threads of its own:
// they are only ever looked up by name, never used, so that nothing here
// acts on a descriptor another thread may be closing. To look at a socket,
// or to close an idle one, a copy of the descriptor is taken from the
// process's table (pidfd_getfd) and used once its identity is checked: that
// copy names the held socket, whatever becomes of the number meanwhile.
//
// Invariants: every entry maps a descriptor number to the identity its
// socket had when it was added; at most one entry per number. Not
// synchronised: one thread (the listener's) uses an object.
class HeldConnections {
 public:
  // Remembers the connected socket `fd`; a descriptor that cannot be looked
  // at is not remembered (it holds nothing). An earlier entry of the same
  // number is replaced: that connection must be gone for the number to be
  // given out again.
  void add(int fd);

  // Entries, gone or not, since the last sweep.
  size_t size() const { return held_.size(); }

  // Forgets the connections that are gone; returns how many are still held.
  size_t sweep();

  // Shuts down, both ways, every held TCP connection that has received no
  // data for `idleMs` milliseconds or more; the server then sees it end
  // and closes it. Returns how many were shut down; the connections found
  // gone meanwhile are forgotten, as by sweep(). A connection with a
  // call open is never that quiet: the server pings it while a call is
  // open, and a peer that does not answer is cut off by the server itself.
  // When this process cannot copy its own descriptors (a kernel before
  // 5.6, a system call filter), nothing more is shut down and *cannot says
  // why; otherwise it is left empty.
  size_t shutDownIdle(uint32_t idleMs, std::string* cannot);

  HeldConnections() = default;
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  ~HeldConnections();

 private:
  // The text of /proc/self/fd/<fd>, "socket:[<inode>]", when `fd` is a socket.
  static bool identify(int fd, std::string* identity);

  // A copy of held descriptor `fd` when it still names the socket it named
  // when added; -1 otherwise, with *gone set when the connection is gone
  // and *cannot when no descriptor can be copied at all. The caller closes
  // the copy.
  int copyOfHeld(int fd, const std::string& identity, bool* gone, std::string* cannot);

  std::unordered_map<int, std::string> held_;
  int self_ = -2;           // a pidfd of this process once made, -1 when it cannot be
  std::string openError_;  // why it cannot be
};
