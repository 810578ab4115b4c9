#include "service/HeldConnections.h"

#include <unistd.h>

#include <iterator>

bool HeldConnections::identify(int fd, std::string* identity) {
  if (fd < 0) return false;
  char link[64];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(path.c_str(), link, sizeof link);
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
