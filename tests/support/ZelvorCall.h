// Calls of the three Zelvor methods, chosen by a Method value: requests,
// blocking calls and started asynchronous ones.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "keyvalue.grpc.pb.h"

namespace kvtest {

// The methods of the service, in the order of their type numbers.
enum class Method { Get, Put, Del };

// The method's name in the service: "GetValues", "PutValues" or "DelValue".
const char* nameOf(Method m);

// The type number a client sends with the method: 1, 2 or 3.
int typeOf(Method m);

// A request with these fields.
zelvor::Request makeRequest(const std::string& key, const std::string& value, int type);

// One blocking call of `m`; `context` carries what the caller set (deadline,
// waiting for the channel to be ready).
grpc::Status invoke(zelvor::Zelvor::Stub& stub, Method m, grpc::ClientContext* context,
                    const zelvor::Request& request, zelvor::Response* response);

// The reply's value when `status` is OK, else "<status N: message>".
std::string replyOrStatus(const grpc::Status& status, const zelvor::Response& response);

// The reply text of one call of `m` with its usual type number that waits
// up to `limit` for the channel to connect and the call to end, as
// replyOrStatus gives it.
std::string callWithin(zelvor::Zelvor::Stub& stub, Method m, const std::string& key, const std::string& value,
                       std::chrono::milliseconds limit);

// Starts an asynchronous call of `m` on `cq`; the reader, the context and
// the request must outlive the call.
std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>> startCall(zelvor::Zelvor::Stub& stub, Method m,
                                                                             grpc::ClientContext* context,
                                                                             const zelvor::Request& request,
                                                                             grpc::CompletionQueue* cq);

}  // namespace kvtest
