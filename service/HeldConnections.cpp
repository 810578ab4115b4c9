/*
 * Tells live connections from finished ones by comparing a descriptor's /proc link with the text
 * saved when it was added. sweep checks the number itself; shutDownIdle checks and uses a copy,
 * taken through a pidfd opened on first use. A connection it shuts down stays in the map until a
 * later pass finds its descriptor closed or reused.
 */
#include "service/HeldConnections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Through syscall(): glibc 2.36 declares these without C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdGetfd(int pidfd, int fd) { return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0)); }

}  // namespace

bool HeldConnections::identify(int fd, std::string* identity) {
  if (fd < 0) return false;
  char link[64];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(path.c_str(), link, sizeof link);
  // readlink adds no terminator and cuts long text silently, so a full buffer counts as failure.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof link) return false;
  identity->assign(link, static_cast<size_t>(length));
  return identity->rfind("socket:[", 0) == 0;
}

void HeldConnections::add(int fd) {
  std::string identity;
  if (identify(fd, &identity)) held_[fd] = std::move(identity);
}

size_t HeldConnections::sweep() {
  for (auto it = held_.begin(); it != held_.end();) {
    std::string now;
    it = identify(it->first, &now) && now == it->second ? std::next(it) : held_.erase(it);
  }
  return held_.size();
}

HeldConnections::~HeldConnections() {
  if (self_ >= 0) ::close(self_);
}

int HeldConnections::copyOfHeld(int fd, const std::string& identity, bool* gone, std::string* cannot) {
  const int copy = pidfdGetfd(self_, fd);
  if (copy < 0) {
    // A number closed meanwhile is a connection gone, and a want of
    // descriptors passes; anything else (the call refused by a system call
    // filter, say) holds for every one.
    *gone = errno == EBADF;
    // On EMFILE or ENFILE both outputs stay unset, so the caller keeps the entry and moves on.
    if (errno != EBADF && errno != EMFILE && errno != ENFILE) *cannot = std::strerror(errno);
    return -1;
  }
  // The number may have been reused since add(), so the copy itself is compared.
  std::string now;
  if (identify(copy, &now) && now == identity) return copy;
  ::close(copy);
  *gone = true;
  return -1;
}

size_t HeldConnections::shutDownIdle(uint32_t idleMs, std::string* cannot) {
  // -2 means not tried yet; a failed open leaves -1 and is not retried.
  if (self_ == -2) {
    self_ = pidfdOpen(::getpid());
    if (self_ < 0) openError_ = std::strerror(errno);
  }
  if (self_ < 0) {
    *cannot = openError_;
    return 0;
  }
  size_t shut = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    bool gone = false;
    const int copy = copyOfHeld(it->first, it->second, &gone, cannot);
    if (!cannot->empty()) break;
    if (copy < 0) {
      it = gone ? held_.erase(it) : std::next(it);
      continue;
    }
    ++it;
    tcp_info info{};
    socklen_t length = sizeof info;
    // The bound is inclusive: with idleMs 5000, 4999 ms of silence is spared and 5000 is shut
    // down. shutdown() acts on the socket itself, so the original descriptor sees it too.
    if (::getsockopt(copy, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED &&
        info.tcpi_last_data_recv >= idleMs && ::shutdown(copy, SHUT_RDWR) == 0) {
      ++shut;
    }
    ::close(copy);
  }
  return shut;
}
