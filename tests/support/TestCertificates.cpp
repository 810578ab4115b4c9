/*
 * Makes a small set of keys and certificates by running openssl through the shell, and loads such
 * files into gRPC channel credentials. The constructor makes both CAs first, because sign() reads
 * the CA's certificate and key from the directory; each certificate signed by them needs
 * newKeyAndRequest() before sign(), which finds the request by its name. A command that ends with
 * anything but 0 becomes an exception in mustRun(), so a constructed object holds the whole set.
 */
#include "TestCertificates.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <grpcpp/security/credentials.h>

namespace kvtest {

namespace {

void mustRun(const std::string& command) {
  CommandRun run = runCommand(command);
  if (run.status != 0) throw std::runtime_error("failed: " + command + "\n" + run.output);
}

// A P-256 key and a signing request for `subject` at dir/name.{key,csr}.
void newKeyAndRequest(const std::string& dir, const std::string& name, const std::string& subject) {
  // -nodes leaves the key without a passphrase, so openssl does not stop to ask for one. The paths
  // and the subject stand in single quotes for the shell, so they may not hold a single quote
  // themselves.
  mustRun("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + dir + "/" + name +
          ".key' -out '" + dir + "/" + name + ".csr' -subj '" + subject + "'");
  ::chmod((dir + "/" + name + ".key").c_str(), 0600);
}

// A self-signed CA at dir/name.{crt,key}.
void newCa(const std::string& dir, const std::string& name, const std::string& subject) {
  mustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout '" + dir + "/" +
          name + ".key' -out '" + dir + "/" + name + ".crt' -subj '" + subject + "'");
}

// dir/name.crt signed by dir/ca.{crt,key}, valid for `days` (negative: expired).
CertifiedKey sign(const std::string& dir, const std::string& name, const std::string& ca, int days,
                  const std::string& extensions = "") {
  std::string extfile;
  if (!extensions.empty()) {
    extfile = dir + "/" + name + ".ext";
    writeFile(extfile, extensions + "\n");
  }
  // -CAcreateserial makes the CA's serial number file when there is none yet, so the first signing
  // by a CA needs no preparation.
  mustRun("openssl x509 -req -in '" + dir + "/" + name + ".csr' -CA '" + dir + "/" + ca + ".crt' -CAkey '" + dir +
          "/" + ca + ".key' -CAcreateserial -days " + std::to_string(days) + " -out '" + dir + "/" + name +
          ".crt'" + (extfile.empty() ? "" : " -extfile '" + extfile + "'"));
  return {dir + "/" + name + ".crt", dir + "/" + name + ".key"};
}

}  // namespace

CommandRun runCommand(const std::string& command) {
  CommandRun run{-1, ""};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal gives -1, the same as a failed popen.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TestCertificates::TestCertificates() {
  const std::string tls = dir_.make("tls");
  // make() creates only the directories above tls, not tls itself.
  std::filesystem::create_directories(tls);
  newCa(tls, "ca", "/CN=Tavrin test CA");
  newCa(tls, "other-ca", "/CN=Another CA");
  newKeyAndRequest(tls, "server", "/CN=localhost");
  server_ = sign(tls, "server", "ca", 30, "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1");
  newKeyAndRequest(tls, "client", "/CN=good client");
  client_ = sign(tls, "client", "ca", 30);
  newKeyAndRequest(tls, "stranger", "/CN=client of another CA");
  otherCaClient_ = sign(tls, "stranger", "other-ca", 30);
  newKeyAndRequest(tls, "expired", "/CN=expired client");
  // Signed by the same CA as the good client, so the dates are what set it apart: -1 day puts its
  // end before the present.
  expiredClient_ = sign(tls, "expired", "ca", -1);
}

std::shared_ptr<grpc::ChannelCredentials> tlsCredentials(const std::string& caFile, const CertifiedKey* own) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = readFile(caFile);
  if (own != nullptr) {
    options.pem_cert_chain = own->certPem();
    options.pem_private_key = own->keyPem();
  }
  return grpc::SslCredentials(options);
}

}  // namespace kvtest
