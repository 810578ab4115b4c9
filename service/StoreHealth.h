// The health service follows the store: once the store refuses changes (a
// sync failed: StoreSync's latch), the server as a whole and the named
// service answer NOT_SERVING, so that an operator's probe sees what every
// put sees, until a restart.
#pragma once

#include <string>

#include "service/HealthStatus.h"

// From now on the store's latch sets "" and `service` NOT_SERVING in
// `statuses`, which must outlive the store's changes; at once when the
// store refuses changes already.
void followStoreLatch(HealthStatus& statuses, const std::string& service);
