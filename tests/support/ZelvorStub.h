// A client stub of the Zelvor service with a connection of its own.
#pragma once

#include <memory>

#include "keyvalue.grpc.pb.h"

namespace kvtest {

// A stub for localhost:<port> on a channel that shares no connection with
// the other channels of this process (a local subchannel pool).
std::unique_ptr<zelvor::Zelvor::Stub> makeStub(int port);

}  // namespace kvtest
