// Certificates made for a test by the openssl command: a CA, a server
// certificate for localhost signed by it, a client certificate signed by
// it, one signed by another CA, and one of the CA's own that has expired.
// Keys are made readable by their owner alone, as the server asks.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>

#include "TestSupport.h"

namespace kvtest {

// A certificate and its key, as files and as their PEM texts.
struct CertifiedKey {
  std::string certFile;
  std::string keyFile;
  std::string certPem() const { return readFile(certFile); }
  std::string keyPem() const { return readFile(keyFile); }
};

// The whole set, in dir() (dir()/tls/...): made once per object. Throws
// std::runtime_error, with openssl's output, when a command fails.
class TestCertificates {
 public:
  TestCertificates();
  const std::string& dir() const { return dir_.path(); }
  std::string caFile() const { return dir() + "/tls/ca.crt"; }
  std::string otherCaFile() const { return dir() + "/tls/other-ca.crt"; }
  const CertifiedKey& server() const { return server_; }
  const CertifiedKey& client() const { return client_; }
  const CertifiedKey& otherCaClient() const { return otherCaClient_; }
  const CertifiedKey& expiredClient() const { return expiredClient_; }

 private:
  ScratchDir dir_;
  CertifiedKey server_, client_, otherCaClient_, expiredClient_;
};

// TLS channel credentials that trust `caFile`, presenting `own` when given.
std::shared_ptr<grpc::ChannelCredentials> tlsCredentials(const std::string& caFile, const CertifiedKey* own);

// Runs `command` with sh; its exit status and what it wrote (both streams).
struct CommandRun {
  int status;
  std::string output;
};
CommandRun runCommand(const std::string& command);

}  // namespace kvtest
