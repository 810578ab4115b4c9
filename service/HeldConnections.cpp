#include "service/HeldConnections.h"

#include <sys/stat.h>

#include <iterator>

bool HeldConnections::identify(int fd, SocketIdentity* identity) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  *identity = {st.st_dev, st.st_ino};
  return true;
}

void HeldConnections::add(int fd) {
  SocketIdentity identity;
  if (identify(fd, &identity)) held_[fd] = identity;
}

size_t HeldConnections::sweep() {
  for (auto it = held_.begin(); it != held_.end();) {
    SocketIdentity now;
    bool same = identify(it->first, &now) && now.device == it->second.device && now.inode == it->second.inode;
    it = same ? std::next(it) : held_.erase(it);
  }
  return held_.size();
}
