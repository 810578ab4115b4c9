/*
 * Answers each test question from one of two sources: environment variables for failures and
 * kills, or a mutex-guarded map of hooks set within the process. setHook publishes the map's size
 * in an atomic, so fires can return without locking while no hook is set. Otherwise fires looks
 * the step up under the mutex.
 */
#include "base/TestHooks.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace testhooks {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool writeFails(size_t count) {
  // Asked once per record written: the variable is read once, as a number
  // (0: no write fails).
  static const size_t failing = [] {
    const std::string fail = variable("TAVRIN_STORE_TEST_FAIL");
    // One to 18 digits must follow the six characters of "write:", so stoull can neither overflow
    // nor throw: "write:12" gives 12, "write:" gives 0.
    if (fail.rfind("write:", 0) != 0 || fail.size() == 6 || fail.size() > 6 + 18) return size_t{0};
    if (fail.find_first_not_of("0123456789", 6) != std::string::npos) return size_t{0};
    return static_cast<size_t>(std::stoull(fail.substr(6)));
  }();
  return failing != 0 && count == failing;
}

// Unlike writeFails, reads the variable anew on each call.
bool stepFails(const char* step) { return variable("TAVRIN_STORE_TEST_FAIL") == step; }

void killAfter(const char* step) {
  if (variable("TAVRIN_STORE_TEST_KILL") == step) ::raise(SIGKILL);
}

namespace {

std::atomic<int> hooksSet{0};

std::mutex& hooksMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by hooksMutex().
std::map<std::string, std::function<bool()>>& hooks() {
  static std::map<std::string, std::function<bool()>> set;
  return set;
}

}  // namespace

void setHook(const char* step, std::function<bool()> hook) {
  std::lock_guard<std::mutex> lock(hooksMutex());
  if (hook) {
    hooks()[step] = std::move(hook);
  } else {
    hooks().erase(step);
  }
  // Stored while the mutex is held, so concurrent calls cannot leave an outdated count.
  hooksSet.store(static_cast<int>(hooks().size()), std::memory_order_release);
}

bool fires(const char* step) {
  if (hooksSet.load(std::memory_order_acquire) == 0) return false;
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> lock(hooksMutex());
    auto it = hooks().find(step);
    if (it == hooks().end()) return false;
    // A copy, because the map entry may be replaced or erased once the mutex is released.
    hook = it->second;
  }
  return hook();  // without the mutex: the hook may ask for other steps
}

}  // namespace testhooks
