// A scratch tree for one Tavrin: the configuration at root/Tavrin.conf and
// the server's working directory (its data) at root/a/b.
#pragma once

#include <string>

#include "TestSupport.h"

namespace kvtest {

// The text of a Tavrin.conf that sets every key: LISTENING_PORT, CACHE_SIZE,
// COMPLETION_QUEUE, THREAD_POOL_SIZE and CACHE_REPLACEMENT_TYPE, one line
// each, in that order, each ended by a line feed.
std::string tavrinConfig(int port, int cacheSize, int queues, int threads, const std::string& policy);

// A fresh root with root/a/b made; removed with everything in it when the
// object goes.
class TavrinTree {
 public:
  TavrinTree();
  const std::string& root() const { return dir_.path(); }
  std::string workdir() const { return dir_.path() + "/a/b"; }
  // Writes `text` as root/Tavrin.conf, replacing what was there.
  void writeConfig(const std::string& text) const;

 private:
  ScratchDir dir_;
};

}  // namespace kvtest
