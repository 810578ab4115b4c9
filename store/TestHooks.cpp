#include "store/TestHooks.h"

#include <signal.h>

#include <cstdlib>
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
    // Six is the length of "write:", and at most 18 digits may follow, so stoull cannot overflow.
    // "write:12" gives 12; "write:" and "write:1x" give 0.
    if (fail.rfind("write:", 0) != 0 || fail.size() == 6 || fail.size() > 6 + 18) return size_t{0};
    if (fail.find_first_not_of("0123456789", 6) != std::string::npos) return size_t{0};
    return static_cast<size_t>(std::stoull(fail.substr(6)));
  }();
  // Equality, not a threshold: with write:3, count 3 fails and count 4 passes.
  return failing != 0 && count == failing;
}

bool stepFails(const char* step) { return variable("TAVRIN_STORE_TEST_FAIL") == step; }

void killAfter(const char* step) {
  if (variable("TAVRIN_STORE_TEST_KILL") == step) ::raise(SIGKILL);
}

}  // namespace testhooks
