// The connections handed to the server that may still be open, so that the
// listener can bound how many the server holds at once.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

// The server closes a connection without telling the listener, so each one
// is remembered by its descriptor and the identity of its socket (its inode,
// as the kernel names it in /proc/self/fd). When the descriptor is closed,
// or its number now names another file, the connection is gone.
//
// The descriptors belong to gRPC, which closes them on threads of its own:
// they are only ever looked up by name, never used, so that nothing here
// acts on a descriptor another thread may be closing.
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

 private:
  // The text of /proc/self/fd/<fd>, "socket:[<inode>]", when `fd` is a socket.
  static bool identify(int fd, std::string* identity);

  std::unordered_map<int, std::string> held_;
};
