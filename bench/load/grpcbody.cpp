// grpcbody: one gRPC-framed request message on standard output, the body
// that h2load sends with -d (one compressed flag byte of 0, the message's
// length in four bytes, big-endian, then the message's protobuf bytes).
//
//   grpcbody zelvor-get KEY           zelvor.Request for GetValues
//   grpcbody zelvor-put KEY VALUE     zelvor.Request for PutValues
//   grpcbody etcd-range KEY           etcdserverpb.RangeRequest
//   grpcbody etcd-put KEY VALUE       etcdserverpb.PutRequest
#include <cstdio>
#include <cstring>
#include <string>

#include "EtcdMessages.h"
#include "keyvalue.pb.h"

namespace {

int usage() {
  std::fputs("usage: grpcbody zelvor-get KEY | zelvor-put KEY VALUE | etcd-range KEY | etcd-put KEY VALUE\n", stderr);
  return 2;
}

// The Request a Zelvor client sends: the key, the value for a put, and the
// type the client gives each method (1 for a get, 2 for a put).
std::string zelvorRequest(const std::string& key, const std::string* value) {
  zelvor::Request request;
  request.set_key(key);
  if (value != nullptr) request.set_value(*value);
  request.set_type(value != nullptr ? 2 : 1);
  return request.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1], key = argv[2];
  const bool withValue = kind == "zelvor-put" || kind == "etcd-put";
  if (argc != (withValue ? 4 : 3)) return usage();
  const std::string value = withValue ? argv[3] : "";
  std::string message;
  if (kind == "zelvor-get" || kind == "zelvor-put") {
    message = zelvorRequest(key, withValue ? &value : nullptr);
  } else if (kind == "etcd-range") {
    message = etcd::keyRequest(key);
  } else if (kind == "etcd-put") {
    message = etcd::putRequest(key, value);
  } else {
    return usage();
  }
  const size_t n = message.size();
  const unsigned char prefix[5] = {0, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  if (std::fwrite(prefix, 1, sizeof(prefix), stdout) != sizeof(prefix) ||
      std::fwrite(message.data(), 1, n, stdout) != n || std::fflush(stdout) != 0) {
    std::perror("grpcbody");
    return 1;
  }
  return 0;
}
