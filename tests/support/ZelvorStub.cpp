/*
 * Builds a stub on a plaintext channel; with the global subchannel pool, channels with equal
 * target and arguments could share one connection.
 */
#include "ZelvorStub.h"

#include <grpcpp/grpcpp.h>

#include <string>

namespace kvtest {

std::unique_ptr<zelvor::Zelvor::Stub> makeStub(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return zelvor::Zelvor::NewStub(
      grpc::CreateCustomChannel("localhost:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

}  // namespace kvtest
