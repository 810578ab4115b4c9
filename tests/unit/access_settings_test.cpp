// Reading the access keys: where their paths are taken from, what a line's
// end may carry, which line of a key counts, and a client settings file
// that is missing or cannot be read. (The certificate checks and every
// refusal are tested end to end, with certificates made by openssl.)
#include "service/AccessSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace {

// Writes small settings files into a scratch directory and compares what readAccessSettings and
// readClientAccess make of them. Each test asserts that a value came back before reading through
// it, and streams the error text when there is none. The socket cases run from a table whose
// expected paths are joined to the scratch directory, so one comparison serves both relative and
// absolute settings.
struct SocketCase {
  const char* name;
  std::string lines;
  std::string path;  // relative to the scratch directory, or absolute
  mode_t mode;
};

TEST(AccessSettings, SocketPathAndModeAsTheLinesGiveThem) {
  kvtest::ScratchDir dir;
  std::filesystem::create_directories(dir.path() + "/conf/run");
  // A mode is read as octal with or without its leading zero: 770 must give 0770, which is 504,
  // not decimal 770. With no SOCKET_MODE line it is 0660.
  const SocketCase cases[] = {
      {"relative to the file's directory", "LISTENING_SOCKET run/t.sock\n", "conf/run/t.sock", 0660},
      {"absolute", "LISTENING_SOCKET " + dir.path() + "/conf/run/a.sock\n", "conf/run/a.sock", 0660},
      {"line ends of CR LF and trailing blanks", "LISTENING_SOCKET run/t.sock \r\nSOCKET_MODE 0600\t\r\n",
       "conf/run/t.sock", 0600},
      {"the last line of a key", "LISTENING_SOCKET run/a.sock\nLISTENING_SOCKET run/b.sock\nSOCKET_MODE 0666\n",
       "conf/run/b.sock", 0666},
      {"an octal mode without its leading zero", "LISTENING_SOCKET run/t.sock\nSOCKET_MODE 770\n", "conf/run/t.sock",
       0770},
  };
  for (const SocketCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ":\n" + c.lines);
    const std::string config = dir.path() + "/conf/Tavrin.conf";
    kvtest::writeFile(config, "LISTENING_PORT 1\n" + c.lines);
    std::string error;
    const auto settings = readAccessSettings(config, "Tavrin.conf", &error);
    ASSERT_TRUE(settings) << error;
    // A relative path resolves against the settings file's own directory: run/t.sock becomes
    // conf/run/t.sock.
    EXPECT_EQ(settings->socketPath, dir.path() + "/" + c.path);
    EXPECT_EQ(settings->socketMode, c.mode);
    EXPECT_FALSE(settings->tls());
  }
}

TEST(AccessSettings, NoAccessKeyIsThePlaintextPortAlone) {
  kvtest::ScratchDir dir;
  const std::string config = dir.path() + "/Tavrin.conf";
  // The # makes the TLS line count as absent.
  kvtest::writeFile(config, "LISTENING_PORT 8081\nCACHE_SIZE 3\n#TLS_CERT_FILE server.crt\n");
  std::string error;
  const auto settings = readAccessSettings(config, "Tavrin.conf", &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_FALSE(settings->tls());
  EXPECT_FALSE(settings->socket());
  EXPECT_EQ(tcpSecurity(*settings), "plaintext");
}

TEST(ClientAccess, AMissingFileIsPlaintextOnTcpAndOneThatCannotBeReadStops) {
  kvtest::ScratchDir dir;
  std::string error;
  const auto missing = readClientAccess(dir.path() + "/Mobrel.settings", "../Mobrel.settings", &error);
  ASSERT_TRUE(missing) << error;
  EXPECT_FALSE(missing->tls());
  EXPECT_TRUE(missing->socketPath.empty());

  // A directory exists but cannot be read as a file, so no value comes back; plaintext is the
  // answer for a missing file alone. The error names the second argument, not the path opened.
  std::filesystem::create_directory(dir.path() + "/Mobrel.settings");
  EXPECT_FALSE(readClientAccess(dir.path() + "/Mobrel.settings", "../Mobrel.settings", &error));
  EXPECT_EQ(error, "cannot read ../Mobrel.settings: it is a directory");
}

TEST(ClientAccess, ASocketPathIsTakenFromTheFilesDirectory) {
  kvtest::ScratchDir dir;
  // The carriage return must not end up in the path.
  kvtest::writeFile(dir.path() + "/Mobrel.settings", "SOCKET run/tavrin.sock\r\n");
  std::string error;
  const auto access = readClientAccess(dir.path() + "/Mobrel.settings", "../Mobrel.settings", &error);
  ASSERT_TRUE(access) << error;
  EXPECT_EQ(access->socketPath, dir.path() + "/run/tavrin.sock");
}

}  // namespace
