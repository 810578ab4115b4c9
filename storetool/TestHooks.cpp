/*
 * Tells callers whether to fail a write or step, and kills the process at a named step, as
 * environment variables read anew at each call direct.
 */
#include "TestHooks.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace storetool::testhooks {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool writeFails(size_t count) {
  const std::string fail = variable("TAVRIN_STORE_TEST_FAIL");
  // Compared as text: "write:3" matches count 3, "write:03" does not.
  return fail.rfind("write:", 0) == 0 && fail.substr(6) == std::to_string(count);
}

bool stepFails(const char* step) { return variable("TAVRIN_STORE_TEST_FAIL") == step; }

void killAfter(const char* step) {
  if (variable("TAVRIN_STORE_TEST_KILL") == step) ::raise(SIGKILL);
}

}  // namespace storetool::testhooks
