// A test seam (base/TestHooks) set for the lifetime of one object, so that a
// failing expectation cannot leave it set for the cases after it.
#pragma once

#include <functional>
#include <utility>

#include "base/TestHooks.h"

namespace kvtest {

class SeamHook {
 public:
  SeamHook(const char* step, std::function<bool()> hook) : step_(step) { testhooks::setHook(step, std::move(hook)); }
  ~SeamHook() { testhooks::setHook(step_, nullptr); }
  SeamHook(const SeamHook&) = delete;
  SeamHook& operator=(const SeamHook&) = delete;

 private:
  const char* step_;
};

}  // namespace kvtest
