// Mobrel over TLS to the real Tavrin on the client's fixed port 8081: with
// its settings file it presents its certificate and is served; without the
// file, or without its own certificate, the server refuses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "MobrelTree.h"
#include "TavrinServer.h"
#include "TavrinTree.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(MobrelOverTls, IsServedWithItsCertificateAndRefusedWithoutOne) {
  const kvtest::TestCertificates certificates;
  kvtest::TavrinTree tree;
  fs::copy(certificates.dir() + "/tls", tree.root() + "/tls", fs::copy_options::recursive);
  ::chmod((tree.root() + "/tls/server.key").c_str(), 0600);
  tree.writeConfig(kvtest::tavrinConfig(8081, 4, 1, 2, "LRU") +
                   "TLS_CERT_FILE tls/server.crt\nTLS_KEY_FILE tls/server.key\nTLS_CLIENT_CA_FILE tls/ca.crt\n");
  auto server = kvtest::startTavrin(tree);
  ASSERT_TRUE(kvtest::waitUntilListening(*server, 8081, 30s)) << server->out();

  kvtest::MobrelTree client;
  const std::string root = client.workdir() + "/..";
  fs::copy(certificates.dir() + "/tls", root + "/tls", fs::copy_options::recursive);
  ::chmod((root + "/tls/client.key").c_str(), 0600);
  client.writeCommands("PUT k over-tls\nGET k\n");

  // Without its settings: plaintext, refused at the connection.
  kvtest::MobrelRun plain = client.run();
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("Zelvor received GET: RPC failed"), std::string::npos) << plain.out;

  kvtest::writeFile(root + "/Mobrel.settings", "TLS_CA_FILE tls/ca.crt\n");
  kvtest::MobrelRun anonymous = client.run();
  EXPECT_NE(anonymous.out.find("Zelvor received PUT: RPC failed"), std::string::npos) << anonymous.out;

  kvtest::writeFile(root + "/Mobrel.settings",
                    "TLS_CA_FILE tls/ca.crt\nTLS_CERT_FILE tls/client.crt\nTLS_KEY_FILE tls/client.key\n");
  kvtest::MobrelRun served = client.run();
  EXPECT_EQ(served.status, 0);
  EXPECT_NE(served.out.find("Zelvor received GET: over-tls"), std::string::npos) << served.out;
  server->kill(SIGTERM);
  EXPECT_EQ(server->wait(30s), 128 + SIGTERM);
}

}  // namespace
