// Mobrel: runs the commands of "../Mobrel.conf" against the server on
// localhost:8081, one call at a time, and prints each reply. An optional
// settings file beside the command file, "../Mobrel.settings", makes that
// TLS (with the client's certificate when it gives one) or a Unix-domain
// socket instead.
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "KVStorage.h"
#include "keyvalue.grpc.pb.h"
#include "programs/ProgramHelp.h"
#include "service/AccessSettings.h"

namespace {

// Operation codes carried in Request.type.
constexpr int32_t kGetType = 1;
constexpr int32_t kPutType = 2;
constexpr int32_t kDelType = 3;

constexpr const char* kServerAddress = "localhost:8081";
constexpr const char* kSettingsPath = "../Mobrel.settings";
// A server that took a call and never answers must not hold the client for
// good: the call then ends as failed.
constexpr std::chrono::seconds kCallTimeLimit{10};

// The channel the settings ask for: the fixed address in plaintext when
// they ask for nothing.
std::shared_ptr<grpc::Channel> channelFor(const ClientAccess& access) {
  if (!access.socketPath.empty()) {
    return grpc::CreateChannel("unix:" + access.socketPath, grpc::InsecureChannelCredentials());
  }
  if (!access.tls()) return grpc::CreateChannel(kServerAddress, grpc::InsecureChannelCredentials());
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = access.caPem;
  options.pem_private_key = access.keyPem;
  options.pem_cert_chain = access.certPem;
  return grpc::CreateChannel(kServerAddress, grpc::SslCredentials(options));
}

}  // namespace

class KeyValueClient {
 public:
  explicit KeyValueClient(std::shared_ptr<grpc::Channel> channel) : stub_(zelvor::Zelvor::NewStub(channel)) {}

  std::string GetValue(const std::string& key) {
    return Call(&zelvor::Zelvor::Stub::PrepareAsyncGetValues, key, "", kGetType);
  }
  std::string PutValue(const std::string& key, const std::string& value) {
    return Call(&zelvor::Zelvor::Stub::PrepareAsyncPutValues, key, value, kPutType);
  }
  std::string DelValue(const std::string& key) {
    return Call(&zelvor::Zelvor::Stub::PrepareAsyncDelValue, key, "", kDelType);
  }

 private:
  using Prepare = std::unique_ptr<grpc::ClientAsyncResponseReader<zelvor::Response>> (zelvor::Zelvor::Stub::*)(
      grpc::ClientContext*, const zelvor::Request&, grpc::CompletionQueue*);

  // One unary call on a completion queue of its own; waits for its end, at
  // most kCallTimeLimit.
  std::string Call(Prepare prepare, const std::string& key, const std::string& value, int32_t type) {
    zelvor::Request request;
    request.set_key(key);
    if (type == kPutType) request.set_value(value);
    request.set_type(type);

    zelvor::Response response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeLimit);
    grpc::CompletionQueue cq;
    grpc::Status status;

    auto reader = ((*stub_).*prepare)(&context, request, &cq);
    reader->StartCall();
    reader->Finish(&response, &status, (void*)1);

    void* got_tag = nullptr;
    bool ok = false;
    GPR_ASSERT(cq.Next(&got_tag, &ok));
    GPR_ASSERT(got_tag == (void *) 1);
    GPR_ASSERT(ok);

    if (status.ok()) return response.value();
    return "RPC failed";
  }

  std::unique_ptr<zelvor::Zelvor::Stub> stub_;
};

int main(int argc, char** argv) {
  if (auto status = answerHelpOrVersion(argc, argv, kMobrelHelp, std::cout, std::cerr)) return *status;
  std::string why;
  const std::optional<ClientAccess> access = readClientAccess(kSettingsPath, kSettingsPath, &why);
  if (!access) {
    std::cerr << "Mobrel: " << why << std::endl;
    return 2;
  }
  KeyValueClient client(channelFor(*access));
  FileService fileService;
  for (const auto& row : fileService.getClientConfig()) {
    const std::string& command = row[0];
    const std::string& key = row[1];
    const std::string& value = row[2];
    std::string result;
    if (command == "GET") {
      result = client.GetValue(key);
    } else if (command == "PUT") {
      result = client.PutValue(key, value);
    } else if (command == "DEL") {
      result = client.DelValue(key);
    } else {
      continue;
    }
    std::cout << "\n" << "Zelvor received " << command << ": " << result << std::endl;
  }
  return 0;
}
