/*
 * Turns a Method value into calls on the generated stub, blocking or asynchronous. callWithin runs
 * the whole blocking path: it builds the request, sends it through invoke and flattens the outcome
 * into one string with replyOrStatus. startCall picks the matching Prepare function instead and
 * leaves the completion queue to the caller.
 */
#include "ZelvorCall.h"

namespace kvtest {

const char* nameOf(Method m) { return m == Method::Get ? "GetValues" : m == Method::Put ? "PutValues" : "DelValue"; }

int typeOf(Method m) { return m == Method::Get ? 1 : m == Method::Put ? 2 : 3; }

zelvor::Request makeRequest(const std::string& key, const std::string& value, int type) {
  zelvor::Request request;
  request.set_key(key);
  request.set_value(value);
  request.set_type(type);
  return request;
}

grpc::Status invoke(zelvor::Zelvor::Stub& stub, Method m, grpc::ClientContext* context,
                    const zelvor::Request& request, zelvor::Response* response) {
  switch (m) {
    case Method::Get: return stub.GetValues(context, request, response);
    case Method::Put: return stub.PutValues(context, request, response);
    case Method::Del: return stub.DelValue(context, request, response);
  }
  // Reached only by a value outside the enum; nothing is sent.
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no such method");
}

std::string replyOrStatus(const grpc::Status& status, const zelvor::Response& response) {
  // A failure with code 4 and message "late" gives "<status 4: late>", and the response is not
  // read.
  if (!status.ok()) return "<status " + std::to_string(status.error_code()) + ": " + status.error_message() + ">";
  return response.value();
}

std::string callWithin(zelvor::Zelvor::Stub& stub, Method m, const std::string& key, const std::string& value,
                       std::chrono::milliseconds limit) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  // Without this, a call on a channel that fails to connect ends at once with UNAVAILABLE; with
  // it, the call queues until the deadline.
  context.set_wait_for_ready(true);
  zelvor::Response response;
  grpc::Status status = invoke(stub, m, &context, makeRequest(key, value, typeOf(m)), &response);
  return replyOrStatus(status, response);
}

std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>> startCall(zelvor::Zelvor::Stub& stub, Method m,
                                                                             grpc::ClientContext* context,
                                                                             const zelvor::Request& request,
                                                                             grpc::CompletionQueue* cq) {
  std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>> reader;
  switch (m) {
    case Method::Get: reader = stub.PrepareAsyncGetValues(context, request, cq); break;
    case Method::Put: reader = stub.PrepareAsyncPutValues(context, request, cq); break;
    case Method::Del: reader = stub.PrepareAsyncDelValue(context, request, cq); break;
  }
  // Prepare only creates the call; StartCall sends it, and the caller must still call Finish to
  // get a tag on cq.
  reader->StartCall();
  return reader;
}

}  // namespace kvtest
