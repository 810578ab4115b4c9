// The credentials of the server's TCP port, built from the checked access
// settings (AccessSettings.h): TLS with the server's certificate and key,
// and with a client CA, a caller's certificate asked for and verified in
// the handshake, before any call runs. gRPC's TLS takes 1.2 as its lowest
// version. The Unix-domain socket stays plaintext: its file's permissions
// decide who may call there.
#pragma once

#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "service/AccessSettings.h"

inline std::shared_ptr<grpc::ServerCredentials> tlsCredentials(const AccessSettings& settings) {
  grpc::SslServerCredentialsOptions options(settings.clientCertificates()
                                                ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  options.pem_root_certs = settings.clientCaPem;
  options.pem_key_cert_pairs.push_back({settings.keyPem, settings.certPem});
  return grpc::SslServerCredentials(options);
}
